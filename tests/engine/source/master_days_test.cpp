// Coverage, staleness and target dates over a small in-memory race database.
#include "engine/source/master_days.hpp"

#include <gtest/gtest.h>

namespace {

using namespace trv::engine;
namespace sq = trv::common::sqlite;

class RaceDayQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec(
        "CREATE TABLE races (race_id TEXT PRIMARY KEY, date TEXT, course_code INTEGER);"
        "CREATE TABLE entries (race_id TEXT, umaban TEXT, horse_id TEXT);"
        "CREATE TABLE race_meta_hr (race_id TEXT PRIMARY KEY);");
  }
  // A race with `entries` numbered horses (0: one unnumbered row) and results when `settled`.
  void race(const std::string& id, const std::string& date, std::optional<int> course, int entries, bool settled) {
    sq::Statement st = db.prepare("INSERT INTO races VALUES (?1, ?2, ?3)");
    st.bind(1, id).bind(2, date);
    if (course) st.bind(3, *course); else st.bind(3, nullptr);
    st.run();
    if (entries == 0) db.exec("INSERT INTO entries VALUES ('" + id + "', '0', 'h')");
    for (int i = 1; i <= entries; ++i) db.exec("INSERT INTO entries VALUES ('" + id + "', '" + std::to_string(i) + "', 'h')");
    if (settled) db.exec("INSERT INTO race_meta_hr VALUES ('" + id + "')");
  }
  sq::Connection db = sq::Connection::open_memory();
};

TEST_F(RaceDayQuestions, CardedDatesAndCoverage) {
  race("a1", "2024-05-04", 5, 10, true);
  race("a2", "2024-05-05", 5, 10, true);
  race("a3", "2024-05-11", 5, 12, false);
  race("a4", "2024-05-11", 30, 8, false);   // local racing counts as carded
  race("a5", "2024-05-12", std::nullopt, 3, false);  // no course code: never counted
  EXPECT_EQ(carded_dates(db), (std::vector<std::string>{"2024-05-11", "2024-05-05", "2024-05-04"}));
  const auto c = master_coverage(db);
  EXPECT_EQ(c.confirmed_first_date, "2024-05-04");
  EXPECT_EQ(c.confirmed_last_date, "2024-05-05");
  EXPECT_EQ(c.confirmed_races, 2);
  EXPECT_EQ(c.carded_last_date, "2024-05-11");
  EXPECT_EQ(c.carded_races, 4);
  EXPECT_EQ(c.carded_last_races, 2);
  const auto empty = [] {
    sq::Connection e = sq::Connection::open_memory();
    e.exec("CREATE TABLE races (race_id TEXT, date TEXT, course_code INTEGER); CREATE TABLE race_meta_hr (race_id TEXT);");
    return master_coverage(e);
  }();
  EXPECT_FALSE(empty.confirmed_last_date);
  EXPECT_EQ(empty.carded_last_races, 0);
}

TEST_F(RaceDayQuestions, ReferenceAndDefaultDates) {
  const std::vector<std::string> dates{"2024-05-12", "2024-05-11", "2024-05-05"};
  EXPECT_EQ(next_card_date(dates, "2024-05-11"), "2024-05-12");  // today itself never
  EXPECT_EQ(reference_date(dates, "2024-05-13"), "2024-05-13");
  EXPECT_EQ(default_target_date(dates, "2024-05-13"), "2024-05-12");
  EXPECT_EQ(default_target_date({}, "2024-05-13"), std::nullopt);
  EXPECT_EQ(unconfirmed_bound("2024-03-01"), "2024-02-28");
  EXPECT_THROW(unconfirmed_bound("2024/03/01"), trv::common::ValueError);
}

TEST_F(RaceDayQuestions, ReadyConfirmedAndTheOperateDay) {
  race("s1", "2024-05-11", 5, 10, false);
  race("s2", "2024-05-11", 5, 10, false);
  race("u1", "2024-05-12", 5, 10, false);
  EXPECT_TRUE(day_is_ready(db, "2024-05-11"));
  EXPECT_FALSE(day_is_confirmed(db, "2024-05-11"));
  const std::string saturday = "2024-05-11";
  EXPECT_EQ(ready_target_date(db, carded_dates(db), saturday), "2024-05-11");
  db.exec("INSERT INTO race_meta_hr VALUES ('s1')");
  EXPECT_FALSE(day_is_confirmed(db, "2024-05-11"));  // one of two settled
  db.exec("INSERT INTO race_meta_hr VALUES ('s2')");
  EXPECT_EQ(ready_target_date(db, carded_dates(db), saturday), "2024-05-12");
  race("u2", "2024-05-12", 5, 0, false);  // Sunday not numbered everywhere
  EXPECT_FALSE(day_is_ready(db, "2024-05-12"));
  EXPECT_EQ(ready_target_date(db, carded_dates(db), saturday), "2024-05-11");
  race("l1", "2024-05-15", 40, 8, false);  // local racing only: ready, never confirmed
  EXPECT_TRUE(day_is_ready(db, "2024-05-15"));
  EXPECT_FALSE(day_is_confirmed(db, "2024-05-15"));
  // Nothing ready after a weekday: the last ready past day.
  EXPECT_EQ(ready_target_date(db, {"2024-05-12", "2024-05-11"}, "2024-05-14"), "2024-05-11");
}

TEST_F(RaceDayQuestions, StalenessCountsOnlyTheCardsBeforeTheBound) {
  race("p1", "2024-05-04", 5, 10, true);
  race("p2", "2024-05-05", 5, 10, false);   // previous weekend, after the last confirmed date
  race("p3", "2024-05-05", 5, 8, false);
  race("o1", "2024-05-01", 5, 6, false);    // before the last confirmed date: outside
  race("n1", "2024-05-11", 5, 9, false);    // Saturday of the target weekend
  race("l1", "2024-05-06", 40, 7, false);   // local racing: never counted
  const MasterStaleness s = master_staleness(db, "2024-05-12", std::nullopt, unconfirmed_bound("2024-05-12"));
  EXPECT_EQ(s.confirmed_last_date, "2024-05-04");
  EXPECT_EQ(s.stale_days, 8);
  ASSERT_EQ(s.unconfirmed_dates.size(), 1u);
  EXPECT_EQ(s.unconfirmed_dates[0].date, "2024-05-05");
  EXPECT_EQ(s.unconfirmed_races, 2);
  EXPECT_EQ(s.unconfirmed_entries, 18);
  // No confirmed race: no age, every JRA card before the bound.
  db.exec("DELETE FROM race_meta_hr");
  const MasterStaleness none = master_staleness(db, "2024-05-12", std::nullopt, std::string("2024-05-10"));
  EXPECT_FALSE(none.stale_days);
  EXPECT_EQ(none.unconfirmed_races, 4);
  EXPECT_THROW(master_staleness(db, "12/05/2024", std::nullopt, std::nullopt), trv::common::ValueError);
}

}  // namespace
