// The sample time-series odds archive (scripts/sample-db writes it beside
// the sample race database) read against that database: every race has
// observations and its last announcement is its delivered final odds
// record; the as-of provider's choice agrees, for every race of one month,
// with a reading in SQL of its rule; and over one year the win odds 10
// minutes before the start stand from the final odds by realistic amounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "common/sqlite.hpp"
#include "engine/odds/ts_odds.hpp"
#include "common/files.hpp"
#include "jvlink/decoder.hpp"
#include "jvlink/offsets.hpp"
#include "jvlink/records.hpp"
#include "tests/tools/sim_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;

class SampleArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(trv::testing::sample_db()) || !fs::exists(trv::testing::sample_archive()))
      GTEST_SKIP() << "no sample database and archive beside " << trv::testing::sample_db() << ": run scripts/sample-db";
    con_ = sq::Connection(trv::testing::sample_archive(), sq::OpenMode::ReadOnly);
    auto attach = con_.prepare("ATTACH DATABASE ? AS race");
    attach.bind(1, sq::file_uri(trv::testing::sample_db(), sq::OpenMode::ReadOnlyImmutable)).run();
  }
  // The final-odds rows of one race and bet types as text lines.
  sq::Connection con_;
};

// The delivered final O1 and O2 records (data division 4) of the sample's
// record source, by record type and race id.
std::map<std::string, std::string> delivered_final_odds(const fs::path& source, const trv::jvlink::Layout& layout) {
  std::map<std::string, std::size_t> lengths;
  for (const auto& rl : trv::jvlink::RECORD_LENGTHS) lengths[std::string(rl.type)] = rl.length;
  const auto kubun = layout.record("O1").field("DATA_KUBUN").off;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(source / "stored" / "RACE")) {
    const std::string bytes = trv::common::read_file(e.path());
    for (std::size_t at = 0; at < bytes.size();) {
      const std::string type = bytes.substr(at, 2);
      const std::size_t n = lengths.at(type);
      if ((type == "O1" || type == "O2") && bytes[at + static_cast<std::size_t>(kubun.start)] == '4')
        out[type + bytes.substr(at + 11, 16)] = bytes.substr(at, n);
      at += n;
    }
  }
  return out;
}

TEST_F(SampleArchive, EveryRaceEndsOnItsFinalOdds) {
  const trv::jvlink::Layout layout = trv::jvlink::parse_layout(trv::jvlink::load_offsets());
  const auto finals = delivered_final_odds(trv::testing::sample_db().parent_path() / "source", layout);
  // The last record of each race and data kind under either key: race-day
  // moments before those of the day before, then the latest, then seq.
  auto last = con_.prepare(
      "SELECT raw FROM raw_records WHERE dataspec = ?1 AND key16 IN (?2, substr(?2, 1, 10) || substr(?2, 15, 2))"
      " ORDER BY substr(happyo_mdhm, 1, 4) = substr(?2, 5, 4) DESC, happyo_mdhm DESC, seq DESC LIMIT 1");
  std::int64_t races = 0;
  for (const auto& r : sq::query_all(con_, "SELECT race_id FROM race.race_meta_hr ORDER BY race_id")) {
    const std::string id = std::get<std::string>(r[0]);
    for (const auto& [dataspec, type] : {std::pair{"0B41", "O1"}, std::pair{"0B42", "O2"}}) {
      last.reset();
      last.bind_all(dataspec, id);
      ASSERT_TRUE(last.step()) << id << " has no " << dataspec;
      std::string raw = last.column_blob(0).bytes;
      // Byte for byte the delivered final record, but for the data division
      // (intermediate) and the announcement moment (the close).
      const auto it = finals.find(type + id);
      ASSERT_NE(it, finals.end()) << id;
      const auto& rec = layout.record(type);
      EXPECT_EQ(raw.substr(static_cast<std::size_t>(rec.field("DATA_KUBUN").off.start), 1), "1") << id;
      for (const char* f : {"DATA_KUBUN", "HAPPYO_TSUKIHIJIFUN"}) {
        const auto off = rec.field(f).off;
        raw.replace(static_cast<std::size_t>(off.start), static_cast<std::size_t>(off.length()),
                    it->second.substr(static_cast<std::size_t>(off.start), static_cast<std::size_t>(off.length())));
      }
      EXPECT_TRUE(raw == it->second) << id << " " << dataspec;
    }
    ++races;
  }
  EXPECT_GT(races, 6000);
}

// For each race of a month and each bet type with a series: the row the
// provider's rule picks, read in SQL alone (the as-of moment 10 minutes
// before the start, a window of three days before it, the moment's year
// from the as-of year or the one before, then the latest moment, the full
// race id before the short key at equal moments, the greatest seq).
const char* const kChoice = R"(
WITH r AS (
  SELECT race_id, substr(race_id, 1, 10) || substr(race_id, 15, 2) AS short_key,
         datetime(date || ' ' || substr(start_time, 1, 2) || ':' || substr(start_time, 3, 2), '-10 minutes') AS asof
  FROM race.races WHERE race_id = ?1),
c AS (
  SELECT x.seq, x.key16 = r.race_id AS full_key, x.raw, r.asof,
         strftime('%Y', r.asof) || '-' || substr(x.happyo_mdhm, 1, 2) || '-' || substr(x.happyo_mdhm, 3, 2) || ' ' ||
           substr(x.happyo_mdhm, 5, 2) || ':' || substr(x.happyo_mdhm, 7, 2) || ':00' AS this_year,
         (strftime('%Y', r.asof) - 1) || '-' || substr(x.happyo_mdhm, 1, 2) || '-' || substr(x.happyo_mdhm, 3, 2) || ' ' ||
           substr(x.happyo_mdhm, 5, 2) || ':' || substr(x.happyo_mdhm, 7, 2) || ':00' AS last_year
  FROM raw_records x JOIN r ON x.key16 IN (r.race_id, r.short_key)
  WHERE x.dataspec = ?2 AND x.data_kubun IN ('1', '2')),
m AS (
  SELECT seq, full_key, raw, asof,
         CASE WHEN datetime(this_year) = this_year AND this_year BETWEEN datetime(asof, '-3 days') AND asof THEN this_year
              WHEN datetime(last_year) = last_year AND last_year BETWEEN datetime(asof, '-3 days') AND asof THEN last_year
         END AS moment
  FROM c)
SELECT strftime('%Y%m%d%H%M', moment), CAST((julianday(asof) - julianday(moment)) * 1440 + 0.5 AS INTEGER), full_key, raw
FROM m WHERE moment IS NOT NULL ORDER BY moment DESC, full_key DESC, seq DESC LIMIT 1)";

TEST_F(SampleArchive, ProviderAgreesWithTheRuleReadInSql) {
  sq::Connection race(trv::testing::sample_db(), sq::OpenMode::ReadOnlyImmutable);
  trv::engine::RawOnTheFlyOddsProvider provider(con_, trv::engine::race_anchor_reader(race), 10);
  const trv::jvlink::Decoder decoder;
  auto choice = con_.prepare(kChoice);
  std::map<std::string, int> paths;
  std::int64_t boards = 0;
  for (const auto& r : sq::query_all(con_, "SELECT race_id FROM race.race_meta_hr WHERE race_id LIKE '202401%' ORDER BY race_id")) {
    const std::string id = std::get<std::string>(r[0]);
    for (int bt : {1, 2, 4}) {
      const std::string dataspec = bt == 4 ? "0B42" : "0B41";
      const trv::engine::OddsBoard board = provider.race_board(id, bt);
      choice.reset();
      choice.bind_all(id, dataspec);
      ASSERT_TRUE(choice.step()) << id;  // something in the window, always
      const std::int64_t gap = choice.column_int64(1);
      ++boards;
      if (gap > 30) {
        EXPECT_TRUE(board.empty()) << id << " " << bt;
        EXPECT_FALSE(board.asof_time()) << id << " " << bt;
        ++paths["no observation"];
        continue;
      }
      EXPECT_EQ(board.asof_time(), choice.column_text(0)) << id << " " << bt;
      const std::vector<std::string> flags = gap > 5 ? std::vector<std::string>{"stale_odds:" + std::to_string(gap)}
                                                     : std::vector<std::string>{};
      EXPECT_EQ(board.degrade_flags(), flags) << id;
      ++paths[gap > 5 ? "stale" : "fresh"];
      ++paths[choice.column_int64(2) ? "full key" : "short key"];
      // The board is the chosen record's odds of the bet type.
      const std::string raw = choice.column_blob(3).bytes;
      const auto tables = bt == 4 ? decoder.decode_o2(raw) : decoder.decode_o1(raw);
      ASSERT_TRUE(tables);
      std::size_t cells = 0;
      for (const auto& row : tables->at("odds_final")) {
        if (row.at("bet_type") != sq::Value(std::int64_t{bt})) continue;
        const std::string combo = std::get<std::string>(row.at("combo"));
        const std::string status = std::get<std::string>(row.at("status"));
        const auto cell = board.get(combo);
        EXPECT_EQ(cell.status, status) << id << " " << combo;
        if (status == "ok") {
          EXPECT_EQ(cell.odds_x10, std::get<std::int64_t>(row.at("odds_low_x10"))) << id << " " << combo;
        }
        ++cells;
      }
      EXPECT_EQ(board.cells().size(), cells) << id;
    }
  }
  for (const auto& [path, n] : paths) std::printf("[ TS ] January 2024: %s %d\n", path.c_str(), n);
  EXPECT_GT(boards, 600);
  for (const char* path : {"no observation", "stale", "fresh", "full key", "short key"}) EXPECT_GT(paths[path], 0) << path;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

TEST_F(SampleArchive, OddsTenMinutesBeforeTheStartStandNearTheFinal) {
  sq::Connection race(trv::testing::sample_db(), sq::OpenMode::ReadOnlyImmutable);
  trv::engine::RawOnTheFlyOddsProvider provider(con_, trv::engine::race_anchor_reader(race), 10);
  std::map<std::string, std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>>> finals;
  for (const auto& r : sq::query_all(race, "SELECT race_id, combo, odds_low_x10, popularity FROM odds_final WHERE bet_type = 1"
                                           " AND status = 'ok' AND race_id LIKE '2024%' AND race_id IN (SELECT race_id FROM race_meta_hr)"))
    finals[std::get<std::string>(r[0])].push_back(
        {std::get<std::string>(r[1]), {std::get<std::int64_t>(r[2]), std::get<std::int64_t>(r[3])}});
  std::vector<double> favourite, middle, longshot;
  for (const auto& [id, horses] : finals) {
    const trv::engine::OddsBoard board = provider.race_board(id, 1);
    for (const auto& [combo, fin] : horses) {
      const auto cell = board.get(combo);
      if (cell.status != "ok") continue;
      const double change = std::abs(static_cast<double>(*cell.odds_x10) / static_cast<double>(fin.first) - 1.0);
      (fin.second == 1 ? favourite : fin.first >= 300 ? longshot : middle).push_back(change);
    }
  }
  std::printf("[ TS ] win odds 10 minutes before the start against the final, median absolute change:"
              " favourite %.1f %% (%zu), others under 30x %.1f %% (%zu), 30x and over %.1f %% (%zu)\n",
              100 * median(favourite), favourite.size(), 100 * median(middle), middle.size(), 100 * median(longshot),
              longshot.size());
  EXPECT_GT(favourite.size(), 3000u);
  EXPECT_GE(median(favourite), 0.01);
  EXPECT_LE(median(favourite), 0.15);
  EXPECT_GT(median(longshot), median(favourite));
  EXPECT_GT(median(longshot), median(middle));
}

}  // namespace
