// The editing session's tree and score-table operations: routing to the two
// trees, transforms baked with the column's direction, the range setter,
// score tables with their column and transform switches and confirmations,
// band operations and the applied-preset mark, the derived fields of stages
// 4 and 5, an index column offered once registered, and one table of every
// refusal leaving the snapshot (dirty flag included) as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "screens/editor/edit_ops.hpp"
#include "screens/editor/edit_session.hpp"
#include "tests/screens/editor/refusal.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_session {
namespace {

namespace fs = std::filesystem;
using testing::refusal;

using Session = EditSession;

// Each test gets its own temporary directory, with TRV_GUI_WORKDIR pointing at it, so whatever a
// session saves or registers stays within that test. The tests drive a session through its
// operations and judge the result from a fresh snapshot, which the helpers below search by id.
// Refusals are compared by their leading identifier where the wording after it does not matter;
// the substr lengths equal the identifier lengths.
class EditTreeTest : public ::testing::Test {
 protected:
  // Must stay declared before env, whose initializer reads dir.path(). Members are destroyed in
  // reverse order, so env also ends before the directory object does.
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};

  // The condition record `nid` of a tree section.
  static ordered_json node(const ordered_json& section, const std::string& nid) {
    // Linear search by nid. The filter tree's nodes sit at the top level of the snapshot, so
    // callers pass the whole snapshot for it and snap["race"] for the race tree. The section must
    // have a "nodes" key, because operator[] on a const JSON object does not create one.
    for (const ordered_json& n : section["nodes"]) {
      if (n["nid"] == nid) return n;
    }
    // An unknown id gives JSON null rather than an exception, so a test can also check with
    // is_null() that a node is gone.
    return nullptr;
  }
  // The counterpart of node() for score tables, with the same null result for an unknown tid. It
  // returns a copy, so a table kept in a variable does not follow later operations; take a new
  // snapshot after each one.
  static ordered_json table(const ordered_json& snap, const std::string& tid) {
    for (const ordered_json& t : snap["score"]["tables"]) {
      if (t["tid"] == tid) return t;
    }
    return nullptr;
  }
  // An index CSV as the single-index source.
  std::string index_csv() {
    // The path is fixed within the test's directory, so a second call writes the same file again
    // with the same content. That lets one test register two indexes from it.
    const fs::path csv = dir / "speed.csv";
    common::atomic_write(csv, "202401010601010101,1.5\n");
    return csv.string();
  }
};

// Without an element argument an operation goes to the filter tree; "race_cond" sends it to the
// race tree. The score stage is no tree, so naming it is refused.
TEST_F(EditTreeTest, TreeOperationsGoToTheirElement) {
  Session s;
  EXPECT_EQ(s.f_add_condition(), "c2");
  EXPECT_TRUE(s.current().dirty);
  // The same id comes back as for the filter tree, since each tree numbers its own nodes. An nid
  // is therefore unique only together with its element.
  EXPECT_EQ(s.f_add_condition(std::nullopt, "race_cond"), "c2");
  ordered_json snap = s.snapshot();
  EXPECT_EQ(node(snap, "c2")["col"], "prev_finish_pos");
  EXPECT_EQ(node(snap, "c2")["cmp"], "between");
  EXPECT_EQ(node(snap["race"], "c2")["col"], "distance");

  // Groups nest two levels deep, the root counting as the first.
  const std::string group = s.f_add_group();
  // The root is level one and this group level two, so a group inside it would be level three and
  // is refused. A condition inside it is still allowed.
  EXPECT_EQ(refusal([&] { s.f_add_group(group); }).substr(0, 19), "UI_GROUP_NEST_LIMIT");
  const std::string inner = s.f_add_condition(group);
  // Ungrouping answers with the id of the parent, here the root g1, and hands the children up to
  // it. The inner condition survives under its old id while the group's own node disappears.
  EXPECT_EQ(s.f_ungroup(group), "g1");
  snap = s.snapshot();
  EXPECT_EQ(node(snap, inner)["depth"], 2);
  EXPECT_TRUE(node(snap, group).is_null());
  s.f_remove(inner);
  // With the inner condition removed, one c2 is left in each tree. The count spans both trees: 1 +
  // 1 = 2.
  EXPECT_EQ(s.snapshot()["summary"]["cond_rows"], 2);

  // A move swaps siblings within their group; off the end it changes nothing.
  const std::string second = s.f_add_condition();
  const auto order = [&] {
    std::vector<std::string> ids;
    // The snapshot is held in a variable because the loop walks a part of it; looping over
    // s.snapshot()["nodes"] directly would leave a reference into a destroyed temporary before
    // C++23.
    const ordered_json snap = s.snapshot();
    for (const ordered_json& n : snap["nodes"]) ids.push_back(n["nid"]);
    return ids;
  };
  // The new condition was appended after c2, so one step up makes it first. A second step up has
  // no sibling to swap with, returns false and leaves the order alone.
  EXPECT_TRUE(s.f_move(second, -1));
  EXPECT_EQ(order(), (std::vector<std::string>{second, "c2"}));
  EXPECT_FALSE(s.f_move(second, -1));
  EXPECT_EQ(order(), (std::vector<std::string>{second, "c2"}));
  // Naming "filter" reaches the same tree as leaving the element out.
  EXPECT_TRUE(s.f_move(second, 1, "filter"));
  EXPECT_EQ(order(), (std::vector<std::string>{"c2", second}));

  EXPECT_EQ(refusal([&] { s.f_add_condition(std::nullopt, "score"); }).substr(0, 14), "UI_BAD_ELEMENT");
  EXPECT_EQ(refusal([&] { s.f_add_condition(std::string("c2")); }).substr(0, 15), "UI_NOT_A_GROUP:");
  // An id that is not in the tree is a failure, not a refusal.
  EXPECT_THROW(s.f_set_text("c99", "lo", "1"), common::KeyError);
}

// Switching the column drops the transform but not what was typed.
TEST_F(EditTreeTest, AColumnSwitchKeepsTheTextsAndClearsTheTransform) {
  Session s;
  const std::string c = s.f_add_condition();
  s.f_set_column(c, "tansho_odds_x10");
  s.f_set_text(c, "lo", "5.0");
  s.f_set_transform(c, json{{"kind", "rank"}, {"order", "asc"}});
  // Setting a transform empties the texts, so the value is typed again here. Without this line the
  // later check would find an empty text and say nothing about the column switch.
  s.f_set_text(c, "lo", "5.0");
  s.f_set_column(c, "prev_finish_pos");
  const ordered_json row = node(s.snapshot(), c);
  EXPECT_EQ(row["texts"]["lo"], "5.0");
  EXPECT_EQ(row["cmp"], "between");
  EXPECT_FALSE(row.contains("transform"));
}

// A zscore without a direction takes it from the column: prev_finish_pos gets smaller_better
// written in, while prev_n5_win_rate_bp gets nothing added. A direction given by the caller wins,
// a rank passes through with its own order, and null leaves no transform.
TEST_F(EditTreeTest, TransformsAreBakedWithTheColumnsDirection) {
  struct Case {
    const char* col;
    json transform;
    json stored;
  };
  const json bare{{"kind", "zscore"}};
  const json flipped{{"kind", "zscore"}, {"direction", "smaller_better"}};
  const json explicit_larger{{"kind", "zscore"}, {"direction", "larger_better"}};
  const json rank{{"kind", "rank"}, {"order", "desc"}};
  for (const Case& c : std::vector<Case>{{"prev_finish_pos", bare, flipped},
                                         {"prev_n5_win_rate_bp", bare, bare},
                                         {"prev_finish_pos", explicit_larger, explicit_larger},
                                         {"prev_finish_pos", rank, rank},
                                         {"prev_finish_pos", nullptr, nullptr}}) {
    SCOPED_TRACE(std::string(c.col) + " " + c.transform.dump());
    Session s;
    const std::string nid = s.f_add_condition();
    s.f_set_column(nid, c.col);
    // Every text field is filled first, so that the check for four empty texts below proves the
    // clearing. It holds for the null transform too, even though the condition had none before.
    for (const char* field : {"lo", "hi", "value", "values"}) s.f_set_text(nid, field, "3");
    s.f_set_transform(nid, c.transform);
    const ordered_json row = node(s.snapshot(), nid);
    // A missing transform is read as null to match the table. Going through dump and parse turns
    // the ordered JSON into the plain type, whose comparison ignores the order in which keys were
    // written.
    EXPECT_EQ(row.contains("transform") ? json::parse(row["transform"].dump()) : json(nullptr), c.stored);
    EXPECT_EQ(row["texts"].dump(), R"({"lo":"","hi":"","value":"","values":""})");
  }
  Session s;
  const std::string nid = s.f_add_condition();
  // A rank has no default order, so leaving it out is a refusal, unlike a zscore without a
  // direction.
  EXPECT_EQ(refusal([&] { s.f_set_transform(nid, json{{"kind", "rank"}}); }).substr(0, 12), "UI_BAD_FIELD");
}

// The setter writes the comparison and both ends in one step, so it works on a condition currently
// set to "eq" and turns it into "between". Any other comparison is refused.
TEST_F(EditTreeTest, TheRangeSetterTakesOnlyBetween) {
  Session s;
  const std::string nid = s.f_add_condition();
  EXPECT_EQ(refusal([&] { s.f_set_range(nid, "in", "1", "3"); }), "UI_BAD_CMP: 値ごとの成績の反映は範囲だけ: 'in'");
  s.f_set_cmp(nid, "eq");
  s.f_set_range(nid, "between", "1", "3");
  EXPECT_EQ(node(s.snapshot(), nid)["cmp"], "between");
  EXPECT_EQ(node(s.snapshot(), nid)["texts"]["hi"], "3");
  // The column is checked as well as the comparison: sex takes no range, so even "between" is
  // refused on it.
  s.f_set_column(nid, "sex");
  EXPECT_EQ(refusal([&] { s.f_set_range(nid, "between", "1", "3"); }).substr(0, 11), "UI_BAD_CMP:");
}

TEST_F(EditTreeTest, ScoreTablesOnOfferedColumns) {
  Session s;
  // The race tree accepts distance as a condition column, but it is not among the score choices.
  // Being a known column is not enough.
  EXPECT_EQ(refusal([&] { s.s_add_table("distance"); }), "UI_UNKNOWN_COLUMN: 選択肢にない列: 'distance'");
  EXPECT_EQ(s.s_add_table("is_stable_change_first"), "t1");
  EXPECT_EQ(refusal([&] { s.s_add_table("is_stable_change_first"); }).substr(0, 19), "UI_DUP_COLUMN_TABLE");
  ordered_json bool_table = table(s.snapshot(), "t1");
  EXPECT_EQ(bool_table["kind"], "bool");
  EXPECT_EQ(bool_table["rows"].size(), 2u);
  // A bool table has exactly its two rows from the start, so adding one is refused rather than
  // ignored.
  EXPECT_EQ(refusal([&] { s.s_band_add("t1"); }).substr(0, 18), "UI_BOOL_ROWS_FIXED");

  // Nine columns on top of the bool table make ten tables, which is the limit. The next one must
  // be a column not yet used, or the duplicate check could answer in place of the limit. The first
  // of these becomes t2, used below.
  const std::vector<std::string> more = {"prev_finish_pos", "prev_popularity", "horse_weight", "age", "waku",
                                         "umaban", "weight_carried_x10", "prev_gap_days", "prev_distance"};
  for (const std::string& col : more) s.s_add_table(col);
  EXPECT_EQ(refusal([&] { s.s_add_table("prev_n5_starts"); }).substr(0, 21), "UI_LIMIT_SCORE_TABLES");

  // No row limit in the operation: a 21st band shows as the table's issue.
  for (int i = 0; i < 21; ++i) s.s_band_add("t2");
  bool limit = false;
  const ordered_json issues = table(s.snapshot(), "t2")["issues"];
  // The bands are blank and may raise other issues as well, so the loop looks for this code
  // anywhere in the list instead of expecting it at a fixed place.
  for (const ordered_json& issue : issues) limit |= issue["code"] == "UI_LIMIT_BANDS";
  EXPECT_TRUE(limit);
}

// Moving from a numeric column to a categorical one would discard the bands, so it needs confirm =
// true. Without it the session refuses and changes nothing.
TEST_F(EditTreeTest, ColumnSwitchesNeedConfirmationAcrossKinds) {
  Session s;
  const std::string tid = s.s_add_table("horse_weight");
  s.s_band_add(tid);
  s.s_set_else(tid, "2");
  s.s_set_missing_zero(tid, true);
  const ordered_json before = s.snapshot();
  EXPECT_EQ(refusal([&] { s.s_switch_column(tid, "sex"); }), "UI_TYPE_SWITCH_CONFIRM: この表の帯を破棄します");
  EXPECT_EQ(s.snapshot(), before);
  // Once confirmed, the table keeps its tid but is refilled from the set preset: the typed else
  // points "2" give way to "3". The missing_as_zero choice belongs to the table rather than to its
  // bands, and stays true.
  s.s_switch_column(tid, "sex", true);
  const ordered_json set = table(s.snapshot(), tid);
  EXPECT_EQ(set["kind"], "set");
  EXPECT_EQ(set["else_points"], "3");  // the new set table's preset, one row per candidate
  EXPECT_EQ(set["rows"].size(), set["candidates"].size());
  EXPECT_EQ(set["missing_as_zero"], true);
  EXPECT_FALSE(set["candidates"].empty());

  // Within the kind a transform follows the new column; the bands stay.
  struct Case {
    const char* from;
    json transform;
    const char* to;
    json after;
  };
  // The transform is adapted so that better stays better. Descending rank on a win rate becomes
  // ascending on a finishing position. A zscore loses its baked smaller_better when moving to the
  // win rate and gains it when moving the other way.
  for (const Case& c : std::vector<Case>{
           {"prev_n5_win_rate_bp", {{"kind", "rank"}, {"order", "desc"}}, "prev_finish_pos", {{"kind", "rank"}, {"order", "asc"}}},
           {"prev_finish_pos", {{"kind", "zscore"}}, "prev_n5_win_rate_bp", {{"kind", "zscore"}}},
           {"prev_n5_win_rate_bp", {{"kind", "zscore"}}, "prev_finish_pos", {{"kind", "zscore"}, {"direction", "smaller_better"}}},
       }) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    Session t;
    const std::string id = t.s_add_table(c.from);
    // Set before any band is added, so no confirmation is asked for.
    t.s_set_transform(id, c.transform);
    t.s_band_add(id);
    // Counted before the switch, so the test does not depend on how many bands each transform's
    // preset brings.
    const std::size_t kept = table(t.snapshot(), id)["rows"].size();  // the preset and the added band
    t.s_switch_column(id, c.to);
    const ordered_json after = table(t.snapshot(), id);
    EXPECT_EQ(json::parse(after["transform"].dump()), c.after);
    EXPECT_EQ(after["rows"].size(), kept);
    EXPECT_EQ(after["col"], c.to);
  }
}

// Changing the kind of transform gives the bands another meaning and so needs confirmation once
// there are any. Changing only the order of a rank does not.
TEST_F(EditTreeTest, TransformsAndOrdersOfScoreTables) {
  Session s;
  const std::string tid = s.s_add_table("prev_finish_pos");
  s.s_set_transform(tid, json{{"kind", "zscore"}});
  EXPECT_EQ(json::parse(table(s.snapshot(), tid)["transform"].dump()),
            (json{{"kind", "zscore"}, {"direction", "smaller_better"}}));
  EXPECT_EQ(table(s.snapshot(), tid)["unit_scale"], 10);
  s.s_band_add(tid);
  const ordered_json with_band = s.snapshot();
  EXPECT_EQ(refusal([&] { s.s_set_transform(tid, json{{"kind", "rank"}, {"order", "asc"}}); }),
            "UI_TRANSFORM_SWITCH_CONFIRM: この表の帯を破棄します");
  EXPECT_EQ(s.snapshot(), with_band);
  s.s_set_transform(tid, json{{"kind", "rank"}, {"order", "asc"}}, true);
  EXPECT_EQ(table(s.snapshot(), tid)["rows"].size(), 5u);  // the old bands dropped, the rank preset in
  s.s_band_add(tid);
  // No confirmation is needed and nothing is dropped: the five preset bands and the added one are
  // still six rows afterwards.
  EXPECT_TRUE(s.s_set_order(tid, "desc"));
  EXPECT_EQ(json::parse(table(s.snapshot(), tid)["transform"].dump()), (json{{"kind", "rank"}, {"order", "desc"}}));
  EXPECT_EQ(table(s.snapshot(), tid)["rows"].size(), 6u);
  EXPECT_EQ(refusal([&] { s.s_set_order(tid, "up"); }).substr(0, 12), "UI_BAD_FIELD");

  // On any other table the order changes nothing, the dirty flag included.
  Session clean;
  const std::string raw = clean.s_add_table("age");
  // Saving clears the dirty flag. The assertion stops the test if that fails, since the next check
  // relies on starting from a clean session.
  ASSERT_TRUE(clean.save("clean")["ok"]);
  EXPECT_FALSE(clean.s_set_order(raw, "asc"));
  EXPECT_EQ(clean.snapshot()["dirty"], false);
  const std::string set = clean.s_add_table("sex");
  EXPECT_EQ(refusal([&] { clean.s_set_transform(set, json{{"kind", "rank"}, {"order", "asc"}}); }).substr(0, 24),
            "UI_TRANSFORM_NOT_NUMERIC");
}

TEST_F(EditTreeTest, BandOperations) {
  Session s;
  const std::string tid = s.s_add_table("age");
  const std::string b1 = s.s_band_add(tid);
  const std::string b2 = s.s_band_add(tid);
  s.s_band_set_text(tid, b1, "lo", "3");
  // Saved here so that the flag is off; otherwise a move that wrongly marked the session dirty
  // could not be noticed.
  ASSERT_TRUE(s.save("bands")["ok"]);
  // A move off the edge changes nothing and leaves the edit clean.
  EXPECT_FALSE(s.s_band_move(tid, b1, -1));
  EXPECT_EQ(s.snapshot()["dirty"], false);
  // Rows move as a whole: b1 goes below b2 and takes its text "3" along, so rids and not positions
  // identify a band.
  EXPECT_TRUE(s.s_band_move(tid, b1, 1));
  ordered_json rows = table(s.snapshot(), tid)["rows"];
  EXPECT_EQ(rows[0]["rid"], b2);
  EXPECT_EQ(rows[1]["texts"]["lo"], "3");
  s.s_band_remove(tid, b1);
  // Removal tolerates an unknown rid, whereas setting a text on one is refused with
  // UI_NO_SUCH_BAND. One of the two bands is left.
  s.s_band_remove(tid, "b99");  // an unknown band removes nothing
  EXPECT_EQ(table(s.snapshot(), tid)["rows"].size(), 1u);
  s.s_set_threshold("12");
  EXPECT_EQ(s.snapshot()["score"]["threshold_text"], "12");
  // No value clears the threshold, which the snapshot shows as an empty text rather than null.
  s.s_set_threshold(std::nullopt);
  EXPECT_EQ(s.snapshot()["score"]["threshold_text"], "");

  const std::string set = s.s_add_table("sex");
  // The new row goes after the preset rows, which is why the checks below read rows.back().
  const std::string s1 = s.s_band_add(set);
  s.s_set_values(set, s1, {"1", "zz"});  // codes kept as given
  s.s_band_set_text(set, s1, "points", "4");
  rows = table(s.snapshot(), set)["rows"];  // after the preset's one row per candidate
  EXPECT_EQ(rows.back()["values"], ordered_json({"1", "zz"}));
  EXPECT_EQ(rows.back()["points_text"], "4");
  EXPECT_EQ(refusal([&] { s.s_band_set_text(set, s1, "lo", "1"); }),
            "UI_BAD_FIELD: 集合帯にその入力欄はありません: 'lo'（値の差し替えは値の集合＝pointsのみテキスト）");
  EXPECT_EQ(refusal([&] { s.s_band_set_text(set, "s9", "points", "1"); }).substr(0, 15), "UI_NO_SUCH_BAND");
  // A set-only operation on a band table is a failure, not a refusal.
  EXPECT_THROW(s.s_set_values(tid, b2, {"1"}), common::ValueError);
}

// The note of a pending preset request shows while the request waits: band
// edits typed meanwhile never cancel it (the answer is judged when it comes),
// while a switch to another transform drops it, so no note stays on a table
// whose answer could no longer be taken.
TEST_F(EditTreeTest, BandEditsKeepAPendingPresetAndATransformSwitchDropsIt) {
  Session s;
  std::vector<std::int64_t> asked;
  // The provider only records the token and never answers, so the request stays pending until the
  // test itself applies an answer.
  s.attach_providers({.preset = [&](const PresetRequest& r) { asked.push_back(r.token); }});
  const std::string tid = s.s_add_table("age");
  // Adding a raw numeric table asks for its preset exactly once. Asserted, because asked.front()
  // below needs an entry.
  ASSERT_EQ(asked.size(), 1u);
  const auto note = [&] { return table(s.snapshot(), tid).contains("preset_note"); };
  EXPECT_TRUE(note());
  const std::string rid = s.s_band_add(tid);
  s.s_band_set_text(tid, rid, "points", "1");
  s.s_set_else(tid, "1");
  s.s_set_missing_zero(tid, false);
  EXPECT_TRUE(note());
  s.s_band_remove(tid, rid);
  EXPECT_TRUE(note());

  // Fixed rank bands in place of the raw request: no note, and the raw
  // answer arriving late is refused and leaves the bands as they are.
  s.s_set_transform(tid, json{{"kind", "rank"}, {"order", "desc"}}, true);
  EXPECT_FALSE(note());
  const auto rows = table(s.snapshot(), tid)["rows"].size();
  // The answer carries a token the session really issued and a complete band, so only the switch
  // made since then can be the reason for its refusal.
  EXPECT_FALSE(s.s_apply_preset(tid, asked.front(), json::array({{{"lo", "1"}, {"hi", "2"}, {"points", "3"}}})));
  EXPECT_EQ(table(s.snapshot(), tid)["rows"].size(), rows);
  // Editing the preset bands asks for nothing new.
  s.s_band_set_text(tid, table(s.snapshot(), tid)["rows"][0]["rid"].get<std::string>(), "points", "1");
  EXPECT_FALSE(note());
  // Still the single request from adding the table: neither the band edits nor the switch to the
  // fixed rank bands asked for another.
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(EditTreeTest, PriorityFieldsAndTheirDerivedFields) {
  Session s;
  const auto fields = [&] { return s.snapshot()["priority"]["fields"]; };
  // Choosing the bet type fills in the construction and the head count along with the form and U.
  // With nagashi, U equals n, here 4.
  s.p_set("bet_type", "umaren");
  EXPECT_EQ(fields()["construction"], "nagashi");
  EXPECT_EQ(fields()["n"], "4");
  EXPECT_EQ(fields()["form"], "axis_partners");
  EXPECT_EQ(fields()["U"], "4");
  // Going to box recomputes the form and U but keeps n. Four heads give 4 x 3 / 2 = 6 unordered
  // pairs, which is the U expected.
  s.p_set("construction", "box");
  EXPECT_EQ(fields()["form"], "top_n");
  EXPECT_EQ(fields()["U"], "6");
  EXPECT_EQ(fields()["n"], "4");
  s.p_set("n", "x");
  EXPECT_EQ(fields()["U"], "6");  // an unreadable head count leaves U
  // The text "on" is stored as a boolean, and below a null is stored as an empty text, so the
  // snapshot has one form for each field.
  s.p_set("key_invert", "on");
  EXPECT_EQ(fields()["key_invert"], true);
  s.p_set("B", nullptr);
  EXPECT_EQ(fields()["B"], "");

  // The direction of a chosen key column: none written for the columns that carry their own.
  struct Key {
    const char* field;
    const char* col;
    const char* direction_field;
    const char* direction;
  };
  for (const Key& k : std::vector<Key>{{"key_col", "prev_finish_pos", "key_direction", "smaller_better"},
                                       {"key_col", "horse_weight", "key_direction", "larger_better"},
                                       {"tiebreak_col", "tansho_odds_x10", "tiebreak_direction", ""},
                                       {"tiebreak_col", "", "tiebreak_direction", ""}}) {
    // The direction is written before the column, because choosing the column overwrites it. For
    // prev_finish_pos it must flip, and for tansho_odds_x10 or an empty column it must be cleared.
    // In the reverse order the test would only read back its own value.
    s.p_set(k.direction_field, "larger_better");
    s.p_set(k.field, k.col);
    EXPECT_EQ(fields()[k.direction_field], k.direction) << k.col;
  }

  EXPECT_EQ(refusal([&] { s.p_set("no_field", 1); }), "UI_BAD_FIELD: 未知の入力欄: 'no_field'");
  // Fields with a fixed set of values are checked when set, and the message names the offending
  // value. The half_year below shows that an accepted value for oos_exclude goes through.
  EXPECT_EQ(refusal([&] { s.p_set("key_direction", "up"); }),
            "UI_BAD_FIELD: ④キーの向きが未知です: 'up'（larger_better／smaller_better／空欄＝焼き込み無し）");
  EXPECT_EQ(refusal([&] { s.p_set("oos_exclude", "two_years"); }),
            "UI_BAD_FIELD: シミュレーション期間の除外が未知です: 'two_years'");
  s.p_set("oos_exclude", "half_year");
  EXPECT_EQ(fields()["oos_exclude"], "half_year");
}

// The condition exists before the index does. Each snapshot lists the columns anew, so the open
// session offers index_x1000 right after registration and the existing condition can switch to it.
TEST_F(EditTreeTest, AnIndexRegisteredWhileARuleIsOpenCanBeChosenAtOnce) {
  Session s;
  const std::string nid = s.f_add_condition();
  const auto offered = [&] {
    std::vector<std::string> names;
    const ordered_json columns = s.snapshot()["columns"];
    for (const ordered_json& column : columns) names.push_back(column["name"]);
    return std::find(names.begin(), names.end(), "index_x1000") != names.end();
  };
  EXPECT_FALSE(offered());
  ASSERT_TRUE(s.set_index_source(index_csv())["ok"]);
  EXPECT_TRUE(offered());
  s.f_set_column(nid, "index_x1000");
  EXPECT_EQ(node(s.snapshot(), nid)["col"], "index_x1000");
}

// Every refusal through the page's dispatcher, on one saved rule that has
// something for each to refuse: the answer is the refusal and the snapshot,
// dirty flag included, is what it was.
TEST_F(EditTreeTest, EveryRefusalLeavesTheSnapshotAsItWas) {
  Session s;
  s.f_add_condition(std::nullopt, "race_cond");                   // race c2
  const std::string group = s.f_add_group();                      // g2
  const std::string row = s.f_add_condition(group);               // c3, in the group
  const std::string cat = s.f_add_condition();                    // c4
  s.f_set_column(cat, "sex");
  // This table has bands, so the cases that need a confirmation have something to lose.
  const std::string rank = s.s_add_table("prev_n5_win_rate_bp");  // t1
  s.s_set_transform(rank, json{{"kind", "rank"}, {"order", "desc"}});
  s.s_band_add(rank);
  const std::string flag = s.s_add_table("is_stable_change_first");  // t2
  const std::string set = s.s_add_table("sex");                      // t3
  const std::string s1 = s.s_band_add(set);
  ASSERT_TRUE(s.register_index(index_csv(), "speed", "larger_better")["ok"]);
  // A second index is registered so that there is an index_2 to build t4 on and then remove,
  // leaving a ranked table without its column. Taking the transform off t4 is then refused with
  // UI_TRANSFORM_NEEDS_COLUMN.
  ASSERT_TRUE(s.register_index(index_csv(), "pace", "larger_better")["ok"]);
  const std::string index = s.s_add_table("index_2");  // t4
  s.s_set_transform(index, json{{"kind", "rank"}, {"order", "desc"}});
  ASSERT_TRUE(s.remove_index("index_2")["ok"]);  // t4's column is no choice any more
  // Six more tables on top of t1 to t4 make ten, the limit that the UI_LIMIT_SCORE_TABLES case
  // needs. age is also the column of the duplicate case for switching.
  for (const char* col : {"age", "waku", "umaban", "horse_weight", "prev_gap_days", "prev_distance"}) s.s_add_table(col);
  const ordered_json saved = s.save("refusals");
  ASSERT_TRUE(saved["ok"]) << saved.dump();
  // The flag must be off before the cases run, or a refusal that set it would leave the snapshot
  // equal and go unnoticed.
  ASSERT_EQ(s.snapshot()["dirty"], false);

  struct Case {
    const char* op;
    json args;
    const char* identifier;
  };
  // Several rows also fix which check answers first. With ten tables present, an unknown or
  // duplicate column is still reported as such and not as the limit. A rank without an order is a
  // bad field even on a table whose bands would call for confirmation.
  const std::vector<Case> cases = {
      {"add_condition", {{"parent_id", nullptr}, {"element", "score"}}, "UI_BAD_ELEMENT"},
      {"set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "1"}, {"element", nullptr}}, "UI_BAD_ELEMENT"},
      {"add_condition", {{"parent_id", row}}, "UI_NOT_A_GROUP"},
      {"add_group", {{"parent_id", group}}, "UI_GROUP_NEST_LIMIT"},
      {"remove", {{"nid", "g1"}}, "UI_REMOVE_ROOT"},
      {"set_column", {{"nid", row}, {"col", "no_such_col"}}, "UI_UNKNOWN_COLUMN"},
      {"set_cmp", {{"nid", cat}, {"cmp", "between"}}, "UI_BAD_CMP"},
      {"set_text", {{"nid", row}, {"field", "points"}, {"text", "1"}}, "UI_BAD_FIELD"},
      {"ungroup", {{"nid", "g1"}}, "UI_UNGROUP_ROOT"},
      {"ungroup", {{"nid", row}}, "UI_NOT_A_GROUP"},
      {"set_transform", {{"nid", row}, {"transform", {{"kind", "sum"}}}}, "UI_BAD_FIELD"},
      {"set_range", {{"nid", row}, {"cmp", "in"}, {"lo", "1"}, {"hi", "2"}}, "UI_BAD_CMP"},
      {"set_range", {{"nid", cat}, {"cmp", "between"}, {"lo", "1"}, {"hi", "2"}}, "UI_BAD_CMP"},
      {"score_add_table", {{"col", "distance"}}, "UI_UNKNOWN_COLUMN"},
      {"score_add_table", {{"col", "sex"}}, "UI_DUP_COLUMN_TABLE"},
      {"score_add_table", {{"col", "prev_finish_pos"}}, "UI_LIMIT_SCORE_TABLES"},
      {"score_remove_table", {{"tid", "t99"}}, "UI_NO_SUCH_TABLE"},
      {"score_switch_column", {{"tid", rank}, {"col", "distance"}}, "UI_UNKNOWN_COLUMN"},
      {"score_switch_column", {{"tid", rank}, {"col", "age"}}, "UI_DUP_COLUMN_TABLE"},
      {"score_switch_column", {{"tid", "t99"}, {"col", "prev_finish_pos"}, {"confirm", false}}, "UI_NO_SUCH_TABLE"},
      {"score_switch_column", {{"tid", rank}, {"col", "prev_course_code"}}, "UI_TYPE_SWITCH_CONFIRM"},
      {"score_set_transform", {{"tid", set}, {"transform", {{"kind", "zscore"}}}}, "UI_TRANSFORM_NOT_NUMERIC"},
      {"score_set_transform", {{"tid", rank}, {"transform", {{"kind", "rank"}}}}, "UI_BAD_FIELD"},
      {"score_set_transform", {{"tid", index}, {"transform", nullptr}}, "UI_TRANSFORM_NEEDS_COLUMN"},
      {"score_set_transform", {{"tid", rank}, {"transform", {{"kind", "zscore"}}}}, "UI_TRANSFORM_SWITCH_CONFIRM"},
      {"score_set_transform", {{"tid", "t99"}, {"transform", nullptr}}, "UI_NO_SUCH_TABLE"},
      {"score_set_order", {{"tid", rank}, {"order", "up"}}, "UI_BAD_FIELD"},
      {"score_band_add", {{"tid", flag}}, "UI_BOOL_ROWS_FIXED"},
      {"score_band_remove", {{"tid", flag}, {"rid", "s1"}}, "UI_BOOL_ROWS_FIXED"},
      {"score_band_move", {{"tid", flag}, {"rid", "s1"}, {"delta", 1}}, "UI_BOOL_ROWS_FIXED"},
      {"score_band_set_text", {{"tid", rank}, {"rid", "b1"}, {"field", "values"}, {"text", "1"}}, "UI_BAD_FIELD"},
      {"score_band_set_text", {{"tid", set}, {"rid", s1}, {"field", "lo"}, {"text", "1"}}, "UI_BAD_FIELD"},
      {"score_band_set_text", {{"tid", rank}, {"rid", "b9"}, {"field", "lo"}, {"text", "1"}}, "UI_NO_SUCH_BAND"},
      {"score_set_values", {{"tid", set}, {"rid", "s9"}, {"values", {"1"}}}, "UI_NO_SUCH_BAND"},
      {"priority_set", {{"field", "no_field"}, {"value", 1}}, "UI_BAD_FIELD"},
      {"priority_set", {{"field", "tiebreak_direction"}, {"value", "up"}}, "UI_BAD_FIELD"},
      {"priority_set", {{"field", "oos_exclude"}, {"value", "ever"}}, "UI_BAD_FIELD"},
  };
  // Taken once for all cases. As every case must leave this state behind, each starts from the
  // same session and their order does not matter.
  const ordered_json before = s.snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    // The dispatcher turns a refusal into an answer with ok false and the identifier as a field of
    // its own, so here it is compared whole and not as a prefix.
    const ordered_json answer = edit_ops::edit_op(s, c.op, c.args);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["identifier"], c.identifier) << answer.dump();
    EXPECT_EQ(s.snapshot(), before);
  }
}

}  // namespace
}  // namespace trv::screens::edit_session
