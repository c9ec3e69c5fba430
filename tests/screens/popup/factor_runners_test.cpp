// The frequency counted from the runners held in memory against the
// frequency query itself, over one small race database: every value
// source, both forms, the other conditions' pass table, repeated and
// unknown races, the analysis period's bounds and an overflowing sum.

#include <gtest/gtest.h>

#include "engine/catalog/column_meta.hpp"
#include "engine/source/prev_resolution.hpp"
#include "screens/popup/factor_runners.hpp"
#include "screens/popup/factor_sql.hpp"
#include "tests/support/race_db.hpp"

namespace f = trv::screens::factor;
namespace sq = trv::common::sqlite;
using trv::common::json;
using trv::engine::testing::RaceDb;

namespace {

// Parameters bind from position 1 in list order, strings as text and everything else as a 64-bit
// integer, so their order must match the placeholders in the SQL.
std::vector<f::QueryRow> rows_of(sq::Connection& conn, const f::SqlQuery& q) {
  sq::Statement st = conn.prepare(q.first);
  int i = 1;
  for (const json& p : q.second) {
    if (p.is_string()) st.bind(i++, p.get<std::string>());
    else st.bind(i++, p.get<std::int64_t>());
  }
  std::vector<f::QueryRow> out;
  while (st.step()) out.push_back(st.row_values());
  return out;
}

template <class Table>
void expect_same(const Table& mem, const Table& sql, const std::string& what) {
  EXPECT_EQ(mem.values, sql.values) << what;
  EXPECT_EQ(mem.missing, sql.missing) << what;
  EXPECT_EQ(mem.first_date, sql.first_date) << what;
  EXPECT_EQ(mem.last_date, sql.last_date) << what;
}

// Three years of races at two distances; every horse runs each race day,
// so the previous-race columns have values. Among the runners: one capped
// (no row in factor_perf), weights with the sentinels, popularity as text,
// sexes with a code stored as a number.
class FactorRunners : public ::testing::Test {
 protected:
  // The race rows are written before the views are opened, and the performance table is filled
  // before the runners are read from it. The fixture is built anew for each test, so one may
  // change the table.
  void SetUp() override {
    int day = 0;
    for (const std::string year : {"2022", "2023", "2024"}) {
      for (const std::string md : {"0105", "0612"}) {
        for (int k = 1; k <= 2; ++k) {
          // Gives ids such as 2022010505010101. With the date first and the race number last they
          // are created in ascending text order, which the fill below relies on when it takes the
          // first and last as its bounds.
          const std::string id = year + md + "0501010" + std::to_string(k);
          races_.push_back(id);
          db_.race(id, {{"distance", std::int64_t{k == 1 ? 1200 : 2000}}});
          for (int u = 1; u <= 5; ++u) {
            // Runner 4 has 999 on every day and runner 5 has 0 on odd days; otherwise the weight
            // is a plain one, for example 440 + 50 + 2 = 492 for runner 5 on day 2.
            const std::int64_t weight = u == 4 ? 999 : u == 5 && day % 2 ? 0 : 440 + 10 * u + day;
            // Runner 3 is given the integer 2 while runners 2 and 4 are given the text 2, so both
            // counts have to treat the mixed types alike.
            sq::Value sex = u == 3 ? sq::Value(std::int64_t{2}) : sq::Value(std::string(u % 2 ? "1" : "2"));
            // The horse name depends on the distance and the number but not on the day, so a
            // horse's previous race is the one at the same distance one race day earlier, and the
            // first day has none.
            db_.entry(id, "h" + std::to_string(k) + std::to_string(u), u,
                      {{"horse_weight", weight}, {"sex", sex}, {"finish_pos", std::int64_t{(u + day) % 5 + 1}}});
            const std::string combo = "0" + std::to_string(u);
            const bool capped = u == 2 && day == 3;
            sq::Value popularity = u == 5 ? sq::Value(std::string("五")) : sq::Value(std::int64_t{u});
            db_.odds(id, 1, combo, std::int64_t{15 * u + day}, capped ? "cap" : "ok", {{"popularity", popularity}});
          }
          const std::string winner = "0" + std::to_string(day % 5 + 1);
          db_.put("payouts", {{"race_id", id}, {"bet_type", std::int64_t{1}}, {"slot_no", std::int64_t{1}},
                              {"combo", winner}, {"pay_yen", std::int64_t{100 + 37 * day}}, {"status", "ok"}});
          for (int s = 1; s <= 2; ++s) {
            db_.put("payouts", {{"race_id", id}, {"bet_type", std::int64_t{2}}, {"slot_no", std::int64_t{s}},
                                {"combo", "0" + std::to_string((day + s) % 5 + 1)},
                                {"pay_yen", std::int64_t{110 + 10 * s}}, {"status", "ok"}});
          }
        }
        ++day;
      }
    }
    conn_ = db_.open_views();
    trv::engine::build_prev_resolution(conn_);
    // The name c must match perf_alias in args, or the queries would look for the table elsewhere.
    conn_.exec("ATTACH DATABASE ':memory:' AS c");
    conn_.exec(f::perf_create_sql("c"));
    sq::Statement fill = conn_.prepare(f::perf_insert_sql("c"));
    fill.bind(1, races_.front()).bind(2, races_.back());
    fill.run();
    sq::Statement st = conn_.prepare(f::runners_sql("c"));
    runners_.emplace(st);
  }

  f::FreqArgs args(std::string race_sql, json params = json::array()) const {
    f::FreqArgs a;
    a.race_sql = std::move(race_sql);
    a.race_params = std::move(params);
    a.perf_alias = "c";
    return a;
  }

  // The in-memory side of the comparison: SQL only fetches the column's values, the race list and
  // the passed runners, and count_rows does the grouping that freq_sql leaves to the database.
  std::vector<f::QueryRow> counted(const f::FreqArgs& a, const std::string& col, bool category) {
    const f::ValuesQuery q = f::values_sql(a, meta_.by_logical(col), col, category);
    sq::Statement vs = conn_.prepare(q.rows.first);
    for (std::size_t k = 0; k < q.rows.second.size(); ++k) {
      vs.bind(static_cast<int>(k) + 1, q.rows.second[k].get<std::string>());
    }
    const f::ColumnValues values(*runners_, vs, q.by_umaban, *sq::query_scalar(conn_, q.unmatched));
    std::vector<std::string> races;
    // One entry per returned row, without removing duplicates, so a race given twice is counted
    // twice.
    for (const f::QueryRow& r : rows_of(conn_, f::analysis_race_rows_sql(a))) races.push_back(std::get<std::string>(r[0]));
    std::optional<std::vector<bool>> pass;
    if (a.pass) {
      sq::Statement ps = conn_.prepare(f::pass_rows_sql());
      pass = f::pass_mask(*runners_, ps);
    }
    return f::count_rows(*runners_, values, races, pass ? &*pass : nullptr);
  }

  // Both row lists go through the same table builder, so only the counts decide. The check on the
  // total stops two empty tables from passing as agreement; missing runners are in that total, so
  // a column without values still satisfies it.
  void expect_same_counts(const f::FreqArgs& a, const std::string& col, bool category, const std::string& what) {
    const std::vector<f::QueryRow> mem = counted(a, col, category);
    const auto* row = meta_.by_logical(col);
    if (category) {
      const f::CatFreqTable want = f::cat_freq_from_rows(rows_of(conn_, f::cat_freq_sql(a, row, col)));
      expect_same(f::cat_freq_from_rows(mem), want, what + " " + col);
      EXPECT_GT(want.total().n(), 0) << what << " " << col;
    } else {
      const f::FreqTable want = f::freq_from_rows(rows_of(conn_, f::freq_sql(a, row, col)));
      expect_same(f::freq_from_rows(mem), want, what + " " + col);
      EXPECT_GT(want.total().n(), 0) << what << " " << col;
    }
  }

  RaceDb db_;
  // Declared after db_, so it is destroyed first and closes before the database it reads.
  sq::Connection conn_;
  std::vector<std::string> races_;
  std::optional<f::RunnerTable> runners_;
  const trv::engine::ColumnMeta meta_ = trv::engine::load();
};

const std::vector<std::pair<std::string, bool>> COLUMNS = {
    {"horse_weight", false},    {"tansho_odds_x10", false}, {"popularity_at_sale", false}, {"age", false},
    {"prev_finish_pos", false}, {"sex", true},              {"is_stable_change_first", true}};

TEST_F(FactorRunners, EveryValueSourceAndRaceSetCountsAsTheQuery) {
  const std::string by_distance = "SELECT race_id FROM races WHERE distance BETWEEN ? AND ?";
  struct Case {
    std::string what;
    f::FreqArgs a;
  };
  std::vector<Case> cases = {
      {"all races", args("SELECT race_id FROM races")},
      {"one distance", args(by_distance, {1100, 1400})},
      // r1 repeats a race as often as the race query gives it.
      {"a race twice", args("SELECT race_id FROM races UNION ALL SELECT race_id FROM races WHERE distance = ?", {2000})},
      {"an unknown race", args("SELECT race_id FROM races UNION ALL SELECT ?", {"2099010105010101"})},
  };
  // The distance range takes in both 1200 and 2000, so only the dates cut races here. Both dates
  // are race days, which puts races exactly on each bound.
  Case bounded{"warm-up and hold-out", args(by_distance, {1000, 2400})};
  bounded.a.warmup_cutoff = "2023-01-05";
  bounded.a.boundary = "2024-06-12";
  cases.push_back(bounded);
  Case absent{"no source", args("SELECT race_id FROM races")};
  absent.a.absent = true;
  cases.push_back(absent);
  for (const Case& c : cases) {
    for (const auto& [col, category] : COLUMNS) expect_same_counts(c.a, col, category, c.what);
  }
  // No race at all: no rows either way.
  EXPECT_TRUE(counted(args(by_distance, {3000, 3600}), "horse_weight", false).empty());
}

TEST_F(FactorRunners, PassTableTransformAndIndexValuesCountAsTheQuery) {
  // The other conditions passed horse numbers 1 and 3 of every race, and
  // number 2 of the first; numbers of horses without a row pass nothing.
  for (const std::string& ddl : f::pass_ddl()) {
    // Runs the statements that come before the insert; the insert itself is prepared below, at
    // index 2, once its table exists.
    if (ddl.starts_with("INSERT")) break;
    conn_.exec(ddl);
  }
  sq::Statement put = conn_.prepare(f::pass_ddl()[2]);
  for (const std::string& race : races_) {
    for (const std::int64_t u : {1, 3, 9}) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      put.reset();
      put.bind(1, race).bind(2, u);
      put.run();
    }
  }
  put.reset();
  put.bind(1, races_.front()).bind(2, std::int64_t{2});
  put.run();
  f::FreqArgs passed = args("SELECT race_id FROM races");
  passed.pass = true;
  for (const auto& [col, category] : COLUMNS) expect_same_counts(passed, col, category, "passed");

  // Transformed values for the races of 2023 only, one of them null.
  conn_.exec(f::tx_ddl()[0]);
  conn_.exec(f::tx_ddl()[1]);
  sq::Statement tx = conn_.prepare(f::tx_ddl()[2]);
  for (const std::string& race : races_) {
    // Runners of 2022 and 2024 thus have no transformed row at all, as opposed to runner 4 of
    // 2023, whose row holds null.
    if (!race.starts_with("2023")) continue;
    for (std::int64_t u = 1; u <= 5; ++u) {
      tx.reset();
      tx.bind(1, race).bind(2, u);
      if (u == 4) tx.bind(3, sq::Null{});
      else tx.bind(3, u * 7 % 5);
      tx.run();
    }
  }
  f::FreqArgs transformed = args("SELECT race_id FROM races");
  transformed.tx = true;
  expect_same_counts(transformed, "tansho_odds_x10", false, "transformed");
  transformed.pass = true;
  expect_same_counts(transformed, "tansho_odds_x10", false, "transformed and passed");

  // An index column: its own rows by column name, another column's apart.
  conn_.exec("CREATE TEMP TABLE external_index (col TEXT NOT NULL, race_id TEXT NOT NULL, umaban INTEGER NOT NULL, "
             "value INTEGER, PRIMARY KEY (col, race_id, umaban))");
  sq::Statement ix = conn_.prepare("INSERT INTO temp.external_index VALUES (?, ?, ?, ?)");
  for (const std::string& race : races_) {
    for (std::int64_t u = 1; u <= 4; ++u) {
      ix.reset();
      // Runner 4's 6000 goes under another name, so a count that ignored the column name would
      // pick it up. Runners 4 and 5 are left with no value for index_x1000.
      ix.bind(1, std::string(u == 4 ? "index_other" : "index_x1000")).bind(2, race).bind(3, u).bind(4, u * 1500);
      ix.run();
    }
  }
  expect_same_counts(args("SELECT race_id FROM races"), "index_x1000", false, "index");
}

TEST_F(FactorRunners, AnOverflowingSumIsRefusedAsTheQueryRefusesIt) {
  // One such value still fits 64 bits, whose limit is about 9.22 * 10^18, but the sum of two does
  // not. Runner 1 has the same odds, 15 + day, in both races of a day, so the two share a group.
  conn_.exec("UPDATE c.factor_perf SET wpay = 9000000000000000000 WHERE umaban = 1");
  sq::Statement st = conn_.prepare(f::runners_sql("c"));
  // The runners in memory were read before the update, so they are loaded again.
  runners_.emplace(st);
  const f::FreqArgs a = args("SELECT race_id FROM races");
  EXPECT_ANY_THROW(rows_of(conn_, f::freq_sql(a, meta_.by_logical("tansho_odds_x10"), "tansho_odds_x10")));
  EXPECT_THROW(counted(a, "tansho_odds_x10", false), f::FactorStatsError);
  // One such runner per group sums well.
  expect_same_counts(args("SELECT ?", {races_.front()}), "tansho_odds_x10", false, "one race");
}

}  // namespace
