// The preset and remain sources over the sample race database placed as the
// master database: a raw column's quintile bands against the values read
// at their offsets, and a remaining-race count against hand-written SQL.

#include <gtest/gtest.h>

#include "bridge/preset_source.hpp"
#include "bridge/remain_source.hpp"
#include "engine/catalog/column_directions.hpp"
#include "engine/source/derived_views.hpp"
#include "screens/editor/remain_sql.hpp"
#include "screens/editor/score_presets.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/sample_db.hpp"

namespace bridge = trv::bridge;
namespace presets = trv::screens::presets;
namespace sq = trv::common::sqlite;
using trv::common::json;
using trv::common::ordered_json;
namespace fs = std::filesystem;

namespace {

// Fixture that exposes one sample database in two ways: db_ for the tests' own queries, and the
// master folder for the sources, which are handed no path of their own.
class SampleSources : public ::testing::Test {
 protected:
  void SetUp() override {
    TRV_SAMPLE_DB_OR_SKIP(db);
    db_ = db;
    fs::create_directories(folder_.path() / "master");
    // A link rather than a copy, so the expected values and the sources' answers come from the
    // same file.
    fs::create_symlink(db_, folder_.path() / "master" / "trv_master.db");
  }
  trv::testing::CrashLogFolder folder_;
  fs::path db_;
  // Outlives the sources, which are locals of the test bodies and push their events here.
  trv::testing::PushedEvents events_;
};

TEST_F(SampleSources, HorseWeightQuintilesAgainstTheValuesAtTheirOffsets) {
  // NTILE(5) puts n/5 values in each group, the first n%5 groups one more:
  // the least value of group k+1 is the value at that offset.
  sq::Connection conn = trv::engine::open_snapshot_ro(db_);
  // Shared tail of the four queries, so count, extremes and cut values cover the same rows. The
  // join drops entries whose race has no race_meta_hr row, and the cast lets the text comparison
  // work however the weight is stored.
  const std::string values =
      " FROM entries t JOIN race_meta_hr h ON h.race_id = t.race_id WHERE t.horse_weight IS NOT NULL"
      " AND CAST(t.horse_weight AS TEXT) NOT IN ('0', '999')";
  const std::int64_t n = std::get<std::int64_t>(*sq::query_scalar(conn, "SELECT COUNT(*)" + values));
  json stats = {{"n", n}};
  stats["min"] = std::get<std::int64_t>(*sq::query_scalar(conn, "SELECT MIN(t.horse_weight)" + values));
  stats["max"] = std::get<std::int64_t>(*sq::query_scalar(conn, "SELECT MAX(t.horse_weight)" + values));
  std::int64_t at = 0;
  for (int k = 1; k <= 4; ++k) {
    // Running start of group k+1, zero-based as OFFSET is. With n = 12 the groups hold 3, 3, 2, 2,
    // 2 and the offsets are 3, 6, 8, 10. Tied weights may sort either way without changing the
    // value read.
    at += n / 5 + (k <= n % 5 ? 1 : 0);
    stats["q" + std::to_string(k)] = std::get<std::int64_t>(*sq::query_scalar(
        conn, "SELECT t.horse_weight" + values + " ORDER BY t.horse_weight LIMIT 1 OFFSET " + std::to_string(at)));
  }
  const auto direction = trv::engine::direction_of("horse_weight");
  const std::optional<presets::Bands> expected = presets::raw_bands(stats, direction, 1);
  ASSERT_TRUE(expected) << stats.dump();

  bridge::PresetQuantileSource source{bridge::SourceLinks{events_.push(), bridge::JobLock::make()}};
  ASSERT_TRUE(source.request({"horse_weight", "t1", 1}));
  // The answer arrives as an event, so the test waits for one, and checks the size before
  // indexing.
  const auto got = events_.wait(1, std::chrono::minutes(2));
  ASSERT_EQ(got.size(), 1u);
  ordered_json bands = ordered_json::array();
  for (const presets::Band& b : *expected) bands.push_back(b.to_json());
  EXPECT_EQ(got[0]["type"], "preset");
  EXPECT_EQ(got[0]["bands"], bands);
  EXPECT_EQ(got[0]["else_points"], presets::else_points_for(direction));
}

TEST_F(SampleSources, RemainingRacesAgainstHandWrittenSql) {
  // Both ends are inclusive, matching BETWEEN in the SQL below: races of exactly 1200 and 1600
  // count.
  const json tree = {{"op", "and"},
                     {"items", {{{"kind", "cond"}, {"col", "distance"}, {"cmp", "between"}, {"lo", 1200}, {"hi", 1600}}}}};
  const auto query = trv::screens::remain_sql::count_sql(tree, trv::engine::load());
  sq::Connection conn = trv::engine::open_snapshot_ro(db_);
  const auto expected = sq::query_scalar(conn,
                                         "SELECT COUNT(*) FROM races r JOIN race_meta_hr h ON h.race_id = r.race_id"
                                         " WHERE r.distance BETWEEN 1200 AND 1600");
  ASSERT_TRUE(expected);

  bridge::RemainCountSource source{bridge::SourceLinks{events_.push(), bridge::JobLock::make()}};
  // The 5 is the token, expected back unchanged in the event.
  ASSERT_TRUE(source.request({query.first, trv::screens::remain_sql::bound_values(query.second), 5,
                              trv::screens::remain_sql::tree_hash(tree)}));
  const auto got = events_.wait(1, std::chrono::minutes(2));
  ASSERT_EQ(got.size(), 1u);
  // Compares the whole event, so an extra or missing field fails too.
  EXPECT_EQ(got[0], (ordered_json{{"type", "remain"}, {"token", 5}, {"count", std::get<std::int64_t>(*expected)}}));
  // Two zero counts would agree without proving that the condition matched anything.
  EXPECT_GT(got[0]["count"].get<std::int64_t>(), 0);
}

}  // namespace
