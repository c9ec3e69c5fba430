// The simulated source. A short span is generated in-process for the folder
// layout, determinism and the chain through the race data layer; the rules
// of racing are checked over the sample database (two simulated years that
// scripts/sample-db builds with the Release tools and caches under build/),
// with the pool formula, the payout rates, dead heats, refunds and the
// public's favourites, never with the generator's own code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/sqlite.hpp"
#include "engine/catalog/column_meta.hpp"
#include "jvlink/loader.hpp"
#include "jvlink/offsets.hpp"
#include "jvlink/schema.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/sim_support.hpp"
#include "tools/jvsim/encoder.hpp"
#include "tools/jvsim/simgen_args.hpp"
#include "tools/jvsim/writer.hpp"
#include "tests/support/sample_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
using trv::jvsim::Options;

using trv::testing::generate;
using trv::testing::sample_db;
using trv::testing::tree;

std::int64_t as_int(const sq::Value& v) { return std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : -1; }
std::string as_text(const sq::Value& v) { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : ""; }

std::string two(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// ---- in-process: a few race days -------------------------------------------

Options few_days(std::uint64_t seed) {
  Options o;
  o.seed = seed;
  o.from = {2024, 1, 6};
  o.to = {2024, 1, 8};  // a Saturday, a Sunday and a holiday Monday
  o.burn_in_years = 0;
  o.realtime_days = 1;
  return o;
}

TEST(SimSource, SameSeedSameBytesAndTheFolderLayout) {
  trv::testing::TempDir dir;
  generate(few_days(5), dir / "a");
  generate(few_days(5), dir / "b");
  const auto a = tree(dir / "a");
  EXPECT_TRUE(a == tree(dir / "b"));
  generate(few_days(6), dir / "c");
  EXPECT_FALSE(a == tree(dir / "c"));
  // The Monday's card came on the Saturday, its results that evening.
  EXPECT_TRUE(a.count("stored/RACE/20240106160000.jvd"));
  EXPECT_TRUE(a.count("stored/RACE/20240108180000.jvd"));
  std::set<std::string> kinds, slices;
  for (const auto& [name, bytes] : a) {
    const fs::path p(name);
    auto it = p.begin();
    if (*it == "stored") {
      kinds.insert((++it)->string());
      const std::string file = p.filename().string();
      EXPECT_EQ(file.size(), 18u) << name;
      EXPECT_EQ(file.substr(14), ".jvd");
      // Whole records, each ending in CR LF.
      EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n") << name;
    } else if (*it == "realtime") {
      EXPECT_EQ((++it)->string(), "20240108");
      const std::string minute = (++it)->string();
      const std::string file = (++it)->string();
      slices.insert(minute + "/" + file);
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"RACE", "SLOP", "WOOD"}));
  EXPECT_TRUE(slices.count("0900/RA.jvd"));
  EXPECT_TRUE(slices.count("0900/O1.jvd") && slices.count("0900/O2.jvd") && slices.count("0900/O3.jvd"));
  EXPECT_TRUE(std::any_of(slices.begin(), slices.end(), [](const std::string& s) { return s.find("WH") != std::string::npos; }));
  // A folder that holds files is refused.
  EXPECT_THROW(generate(few_days(5), dir / "a"), trv::common::FileSystemError);
}

TEST(SimSource, LoadsThroughTheRaceDataLayer) {
  trv::testing::TempDir dir;
  generate(few_days(9), dir / "src");
  const auto r = trv::jvlink::load_source(dir / "s.db", dir / "src");
  EXPECT_EQ(r.records_without_rows, 0);
  EXPECT_EQ(r.incomplete_rows, 0);
  sq::Connection con(dir / "s.db", sq::OpenMode::ReadOnly);
  auto scalar = [&](const std::string& sql) { return as_int(*sq::query_scalar(con, sql)); };
  // Two courses on each of three days, twelve races each: cards, then results.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM races"), 72);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM race_meta_hr"), 72);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT date) FROM races"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM races WHERE data_kubun != '7'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE finish_pos IS NULL OR umaban NOT BETWEEN 1 AND 18"), 0);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM training_hanro WHERE date < '2024-01-06'"), 100);
}

// Every data table and the schema of two race databases, as the rows one
// has and the other lacks (both ways, row ids included: readers order by
// them) and the differing schema entries.
std::vector<std::string> differences(const fs::path& a, const fs::path& b) {
  sq::Connection con(a, sq::OpenMode::ReadOnly);
  auto attach = con.prepare("ATTACH DATABASE ? AS other");
  attach.bind(1, sq::file_uri(b, sq::OpenMode::ReadOnly)).run();
  std::vector<std::string> out;
  const std::string schema = "SELECT type, name, tbl_name, sql FROM %s.sqlite_master WHERE name <> 'sqlite_sequence'";
  auto of = [&](const char* db) {
    std::string sql = schema;
    sql.replace(sql.find("%s"), 2, db);
    return sql;
  };
  for (const auto& row : sq::query_all(con, of("main") + " EXCEPT " + of("other")))
    out.push_back("schema only in first: " + as_text(row[1]));
  for (const auto& row : sq::query_all(con, of("other") + " EXCEPT " + of("main")))
    out.push_back("schema only in second: " + as_text(row[1]));
  for (const auto& row : sq::query_all(con, "SELECT table_name FROM table_registry ORDER BY table_name")) {
    const std::string t = sq::quote_identifier(as_text(row[0]));
    // Row ids too, where the table has them: the order rows went in shows.
    const std::string cols = trv::jvlink::without_rowid(as_text(row[0])) ? "*" : "rowid, *";
    const auto one_way = [&](const std::string& x, const std::string& y) {
      return as_int(*sq::query_scalar(con, "SELECT COUNT(*) FROM (SELECT " + cols + " FROM " + x + "." + t +
                                               " EXCEPT SELECT " + cols + " FROM " + y + "." + t + ")"));
    };
    const std::int64_t n = as_int(*sq::query_scalar(con, "SELECT COUNT(*) FROM main." + t));
    const std::int64_t m = as_int(*sq::query_scalar(con, "SELECT COUNT(*) FROM other." + t));
    if (n != m || one_way("main", "other") != 0 || one_way("other", "main") != 0)
      out.push_back(as_text(row[0]) + ": " + std::to_string(n) + " rows against " + std::to_string(m));
  }
  return out;
}

TEST(SimSource, PartitionedLoadEqualsThePlainLoad) {
  trv::testing::TempDir dir;
  generate(few_days(11), dir / "src");
  // The first unit with votes delivered again at the end: its rows meet
  // their keys again in a later part of a split load.
  {
    const fs::path race = dir / "src" / "stored" / "RACE";
    std::vector<fs::path> race_units;
    for (const auto& e : fs::directory_iterator(race)) race_units.push_back(e.path());
    std::sort(race_units.begin(), race_units.end());
    const auto votes = std::find_if(race_units.begin(), race_units.end(), [](const fs::path& p) {
      return trv::common::read_file(p).find("\nH1") != std::string::npos;
    });
    ASSERT_NE(votes, race_units.end());
    fs::copy_file(*votes, race / "29991231235959.jvd");
  }
  trv::jvlink::LoadOptions plain;
  plain.partitioned = false;
  const auto p = trv::jvlink::load_source(dir / "plain.db", dir / "src", plain);
  const auto q = trv::jvlink::load_source(dir / "split.db", dir / "src");
  EXPECT_EQ(q.to_json().at("rows_by_table"), p.to_json().at("rows_by_table"));
  EXPECT_EQ(q.records, p.records);
  EXPECT_EQ(q.units, p.units);
  EXPECT_EQ(q.last_stamp, p.last_stamp);
  // Cards and then results: later rows of the same key won in both.
  {
    sq::Connection con(dir / "split.db", sq::OpenMode::ReadOnly);
    EXPECT_LT(as_int(*sq::query_scalar(con, "SELECT COUNT(*) FROM entries")), q.rows_by_table.at("entries"));
  }
  EXPECT_EQ(differences(dir / "split.db", dir / "plain.db"), std::vector<std::string>{});
  // Nothing of the scratch files is left beside the database.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"plain.db", "split.db", "src"}));

  // A set-up and then a differential update (a load into a database that
  // holds rows): the same as the plain load of everything.
  const auto units = trv::jvlink::list_stored_units(dir / "src");
  ASSERT_GT(units.size(), 4u);
  trv::jvlink::LoadOptions first;
  first.until = units[units.size() / 2].stamp;
  trv::jvlink::load_source(dir / "steps.db", dir / "src", first);
  trv::jvlink::LoadOptions rest;
  rest.after = first.until;
  trv::jvlink::load_source(dir / "steps.db", dir / "src", rest);
  EXPECT_EQ(differences(dir / "steps.db", dir / "plain.db"), std::vector<std::string>{});
  // Loading everything again over a full database changes nothing.
  trv::jvlink::load_source(dir / "split.db", dir / "src");
  EXPECT_EQ(differences(dir / "split.db", dir / "plain.db"), std::vector<std::string>{});
}

TEST(SimSource, CommandLineRefusalsSayWhatIsWrong) {
  const trv::common::CivilDate sunday{2024, 1, 7};
  const std::vector<std::string> out = {"--out", "d"};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), out.begin(), out.end());
    return more;
  };
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "--out DIR is required"},
      {with({"--from", "2024-02-30"}), "--from must be a date YYYY-MM-DD, not '2024-02-30'"},
      {with({"--to", "20240107"}), "--to must be a date YYYY-MM-DD, not '20240107'"},
      {with({"--from", "2024-01-08", "--to", "2024-01-06"}),
       "the span is reversed: --from 2024-01-08 is after --to 2024-01-06"},
      {with({"--from", "2024-02-01"}), "the span is reversed: --from 2024-02-01 is after --to 2024-01-07"},
      {with({"--seed", "-1"}), "--seed must be a whole number of at most 19 digits, not '-1'"},
      {with({"--realtime-days", "-2"}), "--realtime-days must be 'all' or a whole number below 100000, not '-2'"},
      {with({"--seed"}), "--seed needs a value"},
      {with({"--ts-archive", ""}), "--ts-archive needs a file name"},
      {with({"--days", "3"}), "unknown argument '--days'"},
  };
  for (const auto& c : cases) {
    try {
      trv::jvsim::parse_simgen_args(c.args, sunday);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const trv::jvsim::UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  const auto ok = trv::jvsim::parse_simgen_args(
      with({"--seed", "7", "--from", "2024-01-06", "--realtime-days", "all", "--ts-archive", "ts.db"}), sunday);
  EXPECT_EQ(ok.out, "d");
  EXPECT_EQ(ok.archive, "ts.db");
  EXPECT_EQ(ok.options.seed, 7u);
  EXPECT_EQ(ok.options.to, sunday);
  EXPECT_EQ(ok.options.realtime_days, -1);
}

TEST(SimSource, RecordBufferPlacesNumbersAndText) {
  const trv::jvlink::Layout layout = trv::jvlink::parse_layout(trv::jvlink::load_offsets());
  const trv::jvsim::RecordType se(layout, "SE");
  trv::jvsim::RecordBuffer b(se);
  ASSERT_EQ(b.bytes().size(), 555u);
  EXPECT_EQ(b.bytes().substr(0, 2), "SE");
  EXPECT_EQ(b.bytes().substr(553), "\r\n");
  const auto odds = se.field("TANSHO_ODDS");
  b.number(odds, 35);
  EXPECT_EQ(b.bytes().substr(odds.start, 4), "0035");
  b.number(odds, 123456);  // does not fit: "this much or more"
  EXPECT_EQ(b.bytes().substr(odds.start, 4), "9999");
  // A two-byte character is never cut in half at the end of a place.
  const auto name = se.field("KISHUMEI_RYAKUSHO");  // 8 bytes
  b.text(name, trv::jvsim::to_cp932("佐々木一郎"));
  EXPECT_EQ(b.bytes().substr(name.start, 8), trv::jvsim::to_cp932("佐々木一"));
  b.text(name, "ab");
  EXPECT_EQ(b.bytes().substr(name.start, 8), "ab      ");
  EXPECT_THROW(se.field("NO_SUCH_FIELD"), trv::common::KeyError);
}

// ---- the sample database ---------------------------------------------------

class SampleDb : public ::testing::Test {
 protected:
  void SetUp() override {
    TRV_SAMPLE_DB_OR_SKIP(db);
    con_ = sq::Connection(db, sq::OpenMode::ReadOnlyImmutable);
  }
  std::vector<std::vector<sq::Value>> rows(const std::string& sql) { return sq::query_all(con_, sql); }
  std::int64_t scalar(const std::string& sql) { return as_int(*sq::query_scalar(con_, sql)); }
  double real(const std::string& sql) {
    const auto v = *sq::query_scalar(con_, sql);
    return std::holds_alternative<double>(v) ? std::get<double>(v) : static_cast<double>(as_int(v));
  }
  sq::Connection con_;
};

struct Horse {
  int umaban = 0, waku = 0, ijo = 0, finish = 0;
};

// The horses and starters of every race with official results.
std::map<std::string, std::pair<int, std::vector<Horse>>> fields(sq::Connection& con) {
  std::map<std::string, std::pair<int, std::vector<Horse>>> out;
  for (const auto& r : sq::query_all(con, "SELECT r.race_id, r.n_starters FROM races r JOIN race_meta_hr m USING (race_id)"))
    out[as_text(r[0])].first = static_cast<int>(as_int(r[1]));
  for (const auto& r : sq::query_all(con, "SELECT race_id, umaban, waku, ijo_kubun, finish_pos FROM entries")) {
    auto it = out.find(as_text(r[0]));
    if (it != out.end())
      it->second.second.push_back({static_cast<int>(as_int(r[1])), static_cast<int>(as_int(r[2])),
                                   static_cast<int>(as_int(r[3])), static_cast<int>(as_int(r[4]))});
  }
  return out;
}

// The winning combinations of each bet type under the official placings:
// every order the placings allow (dead heats either way) gives its first
// three, and the combinations follow from those.
std::map<int, std::set<std::string>> winners(int starters, const std::vector<Horse>& horses) {
  std::vector<Horse> placed;
  for (const auto& h : horses)
    if (h.finish > 0) placed.push_back(h);
  std::sort(placed.begin(), placed.end(), [](const Horse& x, const Horse& y) {
    return x.finish != y.finish ? x.finish < y.finish : x.umaban < y.umaban;
  });
  std::vector<Horse> top;
  for (const auto& h : placed)
    if (top.size() < 3 || h.finish == top.back().finish) top.push_back(h);
  const bool three_places = starters >= 8;
  std::map<int, std::set<std::string>> w;
  std::vector<int> idx(top.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int>(i);
  auto pair = [](int x, int y) { return two(std::min(x, y)) + two(std::max(x, y)); };
  do {
    bool ok = idx.size() >= 3;
    for (std::size_t i = 1; i < idx.size(); ++i) ok = ok && top[idx[i - 1]].finish <= top[idx[i]].finish;
    if (!ok) continue;
    const Horse &a = top[idx[0]], &c = top[idx[1]], &d = top[idx[2]];
    w[1].insert(two(a.umaban));
    w[2].insert(two(a.umaban));
    w[2].insert(two(c.umaban));
    if (three_places) w[2].insert(two(d.umaban));
    w[3].insert(std::to_string(std::min(a.waku, c.waku)) + std::to_string(std::max(a.waku, c.waku)));
    w[4].insert(pair(a.umaban, c.umaban));
    for (const auto& [x, y] : {std::pair{a.umaban, c.umaban}, {a.umaban, d.umaban}, {c.umaban, d.umaban}})
      w[5].insert(pair(x, y));
    w[6].insert(two(a.umaban) + two(c.umaban));
    std::array<int, 3> t{a.umaban, c.umaban, d.umaban};
    std::sort(t.begin(), t.end());
    w[7].insert(two(t[0]) + two(t[1]) + two(t[2]));
    w[8].insert(two(a.umaban) + two(c.umaban) + two(d.umaban));
  } while (std::next_permutation(idx.begin(), idx.end()));
  return w;
}

// Payout rates since 2014-06-07, per mille.
int rate(int bt) {
  static const int r[] = {0, 800, 800, 775, 775, 775, 750, 750, 725};
  return r[bt];
}

// The pari-mutuel payout per 100 yen: the valid pool after the payout rate,
// less the stakes of all winning combinations, split equally among them,
// over this combination's votes, plus its stake; down to 10 yen, at least
// 100 yen.
std::int64_t pool_payout(std::int64_t valid, int bt, std::int64_t winning_votes, std::int64_t k, std::int64_t v) {
  const mpq_class net = trv::common::rational(valid * 100 * rate(bt), 1000);
  const mpq_class raw = mpq_class(100) + (net - mpq_class(100 * winning_votes)) / mpq_class(k * v);
  const mpz_class tens = trv::common::floor_div(mpz_class(raw.get_num()), mpz_class(raw.get_den() * 10));
  return std::max<std::int64_t>(100, tens.get_si() * 10);
}

TEST_F(SampleDb, EveryRaceHasPayoutsOddsAndVotes) {
  ASSERT_GT(scalar("SELECT COUNT(*) FROM race_meta_hr"), 6000);
  const std::string missing = "SELECT COUNT(*) FROM race_meta_hr r WHERE NOT EXISTS (SELECT 1 FROM %s x WHERE "
                              "x.race_id = r.race_id AND x.bet_type = %d)";
  char sql[256];
  for (int bt = 1; bt <= 8; ++bt) {
    std::snprintf(sql, sizeof sql, missing.c_str(), "payouts", bt);
    EXPECT_EQ(scalar(sql), 0) << "payouts " << bt;
  }
  for (int bt : {1, 2, 4, 5}) {
    std::snprintf(sql, sizeof sql, missing.c_str(), "odds_final", bt);
    EXPECT_EQ(scalar(sql), 0) << "odds " << bt;
  }
  for (int bt : {1, 2, 4, 5, 6, 7}) {
    std::snprintf(sql, sizeof sql, missing.c_str(), "votes_final", bt);
    EXPECT_EQ(scalar(sql), 0) << "votes " << bt;
  }
  // Bracket quinella where it was sold.
  for (const char* table : {"odds_final", "votes_final"})
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM race_bet_status_h1 s WHERE bet_type = 3 AND hatsubai_flag = "
                                 "'7' AND NOT EXISTS (SELECT 1 FROM ") +
                     table + " x WHERE x.race_id = s.race_id AND x.bet_type = 3)"),
              0)
        << table;
  EXPECT_GT(scalar("SELECT COUNT(*) FROM race_bet_status_h1 WHERE bet_type = 3 AND hatsubai_flag = '7'"), 5000);
}

TEST_F(SampleDb, PayoutsFollowThePoolFormulaAndThePlacings) {
  const auto races = fields(con_);
  std::map<std::string, std::map<int, std::vector<std::tuple<std::string, std::string, std::int64_t>>>> pays;
  for (const auto& r : rows("SELECT race_id, bet_type, combo, status, pay_yen FROM payouts"))
    pays[as_text(r[0])][static_cast<int>(as_int(r[1]))].emplace_back(as_text(r[2]), as_text(r[3]), as_int(r[4]));
  std::map<std::string, std::map<int, std::tuple<std::int64_t, std::int64_t, std::string>>> pools;
  for (const auto& r : rows("SELECT race_id, bet_type, total_votes_x100, refund_votes_x100, hatsubai_flag FROM "
                            "race_bet_status_h1"))
    pools[as_text(r[0])][static_cast<int>(as_int(r[1]))] = {as_int(r[2]), as_int(r[3]), as_text(r[4])};
  std::map<std::string, std::map<int, std::string>> special;
  for (const auto& r : rows("SELECT race_id, bet_type, tokubarai FROM race_bet_status_hr"))
    special[as_text(r[0])][static_cast<int>(as_int(r[1]))] = as_text(r[2]);
  sq::Statement votes = con_.prepare(
      "SELECT votes_x100 FROM votes_final WHERE race_id = ?1 AND bet_type = ?2 AND combo = ?3");
  auto votes_of = [&](const std::string& id, int bt, const std::string& combo) -> std::int64_t {
    votes.reset();
    votes.bind_all(id, bt, combo);
    return votes.step() ? votes.column_int64(0) : 0;
  };
  std::int64_t checked = 0, split = 0;
  for (const auto& [id, field] : races) {
    const auto w = winners(field.first, field.second);
    for (int bt = 1; bt <= 8; ++bt) {
      const auto& ps = pays[id][bt];
      if (bt == 3 && std::get<2>(pools[id][3]) != "7") {
        ASSERT_EQ(ps.size(), 1u) << id;
        EXPECT_EQ(std::get<1>(ps[0]), "empty") << id;  // not sold in small fields
        continue;
      }
      std::set<std::string> paid;
      for (const auto& [combo, status, yen] : ps) {
        EXPECT_EQ(yen % 10, 0) << id;
        if (status == "ok") paid.insert(combo);
      }
      if (bt == 8) {
        // No trifecta votes in the records: the winners and the rounding only.
        for (const auto& c : paid) EXPECT_TRUE(w.at(8).count(c)) << id << " " << c;
        EXPECT_FALSE(paid.empty() && special[id][8] != "1") << id;
        continue;
      }
      std::map<std::string, std::int64_t> voted;
      std::int64_t winning_votes = 0;
      for (const auto& c : w.at(bt))
        if (const std::int64_t v = votes_of(id, bt, c); v > 0) {
          voted[c] = v;
          winning_votes += v;
        }
      if (voted.empty()) {
        // Nobody hit: the special payout to every ticket.
        ASSERT_EQ(ps.size(), 1u) << id;
        EXPECT_EQ(std::get<1>(ps[0]), "special_or_void");
        EXPECT_EQ(std::get<2>(ps[0]), 70);
        EXPECT_EQ(special[id][bt], "1");
        continue;
      }
      std::set<std::string> expected;
      for (const auto& [c, v] : voted) expected.insert(c);
      EXPECT_EQ(paid, expected) << id << " bet type " << bt;
      const auto [total, refund, flag] = pools[id][bt];
      for (const auto& [combo, status, yen] : ps) {
        if (status != "ok" || !voted.count(combo)) continue;
        EXPECT_EQ(yen, pool_payout(total - refund, bt, winning_votes, static_cast<std::int64_t>(voted.size()),
                                   voted[combo]))
            << id << " bet type " << bt << " " << combo;
        ++checked;
      }
      if (voted.size() > (bt == 2 || bt == 5 ? 3u : 1u)) ++split;
    }
  }
  EXPECT_GT(checked, 50000);
  EXPECT_GT(split, 10) << "dead heats split too few pools";
}

TEST_F(SampleDb, FinalOddsAgreeWithThePayouts) {
  // Races without a dead heat in the first four places.
  std::set<std::string> dead_heat;
  for (const auto& r : rows("SELECT race_id FROM entries WHERE finish_pos BETWEEN 1 AND 4 GROUP BY race_id, "
                            "finish_pos HAVING COUNT(*) > 1"))
    dead_heat.insert(as_text(r[0]));
  std::int64_t checked = 0;
  for (const auto& r : rows("SELECT p.race_id, p.bet_type, p.combo, p.pay_yen, o.odds_low_x10, o.odds_high_x10, "
                            "o.status FROM payouts p JOIN odds_final o ON o.race_id = p.race_id AND o.bet_type = "
                            "p.bet_type AND o.combo = p.combo WHERE p.status = 'ok' AND p.bet_type IN (1, 2, 4, 5)")) {
    const std::string id = as_text(r[0]);
    if (dead_heat.count(id)) continue;
    const auto bt = as_int(r[1]);
    const auto yen = as_int(r[3]), low = as_int(r[4]), high = as_int(r[5]);
    const std::string status = as_text(r[6]);
    if (status == "cap") {
      // Odds at the field's limit stand for that much or more.
      EXPECT_GE(yen, low * 10) << id;
      continue;
    }
    ASSERT_EQ(status, "ok") << id;
    if (bt == 1 || bt == 4) {
      EXPECT_EQ(yen, low * 10) << id << " " << bt;
    } else {
      EXPECT_LE(low * 10, yen) << id << " " << bt << " " << as_text(r[2]);
      EXPECT_GE(high * 10, yen) << id << " " << bt << " " << as_text(r[2]);
    }
    ++checked;
  }
  EXPECT_GT(checked, 30000);
}

TEST_F(SampleDb, RealisticMarketAndFields) {
  // The win pool pays back just under its 80 % rate (rounding down keeps the rest).
  const double roi = real(
      "SELECT SUM(p.pay_yen * v.votes_x100) * 1.0 / (SELECT SUM(total_votes_x100 - refund_votes_x100) * 100 "
      "FROM race_bet_status_h1 WHERE bet_type = 1) FROM payouts p JOIN votes_final v ON v.race_id = p.race_id "
      "AND v.bet_type = 1 AND v.combo = p.combo WHERE p.bet_type = 1 AND p.status = 'ok'");
  EXPECT_GT(roi, 0.785);
  EXPECT_LT(roi, 0.80);
  // The favourite of the final win odds wins about a third; its place
  // ticket pays in about two races of three.
  const std::string favourite =
      "FROM odds_final o WHERE o.bet_type = 1 AND o.popularity = 1 AND o.status = 'ok' GROUP BY o.race_id)";
  const double fav_win = real(
      "SELECT AVG(hit) FROM (SELECT MAX(EXISTS (SELECT 1 FROM entries e WHERE e.race_id = o.race_id AND "
      "printf('%02d', e.umaban) = o.combo AND e.finish_pos = 1)) AS hit " + favourite);
  const double fav_place = real(
      "SELECT AVG(hit) FROM (SELECT MAX(EXISTS (SELECT 1 FROM payouts p WHERE p.race_id = o.race_id AND "
      "p.bet_type = 2 AND p.combo = o.combo AND p.status = 'ok')) AS hit " + favourite);
  char sql[600];
  EXPECT_GE(fav_win, 0.28);
  EXPECT_LE(fav_win, 0.38);
  EXPECT_GE(fav_place, 0.60);
  EXPECT_LE(fav_place, 0.72);
  // Betting every favourite returns about the pool rate; the longshots less.
  const char* roi_by_popularity =
      "SELECT SUM(CASE WHEN e.finish_pos = 1 THEN o.odds_low_x10 * 10 ELSE 0 END) * 1.0 / COUNT(*) / 100 "
      "FROM odds_final o JOIN entries e ON e.race_id = o.race_id AND printf('%%02d', e.umaban) = o.combo "
      "WHERE o.bet_type = 1 AND o.status = 'ok' AND o.popularity BETWEEN %d AND %d";
  std::snprintf(sql, sizeof sql, roi_by_popularity, 1, 1);
  const double fav_roi = real(sql);
  std::snprintf(sql, sizeof sql, roi_by_popularity, 10, 18);
  const double longshot_roi = real(sql);
  EXPECT_GE(fav_roi, 0.70);
  EXPECT_LE(fav_roi, 0.86);
  EXPECT_LT(longshot_roi, fav_roi);
  const std::string with_results = "race_id IN (SELECT race_id FROM race_meta_hr)";
  const double field = real("SELECT AVG(n_starters) FROM races WHERE " + with_results);
  EXPECT_GE(field, 13.0);
  EXPECT_LE(field, 15.0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM races WHERE " + with_results + " AND (n_starters < 5 OR n_starters > 18)"), 0);
  // Two or three courses a day, twelve races each: about 3,400 races a year.
  const std::int64_t per_year = scalar("SELECT COUNT(*) FROM race_meta_hr WHERE race_id LIKE '2024%'");
  EXPECT_GT(per_year, 3200);
  EXPECT_LT(per_year, 3700);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM races WHERE data_kubun = 'A' AND course_code > 10"), 10);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM races WHERE " + with_results + " AND track_code BETWEEN 51 AND 59"), 100);
}

TEST_F(SampleDb, RefundsExactlyForHorsesScratchedAfterTheSale) {
  const auto races = fields(con_);
  std::map<std::string, std::map<int, std::string>> win_status;
  for (const auto& r : rows("SELECT race_id, combo, status FROM odds_final WHERE bet_type = 1"))
    win_status[as_text(r[0])][std::stoi(as_text(r[1]))] = as_text(r[2]);
  std::map<std::string, std::set<int>> refunded;
  for (const auto& r : rows("SELECT race_id, number FROM race_refunds WHERE refund_kind = 'uma' AND rectype = 'HR'"))
    refunded[as_text(r[0])].insert(static_cast<int>(as_int(r[1])));
  std::int64_t refunds = 0, before_sale = 0;
  for (const auto& [id, field] : races) {
    int scratched = 0;
    for (const auto& h : field.second) {
      const std::string& win = win_status[id][h.umaban];
      const bool withdrawn = h.ijo == 1 || h.ijo == 3;
      // Withdrawn before the sale: no odds and no refund; after it: refunded.
      EXPECT_EQ(refunded[id].count(h.umaban) == 1, withdrawn && win == "cancel_post") << id << " " << h.umaban;
      if (withdrawn) {
        ++scratched;
        EXPECT_TRUE(win == "cancel_pre" || win == "cancel_post") << id;
        before_sale += win == "cancel_pre";
      } else {
        EXPECT_TRUE(win == "ok" || win == "cap" || win == "no_vote") << id << " " << h.umaban << " " << win;
      }
    }
    refunds += static_cast<std::int64_t>(refunded[id].size());
    EXPECT_EQ(field.first + scratched, static_cast<int>(field.second.size())) << id;
  }
  EXPECT_GT(refunds, 100);
  EXPECT_GT(before_sale, 100);
  // The refunded votes of a pool are the votes of its combinations with a refunded horse.
  std::int64_t pools = 0;
  for (const auto& [id, horses] : refunded) {
    if (horses.empty()) continue;
    std::map<int, std::int64_t> sum;
    for (const auto& r : rows("SELECT bet_type, combo, votes_x100 FROM votes_final WHERE race_id = '" + id +
                              "' AND bet_type != 3")) {
      const std::string combo = as_text(r[1]);
      for (std::size_t i = 0; i < combo.size(); i += 2)
        if (horses.count(std::stoi(combo.substr(i, 2)))) {
          sum[static_cast<int>(as_int(r[0]))] += as_int(r[2]);
          break;
        }
    }
    for (const auto& r : rows("SELECT bet_type, refund_votes_x100 FROM race_bet_status_h1 WHERE race_id = '" + id +
                              "' AND bet_type != 3")) {
      EXPECT_EQ(as_int(r[1]), sum[static_cast<int>(as_int(r[0]))]) << id << " " << as_int(r[0]);
      ++pools;
    }
  }
  EXPECT_GT(pools, 100);
}

TEST_F(SampleDb, CatalogueColumnsHoldValues) {
  // Every race and entry column the catalogue names holds a value somewhere:
  // not null, not blank and not only zeros. The exceptions are what the
  // format leaves blank in this world: the "before the change" fields of a
  // grade, distance, track or rail change after the card (none is made), and
  // the prize slots that need two dead heats among the paid places.
  const std::set<std::string> blank_by_format = {"henkomae_grade_code", "henkomae_kyori", "henkomae_track_code",
                                                 "henkomae_course_kubun", "honshokin7", "fukashokin5"};
  std::map<std::string, std::vector<std::string>> named;
  const auto catalogue = trv::engine::column_meta_table();
  for (const auto& row : catalogue.rows)
    if (row[0] == "physical" && (row[1] == "races" || row[1] == "entries")) named[row[1]].push_back(row[2]);
  EXPECT_EQ(named["races"].size(), 55u);
  EXPECT_EQ(named["entries"].size(), 47u);
  for (const auto& [table, cols] : named)
    for (const auto& c : cols) {
      if (blank_by_format.count(c)) continue;
      const std::string q = sq::quote_identifier(c);
      const std::int64_t held =
          scalar("SELECT COUNT(*) FROM (SELECT 1 FROM " + table + " WHERE " + q + " IS NOT NULL AND trim(CAST(" + q +
                 " AS TEXT)) != '' AND ltrim(CAST(" + q + " AS TEXT), '0.') != '' LIMIT 1)");
      EXPECT_EQ(held, 1) << table << "." << c;
    }
  // Values the derived views rely on.
  const std::string with_results = "race_id IN (SELECT race_id FROM race_meta_hr)";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM races WHERE " + with_results +
                   " AND kyoso_joken_code_saijakunen NOT IN ('005','010','016','701','703','999')"),
            0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE " + with_results + " AND weight_carried IS NULL"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE barei IS NOT NULL AND (length(barei) != 2 OR "
                   "CAST(barei AS INTEGER) NOT BETWEEN 2 AND 18)"),
            0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM races WHERE " + with_results +
                   " AND NOT (track_code BETWEEN 10 AND 29 OR track_code BETWEEN 51 AND 59)"),
            0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM races WHERE " + with_results +
                   " AND track_code BETWEEN 10 AND 29 AND (going IS NULL OR going = 0)"),
            0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries WHERE ijo_kubun NOT IN (0, 1, 3, 4, 5, 7)"), 0);
  // Workouts with the format's blanks and sentinels.
  EXPECT_GT(scalar("SELECT COUNT(*) FROM training_hanro WHERE lap1 = '000'"), 0);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM training_wood WHERE haron5 = '9999' OR haron6 = '9999' OR haron7 = '9999'"), 0);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM training_wood WHERE haron10 = '0000'"), 0);
}

}  // namespace
