// The time-series odds archive of the simulated source, on a few race days
// generated in-process: the delivered records do not change with it, the
// announcement timetable, the archive's keys and missed announcements, and
// appending a later span (new fetches, growing sequence numbers, a chain
// identity that folds only the new fetches).
#include "tools/jvsim/ts_archive.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/sqlite.hpp"
#include "engine/source/db_identity.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/sim_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
using trv::jvsim::Options;
using trv::testing::generate;

Options days(std::uint64_t seed, trv::common::CivilDate from, trv::common::CivilDate to) {
  Options o;
  o.seed = seed;
  o.from = from;
  o.to = to;
  o.burn_in_years = 0;
  o.realtime_days = 1;
  return o;
}

std::int64_t scalar(sq::Connection& con, const std::string& sql) {
  return std::get<std::int64_t>(*sq::query_scalar(con, sql));
}

std::string hhmm(int minute) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d", minute / 60, minute % 60);
  return buf;
}

TEST(TsArchive, DeliveredRecordsAreTheSameWithOrWithoutIt) {
  trv::testing::TempDir dir;
  const Options o = days(5, {2024, 1, 6}, {2024, 1, 8});
  generate(o, dir / "plain");
  generate(o, dir / "with", dir / "a.db");
  EXPECT_TRUE(trv::testing::tree(dir / "plain") == trv::testing::tree(dir / "with"));
  // The archive itself repeats with the seed.
  generate(o, dir / "again", dir / "b.db");
  sq::Connection con(dir / "a.db", sq::OpenMode::ReadOnly);
  auto attach = con.prepare("ATTACH DATABASE ? AS b");
  attach.bind(1, sq::file_uri(dir / "b.db", sq::OpenMode::ReadOnly)).run();
  EXPECT_GT(scalar(con, "SELECT COUNT(*) FROM raw_records"), 3000);
  for (const char* t : {"raw_records", "fetch_log"}) {
    const std::string a = std::string("main.") + t, b = std::string("b.") + t;
    EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM (SELECT * FROM " + a + " EXCEPT SELECT * FROM " + b + ")"), 0) << t;
    EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM " + a), scalar(con, "SELECT COUNT(*) FROM " + b)) << t;
  }
}

TEST(TsArchive, AnnouncementsThinAwayFromTheStart) {
  trv::jvsim::RaceSpec spec;
  spec.day = trv::common::days_from_civil({2024, 1, 7});
  spec.start = 10 * 60 + 5;
  std::vector<std::string> seen;
  for (const auto& a : trv::jvsim::announcement_times(spec))
    seen.push_back((a.day == spec.day ? "D " : "D-1 ") + hhmm(a.minute) + " " + a.kubun);
  const std::vector<std::string> expected = {
      "D-1 1100 1", "D-1 1300 1", "D-1 1500 1", "D-1 1700 2",                // pre-day sale, its final last
      "D 0900 1",   "D 0910 1",   "D 0920 1",   "D 0930 1",                  // every 10 minutes in the last hour
      "D 0935 1",   "D 0940 1",   "D 0945 1",   "D 0950 1",                  // every 5 in the last half hour
      "D 0955 1",   "D 0956 1",   "D 0957 1",   "D 0958 1",   "D 0959 1",    // every minute in the last 10
      "D 1000 1",   "D 1001 1",   "D 1002 1",   "D 1003 1"};                 // up to the close
  EXPECT_EQ(seen, expected);
  // A late race: hourly, then every 30 minutes in its last two hours.
  spec.start = 15 * 60 + 25;
  std::map<int, int> gap_at;  // minutes before the start -> minutes since the previous announcement
  int prev = -1;
  for (const auto& a : trv::jvsim::announcement_times(spec)) {
    if (a.day != spec.day) continue;
    if (prev >= 0) gap_at[spec.start - a.minute] = a.minute - prev;
    prev = a.minute;
  }
  EXPECT_EQ(gap_at.begin()->first, 2);  // the close
  const std::vector<std::pair<int, int>> table = {{2, 1},   {9, 1},   {10, 5},   {15, 5},   {30, 5},  {35, 10},
                                                  {45, 10}, {55, 30}, {115, 30}, {145, 60}, {325, 60}};
  for (const auto& [left, gap] : table) EXPECT_EQ(gap_at[left], gap) << left;
  EXPECT_EQ(prev, spec.start - 2);
}

TEST(TsArchive, KeysAndMissedAnnouncements) {
  trv::testing::TempDir dir;
  generate(days(7, {2024, 1, 6}, {2024, 2, 4}), dir / "src", dir / "a.db");
  sq::Connection con(dir / "a.db", sq::OpenMode::ReadOnly);
  // One fetch per data kind and key, its records right behind it.
  EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM (SELECT dataspec, key16 FROM fetch_log GROUP BY 1, 2 HAVING COUNT(*) > 1)"), 0);
  EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM (SELECT dataspec, key16 FROM raw_records EXCEPT SELECT dataspec, key16 FROM fetch_log)"), 0);
  EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM raw_records WHERE NOT ((dataspec = '0B41' AND rectype = 'O1' AND rec_len = 962)"
                        " OR (dataspec = '0B42' AND rectype = 'O2' AND rec_len = 2042)) OR length(raw) != rec_len"
                        " OR substr(CAST(raw AS TEXT), 1, 2) != rectype OR data_kubun NOT IN ('1', '2')"),
            0);
  // Both key forms, and races whose recorder switched from one to the other.
  const std::string race = "substr(key16, 1, 10) || substr(key16, -2)";
  EXPECT_GT(scalar(con, "SELECT COUNT(*) FROM fetch_log WHERE length(key16) = 12"), 50);
  EXPECT_GT(scalar(con, "SELECT COUNT(*) FROM fetch_log WHERE length(key16) = 16"), 50);
  EXPECT_GT(scalar(con, "SELECT COUNT(*) FROM (SELECT " + race + " FROM fetch_log WHERE dataspec = '0B41' GROUP BY 1 HAVING COUNT(*) = 2)"), 0);
  // Each race: both data kinds with the same moments, and the pre-day final once.
  EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM (SELECT " + race + ", happyo_mdhm FROM raw_records WHERE dataspec = '0B41'"
                        " EXCEPT SELECT " + race + ", happyo_mdhm FROM raw_records WHERE dataspec = '0B42')"),
            0);
  EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM (SELECT " + race + " FROM raw_records WHERE data_kubun = '2' AND dataspec = '0B41'"
                        " GROUP BY 1 HAVING COUNT(*) != 1)"),
            0);
  // Some races miss announcements the timetable has: count race-day
  // announcements per race against the full timetable of its start.
  std::int64_t full = 0, missing = 0;
  for (const auto& r : sq::query_all(con, "SELECT " + race + ", COUNT(DISTINCT happyo_mdhm), MAX(happyo_mdhm) FROM raw_records WHERE dataspec = '0B41'"
                                          " AND data_kubun = '1' AND substr(happyo_mdhm, 1, 4) = substr(key16, 5, 4) GROUP BY 1")) {
    const std::string close = std::get<std::string>(r[2]).substr(4);
    trv::jvsim::RaceSpec spec;
    spec.start = std::stoi(close.substr(0, 2)) * 60 + std::stoi(close.substr(2)) + 2;
    std::int64_t expected = 0;
    for (const auto& a : trv::jvsim::announcement_times(spec)) expected += a.day == spec.day;
    (std::get<std::int64_t>(r[1]) == expected ? full : missing) += 1;
    EXPECT_LE(std::get<std::int64_t>(r[1]), expected);
  }
  EXPECT_GT(missing, 0);
  EXPECT_GT(full, 10 * missing);
}

TEST(TsArchive, AppendingALaterSpanFoldsOnlyTheNewFetches) {
  trv::testing::TempDir dir;
  const fs::path archive = dir / "ts.db";
  const fs::path ids = dir / "identity";
  generate(days(3, {2024, 1, 6}, {2024, 1, 8}), dir / "first", archive);
  std::int64_t max_id = 0, max_seq = 0, n_records = 0;
  {
    sq::Connection con(archive, sq::OpenMode::ReadOnly);
    max_id = scalar(con, "SELECT MAX(id) FROM fetch_log");
    max_seq = scalar(con, "SELECT MAX(seq) FROM raw_records");
    n_records = scalar(con, "SELECT COUNT(*) FROM raw_records");
  }
  const auto first = trv::engine::db_identity(archive, {}, false, ids);
  const auto sidecar = *trv::engine::read_identity_sidecar(archive, ids);
  ASSERT_EQ(sidecar["kind"], "chain");
  EXPECT_EQ(sidecar["last_fetch_id"], max_id);

  // The same span again is refused and leaves the archive as it was.
  EXPECT_THROW(generate(days(3, {2024, 1, 6}, {2024, 1, 8}), dir / "again", archive), trv::common::ValueError);
  EXPECT_EQ(trv::engine::db_identity(archive, {}, false, ids)["sha256"], first["sha256"]);

  // A later month: new fetches behind the old ones.
  generate(days(3, {2024, 1, 13}, {2024, 2, 12}), dir / "later", archive);
  {
    sq::Connection con(archive, sq::OpenMode::ReadOnly);
    EXPECT_EQ(scalar(con, "SELECT MIN(id) FROM fetch_log WHERE fetched_at_utc >= '2024-01-13'"), max_id + 1);
    EXPECT_EQ(scalar(con, "SELECT MIN(seq) FROM raw_records WHERE seq > " + std::to_string(max_seq)), max_seq + 1);
    EXPECT_EQ(scalar(con, "SELECT COUNT(*) FROM raw_records WHERE seq <= " + std::to_string(max_seq)), n_records);
    EXPECT_GT(scalar(con, "SELECT MAX(id) FROM fetch_log"), 4 * max_id);
    max_id = scalar(con, "SELECT MAX(id) FROM fetch_log");
  }
  const auto grown = trv::engine::db_identity(archive, {}, false, ids);
  const auto folded = *trv::engine::read_identity_sidecar(archive, ids);
  EXPECT_NE(grown["sha256"], first["sha256"]);
  EXPECT_EQ(folded["genesis_sha256"], sidecar["genesis_sha256"]);
  EXPECT_EQ(folded["last_fetch_id"], max_id);
  // The head is the old one folded over the new fetches, not a hash of the file.
  sq::Connection con(archive, sq::OpenMode::ReadOnly);
  EXPECT_EQ(grown["sha256"], trv::engine::fold_chain(con, first["sha256"].get<std::string>(),
                                                     sidecar["last_fetch_id"].get<std::int64_t>(), max_id));
  EXPECT_NE(grown["sha256"], trv::engine::file_identity(archive)["sha256"]);
  EXPECT_EQ(grown["ingested_at"], std::get<std::string>(*sq::query_scalar(con, "SELECT MAX(fetched_at_utc) FROM fetch_log")));
}

TEST(TsArchive, RefusesAFileThatIsNoArchive) {
  trv::testing::TempDir dir;
  {
    sq::Connection con(dir / "race.db", sq::OpenMode::ReadWriteCreate);
    con.exec("CREATE TABLE races (race_id TEXT)");
  }
  EXPECT_THROW(generate(days(3, {2024, 1, 6}, {2024, 1, 6}), dir / "src", dir / "race.db"), trv::common::ValueError);
}

}  // namespace
