// Score-table models: set tables (bool tables with their two fixed rows),
// the table limits and id reuse, column and transform switches with their
// two-step confirmations, issues, the threshold and the score element.

#include "screens/editor/score_model.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "tests/screens/editor/refusal.hpp"

namespace rm = trv::screens::rule_models;
namespace bc = trv::screens::builder_core;
using trv::common::json;
using trv::common::parse_json;

using trv::testing::refusal;

namespace {

// The list is a function-local static, filled on the first call, so the returned reference stays
// valid for the whole run. The tests rely on that when they pass &choice(...) or keep `odds` as a
// reference; returning a copy would break both.
const bc::ColumnChoice& choice(const std::string& name) {
  static const auto choices = bc::available_columns("score");
  for (const auto& c : choices) {
    if (c.name == name) return c;
  }
  // A misspelled column name stops the test with that name in the message, since there is no
  // element a reference could point to.
  throw std::runtime_error("no choice " + name);
}


// Flattens the codes to one line that keeps row order and code order. A row without codes still
// shows up as "s4[]", so a comparison also catches a row that is missing or out of place.
std::string codes_text(const bc::RowCodes& codes) {
  std::string out;
  for (const auto& [rid, list] : codes) {
    out += (out.empty() ? "" : " ") + rid + "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
    out += "]";
  }
  return out;
}

// std::get throws std::bad_variant_access when the table is of the other kind, so calling this
// helper or sets() also checks the kind. The reference points into the model; fetch it again after
// a switch that may replace the table.
bc::BandTable& bands(rm::ScoreModel& m, const std::string& tid) { return std::get<bc::BandTable>(m.model_of(tid)); }
rm::SetBandTable& sets(rm::ScoreModel& m, const std::string& tid) { return std::get<rm::SetBandTable>(m.model_of(tid)); }

}  // namespace

TEST(SetBandTable, BoolTablesHaveTwoFixedRows) {
  rm::SetBandTable t("is_stable_change_first", "bool");
  // Both rows exist straight after construction, with their ids and values already in place.
  EXPECT_EQ(t.order(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(t.row("s1").values, (std::vector<std::string>{"true"}));
  EXPECT_EQ(t.row("s2").values, (std::vector<std::string>{"false"}));
  EXPECT_EQ(t.candidates, rm::BOOL_VALUES);
  // A new row has no usable points yet, so both rows carry BAD_POINTS until set_points gives them
  // an integer.
  EXPECT_EQ(codes_text(t.row_codes()), "s1[BAD_POINTS] s2[BAD_POINTS]");
  const std::string fixed = "UI_BOOL_ROWS_FIXED: bool列は真/偽の2帯固定です（3帯目はありません）";
  // All three structural edits are refused with the same text, and the order is compared again
  // afterwards to show that none of them took partial effect.
  EXPECT_EQ(refusal([&] { t.add_row(); }), fixed);
  EXPECT_EQ(refusal([&] { t.remove_row("s1"); }), fixed);
  EXPECT_EQ(refusal([&] { t.move_row("s9", 1); }), fixed);  // before the id is looked at
  EXPECT_EQ(t.order(), (std::vector<std::string>{"s1", "s2"}));
  t.set_points("s1", "2");
  t.set_points("s2", "-1");
  // The values of a fixed row can still be edited, and the text is stored as given. "true" is
  // written as the JSON value true, but "True" is no exact match for a known bool text and stays a
  // string in the element.
  t.set_values("s2", {"True"});
  EXPECT_EQ(t.to_element(), parse_json(R"({"col":"is_stable_change_first","else_points":0,"missing_as_zero":false,
      "bands":[{"values":[true],"points":2},{"values":["True"],"points":-1}]})"));
}

TEST(SetBandTable, OverlapsEmptySetsIdsAndMoves) {
  // The "x" passed as third argument is not a number, and the first issue listed below is
  // UI_ELSE_MISSING. The bool table above left the argument out and wrote else_points 0.
  rm::SetBandTable t("course_code", "category", "x");
  EXPECT_EQ(t.candidates.size(), 10u);
  EXPECT_EQ(t.add_row({"1", "2"}, "1"), "s1");
  EXPECT_EQ(t.add_row({}, "1"), "s2");
  EXPECT_EQ(t.add_row({"2", "9", "99"}, "1.5"), "s3");
  // The last argument is the position: 0 puts the row in front. The id still follows creation
  // order, so the rows now read s4, s1, s2, s3.
  EXPECT_EQ(t.add_row({"5"}, "0", 0), "s4");
  // s1 holds {1, 2} and s3 holds {2, 9, 99}, so they share "2". The empty s2 overlaps with
  // nothing.
  EXPECT_EQ(t.overlap_pairs(), (bc::RowPairs{{"s1", "s3"}}));
  // Codes come in display order, not id order. "1.5" counts as bad points because points must be
  // whole numbers, and a row can carry several codes at once.
  EXPECT_EQ(codes_text(t.row_codes()), "s4[] s1[OVERLAP] s2[EMPTY_SET] s3[BAD_POINTS,OVERLAP]");
  const auto issues = t.table_issues();
  // One issue for the table itself, then one for each row code in row order: else, s1 overlap, s2
  // empty set, s3 bad points and s3 overlap. The clean s4 adds none, which puts s2 at index 2. The
  // ASSERT guards the indexing that follows.
  ASSERT_EQ(issues.size(), 5u);
  EXPECT_EQ(issues[0].code, "UI_ELSE_MISSING");
  EXPECT_EQ(issues[2].nid, "s2");
  EXPECT_EQ(issues[2].code, "UI_BAND_EMPTY_SET");
  EXPECT_EQ(issues[2].message, "値が1つも選ばれていません（空の帯は何にも当たりません）");
  // With s4 gone the highest id left is s3, yet the next row becomes s5. Ids come from a running
  // count, so an id held elsewhere can't come to mean a different row.
  t.remove_row("s4");
  EXPECT_EQ(t.add_row(), "s5");
  EXPECT_FALSE(t.move_row("s1", -1));
  EXPECT_FALSE(t.move_row("s5", 1));
  // A move swaps two rows; it does not shift the ones between. From s1, s2, s3, s5 the step of -3
  // exchanges positions 3 and 0, which gives s5, s2, s3, s1. Steps that would leave the list
  // return false, as in the two calls before.
  EXPECT_TRUE(t.move_row("s5", -3));
  EXPECT_EQ(t.order(), (std::vector<std::string>{"s5", "s2", "s3", "s1"}));
  EXPECT_EQ(refusal([&] { t.set_points("s4", "1"); }), "UI_NO_SUCH_BAND: 帯がありません: 's4'");
  // Index 2 is s3 after the swap. Its "1.5" is written as null, so an element can be built from a
  // table that still has issues.
  EXPECT_EQ(t.to_element()["bands"][2], parse_json(R"({"values":["2","9","99"],"points":null})"));
  EXPECT_FALSE(t.to_element().contains("transform"));
}

TEST(ScoreModel, TableLimitsAndIdsThatAreNeverReused) {
  rm::ScoreModel m;
  EXPECT_EQ(m.add_table(choice("prev_finish_pos")), "t1");
  EXPECT_EQ(m.add_table(choice("sex")), "t2");
  // Removing the newest table and adding another gives t3, not t2: table ids follow the same rule
  // as row ids.
  m.remove_table("t2");
  EXPECT_EQ(m.add_table(choice("is_stable_change_first")), "t3");
  // The column's type decides which alternative the variant holds: numeric columns get a
  // BandTable, category and bool columns a SetBandTable.
  EXPECT_TRUE(std::holds_alternative<bc::BandTable>(m.model_of("t1")));
  EXPECT_TRUE(std::holds_alternative<rm::SetBandTable>(m.model_of("t3")));
  EXPECT_EQ(refusal([&] { m.remove_table("t2"); }), "UI_NO_SUCH_TABLE: 得点表がありません: 't2'");
  EXPECT_EQ(m.used_cols(), (std::vector<std::string>{"prev_finish_pos", "is_stable_change_first"}));
  // Columns that already have a table are filtered out of the offered list. prev_finish_pos
  // belongs to t1, so only age is left.
  const auto rest = m.available_for_new({choice("prev_finish_pos"), choice("age")});
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].name, "age");
  // Eight tables on top of the two present make ten, the limit. "sex" is accepted again because
  // removing t2 freed its column.
  for (const char* col : {"age", "waku", "umaban", "horse_weight", "prev_popularity", "prev_distance", "sex", "grade"}) {
    m.add_table(choice(col));
  }
  ASSERT_EQ(m.tables().size(), 10u);
  EXPECT_EQ(refusal([&] { m.add_table(choice("prev_gap_days")); }), "UI_LIMIT_SCORE_TABLES: 得点表は10表までです");
  // A second table on a column is refused first, even when the limit is reached too.
  EXPECT_EQ(refusal([&] { m.add_table(choice("age")); }),
            "UI_DUP_COLUMN_TABLE: この列の得点表は既にあります: age（同じ列の表は1つまで＝二重計上の防止）");
  // Neither refused call left a table behind.
  EXPECT_EQ(m.tables().size(), 10u);
}

TEST(ScoreModel, ColumnSwitches) {
  rm::ScoreModel m;
  const auto t = m.add_table(choice("tansho_odds_x10"));
  // "5.0" is a valid bound while the column is read in tenths. The switch to a whole-number column
  // below depends on that decimal.
  bands(m, t).add_row("5.0", "10", "1");
  m.add_table(choice("age"));
  // Another table's column is a conflict, the table's own is not.
  EXPECT_EQ(refusal([&] { m.switch_column(t, choice("age")); }), "UI_DUP_COLUMN_TABLE: この列の得点表は既にあります: age");
  m.switch_column(t, choice("tansho_odds_x10"));
  // Raw numeric to another numeric column: texts kept, read at the new scale.
  m.switch_column(t, choice("prev_finish_pos"));
  // The scale follows the new column while the typed text stays untouched.
  EXPECT_EQ(bands(m, t).unit_scale, 1);
  EXPECT_EQ(bands(m, t).row("b1").lo, "5.0");
  // At scale 1 the decimal in "5.0" is no longer accepted, so the kept text turns into BAD_NUMBER
  // instead of being rewritten or dropped.
  EXPECT_EQ(bands(m, t).row_codes()[0].second, (std::vector<std::string>{"BAD_NUMBER"}));
  // A rank-transformed table keeps its transform, bands and scale 1.
  m.set_transform(t, parse_json(R"({"kind":"rank","order":"asc"})"), true, &choice("prev_finish_pos"));
  // The confirmed change to rank threw away the raw band b1. This row is therefore the only one,
  // which the count of 1 after the next switch relies on.
  bands(m, t).add_row("1", "3", "2");
  m.switch_column(t, choice("weight_carried_x10"));
  EXPECT_EQ(bands(m, t).unit_scale, 1);
  EXPECT_EQ(bands(m, t).transform, parse_json(R"({"kind":"rank","order":"asc"})"));
  EXPECT_EQ(bands(m, t).col, "weight_carried_x10");
  EXPECT_EQ(bands(m, t).rows().size(), 1u);
  // To another kind of editor: a confirmation first, then a fresh table under the same id.
  bands(m, t).else_points = "7";
  // The else points and this flag get values other than their defaults, so the checks after the
  // switch can tell carried-over settings from fresh ones.
  bands(m, t).missing_as_zero = true;
  // A snapshot of the whole score: the refusal must come before anything is changed, so that a
  // user who declines the confirmation loses nothing.
  const json before = m.to_score();
  EXPECT_EQ(refusal([&] { m.switch_column(t, choice("sex")); }), "UI_TYPE_SWITCH_CONFIRM: この表の帯を破棄します");
  EXPECT_EQ(m.to_score(), before);
  m.switch_column(t, choice("sex"), true);
  // Taken after the switch because the table is a new object of another type under the same id.
  // Only the column-independent settings, else points and missing_as_zero, come across; the bands
  // do not.
  const auto& set = sets(m, t);
  EXPECT_EQ(set.col, "sex");
  EXPECT_EQ(set.else_points, "7");
  EXPECT_TRUE(set.missing_as_zero);
  EXPECT_TRUE(set.rows().empty());
  // The new table also keeps its position in the list, not just its id.
  EXPECT_EQ(m.tables()[0].tid, t);
  // Set to bool is another kind too; set to set takes the new candidates.
  sets(m, t).add_row({"1"}, "1");
  // No confirm argument is needed although the table has a row, because both columns use the set
  // editor.
  m.switch_column(t, choice("course_code"));
  EXPECT_EQ(sets(m, t).candidates.size(), 10u);
  EXPECT_EQ(sets(m, t).rows().size(), 1u);
  // Both sides are SetBandTable objects, so the C++ type alone can't decide this. The comparison
  // has to be by editor kind, where "set" and "bool" differ.
  EXPECT_EQ(refusal([&] { m.switch_column(t, choice("is_stable_change_first")); }),
            "UI_TYPE_SWITCH_CONFIRM: この表の帯を破棄します");
  EXPECT_EQ(refusal([&] { m.switch_column("t9", choice("distance")); }), "UI_NO_SUCH_TABLE: 得点表がありません: 't9'");
}

TEST(ScoreModel, TransformChanges) {
  const json rank_desc = parse_json(R"({"kind":"rank","order":"desc"})");
  const json rank_asc = parse_json(R"({"kind":"rank","order":"asc"})");
  const json zscore = parse_json(R"({"kind":"zscore"})");
  const auto& odds = choice("tansho_odds_x10");
  rm::ScoreModel m;
  const auto t = m.add_table(odds);
  const auto s = m.add_table(choice("sex"));
  EXPECT_EQ(refusal([&] { m.set_transform(s, zscore); }), "UI_TRANSFORM_NOT_NUMERIC: 変換は数値列の得点表だけです: sex");
  // The new transform is checked before it is applied. A missing order is reported as None.
  EXPECT_EQ(refusal([&] { m.set_transform(t, parse_json(R"({"kind":"rank"})")); }),
            "UI_BAD_FIELD: 順位変換の向きが未知です: None（desc／asc）");
  // No bands: a change of kind needs no confirmation.
  m.set_transform(t, rank_desc);
  // Ranks are whole numbers, so the scale drops to 1 although the raw odds column is read at 10.
  EXPECT_EQ(bands(m, t).unit_scale, 1);
  bands(m, t).add_row("1", "3", "2");
  // Order within rank: bands kept without confirmation.
  m.set_transform(t, rank_asc);
  EXPECT_EQ(bands(m, t).rows().size(), 1u);
  EXPECT_EQ(bands(m, t).transform, rank_asc);
  // The same transform changes nothing, whatever confirm says.
  m.set_transform(t, rank_asc, true);
  // With confirm set to true, a change of kind would discard the bands. The row survives because
  // an equal transform is recognised before that step.
  EXPECT_EQ(bands(m, t).rows().size(), 1u);
  // rank to zscore with bands: confirmation, then the bands are gone.
  EXPECT_EQ(refusal([&] { m.set_transform(t, zscore); }), "UI_TRANSFORM_SWITCH_CONFIRM: この表の帯を破棄します");
  // The refused change left the old transform in place.
  EXPECT_EQ(bands(m, t).transform, rank_asc);
  m.set_transform(t, zscore, true);
  EXPECT_TRUE(bands(m, t).rows().empty());
  // z-score bounds take one decimal, so the scale goes from 1 back to 10.
  EXPECT_EQ(bands(m, t).unit_scale, 10);
  // Back to raw values needs the column's choice, even without bands.
  EXPECT_EQ(refusal([&] { m.set_transform(t, nullptr, true); }),
            "UI_TRANSFORM_NEEDS_COLUMN: 生値へ戻すには列（表示単位の復元元）が要ります");
  // Set just before the change so that the check further down shows else points outliving a change
  // of transform.
  bands(m, t).else_points = "3";
  // Confirm can stay false because the earlier switch left no bands to lose. The pointer supplies
  // the column's display scale, which the table gave up when it took a transform.
  m.set_transform(t, nullptr, false, &odds);
  EXPECT_EQ(bands(m, t).unit_scale, 10);
  EXPECT_TRUE(bands(m, t).transform.is_null());
  EXPECT_EQ(bands(m, t).else_points, "3");
  // An explicit larger_better is kept until the canonical form drops it.
  m.set_transform(t, parse_json(R"({"kind":"zscore","direction":"larger_better"})"), false, &odds);
  // to_score writes the transform as it was given, with the direction still in it.
  EXPECT_EQ(m.to_score()["tables"][0]["transform"], parse_json(R"({"kind":"zscore","direction":"larger_better"})"));
}

TEST(ScoreModel, ThresholdIssuesAndElement) {
  struct Case {
    std::string text;
    // Null covers both a blank text and an unusable one, so the element alone can't tell them
    // apart. The `issue` flag does.
    json threshold;
    bool issue;
  };
  // Blank includes the full-width space U+3000, not just ASCII spaces. Negative whole numbers are
  // valid thresholds; "1.5" is neither rounded nor cut.
  const std::vector<Case> cases{
      {"", nullptr, false}, {" \u3000 ", nullptr, false}, {"12", 12, false}, {"-3", -3, false},
      {"1.5", nullptr, true}, {"x", nullptr, true},
  };
  for (const auto& c : cases) {
    rm::ScoreModel m;
    m.threshold_text = c.text;
    EXPECT_EQ(m.to_score(), (json{{"tables", json::array()}, {"threshold", c.threshold}})) << c.text;
    const auto issues = m.issues();
    // The model has no tables here and still reports nothing for the blank and integer cases, so
    // an empty score is not an issue at this level.
    EXPECT_EQ(issues.size(), c.issue ? 1u : 0u) << c.text;
    if (c.issue) {
      EXPECT_EQ(issues[0].nid, "threshold");
      EXPECT_EQ(issues[0].code, "UI_BAD_THRESHOLD");
      EXPECT_EQ(issues[0].message, "しきい値が整数ではありません（空欄＝しきい値なし）");
    }
  }
  // Issues of every table in table order, then the threshold.
  rm::ScoreModel m;
  m.add_table(choice("age"));
  m.add_table(choice("is_stable_change_first"));
  m.threshold_text = "x";
  std::string codes;
  // nid is optional. A table without bands has no row to point at, so its issue shows as "-"; the
  // threshold uses the fixed name "threshold".
  for (const auto& i : m.issues()) codes += i.nid.value_or("-") + ":" + i.code + " ";
  // The bool table contributes two issues because its fixed rows exist from the start without
  // points, while the age table has no rows at all.
  EXPECT_EQ(codes, "-:UI_NO_BANDS s1:UI_BAND_BAD_POINTS s2:UI_BAND_BAD_POINTS threshold:UI_BAD_THRESHOLD ");
}

TEST(ScoreModel, EditorKindsAndCandidates) {
  // Dates and option numbers share the range editor with numeric columns. A type outside the known
  // ones is refused instead of falling back to some default editor.
  EXPECT_EQ(rm::editor_kind("date"), "range");
  EXPECT_EQ(rm::editor_kind("option_numeric"), "range");
  EXPECT_EQ(rm::editor_kind("category"), "set");
  EXPECT_EQ(rm::editor_kind("bool"), "bool");
  EXPECT_EQ(refusal([] { rm::editor_kind("text"); }), "UI_BAD_FIELD: ③得点表に使えない列型: 'text'");
  EXPECT_EQ(rm::candidates_for("is_stable_change_first", "bool"), rm::BOOL_VALUES);
  EXPECT_EQ(rm::candidates_for("track_kind", "category"), (std::vector<std::string>{"shiba", "dirt", "shogai"}));
  // Range columns have no fixed value list, so the result is empty and not an error.
  EXPECT_TRUE(rm::candidates_for("age", "numeric").empty());
  EXPECT_EQ(rm::BOOL_TEXT[true], "true");
  // find returns an optional. An empty optional doesn't compare equal to false, so this check
  // separates "found, and the value is false" from "not found".
  EXPECT_EQ(rm::TEXT_BOOL.find("false"), false);
  // The lookup is case-sensitive, which is why "True" stayed a string in the bool table's element.
  EXPECT_EQ(rm::TEXT_BOOL.find("True"), std::nullopt);
}
