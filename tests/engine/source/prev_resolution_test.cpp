// Previous-race resolution: equal to the window-function formulation, over
// the sample database, form figures, the jockey window and broken premises.
#include "engine/source/prev_resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "common/dates.hpp"

#include "engine/source/derived_views.hpp"
#include "tests/engine/prev_reference.hpp"
#include "tests/support/race_db.hpp"
#include "tests/support/sample_db.hpp"

namespace trv::engine {
namespace {

using testing::RaceDb;
namespace sq = trv::common::sqlite;
using Rows = std::vector<std::vector<sq::Value>>;

// The variant comparison used in these tests looks at the type before the value, so N equals a
// null alone: a column that should be null and holds I(0) or an empty text fails.
const sq::Value N = sq::Null{};
sq::Value T(const std::string& s) { return s; }
sq::Value I(std::int64_t v) { return v; }

// Builds a 16-digit race id: the day, two digits of course, the fixed 0101 and two digits of race
// number, so ("20201226", 3, 2) gives "2020122603010102". The zero padding keeps the text order of
// ids equal to their date order, and the build refuses a database where the two disagree.
std::string race_id(const std::string& ymd, int course, int number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%02d0101%02d", ymd.c_str(), course, number);
  return buf;
}

std::string ymd_of(std::int64_t day) {
  auto d = trv::common::civil_from_days(day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.year, d.month, d.day);
  return buf;
}

// A random database over about two and a half years: other organisers'
// races without results, withdrawals, non-finishers, unidentified jockeys
// and trainers, missing distances and course codes.
void random_history(RaceDb& db, unsigned seed) {
  // The seed fixes the whole history, so a failing seed can be run again. Adding, removing or
  // reordering a draw below changes all data drawn after it.
  std::mt19937 rng(seed);
  // Returns 0 to n - 1; n must be positive, since it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> jockeys = {"01001", "01002", "01003", "01004", "00000", "", "01005"};
  const std::vector<std::string> trainers = {"00101", "00102", "00103", "00000", "00104"};
  // The neighbours one metre apart (1400 and 1401, 1800 and 1801, 2200 and 2201) make an
  // off-by-one at a distance limit show up as a difference from the reference; PreviousRunAndForm
  // pins 1400 and 1401 to different bands.
  const std::vector<sq::Value> distances = {I(1200), I(1400), I(1401), I(1800), I(1801), I(2200), I(2201), I(3000), N};
  const std::vector<std::int64_t> tracks = {10, 11, 17, 23, 24, 52};
  std::vector<std::string> horses;
  // The first four digits serve as the birth year for the age computed below. i = 12 gives 2014 +
  // 3, "10" and 1012, so "2017101012", one of the ids the restricted build asks for by name;
  // changing this formula means changing that list.
  for (int i = 0; i < 70; ++i) horses.push_back(std::to_string(2014 + i % 9) + "10" + std::to_string(1000 + i));
  const std::int64_t start = trv::common::days_from_civil({2020, 12, 26});
  // Without an explicit transaction SQLite commits each insert by itself; one transaction around
  // the thousands of rows keeps the test quick. SQLite does not nest BEGIN, so nothing called
  // before the COMMIT may start another.
  db.rw().exec("BEGIN");
  // The step is drawn anew after each day and is 3 to 7 days, so the 900 days hold roughly 180
  // race days and the gaps between a horse's runs vary.
  for (std::int64_t day = start; day < start + 900; day += 3 + pick(5)) {
    // The pool is shuffled once a day and used up across that day's races through next, so a horse
    // runs at most once a day. Two runs on one day would stop the build with CM_PREV_GAP_NONPOS.
    std::vector<std::string> pool = horses;
    std::shuffle(pool.begin(), pool.end(), rng);
    std::size_t next = 0;
    const int races = 2 + pick(4);
    // At most five races of ten horses use 50 of the 70, so the pool bounds here and in the inner
    // loop are not reached with the present numbers; they matter once the field sizes or race
    // counts are raised.
    for (int r = 1; r <= races && next + 6 < pool.size(); ++r) {
      // About one race in ten has no results and gets a course from 30 to 32 instead of 1 to 4.
      // These races feed the skipped count, which the test needs to be above zero.
      const bool results = pick(10) != 0;
      const int course = results ? 1 + pick(4) : 30 + pick(3);
      const std::string id = race_id(ymd_of(day), course, r);
      const std::int64_t track = tracks[static_cast<std::size_t>(pick(static_cast<int>(tracks.size())))];
      // The course code is null in about one race in fifteen although the id still carries a
      // course, so a build that took the course from the id instead of the column would differ
      // from the reference.
      db.race(id,
              {{"distance", distances[static_cast<std::size_t>(pick(static_cast<int>(distances.size())))]},
               {"course_code", pick(15) == 0 ? N : I(course)},
               {"track_code", I(track)},
               {"dirt_babajotai_code", T("1")}},
              results);
      const int n = 5 + pick(6);
      // A shuffled 1 to n gives the finishers distinct positions, as there are no dead heats in
      // this data.
      std::vector<std::int64_t> order(static_cast<std::size_t>(n));
      for (int k = 0; k < n; ++k) order[static_cast<std::size_t>(k)] = k + 1;
      std::shuffle(order.begin(), order.end(), rng);
      for (int k = 0; k < n && next < pool.size(); ++k) {
        const std::string& h = pool[next++];
        // About one entry in twelve gets a code from 1 to 4. Codes 1 to 3 force position 0 on the
        // next line, while code 4 still draws a position like a normal runner, so the code and the
        // position vary independently there.
        const int ijo = pick(12) == 0 ? std::vector<int>{1, 2, 3, 4}[static_cast<std::size_t>(pick(4))] : 0;
        const std::int64_t pos = ijo >= 1 && ijo <= 3 ? 0 : (pick(15) == 0 ? 0 : order[static_cast<std::size_t>(k)]);
        // The age is race year minus birth year and can come out negative, because a horse is
        // drawn without regard to its birth: one of 2022 in a 2020 race gives -2, which the clamp
        // below turns into "02". Two-year-olds and older horses are both needed, as the age
        // decides which missing reason a first run gets.
        const int age = std::stoi(ymd_of(day).substr(0, 4)) - std::stoi(h.substr(0, 4));
        char barei[8];
        std::snprintf(barei, sizeof barei, "%02d", std::max(2, std::min(age, 12)));
        // The literals in pick(7) and pick(5) are the sizes of the jockey and trainer lists and
        // must follow them. A braced list is evaluated left to right, so the draws inside it keep
        // a fixed order.
        db.entry(id, h, k + 1,
                 {{"ijo_kubun", I(ijo)},
                  {"finish_pos", I(pos)},
                  {"popularity", I(1 + pick(n))},
                  {"jockey_id", pick(20) == 0 ? N : T(jockeys[static_cast<std::size_t>(pick(7))])},
                  {"trainer_id", pick(25) == 0 ? N : T(trainers[static_cast<std::size_t>(pick(5))])},
                  {"barei", T(barei)}});
      }
      // An unidentified horse rides for its jockey but gets no row.
      db.entry(id, std::string(HORSE_ID_SENTINEL), 18, {{"jockey_id", T("01001")}});
    }
  }
  db.rw().exec("COMMIT");
}

// Compares cell by cell, in order, so both queries have to return their rows sorted alike. The
// ASSERT macros leave this helper but not the calling test, which goes on with its later checks.
// Columns 0 and 1 must be text, since the failure message reads them as race id and horse id.
void expect_rows_equal(const Rows& built, const Rows& reference) {
  ASSERT_EQ(built.size(), reference.size());
  for (std::size_t i = 0; i < built.size(); ++i) {
    ASSERT_EQ(built[i].size(), PREV_RESOLUTION_COLUMNS.size());
    for (std::size_t c = 0; c < built[i].size(); ++c) {
      ASSERT_EQ(built[i][c], reference[i][c])
          << std::get<std::string>(built[i][0]) << "/" << std::get<std::string>(built[i][1]) << " "
          << PREV_RESOLUTION_COLUMNS[c];
    }
  }
}

// Checks the build against an independent formulation in SQL, then checks its statistics, column
// types and the restricted build against the rows of the full one. Several seeds lower the chance
// that a rare combination, such as a null distance after a withdrawal, is missed.
TEST(PrevResolution, EqualsWindowFunctionFormulation) {
  for (unsigned seed : {1u, 2u, 3u}) {
    RaceDb db;
    random_history(db, seed);
    auto conn = db.open_views();
    const PrevStats stats = build_prev_resolution(conn);
    const Rows built = testing::prev_built_rows(conn);
    expect_rows_equal(built, testing::prev_reference_rows(conn));
    // Two empty results would compare equal, so a floor on the row count keeps the comparison
    // meaningful; the history yields several thousand rows.
    ASSERT_GT(stats.total, 500);
    EXPECT_EQ(stats.total, static_cast<std::int64_t>(built.size()));
    EXPECT_EQ(stats.prev_found + stats.prev_none, stats.total);
    // A row without a previous race carries exactly one of the two reasons, so their counts must
    // add up to prev_none. The checks above zero that follow make sure both branches were reached.
    EXPECT_EQ(stats.reason_init + stats.reason_oow, stats.prev_none);
    EXPECT_GT(stats.reason_init, 0);
    EXPECT_GT(stats.reason_oow, 0);
    EXPECT_GT(stats.skipped_sum, 0);
    // Columns and their order.
    EXPECT_EQ(column_names(conn, "temp.prev_resolution"),
              std::vector<std::string>(PREV_RESOLUTION_COLUMNS.begin(), PREV_RESOLUTION_COLUMNS.end()));
    // No computed value is a REAL.
    EXPECT_EQ(sq::query_all(conn, "SELECT 1 FROM prev_resolution WHERE typeof(prev_gap_days) = 'real'"
                                  " OR typeof(prev_n5_win_rate_bp) = 'real' OR typeof(prev_jockey_win_rate_bp) = 'real'")
                  .size(),
              0u);

    // A build restricted to some horses gives exactly their rows of the full build.
    std::vector<std::string> some = {"2014101000", "2017101012", "2021101034", "2017101003", "2014101000", "nobody"};
    // Runs on the connection that already holds the full result, so it also shows that a build
    // replaces the earlier rows. The list names one horse twice and one that does not exist:
    // neither may add rows.
    build_prev_resolution(conn, some);
    Rows part = testing::prev_built_rows(conn);
    // Filtering the full result keeps its order, which the row-by-row comparison relies on.
    Rows expected;
    for (const auto& row : built) {
      const auto& h = std::get<std::string>(row[1]);
      if (std::find(some.begin(), some.end(), h) != some.end()) expected.push_back(row);
    }
    ASSERT_FALSE(expected.empty());
    expect_rows_equal(part, expected);
    // No ids falls back to the full pass.
    build_prev_resolution(conn, std::vector<std::string>{});
    // Just the number of rows is compared here; their contents were checked against the reference
    // after the first build.
    EXPECT_EQ(testing::prev_built_rows(conn).size(), built.size());
  }
}

TEST(PrevResolution, SimulatedSourceDatabase) {
  TRV_SAMPLE_DB_OR_SKIP(path);
  sq::Connection conn = open_snapshot_ro(path);
  apply_read_pragmas(conn);
  create_condition_views(conn);
  const auto counts = validate_derivations(conn);
  // The number of derivation checks is pinned, so adding or dropping one in validate_derivations
  // has to be followed here. Each must report zero, and the message names the one that does not.
  ASSERT_EQ(counts.size(), 8u);
  for (const auto& [identifier, n] : counts) EXPECT_EQ(n, 0) << identifier;

  const PrevStats stats = build_prev_resolution(conn);
  const Rows built = testing::prev_built_rows(conn);
  ASSERT_GT(stats.total, 10000);
  EXPECT_EQ(stats.total, static_cast<std::int64_t>(built.size()));
  EXPECT_GT(stats.prev_found, 0);
  EXPECT_GT(stats.prev_none, 0);
  expect_rows_equal(built, testing::prev_reference_rows(conn));

  // Every 50th horse in id order: its rows and nothing else.
  std::vector<std::string> horses;
  // The ids are read before the next build replaces the table. ORDER BY sorts them by bytes, the
  // order std::string compares in, and the binary_search below needs that.
  for (const auto& row : sq::query_all(conn, "SELECT DISTINCT horse_id FROM prev_resolution ORDER BY horse_id"))
    horses.push_back(std::get<std::string>(row[0]));
  std::vector<std::string> some;
  // With 120 horses this takes those at 0, 50 and 100; the picked ids stay sorted.
  for (std::size_t i = 0; i < horses.size(); i += 50) some.push_back(horses[i]);
  build_prev_resolution(conn, some);
  Rows expected;
  for (const auto& row : built)
    if (std::binary_search(some.begin(), some.end(), std::get<std::string>(row[1]))) expected.push_back(row);
  ASSERT_FALSE(expected.empty());
  expect_rows_equal(testing::prev_built_rows(conn), expected);
}

// Rows of one horse, by race id, as column name to value.
std::map<std::string, Row> rows_of(sq::Connection& conn, const std::string& horse) {
  // Callers index the result with operator[], which inserts an empty Row for a race that is not
  // there instead of failing. A test that expects a row to exist should check the count first, as
  // PreviousRunAndForm does.
  std::map<std::string, Row> out;
  sq::Statement st = conn.prepare("SELECT * FROM prev_resolution WHERE horse_id = ?");
  st.bind(1, horse);
  while (st.step()) {
    Row row;
    for (int i = 0; i < st.column_count(); ++i) row[st.column_name(i)] = st.column_value(i);
    out[std::get<std::string>(row["race_id"])] = row;
  }
  return out;
}

// Follows one horse through seven races chosen so that each rule for counting a run shows in the
// next row: a, d, e and f count as runs, b has no results and c is a withdrawal. The expected
// numbers depend on all the dates, distances and positions set here, so changing one entry moves
// several of them.
TEST(PrevResolution, PreviousRunAndForm) {
  RaceDb db;
  const std::string a = "2024010106010101";  // 2-year-old's first run
  const std::string b = "2024011306010101";  // other organiser, no results
  const std::string c = "2024012006010101";  // withdrawn (code 1)
  const std::string d = "2024012706010101";  // did not finish
  const std::string e = "2024020306010101";
  const std::string f = "2024021006010101";
  const std::string g = "2024021706010101";
  db.race(a, {{"distance", I(1400)}});
  db.race(b, {{"course_code", I(30)}}, false);
  db.race(c);
  db.race(d, {{"distance", I(1401)}});
  // The code 5 overrides the 06 in the race id, which makes this the horse's one run at another
  // course and separates the course figures from the career figures at g.
  db.race(e, {{"distance", I(2200)}, {"course_code", I(5)}});
  db.race(f);
  db.race(g);
  const std::string h = "2022100001";
  db.entry(a, h, 1, {{"barei", T("02")}, {"finish_pos", I(1)}});
  db.entry(b, h, 1, {{"finish_pos", I(1)}});
  db.entry(c, h, 1, {{"ijo_kubun", I(1)}, {"finish_pos", I(0)}});
  db.entry(d, h, 1, {{"ijo_kubun", I(4)}, {"finish_pos", I(0)}, {"trainer_id", T("00101")}});
  db.entry(e, h, 2, {{"finish_pos", I(2)}, {"popularity", I(7)}, {"trainer_id", T("00101")}});
  db.entry(f, h, 4, {{"finish_pos", I(4)}});
  db.entry(g, h, 1);
  // An older horse with no earlier run in the database.
  db.entry(a, "2019100002", 2, {{"barei", T("05")}});
  auto conn = db.open_views();
  build_prev_resolution(conn);
  auto rows = rows_of(conn, h);
  // Seven entries, less the one in race b, which has no results.
  ASSERT_EQ(rows.size(), 6u);  // every entry of a race with results, withdrawn included
  EXPECT_EQ(rows[a]["prev_missing_reason"], T("init"));
  EXPECT_EQ(rows[a]["prev_race_id"], N);
  EXPECT_EQ(rows[a]["prev_n5_starts"], N);
  EXPECT_EQ(rows[a]["prev_career_starts"], N);
  // The skipped count is 0, not null, even when there is no earlier race to count from.
  EXPECT_EQ(rows[a]["prev_skipped_noncentral"], I(0));
  EXPECT_EQ(rows_of(conn, "2019100002")[a]["prev_missing_reason"], T("prev_out_of_window"));
  // The withdrawn entry still gets a row; the race without results counts as skipped.
  EXPECT_EQ(rows[c]["prev_race_id"], T(a));
  EXPECT_EQ(rows[c]["prev_skipped_noncentral"], I(1));
  // After the withdrawal, the previous run is still the first race.
  EXPECT_EQ(rows[d]["prev_race_id"], T(a));
  // From 1 January to 27 January. The gap is measured to the previous run, so the entries of 13
  // and 20 January do not shorten it.
  EXPECT_EQ(rows[d]["prev_gap_days"], I(26));
  // Both b and c lie between the previous run and this race, so the withdrawal is counted here
  // along with the race without results.
  EXPECT_EQ(rows[d]["prev_skipped_noncentral"], I(2));
  EXPECT_EQ(rows[d]["prev_finish_pos"], I(1));
  EXPECT_EQ(rows[d]["is_stable_change_first"], I(1));  // 01001 at the first race, 00101 here
  EXPECT_EQ(rows[d]["prev_distband_starts"], I(0));     // 1400 and 1401 lie in different bands
  // With zero starts in the band there is nothing to divide by, so the rate is null while the
  // count is 0.
  EXPECT_EQ(rows[d]["prev_distband_win_rate_bp"], N);
  // The non-finisher counts as a start without a place and stays out of the averages.
  EXPECT_EQ(rows[e]["prev_race_id"], T(d));
  EXPECT_EQ(rows[e]["prev_finish_pos"], I(0));
  EXPECT_EQ(rows[e]["is_stable_change_first"], I(0));
  EXPECT_EQ(rows[e]["prev_n5_starts"], I(2));
  // One win in two starts, 5000 of 10000. The average in the next line divides by finishers
  // instead: the single position 1 gives 1.0, stored times ten as 10.
  EXPECT_EQ(rows[e]["prev_n5_win_rate_bp"], I(5000));
  EXPECT_EQ(rows[e]["prev_n5_avg_finish_x10"], I(10));
  EXPECT_EQ(rows[e]["prev_course_starts"], I(0));  // first run at course 5
  // Last runs 1, 0, 2, 4: the 0 counts as a start but not in the averages.
  EXPECT_EQ(rows[g]["prev_n3_avg_finish_x10"], I(30));  // 0, 2, 4: two finished, (6*20+2)/4
  // Rounded to the nearest tenth in integers: the sum 7 over three finishers gives (7*20+3)/6 =
  // 143/6, which is 23.
  EXPECT_EQ(rows[g]["prev_n5_avg_finish_x10"], I(23));  // 1, 2, 4
  EXPECT_EQ(rows[g]["prev_n5_starts"], I(4));
  // Positions 1 and 2 are places, 0 and 4 are not: two of four starts.
  EXPECT_EQ(rows[g]["prev_n5_place_rate_bp"], I(5000));
  // Race e carries popularity 7, so a previous run taken one race too early would show here.
  EXPECT_EQ(rows[g]["prev_popularity"], I(4));
  EXPECT_EQ(rows[g]["prev_career_starts"], I(4));
  EXPECT_EQ(rows[g]["prev_course_starts"], I(3));
  // One win from the three runs a, d and f; with e wrongly included it would be one in four, 2500.
  EXPECT_EQ(rows[g]["prev_course_win_rate_bp"], I(3333));
  EXPECT_EQ(rows[g]["prev_trackkind_place_rate_bp"], I(5000));
}

// Rates divide by starts and averages by finishers. With one start and no finisher the rates are 0
// and the averages null, and mixing up the two divisors would break one of the pairs.
TEST(PrevResolution, OnlyNonFinishersGiveNullAveragesAndZeroRates) {
  RaceDb db;
  const std::string h = "2020100001";
  db.race("2024010106010101");
  db.race("2024010806010101");
  db.entry("2024010106010101", h, 1, {{"finish_pos", I(0)}});
  db.entry("2024010806010101", h, 1);
  auto conn = db.open_views();
  build_prev_resolution(conn);
  auto row = rows_of(conn, h)["2024010806010101"];
  EXPECT_EQ(row["prev_n5_starts"], I(1));
  EXPECT_EQ(row["prev_n5_avg_finish_x10"], N);
  EXPECT_EQ(row["prev_n3_avg_finish_x10"], N);
  EXPECT_EQ(row["prev_n5_win_rate_bp"], I(0));
  EXPECT_EQ(row["prev_career_place_rate_bp"], I(0));
}

// Three rides of one jockey lie around the edges of the window, on three different horses so that
// no horse gains a previous race. The positions are chosen so that a wrong limit shows: taking in
// either the ride at 366 days or that of the same day would give 2 starts and a win rate of 5000
// instead of 1 and 0.
TEST(PrevResolution, JockeyWindowIsTheYearBeforeTheRaceDay) {
  RaceDb db;
  // The jockey's rides: 366 days, 365 days and the same day before the race.
  db.race("2023011006010101");  // 366 days before 2024-01-11
  db.race("2023011106010101");  // 365 days before
  db.race("2024011106010101");
  db.race("2024011106010102");
  db.entry("2023011006010101", "2019100001", 1, {{"jockey_id", T("05555")}, {"finish_pos", I(1)}});
  db.entry("2023011106010101", "2019100002", 1, {{"jockey_id", T("05555")}, {"finish_pos", I(3)}});
  db.entry("2024011106010101", "2019100003", 1, {{"jockey_id", T("05555")}, {"finish_pos", I(1)}});
  db.entry("2024011106010102", "2019100004", 1, {{"jockey_id", T("05555")}});
  // The jockey "00000" and the empty trainer id name nobody. Their figures must be null, in
  // contrast to the known jockey without rides checked at the end, who gets 0 starts.
  db.entry("2024011106010102", "2019100005", 2, {{"jockey_id", T("00000")}, {"trainer_id", T("")}});
  auto conn = db.open_views();
  build_prev_resolution(conn);
  auto row = rows_of(conn, "2019100004")["2024011106010102"];
  EXPECT_EQ(row["prev_jockey_starts"], I(1));  // only the ride 365 days before
  EXPECT_EQ(row["prev_jockey_win_rate_bp"], I(0));
  EXPECT_EQ(row["prev_jockey_place_rate_bp"], I(10000));
  auto none = rows_of(conn, "2019100005")["2024011106010102"];
  EXPECT_EQ(none["prev_jockey_starts"], N);
  EXPECT_EQ(none["prev_jockey_win_rate_bp"], N);
  EXPECT_EQ(none["prev_trainer_starts"], N);
  // A jockey with nothing in the window: 0 starts, no rates.
  auto first = rows_of(conn, "2019100001")["2023011006010101"];
  EXPECT_EQ(first["prev_jockey_starts"], I(0));
  EXPECT_EQ(first["prev_jockey_win_rate_bp"], N);
}

// Each case breaks one premise and expects the build to stop with the identifier of that premise,
// so a wrong database is not turned into plausible rows.
TEST(PrevResolution, BrokenPremisesStopTheBuild) {
  struct Case {
    const char* name;
    std::function<void(RaceDb&)> setup;
    const char* identifier;
  };
  const std::vector<Case> cases = {
      {"two runs on one day",
       [](RaceDb& db) {
         db.race("2024010106010101");
         db.race("2024010106010102");
         db.entry("2024010106010101", "2020100001", 1);
         db.entry("2024010106010102", "2020100001", 1);
       },
       "CM_PREV_GAP_NONPOS"},
      {"race with results but no race row",
       [](RaceDb& db) {
         // Writes the result row alone, bypassing db.race, so that the entry belongs to a race
         // that has results and no row in races.
         db.put("race_meta_hr", {{"race_id", T("2024010106010101")}});
         db.entry("2024010106010101", "2020100001", 1);
       },
       "CM_AGG_AGENT_MISSING"},
      {"race ids out of date order",
       [](RaceDb& db) {
         db.race("2024010106010101");
         // The later id gets the earlier date. The two entries use different horses, so the gap
         // check between a horse's own runs has nothing to object to and the order check is the
         // one that fires.
         db.race("2024010206010101", {{"date", T("2023-12-31")}});
         db.entry("2024010106010101", "2020100001", 1);
         db.entry("2024010206010101", "2020100002", 1);
       },
       "CM_AGG_DATE_ORDER"},
  };
  for (const Case& c : cases) {
    RaceDb db;
    c.setup(db);
    auto conn = db.open_views();
    // EXPECT_THROW could not look at the identifier. If the build throws nothing, ADD_FAILURE
    // reports the case by name and the loop goes on to the next.
    try {
      build_prev_resolution(conn);
      ADD_FAILURE() << c.name;
    } catch (const DerivationValidationError& e) {
      EXPECT_EQ(e.identifier(), c.identifier) << c.name;
    }
  }
  // A missing age where it is needed is an error too.
  RaceDb db;
  // The horse has no earlier run, so its age is needed to choose between the two missing reasons;
  // a null age leaves that choice open and raises ValueError instead of a
  // DerivationValidationError.
  db.race("2024010106010101");
  db.entry("2024010106010101", "2020100001", 1, {{"barei", N}});
  auto conn = db.open_views();
  EXPECT_THROW(build_prev_resolution(conn), trv::common::ValueError);
}

}  // namespace
}  // namespace trv::engine
