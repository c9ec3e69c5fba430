// The remaining-race count source over a small master database in the data
// folder: the count against hand-written SQL, the trailing settle, the memo
// and its limit, the headcount table, the job lock's blocking jobs and a
// replaced database.

#include <gtest/gtest.h>

#include "bridge/remain_source.hpp"
#include "engine/catalog/column_meta.hpp"
#include "screens/editor/remain_sql.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/race_db.hpp"

namespace bridge = trv::bridge;
namespace remain_sql = trv::screens::remain_sql;
namespace sq = trv::common::sqlite;
using trv::common::json;
using trv::common::ordered_json;
using trv::engine::testing::RaceDb;
using namespace std::chrono_literals;

namespace {

// The operand keys come in through `fields`, taken by value, and the three common keys are added
// to that copy; a "between" on distance thus has kind, col, cmp, lo and hi.
json cond(const std::string& col, const std::string& cmp, json fields) {
  fields["kind"] = "cond";
  fields["col"] = col;
  fields["cmp"] = cmp;
  return fields;
}
json all_of(json items) { return {{"op", "and"}, {"items", std::move(items)}}; }

class RemainSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Distances 1200 to 2400 over 13 races with results, one without.
    for (int i = 0; i < 13; ++i) {
      // The day is padded to two digits so that all ids have 16 characters: i = 0 gives
      // 2024010105010101, i = 9 gives 2024011005010101.
      const std::string id = "202401" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "05010101";
      db_.race(id, {{"distance", std::int64_t{1200 + 100 * i}}});
      // Between 4 and 8 horses a race. Steps of 20 keep the horse ids of different races apart.
      for (int u = 1; u <= 4 + i % 5; ++u) db_.entry(id, "h" + std::to_string(i * 20 + u), u);
    }
    // Its 1600 lies inside ranges asked for below, so a count that took in races without results
    // would be one too high.
    db_.race("2024022005010101", {{"distance", std::int64_t{1600}}}, false);
    trv::testing::place_master_db(folder_.path(), db_.path());
  }

  // The hash is made from the tree alone, so the same tree under a new token can be answered from
  // the memo.
  bridge::RemainRequest request(const json& tree, std::int64_t token) {
    const remain_sql::Query q = remain_sql::count_sql(tree, meta_);
    return {q.first, remain_sql::bound_values(q.second), token, remain_sql::tree_hash(tree)};
  }
  json between(int lo, int hi) { return all_of({cond("distance", "between", {{"lo", lo}, {"hi", hi}})}); }

  // The races with results whose distance lies in [lo, hi], by plain SQL.
  std::int64_t by_hand(int lo, int hi) {
    sq::Connection conn = db_.open_views();
    // The join drops the race without results, and BETWEEN takes both ends: 1400 to 1800 gives 5.
    const std::optional<sq::Value> n = sq::query_scalar(
        conn, "SELECT COUNT(*) FROM races r JOIN race_meta_hr h ON h.race_id = r.race_id WHERE r.distance BETWEEN ? AND ?",
        {sq::Value(std::int64_t{lo}), sq::Value(std::int64_t{hi})});
    return std::get<std::int64_t>(*n);
  }

  // Counts the events already there and waits for one more, so earlier requests must have been
  // answered. Without an answer the result is a null value, which equals no expected event.
  ordered_json ask(const json& tree, std::int64_t token) {
    const std::size_t before = events_.all().size();
    EXPECT_TRUE(source_.request(request(tree, token)));
    const auto got = events_.wait(before + 1);
    return got.size() > before ? got.back() : ordered_json();
  }

  trv::testing::CrashLogFolder folder_;
  RaceDb db_;
  trv::engine::ColumnMeta meta_ = trv::engine::load();
  trv::testing::PushedEvents events_;
  std::shared_ptr<bridge::JobLock> jobs_ = bridge::JobLock::make();
  // Declared last: built after the events and the lock it is given, and destroyed before them. The
  // 50 ms stand for the settle time, to keep the tests short.
  bridge::RemainCountSource source_{bridge::SourceLinks{events_.push(), jobs_}, 50ms};
};

TEST_F(RemainSourceTest, CountsAgainstHandWrittenSqlAndRemembersAnswers) {
  // The third range holds one race and the last holds none, which must come back as a count of 0
  // and not as an error.
  struct Case {
    int lo, hi;
  } cases[] = {{1200, 2400}, {1400, 1800}, {2000, 2000}, {3000, 3600}};
  std::int64_t token = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + "-" + std::to_string(c.hi));
    const ordered_json event = ask(between(c.lo, c.hi), ++token);
    EXPECT_EQ(event, (ordered_json{{"type", "remain"}, {"token", token}, {"count", by_hand(c.lo, c.hi)}}));
  }
  // The empty tree counts every race with results.
  EXPECT_EQ(ask(all_of(json::array()), ++token)["count"], 13);
  // Asked again: the same answer without a statement.
  const std::int64_t statements = source_.counters().statements;
  EXPECT_EQ(ask(between(1400, 1800), ++token)["count"], by_hand(1400, 1800));
  EXPECT_EQ(source_.counters().statements, statements);
  EXPECT_EQ(source_.counters().opened, 1);
  EXPECT_EQ(source_.counters().headcount_builds, 0);
}

TEST_F(RemainSourceTest, OnlyTheNewestOfABurstIsCounted) {
  bridge::RemainCountSource slow{bridge::SourceLinks{events_.push(), jobs_}};  // the real 0.3 s
  // The upper ends are 1300, 1400 and 1500, so the expected count of 4 can only belong to token 3.
  for (std::int64_t token = 1; token <= 3; ++token) EXPECT_TRUE(slow.request(request(between(1200, 1200 + 100 * token), token)));
  EXPECT_EQ(events_.wait(1).size(), 1u);
  slow.close();
  // wait(1) returns at the first event; the list is read again after the close to catch an answer
  // to token 1 or 2.
  const auto got = events_.all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["token"], 3);
  EXPECT_EQ(got[0]["count"], by_hand(1200, 1500));
  EXPECT_EQ(slow.counters().statements, 1);
}

TEST_F(RemainSourceTest, TheMemoKeepsTheNewest64) {
  std::int64_t token = 0;
  // The 65 trees differ only in their lower end, 1000 to 1064. No race is that short, so the
  // counts are equal, yet each tree costs a statement.
  for (int i = 0; i < 65; ++i) ask(between(1000 + i, 3000), ++token);
  EXPECT_EQ(source_.counters().statements, 65);
  ask(between(1064, 3000), ++token);  // still held
  EXPECT_EQ(source_.counters().statements, 65);
  ask(between(1000, 3000), ++token);  // the first one left
  EXPECT_EQ(source_.counters().statements, 66);
}

TEST_F(RemainSourceTest, TheHeadcountTableIsBuiltForTheFirstTreeThatNeedsIt) {
  ask(between(1200, 2400), 1);
  const json heads = all_of({cond("headcount_at_sale", "between", {{"lo", 6}, {"hi", 18}})});
  const ordered_json by_heads = ask(heads, 2);
  EXPECT_EQ(by_heads["type"], "remain");
  EXPECT_EQ(source_.counters().headcount_builds, 1);
  // Races with six or more horses: 4 + i % 5 >= 6 for i % 5 in {2, 3, 4}.
  EXPECT_EQ(by_heads["count"], 7);
  EXPECT_EQ(ask(between(1200, 1800), 3)["count"], by_hand(1200, 1800));
  ask(all_of({cond("headcount_at_sale", "between", {{"lo", 4}, {"hi", 5}})}), 4);
  EXPECT_EQ(source_.counters().headcount_builds, 1);
}

TEST_F(RemainSourceTest, ABlockingJobRefusesAndTheNextRequestReopens) {
  ask(between(1200, 2400), 1);
  {
    const auto lease = jobs_->acquire(bridge::JOB_MASTER_DIFF);
    // The refusal is told twice: by the return value and by an error event carrying the token.
    EXPECT_FALSE(source_.request(request(between(1200, 1300), 2)));
    EXPECT_EQ(events_.wait(2).back(), (ordered_json{{"type", "remain_error"}, {"token", 2}, {"count", nullptr}}));
  }
  // This tree was counted before the job, yet the database is opened a second time: the refusal
  // ended the use of the first connection.
  EXPECT_EQ(ask(between(1200, 2400), 3)["count"], 13);
  EXPECT_EQ(source_.counters().opened, 2);
}

TEST_F(RemainSourceTest, AReplacedDatabaseIsCountedAfresh) {
  EXPECT_EQ(ask(between(1200, 2400), 1)["count"], 13);
  db_.race("2024030105010101", {{"distance", std::int64_t{1800}}});
  db_.entry("2024030105010101", "h999", 1);
  trv::testing::place_master_db(folder_.path(), db_.path());
  // The same tree as before: 14 shows that the remembered 13 is not used for the new database.
  EXPECT_EQ(ask(between(1200, 2400), 2)["count"], 14);
  EXPECT_EQ(source_.counters().opened, 2);
}

TEST_F(RemainSourceTest, AFailedStatementIsRecordedAndAnswersTheError) {
  bridge::RemainRequest broken = request(between(1200, 2400), 1);
  broken.sql = "SELECT COUNT(*) FROM no_such_table";
  // The request is still accepted, since the statement fails only later; the failure arrives as an
  // event.
  EXPECT_TRUE(source_.request(broken));
  EXPECT_EQ(events_.wait(1).back()["type"], "remain_error");
  EXPECT_EQ(source_.counters().failures, 1);
  EXPECT_EQ(folder_.kinds(), std::vector<std::string>{"thread"});
  // A value that is no count is an error too, and not remembered.
  broken.sql = "SELECT -1";
  // Both requests carry the same tree hash, so a remembered -1 would save the second statement.
  // The token is also the number of events expected so far.
  for (std::int64_t token : {2, 3}) {
    broken.token = token;
    source_.request(broken);
    EXPECT_EQ(events_.wait(token).back()["type"], "remain_error");
  }
  EXPECT_EQ(source_.counters().statements, 3);
}

}  // namespace
