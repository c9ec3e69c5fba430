// The preset quantile source over a small master database in the data
// folder: quintiles against the sorted values, one event per request, the
// answers kept per connection, the job lock's blocking jobs, a replaced
// database, workout parameters, and the columns that give no bands.

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/preset_source.hpp"
#include "engine/catalog/column_directions.hpp"
#include "screens/editor/score_presets.hpp"
#include "screens/shared/app_settings.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/race_db.hpp"

namespace bridge = trv::bridge;
namespace presets = trv::screens::presets;
namespace sq = trv::common::sqlite;
using trv::common::json;
using trv::common::ordered_json;
using trv::engine::testing::RaceDb;

namespace {

// `n` entries of one race each, with horse weights from `weight(i)`.
void fill(RaceDb& db, int n, const std::function<sq::Value(int)>& weight) {
  for (int i = 0; i < n; ++i) {
    // Twelve races a day, 25 days a month: i = 503 gives month 1 + 503/300 = 2, day 1 + 41 % 25 =
    // 17 and race 12, so the id is 2024021705010112. The ids stay distinct and the months valid up
    // to 3600 entries.
    const auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    const std::string id = "2024" + two(1 + i / 300) + two(1 + (i / 12) % 25) + "050101" + two(1 + i % 12);
    db.race(id);
    db.entry(id, "h" + std::to_string(i), 1, {{"horse_weight", weight(i)}});
  }
}

// The statistics of the values as NTILE(5) groups them, sorted by hand.
json quintiles(std::vector<std::int64_t> v) {
  // Each bound is the first value of the next group, and the first n % 5 groups take one value
  // more. Seven values 1..7 give sizes 2, 2, 1, 1, 1, so the loop reads v[2], v[4], v[5] and v[6]:
  // 3, 5, 6 and 7. It needs at least five values, since with four the last read would lie past the
  // end.
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size(), base = n / 5, extra = n % 5;
  json stats = {{"n", n}, {"min", v.front()}, {"max", v.back()}};
  std::size_t at = 0;
  for (std::size_t tile = 1; tile <= 4; ++tile) {
    at += base + (tile <= extra ? 1 : 0);
    stats["q" + std::to_string(tile)] = v[at];
  }
  return stats;
}

ordered_json bands_json(const presets::Bands& bands) {
  ordered_json out = ordered_json::array();
  for (const presets::Band& b : bands) out.push_back(b.to_json());
  return out;
}

// The source is declared last because it is built from the events and the lock. Members are
// destroyed in reverse order, so it goes first, while the folder and the events it reports to
// still exist.
class PresetSourceTest : public ::testing::Test {
 protected:
  trv::testing::CrashLogFolder folder_;
  trv::testing::PushedEvents events_;
  std::shared_ptr<bridge::JobLock> jobs_ = bridge::JobLock::make();
  bridge::PresetQuantileSource source_{bridge::SourceLinks{events_.push(), jobs_}};

  // Weights 400..(400+n-1) seen through the sentinels 0 and 999, which never count.
  std::vector<std::int64_t> place_weights(int n, int offset = 400) {
    // Entries 0 and 1 carry the sentinels. The other n run through i * 37 modulo n, which meets
    // each of 0..n-1 once as long as n is not a multiple of 37, so the weights are distinct but
    // unsorted. The returned list is in entry order and leaves the sentinels out.
    RaceDb db;
    std::vector<std::int64_t> kept;
    fill(db, n + 2, [&](int i) -> sq::Value {
      if (i == 0) return std::int64_t{0};
      if (i == 1) return std::int64_t{999};
      kept.push_back(offset + (i * 37) % n);
      return kept.back();
    });
    trv::testing::place_master_db(folder_.path(), db.path());
    return kept;
  }

  ordered_json ask(const std::string& col, const std::string& tid, std::int64_t token) {
    // The count is taken before the request because the answer may be pushed before request()
    // returns. Waiting for one more event, then checking the exact size, also catches a second
    // event that has already come.
    const std::size_t before = events_.all().size();
    source_.request({col, tid, token});
    const auto got = events_.wait(before + 1);
    EXPECT_EQ(got.size(), before + 1) << "no event for token " << token;
    return got.empty() ? ordered_json() : got.back();
  }
};

TEST_F(PresetSourceTest, QuintilesOfARawColumnAgainstTheSortedValues) {
  // 503 leaves a remainder of 3, so the groups are uneven: 101, 101, 101, 100, 100. Over the
  // weights 400..902 the bounds are 501, 602, 703 and 803.
  const std::vector<std::int64_t> weights = place_weights(503);
  const std::optional<presets::Bands> expected =
      presets::raw_bands(quintiles(weights), trv::engine::direction_of("horse_weight"), 1);
  ASSERT_TRUE(expected);
  const ordered_json event = ask("horse_weight", "t3", 7);
  EXPECT_EQ(event["type"], "preset");
  EXPECT_EQ(event["tid"], "t3");
  EXPECT_EQ(event["token"], 7);
  EXPECT_EQ(event["bands"], bands_json(*expected));
  EXPECT_EQ(event["else_points"], presets::else_points_for(trv::engine::direction_of("horse_weight")));
  // The keys are compared as a list, so their order is checked along with their names.
  EXPECT_EQ(std::vector<std::string>({"type", "tid", "token", "bands", "else_points"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& item : event.items()) keys.push_back(item.key());
              return keys;
            }());

  // Asked again on the same connection: from the source's answers.
  EXPECT_EQ(ask("horse_weight", "t4", 8)["bands"], bands_json(*expected));
  // Two requests with different table ids cost one statement: the kept answer does not depend on
  // the tid or the token.
  EXPECT_EQ(source_.counters().statements, 1);
  EXPECT_EQ(source_.counters().opened, 1);
  EXPECT_EQ(source_.counters().failures, 0);
}

// Missing values sort first and count in n, as NTILE(5) over the column
// places them; a group made only of missing values gives no statistics.
TEST(QuantileStats, GroupsAsNtileOrdersThem) {
  const auto stats = [](std::int64_t n, std::int64_t min, std::int64_t max, std::vector<std::int64_t> q) {
    return json{{"n", n}, {"min", min}, {"max", max}, {"q1", q[0]}, {"q2", q[1]}, {"q3", q[2]}, {"q4", q[3]}};
  };
  // A bound is the smallest present value of its group, so a group of missing values matters from
  // the second group on. Three missing and seven present make groups of two: the first is all
  // missing, yet the second still holds 10, which becomes q1. With five missing and three present
  // the sizes are 2, 2, 2, 1, 1, the second group is all missing and q1 has no value. Four values
  // leave the fifth group empty, so q4 has none.
  struct Case {
    const char* what;
    std::int64_t nulls;
    std::vector<std::int64_t> values;
    json stats;  // null: none
  } cases[] = {
      {"ten values", 0, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, stats(10, 1, 10, {3, 5, 7, 9})},
      {"the first groups one larger", 0, {1, 2, 3, 4, 5, 6, 7}, stats(7, 1, 7, {3, 5, 6, 7})},
      {"missing values first", 3, {70, 60, 50, 40, 30, 20, 10}, stats(10, 10, 70, {10, 20, 40, 60})},
      {"a group of missing values only", 5, {1, 2, 3}, nullptr},
      {"fewer values than groups", 0, {1, 2, 3, 4}, nullptr},
      {"no values", 4, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An absent result becomes a JSON null, which is what the nullptr cases hold.
    EXPECT_EQ(bridge::quantile_stats(c.nulls, c.values).value_or(json()), c.stats);
  }
}

TEST_F(PresetSourceTest, ABlockingJobRefusesAndTheNextRequestStartsAfresh) {
  place_weights(400);
  EXPECT_EQ(ask("horse_weight", "t1", 1)["type"], "preset");
  for (const std::string_view job : {bridge::JOB_MASTER_DIFF, bridge::JOB_SETUP}) {
    SCOPED_TRACE(std::string(job));
    const auto lease = jobs_->acquire(job);
    ASSERT_TRUE(lease);
    const std::size_t before = events_.all().size();
    // The refusal shows twice: request() returns false, and an error event still goes out with the
    // caller's tid and token.
    EXPECT_FALSE(source_.request({"horse_weight", "t2", 2}));
    const auto got = events_.wait(before + 1);
    EXPECT_EQ(got.back(), ordered_json::parse(R"({"type":"preset_error","tid":"t2","token":2,"bands":[],
                                               "else_points":""})"));
  }
  // After the job: the old connection and answers are gone.
  EXPECT_EQ(ask("horse_weight", "t1", 3)["type"], "preset");
  // One opening came before the jobs and one after them, so the two refused requests opened
  // nothing and ran no statement.
  EXPECT_EQ(source_.counters().opened, 2);
  EXPECT_EQ(source_.counters().statements, 2);
  // A run does not block the presets.
  const auto run = jobs_->acquire(bridge::JOB_RUN);
  // The run's lease is still held here, unlike those of the loop, which end with each pass.
  EXPECT_TRUE(source_.request({"horse_weight", "t1", 4}));
  EXPECT_EQ(events_.wait(events_.all().size() + 1).back()["type"], "preset");
}

TEST_F(PresetSourceTest, AReplacedDatabaseIsOpenedAgainAndAskedAfresh) {
  place_weights(400);
  const ordered_json first = ask("horse_weight", "t1", 1);
  // The weights move from 400..799 to 300..1199, so the bands must differ. Nothing tells the
  // source of the change; it has to notice the new file at the next request.
  place_weights(900, 300);
  const ordered_json second = ask("horse_weight", "t1", 2);
  EXPECT_NE(first["bands"], second["bands"]);
  EXPECT_EQ(source_.counters().opened, 2);
  EXPECT_EQ(source_.counters().statements, 2);
}

TEST_F(PresetSourceTest, ChangedWorkoutParametersAskAgainOnTheSameConnection) {
  place_weights(400);
  ask("horse_weight", "t1", 1);
  trv::screens::app_settings::SettingsUpdate update;
  update.training_params = ordered_json::parse(
      R"({"training_hanro":{"window_days":7,"max_lap1_tenths":135},"training_wood":{"window_days":5,"max_lap1_tenths":135}})");
  ASSERT_TRUE(trv::screens::app_settings::save_settings_file(update));
  // The column is no workout column, yet its kept answer is not used again once the parameters
  // change.
  ask("horse_weight", "t1", 2);
  EXPECT_EQ(source_.counters().statements, 2);
  EXPECT_EQ(source_.counters().opened, 1);
}

TEST_F(PresetSourceTest, ColumnsWithoutSoundQuintilesAnswerTheError) {
  struct Case {
    const char* what;
    std::function<sq::Value(int)> weight;
    int n;
    // Too few or equal values are a result worth keeping, so the repeat costs nothing. Reals are
    // asked for again each time.
    bool cached;  // a second request runs no statement
  } cases[] = {
      {"fewer than 200 values", [](int i) -> sq::Value { return std::int64_t{400 + i}; }, 150, true},
      {"all values equal", [](int) -> sq::Value { return std::int64_t{480}; }, 400, true},
      {"values stored as reals", [](int i) -> sq::Value { return 400.5 + i; }, 400, false},
  };
  std::int64_t token = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RaceDb db;
    fill(db, c.n, c.weight);
    trv::testing::place_master_db(folder_.path(), db.path());
    // The counter runs on across the cases (0 to 1, 1 to 2, 2 to 4), so each case compares with
    // its own start. Placing a new database first keeps one case's answers out of the next.
    const std::int64_t before = source_.counters().statements;
    EXPECT_EQ(ask("horse_weight", "t1", ++token)["type"], "preset_error");
    EXPECT_EQ(ask("horse_weight", "t1", ++token)["type"], "preset_error");
    EXPECT_EQ(source_.counters().statements - before, c.cached ? 1 : 2);
  }
  // Unsuitable data is answered with the error but is not counted as a failure, unlike a database
  // that cannot be opened.
  EXPECT_EQ(source_.counters().failures, 0);
}

TEST_F(PresetSourceTest, ColumnsThatNeedNoQuantilesOrCannotHaveThem) {
  RaceDb db;
  fill(db, 300, [](int i) -> sq::Value { return std::int64_t{400 + i}; });
  // Without this table the workout column has nothing to read from, and that must be found out
  // before a statement is run.
  db.rw().exec("DROP TABLE training_hanro");
  trv::testing::place_master_db(folder_.path(), db.path());
  std::int64_t token = 0;
  // A category, the odds of the supply, an external index, an unknown name,
  // a workout column on a database without workout tables.
  for (const char* col : {"sex", "tansho_odds_x10", "index_x1000", "no_such_column", "training_hanro_lap1_x10"}) {
    SCOPED_TRACE(col);
    EXPECT_EQ(ask(col, "t1", ++token)["type"], "preset_error");
  }
  // All five are turned down before any counted statement.
  EXPECT_EQ(source_.counters().statements, 0);
  EXPECT_EQ(source_.counters().failures, 0);
}

TEST_F(PresetSourceTest, AMissingDatabaseIsRecordedAndAnswersTheError) {
  // The request is accepted, as the missing file is met later, on the worker; hence true here and
  // an error event afterwards.
  EXPECT_TRUE(source_.request({"horse_weight", "t1", 1}));
  EXPECT_EQ(events_.wait(1).back()["type"], "preset_error");
  EXPECT_EQ(source_.counters().failures, 1);
  EXPECT_EQ(folder_.kinds(), std::vector<std::string>{"thread"});
}

TEST_F(PresetSourceTest, APushThatFailsIsTriedTwiceAndTheSourceGoesOn) {
  place_weights(300);
  events_.refuse(true);
  source_.request({"horse_weight", "t1", 1});
  // No event will arrive to wait for, so the close is what lets the worker finish before the
  // counters are read. Both tries of one answer count as a single push failure.
  source_.close();
  EXPECT_EQ(events_.attempts(), 2);
  EXPECT_EQ(source_.counters().push_failures, 1);
}

TEST(PresetSourceClose, TwiceAndWithoutAWorker) {
  trv::testing::CrashLogFolder folder;
  trv::testing::PushedEvents events;
  bridge::PresetQuantileSource never{bridge::SourceLinks{events.push(), bridge::JobLock::make()}};
  // The result tells whether there was a worker to stop: false when no request ever started one,
  // true after a request, also on a repeated close.
  EXPECT_FALSE(never.close());
  bridge::PresetQuantileSource used{bridge::SourceLinks{events.push(), bridge::JobLock::make()}};
  // This column is refused without quantiles, so the test needs no database.
  used.request({"sex", "t1", 1});
  EXPECT_TRUE(used.close());
  EXPECT_TRUE(used.close());
  // After the close a request is refused at once, from the calling thread.
  EXPECT_FALSE(used.request({"sex", "t1", 2}));
  // No wait is needed: the first answer was out before the close returned, and the refusal is
  // pushed within request() itself.
  EXPECT_EQ(events.all().size(), 2u);
  EXPECT_EQ(events.all().back()["token"], 2);
  EXPECT_EQ(used.counters().off_thread, 0);
}

}  // namespace
