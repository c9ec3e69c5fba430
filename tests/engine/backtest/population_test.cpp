// Population selection: the warm-up, missing previous races, the analysis
// exclusion and hold-out segments, refused arguments and month arithmetic.
#include "engine/backtest/population.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/dates.hpp"
#include "engine/source/prev_resolution.hpp"
#include "tests/support/race_db.hpp"

namespace trv::engine {

using common::json;

namespace {

using testing::RaceDb;
using ::testing::ElementsAre;
namespace sq = trv::common::sqlite;

sq::Value T(const std::string& s) { return s; }

// The date is cut by position, so it must be written YYYY-MM-DD. "2020-01-05" with 1 gives
// 202001050601010101; date first and a two-digit number make text order the order of day and race,
// for numbers below 100.
std::string rid(const std::string& date, int number) {
  return date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2) + "06010101" + (number < 10 ? "0" : "") +
         std::to_string(number);
}

// Eleven races with results over nine race days from 2020-01-05, two horses
// each; one earlier race without results.
//   day         races  horses (age)
//   2020-01-05  2      H1(5) N1(2) | H2(5) N2(3)
//   2020-01-06  2      H3(6) N3(2) | H1 N4(2)
//   2020-02-09  1      H2 N5(4)
//   2020-06-07  1      H1 H2
//   2020-12-27  1      H3 N1
//   2021-01-05  1      H1 N6(2)
//   2021-03-07  1      H2 H3
//   2021-07-04  1      H1 N1
//   2021-12-26  1      H2 N7(5)
void fixture(RaceDb& db) {
  struct Race {
    const char* date;
    int number;
    std::vector<std::pair<const char*, const char*>> horses;
  };
  const std::vector<Race> races = {
      {"2020-01-05", 1, {{"H1", "05"}, {"N1", "02"}}}, {"2020-01-05", 2, {{"H2", "05"}, {"N2", "03"}}},
      {"2020-01-06", 1, {{"H3", "06"}, {"N3", "02"}}}, {"2020-01-06", 2, {{"H1", "05"}, {"N4", "02"}}},
      {"2020-02-09", 1, {{"H2", "05"}, {"N5", "04"}}}, {"2020-06-07", 1, {{"H1", "05"}, {"H2", "05"}}},
      {"2020-12-27", 1, {{"H3", "06"}, {"N1", "02"}}}, {"2021-01-05", 1, {{"H1", "06"}, {"N6", "02"}}},
      {"2021-03-07", 1, {{"H2", "06"}, {"H3", "07"}}}, {"2021-07-04", 1, {{"H1", "06"}, {"N1", "03"}}},
      {"2021-12-26", 1, {{"H2", "06"}, {"N7", "05"}}},
  };
  for (const Race& r : races) {
    db.race(rid(r.date, r.number));
    int n = 1;
    // Horse "H1" is stored as 20H1000000, so the same short name in two races is the same horse
    // with an earlier run. n numbers the horses from 1 within the race.
    for (const auto& [h, age] : r.horses) db.entry(rid(r.date, r.number), std::string("20") + h + "000000", n++, {{"barei", T(age)}});
  }
  // Lies one day before the first race with results. The left edge expected below is still
  // 2020-01-05, and the race is not among the eleven candidates.
  db.race(rid("2020-01-04", 1), {}, false);
  db.entry(rid("2020-01-04", 1), "20H9000000", 1);
}

// A rule by hand: only its hold-out and referenced columns are read.
CompiledRule rule(std::vector<std::string> filter, std::int64_t holdout_pct = 20,
                  std::optional<std::string> exclude = std::nullopt) {
  CompiledRule r;
  r.oos.holdout_pct = holdout_pct;
  if (exclude) {
    // Looks up the months that belong to the word, so a rule built by hand agrees with the table
    // the engine uses. A word not in the table leaves exclude_months as it was constructed.
    for (const auto& [word, months] : OOS_EXCLUDE_MONTHS) {
      if (word == *exclude) r.oos.exclude_months = months;
    }
  }
  // The move comes after the lookup, which still reads the word through exclude.
  r.oos.exclude = std::move(exclude);
  r.referenced_columns.filter = std::move(filter);
  return r;
}

// One filled database with its connection and column metadata, made anew for each test. Members
// are destroyed in reverse order, so conn closes before the RaceDb it reads goes away.
struct Db {
  RaceDb db;
  sq::Connection conn;
  ColumnMeta meta = load();
  Db() {
    fixture(db);
    conn = db.open_views();
  }
};

// Covers all eleven races with results; its start lies before the first of them, so the left edge
// comes from the data and not from the period.
const Period kAll = {"2020-01-01", "2021-12-31"};

TEST(Population, WarmUpForRulesWithPreviousRaces) {
  Db d;
  // Twelve months from the left edge 2020-01-05 give the cutoff 2021-01-05. The 2 + 2 + 1 + 1 + 1
  // = 7 races of 2020 fall before it and 4 of the 11 candidates stay.
  auto [ids, report] = select_population(d.conn, rule({"prev_finish_pos"}), d.meta, kAll);
  EXPECT_THAT(ids, ElementsAre(rid("2021-01-05", 1), rid("2021-03-07", 1), rid("2021-07-04", 1), rid("2021-12-26", 1)));
  EXPECT_EQ(report["db_left_edge"], "2020-01-05");
  EXPECT_EQ(report["warmup_months"], 12);
  EXPECT_EQ(report["warmup_cutoff"], "2021-01-05");  // on the cutoff day: kept
  EXPECT_EQ(report["rule_uses_prev"], true);
  EXPECT_EQ(report["warmup_enabled"], true);
  EXPECT_EQ(report["warmup_applied"], true);
  EXPECT_EQ(report["candidate_races"], 11);
  EXPECT_EQ(report["included_races"], 4);
  EXPECT_EQ(report["excluded_races"], 7);
  EXPECT_EQ(report["warnings"], json::array());
  // The counts of absent previous races belong to runs without the warm-up. Here the keys must
  // still exist, since at() throws for an absent one, but hold null.
  for (const char* k : {"prev_none_total", "prev_none_count", "prev_none_init", "prev_none_out_of_window",
                        "prev_none_rate_pct", "left_edge_month_total", "left_edge_month_none"})
    EXPECT_TRUE(report.at(k).is_null()) << k;
  // The rule names no exclusion and no segment was asked for, so there is no entry at all, not
  // even a null one.
  EXPECT_FALSE(report.contains("oos"));

  // The cutoff after the period's end: no races, a warning, no failure.
  auto early = select_population(d.conn, rule({"is_stable_change_first"}), d.meta, {"2020-01-01", "2020-12-31"});
  EXPECT_TRUE(early.race_ids.empty());
  EXPECT_EQ(early.report["warnings"], json::array({"POPULATION_EMPTY"}));
  // All seven candidates of 2020 are before the cutoff, so the warm-up takes out each of them.
  EXPECT_EQ(early.report["excluded_races"], 7);
}

TEST(Population, WithoutWarmUpTheMissingPreviousRacesAreCounted) {
  Db d;
  const CompiledRule r = rule({"prev_finish_pos"});
  // With the warm-up off, the races near the left edge stay in and their absent previous races
  // have to be counted. That count reads the table that build_prev_resolution makes, so selection
  // refuses to go on until it is built.
  try {
    select_population(d.conn, r, d.meta, kAll, false);
    ADD_FAILURE();
  } catch (const PopulationError& e) {
    EXPECT_EQ(e.message(), "POPULATION_PREV_RESOLUTION_MISSING: prev_resolution未構築（build_prev_resolutionを先に）");
  }
  build_prev_resolution(d.conn);
  auto [ids, report] = select_population(d.conn, r, d.meta, kAll, false);
  EXPECT_EQ(ids.size(), 11u);
  EXPECT_EQ(report["warmup_applied"], false);
  EXPECT_EQ(report["excluded_races"], 0);
  // Eleven races of two horses make 22 entries. Ten are a horse's first appearance: H1 to H3 and
  // N1 to N7.
  EXPECT_EQ(report["prev_none_total"], 22);
  EXPECT_EQ(report["prev_none_count"], 10);
  // The ten split by age: N1, N2, N3, N4 and N6 are 2 or 3 years old and count as first starts;
  // H1, H2, H3, N5 and N7 are 4 or older, so their earlier runs lie outside the data.
  EXPECT_EQ(report["prev_none_init"], 5);
  EXPECT_EQ(report["prev_none_out_of_window"], 5);
  // 10 of 22 is 45.45…, rounded to one decimal and kept as text.
  EXPECT_EQ(report["prev_none_rate_pct"], "45.5");
  EXPECT_EQ(report["left_edge_month_total"], 8);  // 2020-01-05 to 2020-02-05
  // The four races of January 5 and 6 have eight entries, and only H1 on the 6th has an earlier
  // run. The race of 2020-02-09 is past the month.
  EXPECT_EQ(report["left_edge_month_none"], 7);

  // A rule without previous-race columns: no warm-up, no counts, cutoff still reported.
  auto plain = select_population(d.conn, rule({"distance"}), d.meta, kAll, true);
  EXPECT_EQ(plain.race_ids.size(), 11u);
  EXPECT_EQ(plain.report["warmup_applied"], false);
  EXPECT_EQ(plain.report["rule_uses_prev"], false);
  EXPECT_EQ(plain.report["warmup_cutoff"], "2021-01-05");
  EXPECT_TRUE(plain.report["prev_none_total"].is_null());
}

TEST(Population, AnalysisExclusionBoundary) {
  Db d;
  struct Case {
    const char* exclude;
    const char* boundary;
    int in, out;
  };
  // The widths fit a count back from the last race day, 2021-12-26: six months reach 2021-06-26
  // and the next race day is 2021-07-04; twelve reach 2020-12-26 and the next is 2020-12-27.
  // Counted from the period's end, 2021-12-31, one year would leave 2020-12-27 on the inner side.
  for (const Case& c : {Case{"half_year", "2021-07-04", 9, 2}, Case{"one_year", "2020-12-27", 6, 5}}) {
    auto [ids, report] =
        select_population(d.conn, rule({"distance"}, 20, c.exclude), d.meta, kAll);
    EXPECT_EQ(ids.size(), 11u);  // both sides stay in the run
    EXPECT_EQ(report["oos"], (json{{"basis", "racedays"}, {"exclude", c.exclude}, {"boundary_date", c.boundary},
                                   {"in_races", c.in}, {"out_races", c.out}}));
  }
  // The period holds two race days, 2021-07-04 and 2021-12-26, and the boundary falls on the
  // first. Nothing is left to analyse, which is refused and not returned as an empty inner side.
  try {
    select_population(d.conn, rule({"distance"}, 20, "half_year"), d.meta,
                      {"2021-07-01", "2021-12-31"});
    ADD_FAILURE();
  } catch (const PopulationError& e) {
    EXPECT_EQ(e.identifier(), "POPULATION_EXCLUDE_TOO_WIDE");
    EXPECT_EQ(e.detail(), "除外幅(half_year)が対象期間を覆い分析期間の開催日が0日（開催日 2021-07-04〜2021-12-26・境界 2021-07-04）");
  }
}

TEST(Population, LegacySegment) {
  Db d;
  // The rule also carries an exclusion, but an explicit segment takes its place: the report below
  // has the segment's keys and no "exclude".
  const CompiledRule r = rule({"distance"}, 20, "one_year");
  // Nine race days: the last ceil(9 * 20 / 100) = 2 form the out-segment.
  auto out = select_population(d.conn, r, d.meta, kAll, true, "out");
  EXPECT_THAT(out.race_ids, ElementsAre(rid("2021-07-04", 1), rid("2021-12-26", 1)));
  EXPECT_EQ(out.report["oos"], (json{{"segment", "out"}, {"holdout_pct", 20}, {"basis", "racedays"},
                                     {"boundary_date", "2021-07-04"}, {"in_races", 9}, {"out_races", 2}}));
  // The segment cuts by race days but the report counts races: of eleven, two are in the
  // out-segment and nine are left out.
  EXPECT_EQ(out.report["excluded_races"], 9);
  auto in = select_population(d.conn, r, d.meta, kAll, true, "in");
  EXPECT_EQ(in.race_ids.size(), 9u);
  // No kept race day: no boundary, both sides empty.
  auto none = select_population(d.conn, rule({"prev_finish_pos"}), d.meta, {"2020-01-01", "2020-12-31"}, true, "in");
  EXPECT_TRUE(none.race_ids.empty());
  EXPECT_TRUE(none.report["oos"]["boundary_date"].is_null());
  EXPECT_EQ(none.report["oos"]["in_races"], 0);

  // 101 race days with 20 %: the last 21 days.
  RaceDb big;
  // One race a day, seven days apart, so counts of races equal counts of days. 101 * 20 / 100 is
  // 20.2, rounded up to 21, which leaves 80; rounding down would give 20 and 81.
  for (int day = 0; day < 101; ++day) big.race(rid(trv::common::format_iso_date(trv::common::civil_from_days(18000 + 7 * day)), 1));
  auto conn = big.open_views();
  auto seg = select_population(conn, r, d.meta, {"2000-01-01", "2099-12-31"}, true, "out");
  EXPECT_EQ(seg.race_ids.size(), 21u);
  EXPECT_EQ(seg.report["oos"]["in_races"], 80);
}

TEST(Population, RefusedArguments) {
  Db d;
  struct Case {
    Period period;
    std::optional<std::string> segment;
    std::int64_t holdout_pct;
    const char* message;
  };
  const std::int64_t oos20 = 20;
  const std::vector<Case> cases = {
      {{"2020/01/01", "2021-12-31"}, std::nullopt, oos20,
       "POPULATION_PERIOD_INVALID: periodがISO日付でない: ('2020/01/01', '2021-12-31')"},
      {{"2021-01-01", "2020-12-31"}, std::nullopt, oos20,
       "POPULATION_PERIOD_INVALID: start>end: ('2021-01-01', '2020-12-31')"},
      {kAll, "mid", oos20, "POPULATION_OOS_SEGMENT_INVALID: oos_segmentは'in'か'out'（指定='mid'）"},
      {kAll, "out", 0, "POPULATION_OOS_DISABLED: holdout_pct=0のルールにはout-of-sample区間が無い"},
  };
  // Each case breaks one argument and keeps the others valid, so the message can come from that
  // argument alone. A hold-out of 0 is refused only together with a segment; the two period faults
  // show the dates as given.
  for (const Case& c : cases) {
    try {
      select_population(d.conn, rule({"distance"}, c.holdout_pct), d.meta, c.period, true, c.segment);
      ADD_FAILURE() << c.message;
    } catch (const PopulationError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // One day is a valid period.
  EXPECT_EQ(select_population(d.conn, rule({"distance"}), d.meta, {"2020-01-05", "2020-01-05"}).race_ids.size(), 2u);
  // A database without official results breaks the premise.
  RaceDb empty;
  // The only race has no results, so there is no left edge to count from. That is an exception,
  // unlike the empty selection with a warning when a period ends before the cutoff.
  empty.race(rid("2020-01-04", 1), {}, false);
  auto conn = empty.open_views();
  EXPECT_THROW(select_population(conn, rule({"distance"}), d.meta, kAll), trv::common::ValueError);
}

TEST(Population, MonthArithmeticAndPercent) {
  // A day that the target month lacks becomes its last day: January 31 plus one month is February
  // 29 in 2016. Negative counts cross years: 13 months back from 2021-01-31 is 2019-12-31.
  const std::vector<std::tuple<const char*, int, const char*>> months = {
      {"2016-01-31", 1, "2016-02-29"}, {"2026-08-31", -6, "2026-02-28"}, {"2020-12-15", 1, "2021-01-15"},
      {"2021-01-31", -13, "2019-12-31"}, {"2020-02-29", 12, "2021-02-28"}, {"2020-03-31", -1, "2020-02-29"}};
  for (const auto& [date, n, expect] : months) EXPECT_EQ(add_months(date, n), expect) << date << " " << n;
  EXPECT_EQ(percent_one_decimal(1, 3), "33.3");
  EXPECT_EQ(percent_one_decimal(1, 8), "12.5");
  EXPECT_EQ(percent_one_decimal(2, 3), "66.7");
  EXPECT_EQ(percent_one_decimal(0, 5), "0.0");
  EXPECT_EQ(percent_one_decimal(5, 5), "100.0");
  // A zero whole has no percentage, so the result is empty and not "0.0", which 0 of 5 gives.
  EXPECT_EQ(percent_one_decimal(0, 0), std::nullopt);
}

}  // namespace
}  // namespace trv::engine
