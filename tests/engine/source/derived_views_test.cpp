// The derived views and their validation, the last-workout columns and the
// workout parameters.
#include "engine/source/derived_views.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>

#include "tests/support/race_db.hpp"

namespace trv::engine {
namespace {

using testing::RaceDb;
using ::testing::ElementsAre;
using json = trv::common::json;
namespace sq = trv::common::sqlite;

// These three give each test value an exact storage class. A bare literal could pick another one,
// and the views treat text, integers and NULL differently.
const sq::Value N = sq::Null{};
sq::Value T(const char* s) { return std::string(s); }
sq::Value I(std::int64_t v) { return v; }

// Returns the identifier of the validation error that f raises, or an empty string when it raises
// nothing. Other exceptions pass through and fail the test.
template <class F>
std::string identifier_of(F&& f) {
  try {
    f();
  } catch (const DerivationValidationError& e) {
    return e.identifier();
  }
  return "";
}

// One value with its storage class.
struct Typed {
  sq::Value value;
  int type;
};
// Runs the query for one key and takes the first column of the first row. The type is SQLite's own
// code for that value, which tells an INTEGER 570 from a REAL 570.0.
Typed typed(sq::Connection& c, const std::string& sql, const std::string& key) {
  sq::Statement st = c.prepare(sql);
  st.bind(1, key);
  EXPECT_TRUE(st.step()) << sql << " " << key;
  return {st.column_value(0), st.column_type(0)};
}

TEST(DerivedViews, RaceColumnsFollowTrackAndConditionCodes) {
  struct Case {
    // Inputs on this line, expected view columns on the next. Class codes "702" and "000" come out
    // as NULL. The going is taken from the column that fits the track kind: track 24 with turf "1"
    // and dirt "3" gives "3", and track 52 gives NULL although both are set.
    sq::Value track, shiba, dirt, code;
    sq::Value class_code, baba, kind;
  };
  const std::vector<Case> cases = {
      {I(10), T("1"), T("0"), T("005"), T("005"), T("1"), T("shiba")},
      {I(22), T("0"), T("2"), T("016"), T("016"), N, T("shiba")},  // turf going "0": no code
      {I(24), T("1"), T("3"), T("702"), N, T("3"), T("dirt")},
      {I(29), T("1"), T("0"), T("000"), N, N, T("dirt")},
      {I(52), T("1"), T("2"), T("999"), T("999"), N, T("shogai")},
      {I(30), T("1"), T("1"), N, N, N, N},
      {N, T("1"), T("1"), T("010"), T("010"), N, N},
  };
  RaceDb db;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Adding 100 and dropping the first digit pads the number to two places: i = 3 gives 103, then
    // "03", so the id is 2024010106010103.
    db.race("20240101060101" + std::to_string(100 + i).substr(1),
            {{"track_code", c.track}, {"shiba_babajotai_code", c.shiba}, {"dirt_babajotai_code", c.dirt},
             {"kyoso_joken_code_saijakunen", c.code}});
  }
  auto conn = db.open_views();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "20240101060101" + std::to_string(100 + i).substr(1);
    // Each case has its own race id, so exactly one row must come back; a view that duplicated or
    // lost races would fail here.
    auto row = sq::query_all(conn, "SELECT class_code, baba_code, track_kind FROM races_v WHERE race_id = ?", {id});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], cases[i].class_code) << i;
    EXPECT_EQ(row[0][1], cases[i].baba) << i;
    EXPECT_EQ(row[0][2], cases[i].kind) << i;
  }
  // Every column of races comes first, in order.
  auto cols = column_names(conn, "races_v");
  auto base = column_names(conn, "main.races");
  // The view adds three columns at the end. Code that reads the columns of races by position
  // therefore gets the same values from the view.
  ASSERT_EQ(cols.size(), base.size() + 3);
  EXPECT_TRUE(std::equal(base.begin(), base.end(), cols.begin()));
  EXPECT_THAT(std::vector<std::string>(cols.end() - 3, cols.end()), ElementsAre("class_code", "baba_code", "track_kind"));
}

TEST(DerivedViews, EntryColumnsAreIntegers) {
  RaceDb db;
  const std::string r = "2024010106010101";
  db.race(r);
  // Weight is scaled by ten to stay exact as an integer: 57.0 gives 570 and 54.5 gives 545. The
  // age text "03" gives 3.
  db.entry(r, "2019100001", 1, {{"weight_carried", 57.0}, {"barei", T("03")}});
  db.entry(r, "2019100002", 2, {{"weight_carried", 54.5}, {"barei", N}});
  db.entry(r, "2019100003", 3, {{"weight_carried", N}, {"barei", T("  ")}});
  auto conn = db.open_views();
  const std::string w = "SELECT weight_carried_x10 FROM entries_v WHERE horse_id = ?";
  const std::string a = "SELECT age FROM entries_v WHERE horse_id = ?";
  auto w1 = typed(conn, w, "2019100001");
  EXPECT_EQ(w1.value, I(570));
  EXPECT_EQ(w1.type, SQLITE_INTEGER);  // never 570.0
  EXPECT_EQ(typed(conn, w, "2019100002").value, I(545));
  EXPECT_EQ(typed(conn, w, "2019100003").value, N);
  auto a1 = typed(conn, a, "2019100001");
  EXPECT_EQ(a1.value, I(3));
  EXPECT_EQ(a1.type, SQLITE_INTEGER);
  EXPECT_EQ(typed(conn, a, "2019100002").value, N);
  EXPECT_EQ(typed(conn, a, "2019100003").value, N);  // a blank age is missing, not 0
}

// A clean database with one race of each track kind.
void clean_races(RaceDb& db) {
  // This race uses the helper's defaults. The tests below break one value of it at a time, so it
  // must pass every check as it stands.
  db.race("2024010106010101");
  // On dirt the turf going is "0", and the dirt going "2" agrees with going 2.
  db.race("2024010106010102", {{"track_code", I(24)}, {"dirt_babajotai_code", T("2")}, {"going", I(2)},
                               {"shiba_babajotai_code", T("0")}});
  // A race of the third kind, for which a missing going is accepted.
  db.race("2024010106010103", {{"track_code", I(54)}, {"going", N}, {"kyoso_joken_code_saijakunen", T("999")}});
  // Without official results nothing is checked.
  db.race("2024010106010104", {{"track_code", I(30)}, {"kyoso_joken_code_saijakunen", T("702")}}, false);
  // One entry for each race, so a single UPDATE by race id causes exactly one violation.
  for (int r = 1; r <= 4; ++r) db.entry("202401010601010" + std::to_string(r), "201910000" + std::to_string(r), 1);
  // This age and this missing weight would both be violations in a race with results; here they
  // must not be counted.
  db.entry("2024010106010104", "2019100009", 2, {{"barei", T("1")}, {"weight_carried", N}});
}

TEST(DerivedViews, ValidationPassesWithEightZeroCounts) {
  RaceDb db;
  clean_races(db);
  auto conn = db.open_views();
  auto counts = validate_derivations(conn);
  std::vector<std::string> ids;
  // The checks are reported in the order they run, which decides the error raised when several
  // fail.
  for (const auto& [id, n] : counts) {
    ids.push_back(id);
    EXPECT_EQ(n, 0);
  }
  EXPECT_THAT(ids, ElementsAre("CM_VAL_CLASS_SOURCE", "CM_VAL_TRACK_KIND_NULL", "CM_VAL_BABA_PARTITION",
                               "CM_VAL_BABA_GOING_AGREE", "CM_VAL_WCX10_LOSSLESS", "CM_VAL_AGE_DOMAIN",
                               "CM_VAL_CLASS_CLOSED", "CM_VAL_CLASS_DERIVE"));
}

TEST(DerivedViews, ValidationStopsAtTheFirstBrokenCheck) {
  // One value to put into the first clean race, and the check that must report it.
  struct Case {
    const char* table;
    const char* column;
    sq::Value value;
    const char* identifier;
  };
  const std::vector<Case> cases = {
      {"races", "kyoso_joken_code_saijakunen", T("702"), "CM_VAL_CLASS_SOURCE"},
      {"races", "track_code", I(30), "CM_VAL_TRACK_KIND_NULL"},
      {"races", "shiba_babajotai_code", T("0"), "CM_VAL_BABA_PARTITION"},
      {"races", "going", I(3), "CM_VAL_BABA_GOING_AGREE"},
      {"races", "going", N, "CM_VAL_BABA_GOING_AGREE"},
      {"entries", "weight_carried", 57.05, "CM_VAL_WCX10_LOSSLESS"},
      {"entries", "weight_carried", N, "CM_VAL_WCX10_LOSSLESS"},
      {"entries", "barei", T("1"), "CM_VAL_AGE_DOMAIN"},
      {"entries", "barei", T("19"), "CM_VAL_AGE_DOMAIN"},
      {"entries", "barei", T("0a"), "CM_VAL_AGE_DOMAIN"},
      {"races", "kyoso_joken_code_saijakunen", T("123"), "CM_VAL_CLASS_CLOSED"},
  };
  for (const Case& c : cases) {
    // A new database for each case, so faults do not add up from one case to the next.
    RaceDb db;
    clean_races(db);
    // Both tables have a race_id column, so one statement serves races and entries alike. Only the
    // table and column names are joined into the text; the value is bound and keeps its type.
    sq::Statement st = db.rw().prepare(std::string("UPDATE ") + c.table + " SET " + c.column +
                                       " = ? WHERE race_id = '2024010106010101'");
    st.bind(1, c.value);
    st.run();
    auto conn = db.open_views();
    try {
      validate_derivations(conn);
      ADD_FAILURE() << c.identifier << " not raised";
    } catch (const DerivationValidationError& e) {
      EXPECT_EQ(e.identifier(), c.identifier) << c.column;
      // The count is 1 because the race has one row in each table. For example 57.05 becomes 570.5
      // tenths, which is not whole.
      EXPECT_EQ(e.detail(), "違反1件（0件が合格）");
    }
  }
  // Two faults: the earlier check is the one reported.
  RaceDb db;
  clean_races(db);
  // The track fault belongs to the second check and the class fault to the seventh, so the second
  // is the one raised.
  db.rw().exec("UPDATE races SET track_code = 30, kyoso_joken_code_saijakunen = '123' WHERE race_id = '2024010106010101'");
  auto conn = db.open_views();
  EXPECT_EQ(identifier_of([&] { validate_derivations(conn); }), "CM_VAL_TRACK_KIND_NULL");
}

// The entries counts of the screened pass against the full SQL pass and the
// counts the conditions give, over values of every storage class, in the
// race database's own table (its column types convert what is stored) and
// in an untyped TEMP table standing in for it; the view's age of each is
// what the digits rule gives.
TEST(DerivedViews, ScreenedEntriesCountsEqualTheFullPass) {
  // One stored weight and age, with the violations each should add. The expectations are written
  // by hand, so they do not depend on either of the two passes under test.
  struct Case {
    sq::Value weight, age;
    int bad_weight, bad_age;  // violations the conditions count
  };
  // Valid partners: a case that tests one column uses these for the other, so a violation can be
  // traced to one value. The last case breaks both columns and must count in each.
  const sq::Value W = 57.0, A = T("05");
  const std::vector<Case> cases = {
      {57.5, A, 0, 0},
      {-55.5, A, 0, 0},
      {-0.0, A, 0, 0},
      {57.05, A, 1, 0},
      {57.00000001, A, 1, 0},
      {0.1 + 0.2, A, 0, 0},  // tenths not whole, but within the tolerance
      {1e300, A, 0, 0},
      {4503599627370497.0, A, 0, 0},
      {I(57), A, 0, 0},
      {T("57.5"), A, 0, 0},
      {T("57.05"), A, 1, 0},
      {T("abc"), A, 0, 0},
      {sq::Blob{"57"}, A, 0, 0},
      {N, A, 1, 0},
      {W, N, 0, 0},
      {W, T("02"), 0, 0},
      {W, T("18"), 0, 0},
      {W, T("00"), 0, 1},
      {W, T("01"), 0, 1},
      {W, T("1"), 0, 1},
      {W, T("19"), 0, 1},
      {W, T("002"), 0, 1},
      {W, T("0a"), 0, 1},
      {W, T("+5"), 0, 1},
      {W, T(" 5"), 0, 1},
      {W, T("\xEF\xBC\x91\xEF\xBC\x92"), 0, 1},  // full-width digits
      {W, I(5), 0, 1},
      {W, I(12), 0, 0},
      {W, 12.0, 0, 1},
      {W, sq::Blob{"05"}, 0, 0},
      {N, T("1"), 1, 1},
  };
  // Only the first race has results. The same rows go into both, so counting the second as well
  // would double the totals.
  const std::string with = "2024010106010101", without = "2024010106010102";
  // The cases add up to 5 bad weights and 12 bad ages.
  int bad_weight = 0, bad_age = 0;
  for (const Case& c : cases) {
    bad_weight += c.bad_weight;
    bad_age += c.bad_age;
  }
  // Picks the two entries counts by identifier, so their position in the list does not matter. A
  // missing identifier makes at() throw instead of passing as zero.
  const auto counts_of = [](sq::Connection& conn, bool screened) {
    std::map<std::string, std::int64_t> m;
    for (const auto& [id, n] : derivation_counts(conn, screened)) m[id] = n;
    return std::vector<std::int64_t>{m.at("CM_VAL_WCX10_LOSSLESS"), m.at("CM_VAL_AGE_DOMAIN")};
  };
  // Every row once in a race with results and once in one without.
  const auto fill = [&](auto&& insert) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Gives ten-digit ids that differ for each case, such as 2019110003 for i = 3.
      const std::string horse = "20191" + std::to_string(10000 + i);
      insert(with, horse, cases[i].weight, cases[i].age);
      insert(without, horse, cases[i].weight, cases[i].age);
    }
  };
  struct Layout {
    const char* name;
    int extra_bad;  // rows added beyond the cases
  };
  // The same expectations hold for a typed table, an untyped TEMP table, a TEMP view over the real
  // table, and a typed table with 300 more bad rows.
  for (const Layout layout : {Layout{"typed", 0}, Layout{"untyped", 0}, Layout{"view", 0}, Layout{"many", 300}}) {
    RaceDb db;
    db.race(with);
    db.race(without, {}, false);
    const auto into_db = [&](const std::string& r, const std::string& h, const sq::Value& w, const sq::Value& a) {
      db.entry(r, h, 1, {{"weight_carried", w}, {"barei", a}});
    };
    // In the untyped layout the real table stays empty, so a count that read it instead of the
    // TEMP table would give zero.
    if (std::string(layout.name) != "untyped") fill(into_db);
    // More doubtful rows than are looked up one by one.
    for (int i = 0; i < layout.extra_bad; ++i) into_db(with, "20192" + std::to_string(10000 + i), N, A);
    auto conn = db.open_views();
    if (std::string(layout.name) == "untyped") {
      // SQLite looks in TEMP first for an unqualified name, so this table hides main.entries.
      // Columns without a declared type convert nothing: a blob or a REAL 12.0 stays as it was
      // bound.
      conn.exec("CREATE TEMP TABLE entries (race_id, horse_id, weight_carried, barei)");
      sq::Statement ins = conn.prepare("INSERT INTO temp.entries VALUES (?, ?, ?, ?)");
      fill([&](const std::string& r, const std::string& h, const sq::Value& w, const sq::Value& a) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        ins.reset();
        ins.bind_all(r, h, w, a);
        ins.run();
      });
    }
    if (std::string(layout.name) == "view") conn.exec("CREATE TEMP VIEW entries AS SELECT * FROM main.entries");
    const std::vector<std::int64_t> expected = {bad_weight + layout.extra_bad, bad_age};
    // The full pass is checked first, so a wrong expectation shows up apart from a fault in the
    // screening.
    EXPECT_EQ(counts_of(conn, false), expected) << layout.name;
    EXPECT_EQ(counts_of(conn, true), expected) << layout.name;
    // Every age, value and storage class, is the digits rule's.
    const std::string rule = "(CASE WHEN barei GLOB '[0-9]*' AND NOT barei GLOB '*[^0-9]*'"
                             " THEN CAST(barei AS INTEGER) END)";
    // A query without a row becomes NULL, which equals no count and so fails the comparison.
    const auto count = [&](const std::string& sql) { return sq::query_scalar(conn, sql).value_or(N); };
    // IS NOT treats two NULLs as equal, so ages missing on both sides do not count. The typeof
    // test is needed because SQLite finds 5 and 5.0 equal. The rule wants a first digit and no
    // other character, so an empty text gives NULL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entries_v WHERE age IS NOT " + rule + " OR typeof(age) <> typeof(" +
                    rule + ")"),
              I(0))
        << layout.name;
    // Shows that the comparison above did not pass merely because the view had no rows or no ages
    // at all.
    EXPECT_NE(count("SELECT COUNT(age) FROM entries_v"), I(0)) << layout.name;
  }
}

// One workout as stored. lap1 is text in tenths of a second, so "120" is 12.0 seconds.
struct Workout {
  const char* table;
  const char* date;
  const char* time;
  const char* lap1;
  const char* tresen;
};

// The chosen workout of horse H for the race of 2024-03-10, as
// "date time tresen" per course, or "-" when none is chosen.
std::vector<std::string> chosen(const std::vector<Workout>& workouts, const TrainingParams& params = {}) {
  // The result has two items, hanro then wood, each as lap1 in tenths, a slash and tresen, for
  // example "120/0".
  RaceDb db;
  const std::string r = "2024031006010101";
  db.race(r);
  db.entry(r, "2019100001", 1);
  // The placeholder horse id is entered in the race and given the same workouts, so it would be
  // matched if the views did not leave it out.
  db.entry(r, std::string(HORSE_ID_SENTINEL), 2);
  for (const Workout& w : workouts) {
    db.workout(w.table, "2019100001", w.date, w.time, w.lap1, {{"tresen", T(w.tresen)}});
    db.workout(w.table, std::string(HORSE_ID_SENTINEL), w.date, w.time, w.lap1, {{"tresen", T(w.tresen)}});
  }
  auto conn = db.open_views(params);
  EXPECT_TRUE(training_views_ready(conn));
  auto by_horse = training_last_by_horse(conn, r);
  EXPECT_FALSE(by_horse.count(std::string(HORSE_ID_SENTINEL)));
  std::vector<std::string> out;
  for (const char* course : {"hanro", "wood"}) {
    const std::string p = std::string("training_") + course + "_";
    auto h = by_horse.find("2019100001");
    // A horse may be missing altogether, or have a row with the columns of one course only; both
    // mean that nothing was chosen for this course.
    if (h == by_horse.end() || !h->second.count(p + "tresen")) {
      out.push_back("-");
      continue;
    }
    // Recover the chosen row by its last-furlong time and centre.
    const Row& row = h->second;
    // std::get throws on another type, so lap1 must arrive as an integer and tresen as text.
    auto lap1 = std::get<std::int64_t>(row.at(p + "lap1_x10"));
    auto tresen = std::get<std::string>(row.at(p + "tresen"));
    out.push_back(std::to_string(lap1) + "/" + tresen);
  }
  return out;
}

TEST(DerivedViews, LastWorkoutSelection) {
  // The limits are tested on both sides. For a race on 10 March, 5 to 9 March count while 4 March
  // and the race day do not; a lap of 135 passes and 136 does not.
  struct Case {
    const char* name;
    std::vector<Workout> workouts;
    std::vector<std::string> expect;
  };
  const char* H = "training_hanro";
  const char* W = "training_wood";
  const std::vector<Case> cases = {
      {"race day itself", {{H, "2024-03-10", "0600", "120", "0"}}, {"-", "-"}},
      {"six days before", {{H, "2024-03-04", "0600", "120", "0"}}, {"-", "-"}},
      {"five days before", {{H, "2024-03-05", "0600", "120", "0"}}, {"120/0", "-"}},
      {"the day before", {{W, "2024-03-09", "0600", "121", "1"}}, {"-", "121/1"}},
      {"failed measurement", {{H, "2024-03-08", "0600", "000", "0"}}, {"-", "-"}},
      {"over the threshold", {{H, "2024-03-08", "0600", "136", "0"}, {H, "2024-03-07", "0600", "135", "1"}},
       {"135/1", "-"}},
      {"fastest first", {{H, "2024-03-09", "0600", "125", "0"}, {H, "2024-03-06", "0600", "122", "1"}},
       {"122/1", "-"}},
      {"equal times: the later day", {{H, "2024-03-07", "0600", "125", "0"}, {H, "2024-03-08", "0500", "125", "1"}},
       {"125/1", "-"}},
      {"same day: the later time", {{H, "2024-03-08", "0900", "125", "1"}, {H, "2024-03-08", "0600", "125", "0"}},
       {"125/1", "-"}},
      {"same moment: centre 0 first", {{H, "2024-03-08", "0600", "125", "1"}, {H, "2024-03-08", "0600", "125", "0"}},
       {"125/0", "-"}},
      {"other centres by text", {{H, "2024-03-08", "0600", "125", "3"}, {H, "2024-03-08", "0600", "125", "2"}},
       {"125/2", "-"}},
  };
  // The ordering cases change one key at a time: the smallest lap1, then the later day, the later
  // time, and last the lower tresen.
  for (const Case& c : cases) EXPECT_EQ(chosen(c.workouts), c.expect) << c.name;

  // Equal in every ordering key (only the stored workout day differs): the
  // row stored first wins, whatever the key order of the table puts first.
  {
    RaceDb db;
    const std::string r = "2024031006010101";
    db.race(r);
    db.entry(r, "2019100001", 1);
    // haron4 marks which row was chosen. The row stored first has the later chokyo_date, so
    // picking by ascending date would give 522 instead of 511.
    db.workout(H, "2019100001", "2024-03-08", "0600", "125", {{"chokyo_date", T("20240308")}, {"haron4", T("0511")}});
    db.workout(H, "2019100001", "2024-03-08", "0600", "125", {{"chokyo_date", T("20240307")}, {"haron4", T("0522")}});
    auto conn = db.open_views();
    EXPECT_EQ(training_last_by_horse(conn, r).at("2019100001").at("training_hanro_haron4_x10"), I(511));
  }

  // Wider window and threshold for the woodchip course only.
  TrainingParams params;
  // A window of 7 days and a limit of 140 tenths. 3 March is seven days before the race and 139 is
  // within the limit, so the wood workout counts, while the hanro one is outside its default 5
  // days.
  params.wood = {7, 140};
  EXPECT_EQ(chosen({{H, "2024-03-03", "0600", "120", "0"}, {W, "2024-03-03", "0600", "139", "0"}}, params),
            (std::vector<std::string>{"-", "139/0"}));
}

TEST(DerivedViews, WorkoutColumnsAreIntegersAndCentreStaysText) {
  RaceDb db;
  const std::string r = "2024031006010101";
  db.race(r);
  db.entry(r, "2019100001", 1);
  // Values made only of nines must come through as plain numbers in these columns.
  db.workout("training_wood", "2019100001", "2024-03-08", "0600", "125", {{"haron4", T("9999")}, {"lap2", T("999")}});
  auto conn = db.open_views();
  // SELECT * is used so that the names and their order are checked as the view defines them; the
  // column numbers below depend on that order.
  auto st = conn.prepare("SELECT * FROM training_wood_last WHERE race_id = ?");
  st.bind(1, r);
  ASSERT_TRUE(st.step());
  std::vector<std::string> names;
  for (int i = 0; i < st.column_count(); ++i) names.push_back(st.column_name(i));
  EXPECT_THAT(names, ElementsAre("race_id", "horse_id", "training_wood_tresen", "training_wood_haron4_x10",
                                 "training_wood_lap4_x10", "training_wood_haron3_x10", "training_wood_lap3_x10",
                                 "training_wood_haron2_x10", "training_wood_lap2_x10", "training_wood_lap1_x10"));
  // tresen is a code, not a measure, so it stays text while the times after it become integers.
  EXPECT_EQ(st.column_type(2), SQLITE_TEXT);
  for (int i = 3; i < st.column_count(); ++i) EXPECT_EQ(st.column_type(i), SQLITE_INTEGER) << names[i];
  EXPECT_EQ(st.column_value(3), I(9999));
  EXPECT_EQ(st.column_value(8), I(999));
  EXPECT_EQ(st.column_value(9), I(125));
}

TEST(DerivedViews, WithoutWorkoutTablesOnlyTheTwoViews) {
  RaceDb db;
  // The tables are dropped before the views are created, so creation itself has to cope without
  // them.
  db.rw().exec("DROP TABLE training_hanro; DROP TABLE training_wood");
  auto conn = db.open_views();
  EXPECT_TRUE(temp_object_exists(conn, "view", "races_v"));
  EXPECT_TRUE(temp_object_exists(conn, "view", "entries_v"));
  EXPECT_FALSE(training_views_ready(conn));
  // Creating again replaces the views.
  EXPECT_NO_THROW(create_condition_views(conn));
}

TEST(TrainingParams, ReadingKeepsEachValidItem) {
  // A raw setting, the parameters expected for each course, and the codes of the items refused.
  struct Case {
    json raw;
    json expect_hanro, expect_wood;
    std::vector<std::string> dropped;
  };
  // The defaults. A case that expects d for a course says that nothing in the input changed it.
  const json d = {{"window_days", 5}, {"max_lap1_tenths", 135}};
  const std::vector<Case> cases = {
      {nullptr, d, d, {}},
      {json::array({1}), d, d, {}},
      {json{{"training_wood", 7}}, d, d, {"TRAINING_DAYS_RANGE", "TRAINING_TENTHS_RANGE"}},
      {json{{"other", 1}, {"b_other", 2}}, d, d, {"TRAINING_TABLE_UNKNOWN", "TRAINING_TABLE_UNKNOWN"}},
      {json{{"training_hanro", {{"window_days", true}}}}, d, d, {"TRAINING_DAYS_RANGE"}},
      {json{{"training_hanro", {{"window_days", 30}, {"max_lap1_tenths", 301}}}},
       {{"window_days", 30}, {"max_lap1_tenths", 135}}, d, {"TRAINING_TENTHS_RANGE"}},
      {json{{"training_hanro", {{"window_days", 0}, {"max_lap1_tenths", 1}}},
            {"training_wood", {{"max_lap1_tenths", 300}}}},
       {{"window_days", 5}, {"max_lap1_tenths", 1}}, {{"window_days", 5}, {"max_lap1_tenths", 300}},
       {"TRAINING_DAYS_RANGE"}},
      {json{{"training_wood", {{"window_days", 7.0}, {"max_lap1_tenths", "140"}}}}, d, d,
       {"TRAINING_DAYS_RANGE", "TRAINING_TENTHS_RANGE"}},
      // Forms that are not the normal one: each item that is not a plain
      // integer in range keeps its default, a missing one too.
      {json{{"training_hanro", {{"window_days", true}, {"max_lap1_tenths", 135}}},
            {"training_wood", {{"window_days", 5}, {"max_lap1_tenths", 135}}}},
       d, d, {"TRAINING_DAYS_RANGE"}},
      {json{{"training_hanro", {{"window_days", 6}, {"max_lap1_tenths", 135}}}, {"training_wood", {{"window_days", 7}}}},
       {{"window_days", 6}, {"max_lap1_tenths", 135}}, {{"window_days", 7}, {"max_lap1_tenths", 135}}, {}},
      {json{{"training_hanro", {{"window_days", 5}, {"max_lap1_tenths", 13.5}}}}, d, d, {"TRAINING_TENTHS_RANGE"}},
      {json{{"training_hanro", {{"window_days", 5}, {"max_lap1_tenths", 18446744073709551615ULL}}}}, d, d,
       {"TRAINING_TENTHS_RANGE"}},
  };
  for (const Case& c : cases) {
    // Reading does not throw on bad input: a refused item falls back to its default and leaves a
    // code. With 30 days and 301 tenths, the 30 is kept and the 301 becomes 135. An item that is
    // simply absent leaves no code.
    const TrainingParamsRead read = read_training_params(c.raw);
    // Both courses are written out in full, even when the input named one or neither.
    EXPECT_EQ(to_json(read.params), (json{{"training_hanro", c.expect_hanro}, {"training_wood", c.expect_wood}}))
        << c.raw;
    // Order and repeats count: two unknown tables give the same code twice. The value
    // 18446744073709551615 does not fit a signed 64-bit integer and must be refused, not wrapped
    // to -1.
    EXPECT_EQ(read.dropped, c.dropped) << c.raw;
  }
  // The canonical text has sorted keys and no spaces, so equal parameters give equal text.
  EXPECT_EQ(canonical_text(TrainingParams{}),
            R"({"training_hanro":{"max_lap1_tenths":135,"window_days":5},"training_wood":{"max_lap1_tenths":135,"window_days":5}})");
}

TEST(TrainingParams, SecondsTextAndTenths) {
  // Text that is not a whole number of tenths is refused, not rounded: "13.55" would be 135.5. A
  // negative number converts, so this function does not check the range.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"13.5", 135}, {"13.50", 135}, {" 13.5 ", 135}, {"5", 50}, {"0.1", 1}, {"1e1", 100},
      {"13.55", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"NaN", std::nullopt},
      {"Infinity", std::nullopt}, {"-1.5", -15}};
  for (const auto& [text, expect] : cases) EXPECT_EQ(tenths_from_seconds_text(text), expect) << text;
  EXPECT_EQ(tenths_from_seconds_value(nullptr), std::nullopt);
  // A JSON true must not pass as the number 1.
  EXPECT_EQ(tenths_from_seconds_value(true), std::nullopt);
  EXPECT_EQ(tenths_from_seconds_value(json("13.5")), 135);
  // A number is read as seconds, just like text: 12 gives 120 tenths.
  EXPECT_EQ(tenths_from_seconds_value(json(12)), 120);
  EXPECT_EQ(seconds_text_from_tenths(135), "13.5");
  // Values below ten tenths keep a leading zero, and whole seconds keep their ".0".
  EXPECT_EQ(seconds_text_from_tenths(5), "0.5");
  EXPECT_EQ(seconds_text_from_tenths(300), "30.0");
}

TEST(TrainingParams, HeaderNoteOnlyForNonDefaults) {
  EXPECT_EQ(training_header_note(TrainingParams{}), std::nullopt);
  // An empty object and a null both read as the defaults, so neither produces a note.
  EXPECT_EQ(training_header_note(read_training_params(json::object()).params), std::nullopt);
  EXPECT_EQ(training_header_note(read_training_params(nullptr).params), std::nullopt);
  TrainingParams p;
  // One changed value is enough for a note, and the note then lists all four values, defaults
  // included.
  p.wood.days = 7;
  EXPECT_EQ(training_header_note(p), (json{{"hanro_window_days", 5}, {"hanro_max_lap1_tenths", 135},
                                           {"wood_window_days", 7}, {"wood_max_lap1_tenths", 135}}));
}

TEST(RateHelpers, RoundHalfUpAndRange) {
  // Rates are in hundredths of a percent: 1/3 is 3333.3 and gives 3333, 2/3 is 6666.7 and gives
  // 6667. A zero denominator gives no value instead of a division.
  EXPECT_EQ(agg_rate_bp(1, 3), 3333);
  EXPECT_EQ(agg_rate_bp(2, 3), 6667);
  EXPECT_EQ(agg_rate_bp(0, 0), std::nullopt);
  // The average is in tenths: 7/3 is 2.33, or 23.3 tenths, which gives 23.
  EXPECT_EQ(agg_avg_tenths(7, 3), 23);
  EXPECT_EQ(agg_avg_tenths(0, 0), std::nullopt);
  try {
    // More hits than trials gives 13333, above the limit of 10000, and that is an error rather
    // than a clipped value.
    agg_rate_bp(4, 3);
    ADD_FAILURE();
  } catch (const DerivationValidationError& e) {
    EXPECT_EQ(e.message(), "CM_AGG_RATE_RANGE: 率13333が[0,10000]の外（4/3）");
  }
}

TEST(OpenSnapshot, ChecksSizeAndTargetAndOpensReadOnly) {
  // A name with characters that mean something in a URI.
  RaceDb db("a b?c#d%41.db");
  db.race("2024010106010101");
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(db.path()));
  // The expected size is optional; when given, it must equal the size of the file on disk.
  auto conn = open_snapshot_ro(db.path(), size);
  EXPECT_EQ(sq::query_scalar(conn, "SELECT count(*) FROM races"), sq::Value(std::int64_t{1}));
  // The delete must fail because the connection is read-only, not because of its SQL.
  EXPECT_THROW(conn.exec("DELETE FROM races"), sq::SqliteError);
  try {
    // One byte off is enough to refuse the file. The message names the actual size first and the
    // expected one second.
    open_snapshot_ro(db.path(), size + 1);
    ADD_FAILURE();
  } catch (const DerivationValidationError& e) {
    EXPECT_EQ(e.identifier(), "CM_DB_SIZE");
    EXPECT_EQ(e.detail(), "サイズ不一致: " + std::to_string(size) + " != " + std::to_string(size + 1) + "（" +
                              db.path().string() + "）");
  }
  // Through a linked folder SQLite reports the resolved path: still the same file.
  const auto link = db.path().parent_path() / "linked";
  // The link points to its own parent folder, so the same database can be reached by two different
  // paths.
  std::filesystem::create_directory_symlink(db.path().parent_path(), link);
  // Comparing the two paths as plain text would refuse this file.
  EXPECT_NO_THROW(open_snapshot_ro(link / db.path().filename()));
  // A missing file is the database's own error.
  EXPECT_THROW(open_snapshot_ro(db.path().parent_path() / "missing.db"), sq::SqliteError);
}

TEST(ReadPragmas, SetWhereTempObjectsAndPagesLive) {
  RaceDb db;
  auto conn = open_snapshot_ro(db.path());
  apply_read_pragmas(conn);
  // 2 is SQLite's code for keeping temporary tables and indexes in memory.
  EXPECT_EQ(sq::query_scalar(conn, "PRAGMA temp_store"), sq::Value(std::int64_t{2}));
  // A negative cache size is counted in KiB instead of pages: 262144 KiB is 256 MiB whatever the
  // page size.
  EXPECT_EQ(sq::query_scalar(conn, "PRAGMA cache_size"), sq::Value(std::int64_t{-262144}));
  auto mmap = sq::query_scalar(conn, "PRAGMA mmap_size");
  ASSERT_TRUE(mmap);
  EXPECT_GT(std::get<std::int64_t>(*mmap), 0);  // capped by the library's own limit
}

}  // namespace
}  // namespace trv::engine
