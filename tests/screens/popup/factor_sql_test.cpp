// The per-value SQL over a small race database: which runners the
// performance table keeps (final win odds of status ok, refunds out, the
// estimate counting them), popularity only as a positive integer, the void
// check's reading of empty flags, the chunks, the parameters of the
// frequency query and where a column's values come from.

#include <gtest/gtest.h>

#include "engine/catalog/column_meta.hpp"
#include "screens/popup/factor_bins.hpp"
#include "screens/popup/factor_sql.hpp"
#include "tests/support/race_db.hpp"

namespace f = trv::screens::factor;
namespace sq = trv::common::sqlite;
using trv::common::json;
using trv::engine::testing::RaceDb;

namespace {

std::int64_t scalar(sq::Connection& conn, const std::string& sql, const std::vector<sq::Value>& params = {}) {
  return std::get<std::int64_t>(*sq::query_scalar(conn, sql, params));
}

}  // namespace

TEST(FactorSql, PerformanceRowsAndTheVoidCheck) {
  RaceDb db;
  const std::string a = "2024030105010101", b = "2024030205010101";
  for (const std::string& id : {a, b}) {
    db.race(id);
    for (int u = 1; u <= 4; ++u) db.entry(id, id + "h" + std::to_string(u), u);
  }
  db.odds(a, 1, "01", std::int64_t{25}, "ok", {{"popularity", std::int64_t{1}}});
  db.odds(a, 1, "02", std::int64_t{40}, "ok", {{"popularity", std::string("二")}});  // text: no popularity
  db.odds(a, 1, "03", std::int64_t{90}, "cap");
  db.odds(a, 1, "04", std::int64_t{120}, "no_vote");
  db.odds(b, 1, "01", std::int64_t{30}, "ok", {{"popularity", std::int64_t{0}}});
  db.odds(b, 1, "02", std::int64_t{33}, "ok", {{"popularity", std::int64_t{2}}});
  db.put("race_refunds", {{"race_id", b}, {"refund_kind", "uma"}, {"number", std::int64_t{2}}, {"rectype", "1"}});
  db.put("payouts", {{"race_id", a}, {"bet_type", std::int64_t{1}}, {"slot_no", std::int64_t{1}}, {"combo", "01"},
                     {"pay_yen", std::int64_t{250}}, {"status", "ok"}});
  db.put("race_bet_status_hr", {{"race_id", b}, {"bet_type", std::int64_t{1}}, {"fuseiritsu", "0"}, {"tokubarai", ""}});

  sq::Connection conn = db.open_views();
  conn.exec("ATTACH DATABASE ':memory:' AS out");
  conn.exec(f::perf_create_sql("out"));
  sq::Statement fill = conn.prepare(f::perf_insert_sql("out"));
  fill.bind(1, a).bind(2, b);
  fill.run();
  const auto rows = sq::query_all(conn, "SELECT race_id, umaban, popularity_at_sale, win_pay, w, wpay FROM out.factor_perf "
                                        "ORDER BY race_id, umaban");
  ASSERT_EQ(rows.size(), 3u);  // a/1, a/2, b/1: capped, no vote and refunded runners have no row
  EXPECT_EQ(rows[0][2], sq::Value(std::int64_t{1}));
  EXPECT_EQ(rows[1][2], sq::Value(sq::Null{}));
  EXPECT_EQ(rows[2][2], sq::Value(sq::Null{}));
  EXPECT_EQ(rows[0][3], sq::Value(std::int64_t{250}));
  EXPECT_EQ(rows[0][4], sq::Value(std::int64_t{40000000000}));    // 10^12 / 25
  EXPECT_EQ(rows[0][5], sq::Value(std::int64_t{100000000000}));   // 250 * 10^12 / (100 * 25)
  EXPECT_EQ(rows[1][3], sq::Value(std::int64_t{0}));
  // The estimate counts the refunded runner too.
  EXPECT_EQ(scalar(conn, f::population_rows_sql()), 4);
  // An empty special-payout flag counts as set.
  EXPECT_EQ(scalar(conn, f::void_races_sql(), {a, a}), 0);
  EXPECT_EQ(scalar(conn, f::void_races_sql(), {a, b}), 1);
  const auto ids = sq::query_all(conn, f::build_race_ids_sql());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0][0], sq::Value(a));
}

TEST(FactorSql, ChunksParametersAndValueSources) {
  using Chunk = std::tuple<std::string, std::string, std::int64_t>;
  EXPECT_EQ(f::chunk_ranges({"1", "2", "3", "4", "5"}, 2),
            (std::vector<Chunk>{{"1", "2", 2}, {"3", "4", 2}, {"5", "5", 1}}));
  EXPECT_EQ(f::chunk_ranges({"1", "2"}, 0), (std::vector<Chunk>{{"1", "1", 1}, {"2", "2", 1}}));
  EXPECT_TRUE(f::chunk_ranges({}, 3).empty());

  const trv::engine::ColumnMeta meta = trv::engine::load();
  f::FreqArgs args;
  args.race_sql = "SELECT race_id FROM races WHERE distance = ?";
  args.race_params = json::array({1600});
  args.perf_alias = "c";
  EXPECT_EQ(f::freq_sql(args, meta.by_logical("horse_weight"), "horse_weight").second, json::array({1600}));
  args.warmup_cutoff = "2024-01-06";
  args.boundary = "2024-07-01";
  EXPECT_EQ(f::freq_sql(args, meta.by_logical("horse_weight"), "horse_weight").second,
            json::array({1600, "2024-01-06", "2024-07-01"}));
  // An index column's name is bound too, after the period.
  EXPECT_EQ(f::freq_sql(args, nullptr, "index_speed").second, json::array({1600, "2024-01-06", "2024-07-01", "index_speed"}));
  EXPECT_THROW(f::value_source(nullptr, "index_a;drop", "c"), f::FactorStatsError);

  const f::ValueSource pop = f::value_source(meta.by_logical("popularity_at_sale"), "popularity_at_sale", "c");
  EXPECT_NE(pop.join.find("\"c\".\"factor_perf\" t"), std::string::npos) << pop.join;
  const f::ValueSource prev = f::value_source(meta.by_logical("prev_finish_pos"), "prev_finish_pos", "c");
  EXPECT_NE(prev.join.find("prev_resolution"), std::string::npos);
  EXPECT_TRUE(f::needs_prev(meta.by_logical("prev_finish_pos")));
  EXPECT_FALSE(f::needs_prev(meta.by_logical("horse_weight")));
  EXPECT_THROW(f::value_source(meta.by_logical("distance"), "distance", "c"), f::FactorStatsError);
  EXPECT_EQ(f::value_source(meta.by_logical("horse_weight"), "horse_weight", "c", {}, false, true).evaluable, "0=1");
}
