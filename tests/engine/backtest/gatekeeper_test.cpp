// The gatekeeper report: the equal-interval sample, the shared column helpers,
// ranges and observed values, period figures, missing rates and class
// layers, the allocation board test and the report's own failures.
#include "engine/backtest/gatekeeper.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/source/derived_views.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/source/prev_resolution.hpp"
#include "engine/base/values.hpp"
#include "tests/engine/runner_card.hpp"

namespace trv::engine {
namespace {

using common::json;
using testing::card_race;
using testing::card_race_id;
using testing::card_rule;
using testing::CardRace;
using testing::RaceDb;
namespace sq = common::sqlite;

// Sampling takes index i x 2500 / 1000 rounded down, so the step of 2.5 gives 0, 2, 5, 7. The last
// pick is 999 x 2.5 = 2497.5, hence index 2497 and not the final race.
TEST(Gatekeeper, EqualIntervalSample) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; ++i) ids.push_back(std::to_string(100000 + i));
  const auto s = equal_interval_sample(ids, 1000);
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4), (std::vector<std::string>{"100000", "100002", "100005", "100007"}));
  EXPECT_EQ(s.back(), "102497");
  // A list shorter than the limit comes back whole and in order, and an empty one stays empty.
  EXPECT_EQ(equal_interval_sample({"a", "b", "c"}, 1000), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(equal_interval_sample({}, 1000).empty());
}

ColumnMetaRow row(std::string kind, std::string table, std::string column, std::string type,
                  std::set<std::string> sentinels = {}, std::string null_meaning = "missing") {
  ColumnMetaRow r;
  r.source_kind = std::move(kind);
  r.table = std::move(table);
  // The name is copied here and moved on the next line. Swapping the two would leave the column
  // name unspecified.
  r.column = column;
  r.logical_name = std::move(column);
  r.col_type = std::move(type);
  r.sentinel_set = std::move(sentinels);
  r.null_meaning = std::move(null_meaning);
  return r;
}

// Checks how column metadata turns into the view to read and the SQL fragments for "has a value",
// the value to count and the value to list. The period figures test further down builds its
// reference query from the same fragments.
TEST(Gatekeeper, SharedColumnHelpers) {
  struct Case {
    ColumnMetaRow row;
    std::optional<std::string> view;
    std::string evaluable, value, domain;
    bool min_max;
  };
  // Sentinels are listed in sorted text order ('0' before '99') and quotes are doubled. Numeric
  // and date columns get a minimum and maximum, category and bool columns do not. With null
  // meaning "value:none" a null is an answer: every row is evaluable and null is counted as
  // '(none)'.
  const std::vector<Case> cases = {
      {row("physical", "entries", "umaban", "numeric", {"99", "0"}), "entries_v",
       "t.umaban IS NOT NULL AND CAST(t.umaban AS TEXT) NOT IN ('0', '99')", "t.umaban", "t.umaban", true},
      {row("physical", "races", "grade", "category", {"it's"}), "races_v",
       "t.grade IS NOT NULL AND CAST(t.grade AS TEXT) NOT IN ('it''s')", "t.grade", "CAST(t.grade AS TEXT)", false},
      {row("physical", "races", "date", "date"), "races_v", "t.date IS NOT NULL", "t.date", "CAST(t.date AS TEXT)", true},
      {row("derived", "derived", "class_code", "category"), "races_v", "t.class_code IS NOT NULL", "t.class_code",
       "CAST(t.class_code AS TEXT)", false},
      {row("derived", "derived", "prev_gap_days", "numeric"), "prev_resolution", "t.prev_gap_days IS NOT NULL",
       "t.prev_gap_days", "t.prev_gap_days", true},
      {row("derived", "derived", "is_stable_change_first", "bool", {}, "value:none"), "prev_resolution", "1=1",
       "COALESCE(CAST(t.is_stable_change_first AS TEXT), '(none)')",
       "COALESCE(CAST(t.is_stable_change_first AS TEXT), '(none)')", false},
      {row("derived", "derived", "training_hanro_lap1_x10", "numeric"), "training_hanro_last",
       "t.training_hanro_lap1_x10 IS NOT NULL", "t.training_hanro_lap1_x10", "t.training_hanro_lap1_x10", true},
      {row("derived", "derived", "training_wood_tresen", "category"), "training_wood_last",
       "t.training_wood_tresen IS NOT NULL", "t.training_wood_tresen", "CAST(t.training_wood_tresen AS TEXT)", false},
      {row("derived", "derived", "age", "numeric"), "entries_v", "t.age IS NOT NULL", "t.age", "t.age", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view_of(c.row), c.view) << c.row.column;
    const StatExprs e = stat_exprs(c.row);
    EXPECT_EQ(e.evaluable, c.evaluable);
    EXPECT_EQ(e.value, c.value);
    EXPECT_EQ(e.min_max, c.min_max) << c.row.column;
    EXPECT_EQ(domain_expr(c.row), c.domain);
  }
  // Supply and external columns have no view to aggregate over.
  EXPECT_EQ(view_of(row("supply", "supply", "tansho_odds_x10", "option_numeric")), std::nullopt);
  EXPECT_EQ(view_of(row("external", "external", "index_x1000", "numeric")), std::nullopt);
  // The column name becomes part of the SQL text, so a name that is not a plain identifier has to
  // throw before any statement is built.
  try {
    stat_exprs(row("physical", "races", "x; DROP", "numeric"));
    ADD_FAILURE();
  } catch (const GateError& e) {
    EXPECT_STREQ(e.what(), "列名が識別子でない: 'x; DROP'");
  }
  // Values are brought to the form used for comparison: an integer on a category column becomes
  // the text "5", while a number on a numeric column, a date text and a boolean stay as they are.
  EXPECT_EQ(canon_value(json(5), "category"), json("5"));
  EXPECT_EQ(canon_value(json("2024-01-01"), "date"), json("2024-01-01"));
  EXPECT_EQ(canon_value(json(5), "numeric"), json(5));
  EXPECT_EQ(canon_value(json(true), "category"), json(true));
}

// Members are destroyed in reverse order, so the connection goes before the database it was opened
// from. Keep conn declared after db.
struct Built {
  RaceDb db;
  sq::Connection conn;
  std::vector<std::string> ids;
};

// `edit` changes the race database before it is opened.
std::unique_ptr<Built> build(const std::vector<CardRace>& races, const std::function<void(RaceDb&)>& edit = {}) {
  auto b = std::make_unique<Built>();
  for (std::size_t i = 0; i < races.size(); ++i) {
    card_race(b->db, static_cast<int>(i), races[i]);
    b->ids.push_back(card_race_id(static_cast<int>(i)));
  }
  // The edit has to run before the views open and the previous-race table is built, so that
  // everything derived is computed from the edited rows.
  if (edit) edit(b->db);
  b->conn = b->db.open_views();
  build_prev_resolution(b->conn);
  return b;
}

// With `read_ahead`, the period figures come from the population's rows read ahead.
json report(Built& b, const json& patch, std::vector<std::string> ids, bool read_ahead = false) {
  const CompiledRule compiled = card_rule(patch);
  const ColumnMeta meta = load();
  BacktestEntrySource es(b.conn, false);
  FinalOddsProvider odds(b.conn);
  if (read_ahead) es.read_ahead(ids);
  return build_gate_report(b.conn, compiled, meta, es, odds, ids, DEFAULT_SAMPLE_LIMIT, read_ahead ? &es : nullptr);
}

// Flattens the warnings to "code@target" in report order, so comparing the list also pins the
// order and shows any extra warning.
std::vector<std::string> codes(const json& r) {
  std::vector<std::string> out;
  for (const json& w : r["warnings"]) out.push_back(w["code"].get<std::string>() + "@" + w["target"].get<std::string>());
  return out;
}

// Returns the first match as a pointer into r, valid while that report lives, or null when there
// is none.
const json* warning_of(const json& r, const std::string& code, const std::string& target) {
  for (const json& w : r["warnings"]) {
    if (w["code"] == code && w["target"] == target) return &w;
  }
  return nullptr;
}

TEST(Gatekeeper, RangesAndObservedValues) {
  // The first five races keep the card's default distance of 1600 and the rest run 2000, so the
  // observed range is [1600,2000] and the condition [1000,1200] lies wholly outside it.
  std::vector<CardRace> races(10);
  for (int i = 5; i < 10; ++i) races[i].distance = 2000;
  auto b = build(races);
  const json r = report(*b,
                        {{"race_cond",
                          {{"op", "and"},
                           {"items",
                            {{{"col", "distance"}, {"cmp", "between"}, {"lo", 1000}, {"hi", 1200}},
                             {{"col", "class_code"}, {"cmp", "eq"}, {"value", "999"}},
                             {{"col", "class_code"}, {"cmp", "in"}, {"values", {"005", "999"}}}}}}},
                         {"filter", {{"op", "and"}, {"items", {{{"col", "tansho_odds_x10"}, {"cmp", "between"}, {"lo", 1}, {"hi", 5}}}}}},
                         {"score",
                          {{"tables",
                            {{{"col", "horse_weight"},
                              {"else_points", 0},
                              {"bands", {{{"points", 1}, {"lo", 5}, {"hi", 441}}, {{"points", 2}, {"lo", 441}, {"hi", 460}}}}}}},
                           {"threshold", nullptr}}}},
                        b->ids);
  // Warnings on conditions come first, in rule order (race conditions, filter, score), and
  // warnings on whole columns follow.
  EXPECT_EQ(codes(r), (std::vector<std::string>{
                          "GATE_BAND_OUT_OF_RANGE@race_cond.items[0]", "GATE_VALUE_NOT_OBSERVED@race_cond.items[1]",
                          "GATE_VALUE_NOT_OBSERVED@race_cond.items[2]", "GATE_BAND_OUT_OF_RANGE@filter.items[0]",
                          "GATE_BAND_OUT_OF_RANGE@score.tables[0]", "GATE_CONSTANT_COLUMN@col:class_code"}));
  EXPECT_EQ((*warning_of(r, "GATE_BAND_OUT_OF_RANGE", "race_cond.items[0]"))["detail"],
            "列distance: [1000,1200]が期間実値域[1600,2000]と交差しない");
  EXPECT_EQ((*warning_of(r, "GATE_VALUE_NOT_OBSERVED", "race_cond.items[1]"))["detail"],
            "列class_code: 条件値['999']が対象期間の実在値（1種）に1件も無い");
  // Win odds are judged against a fixed range, [11,9936], and not against the 30 to 100 seen in
  // these races. A band such as [200,300] would match nothing here and still intersect it.
  EXPECT_EQ((*warning_of(r, "GATE_BAND_OUT_OF_RANGE", "filter.items[0]"))["detail"],
            "列tansho_odds_x10: [1,5]が凍結物理値域[11,9936]と交差しない");
  // Bands are half-open. The lightest horse weighs 441, so [5,441) just misses the observed range,
  // while [441,460) in the same table covers it and is not reported.
  EXPECT_EQ((*warning_of(r, "GATE_BAND_OUT_OF_RANGE", "score.tables[0]"))["detail"],
            "列horse_weight: 帯[5,441)が期間実値域[441,448]と交差しない");
  EXPECT_EQ((*warning_of(r, "GATE_CONSTANT_COLUMN", "col:class_code"))["detail"], "相異値数=1（欠損除く10行・period統計）");

  // Each condition has its own verdict, including the ranking key, which appears as "ok" although
  // it raises no warning.
  std::vector<std::string> verdicts;
  for (const json& c : r["conditions"]) verdicts.push_back(c["cond_id"].get<std::string>() + "=" + c["verdict"].get<std::string>());
  EXPECT_EQ(verdicts, (std::vector<std::string>{"race_cond.items[0]=band_out_of_range", "race_cond.items[1]=value_not_observed",
                                                "race_cond.items[2]=value_not_observed", "filter.items[0]=band_out_of_range",
                                                "score.tables[0]=band_out_of_range", "rank.key=ok"}));
  // The scope decides what a row is. Distance is counted over the period with one row per race, 10
  // in all. Win odds are counted over the sample with one row per horse, 10 x 8 = 80, and carry
  // their observed range beside the fixed one.
  EXPECT_EQ(r["columns"]["distance"], (json{{"scope", "period"}, {"n_rows", 10}, {"n_evaluable", 10}, {"n_distinct", 2},
                                            {"min", 1600}, {"max", 2000}}));
  EXPECT_EQ(r["columns"]["tansho_odds_x10"], (json{{"scope", "sample"}, {"n_rows", 80}, {"n_evaluable", 80}, {"n_distinct", 8},
                                                   {"min", 11}, {"max", 9936}, {"observed_min", 30}, {"observed_max", 100}}));
  EXPECT_EQ(r["value_domains"], (json{{"class_code", {{"col_type", "category"}, {"n_observed", 1}, {"truncated", false}, {"limit", 512}}}}));
  EXPECT_EQ(r["n_races"], 10);
  EXPECT_EQ(r["sample_races"], 10);
  EXPECT_EQ(r["sample_first_race"], b->ids.front());
  // The board sample is null for this rule, which differs from zero: an equal-payout rule over no
  // races reports 0.
  EXPECT_EQ(r["alloc_board_sample"], nullptr);
  // Pins the number of top-level keys, so a field added to the report has to be counted here too.
  EXPECT_EQ(r.size(), 16u);
}

// The period figures of two columns of one view and one previous-race
// column against SQLite's own aggregates over the same rows, for values of
// every storage class, counted by SQL and from the rows read ahead.
TEST(Gatekeeper, PeriodFiguresFollowSqliteAggregates) {
  const sq::Value N = sq::Null{};
  const auto I = [](std::int64_t v) { return sq::Value(v); };
  const auto T = [](const char* s) { return sq::Value(std::string(s)); };
  struct Case {
    const char* name;
    std::vector<sq::Value> weights, ages;  // cycled over the 16 entries (ages as stored)
  };
  // The mixed cases rest on SQLite's ordering across storage classes: numbers sort before text and
  // text before blobs. With 441, a blob and "z" the minimum is 441 and the maximum is the blob.
  // The repeated 440 in the first case separates the distinct count from the evaluable count.
  const std::vector<Case> cases = {
      {"integers", {I(440), I(452), I(440), I(-3)}, {T("03"), T("04")}},
      {"missing and sentinels", {N, I(0), I(999), I(441)}, {T("05"), T("18")}},
      {"extremes", {I(INT64_MAX), I(INT64_MIN), I(0)}, {T("02")}},
      {"none evaluable", {N, I(999)}, {T("03")}},
      {"a real", {I(441), sq::Value(440.5), I(440)}, {T("03")}},
      {"a text", {I(441), T("abc"), T("abd"), I(999)}, {T("03")}},
      {"a blob", {I(441), sq::Blob{"\x01"}, T("z")}, {T("03")}},
  };
  // The filter is here to bring the three columns into the report. Its bounds do not matter to the
  // figures compared.
  const json filter = {{"filter",
                        {{"op", "and"},
                         {"items",
                          {{{"col", "horse_weight"}, {"cmp", "between"}, {"lo", 400}, {"hi", 500}},
                           {{"col", "age"}, {"cmp", "between"}, {"lo", 2}, {"hi", 5}},
                           {{"col", "prev_finish_pos"}, {"cmp", "between"}, {"lo", 1}, {"hi", 3}}}}}}};
  const ColumnMeta meta = load();
  for (const Case& c : cases) {
    // Two races of eight horses give 16 entries, updated by rowid 1 to 16. A list of four weights
    // is therefore used four times over.
    auto b = build(std::vector<CardRace>(2), [&](RaceDb& db) {
      sq::Statement up = db.rw().prepare("UPDATE entries SET horse_weight = ?, barei = ? WHERE rowid = ?");
      for (std::int64_t k = 0; k < 16; ++k) {
        // A statement that has been stepped must be reset before new values can be bound to it.
        up.reset();
        up.bind_all(c.weights[static_cast<std::size_t>(k) % c.weights.size()],
                    c.ages[static_cast<std::size_t>(k) % c.ages.size()], k + 1);
        up.run();
      }
    });
    for (bool read_ahead : {false, true}) {
      const json r = report(*b, filter, b->ids, read_ahead);
      for (const auto& [col, view] : {std::pair{"horse_weight", "entries_v"}, std::pair{"age", "entries_v"},
                                      std::pair{"prev_finish_pos", "prev_resolution"}}) {
        // The reference query takes its notion of a usable value from stat_exprs, as the report
        // does, so this test compares the aggregation and not the rule for what counts as missing.
        const StatExprs e = stat_exprs(*meta.by_logical(col));
        const std::string t = std::string("t.") + col;
        // A CASE without ELSE yields null, which COUNT, MIN and MAX skip. The query reads the
        // whole view without a race filter, which matches the report because the ids cover both
        // races in the database.
        sq::Statement st = b->conn.prepare("SELECT COUNT(*), SUM(CASE WHEN " + e.evaluable + " THEN 1 ELSE 0 END),"
                                           " COUNT(DISTINCT CASE WHEN " + e.evaluable + " THEN " + e.value + " END),"
                                           " MIN(CASE WHEN " + e.evaluable + " THEN " + t + " END),"
                                           " MAX(CASE WHEN " + e.evaluable + " THEN " + t + " END)"
                                           " FROM temp." + view + " AS t");
        ASSERT_TRUE(st.step());
        const json& got = r["columns"][col];
        const std::string what = std::string(c.name) + " " + col + (read_ahead ? " read ahead" : "");
        EXPECT_EQ(got["n_rows"], st.column_int64(0)) << what;
        EXPECT_EQ(got["n_evaluable"], st.column_int64(1)) << what;
        EXPECT_EQ(got["n_distinct"], st.column_int64(2)) << what;
        // With nothing evaluable SQLite returns null. The default json() makes an absent "min" or
        // "max" key compare equal to that.
        EXPECT_EQ(got.value("min", json()), value_json(st.column_value(3))) << what;
        EXPECT_EQ(got.value("max", json()), value_json(st.column_value(4))) << what;
      }
    }
  }
}

TEST(Gatekeeper, MissingRatesAndClassLayers) {
  const json filter = {{"filter", {{"op", "and"}, {"items", {{{"col", "horse_weight"}, {"cmp", "between"}, {"lo", 400}, {"hi", 500}}}}}}};
  // The first missing_from races have weights and the rest have none. Classes split at race five,
  // so 5 leaves class 010 empty and 005 complete, 4 also empties one race of class 005, and 0
  // empties all.
  const auto races_with = [](int missing_from) {
    std::vector<CardRace> races(10);
    for (int i = 0; i < 10; ++i) {
      races[i].class_code = i < 5 ? "005" : "010";
      races[i].weights = i < missing_from;
    }
    return races;
  };
  {
    // Exactly half missing: no high-missing warning; the one class that never has a value is named.
    auto b = build(races_with(5));
    const json r = report(*b, filter, b->ids);
    // The verdict stays "ok" even though a class warning is raised: 40 of 80 is not more than
    // half, and the class finding does not change the verdict.
    EXPECT_EQ(r["conditions"][0]["verdict"], "ok");
    EXPECT_EQ(r["conditions"][0]["n_total"], 80);
    EXPECT_EQ(r["conditions"][0]["n_evaluable"], 40);
    EXPECT_EQ(codes(r), (std::vector<std::string>{"GATE_CLASS_ALL_MISSING@filter.items[0]"}));
    EXPECT_EQ(r["warnings"][0]["count"], 40);
    EXPECT_EQ(r["warnings"][0]["detail"],
              "列horse_weight: クラス010の標本40件がすべて評価不能（他のクラスでは評価できている＝この層のレースは全部見送りになる）");
  }
  {
    auto b = build(races_with(4));
    const json r = report(*b, filter, b->ids);
    EXPECT_EQ(r["conditions"][0]["verdict"], "high_missing");
    // Missing is now 48 of 80, or 60%. Class 010 is still entirely without values, but the
    // high-missing warning stands alone and no class warning is added.
    EXPECT_EQ(codes(r), (std::vector<std::string>{"GATE_HIGH_MISSING_RATE@filter.items[0]"}));
    EXPECT_EQ(r["warnings"][0]["detail"], "列horse_weight: 評価不能48/80（50%超）");
  }
  {
    auto b = build(races_with(0));
    const json r = report(*b, filter, b->ids);
    EXPECT_EQ(r["conditions"][0]["verdict"], "never_evaluable");
    // When nothing is evaluable two warnings appear, one for the condition over the sampled rows
    // and one for the column over the period.
    EXPECT_EQ(codes(r), (std::vector<std::string>{"GATE_NEVER_EVALUABLE@filter.items[0]", "GATE_ALL_MISSING@col:horse_weight"}));
    EXPECT_EQ(r["warnings"][0]["detail"], "列horse_weight: サンプル80件すべて評価不能");
    EXPECT_EQ(r["warnings"][1]["detail"], "対象80行すべて欠損（period統計）");
  }
}

TEST(Gatekeeper, AllocationBoardsPopulationAndFailures) {
  const json payout = {{"allocation", {{"mode", "equal_payout"}, {"B", 1000}}}};
  {
    std::vector<CardRace> races(4);
    // Every quinella board gets cells that are not ok. Equal payout needs usable odds for up to
    // three points, so none of the four boards qualifies and the warning covers the whole sample.
    for (CardRace& c : races) c.quinella_clean = false;
    auto b = build(races);
    const json r = report(*b, payout, b->ids);
    EXPECT_EQ(r["alloc_board_sample"], 4);
    EXPECT_EQ(r["alloc_board_available"], 0);
    EXPECT_EQ(r["alloc_points_upper"], 3);
    EXPECT_EQ(codes(r), (std::vector<std::string>{"GATE_ALLOC_BOARD_MISSING@allocation"}));
    EXPECT_EQ(r["warnings"][0]["detail"],
              "⑥equal_payoutのumarenの板がサンプル4レース全件で按分に足りない（ok組が点数上界3未満／非okセルが混在＝全レースequalへ縮退する）");
  }
  auto b = build(std::vector<CardRace>(4));
  EXPECT_EQ(report(*b, payout, b->ids)["alloc_board_available"], 4);
  // An empty population is reported and not thrown: one warning, no first race and zero counts.
  // The missing-board warning stays away although no board was available.
  const json empty = report(*b, payout, {});
  EXPECT_EQ(codes(empty), (std::vector<std::string>{"GATE_EMPTY_POPULATION@population"}));
  EXPECT_EQ(empty["sample_first_race"], nullptr);
  EXPECT_EQ(empty["alloc_board_sample"], 0);
  EXPECT_EQ(empty["columns"]["tansho_odds_x10"]["n_rows"], 0);

  // One id exists and the other has no race row. The report has to fail as a whole and name the
  // missing race, not count the one it found.
  try {
    report(*b, payout, {b->ids[0], "2024010106019999"});
    ADD_FAILURE();
  } catch (const GateError& e) {
    EXPECT_STREQ(e.what(), "races行なし: 2024010106019999（母集団選定層の破れ）");
  }
  // A temporary table lives as long as its connection, so the failed report must have dropped its
  // own before throwing. The reports here share one connection and would otherwise meet a leftover
  // table.
  EXPECT_FALSE(temp_object_exists(b->conn, "table", "gate_target"));
}

}  // namespace
}  // namespace trv::engine
