// The editing session's snapshot and gate states: the record of a new rule,
// one key set over a matrix of states (only the named optional keys vary),
// issues on nodes and in summaries, the share mask, stage-1 rows, direction
// chips and notes of the ranking keys, constructions and gated controls, the
// ranking-key columns and the pending-preset note; taking it changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "screens/editor/edit_session.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_session {
namespace {

namespace fs = std::filesystem;

using Session = EditSession;

// A preset callback that takes every request and answers none.
Providers silent_presets() {
  // Just the preset callback is set, and it drops what it gets. A table that asks for a preset
  // therefore stays pending, which is how the key set test brings out preset_note.
  return {.preset = [](const PresetRequest&) {}};
}

class SnapshotTest : public ::testing::Test {
 protected:
  // dir has to stand before env: members are initialised in the order of declaration, and env
  // reads dir.path() in its initialiser. Swapped, env would read a folder object that does not
  // exist yet.
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};

  // An index CSV whose meta file declares smaller_better.
  fs::path index_csv() {
    const fs::path csv = dir / "speed.csv";
    common::atomic_write(csv, "202401010601010101,1.5\n");
    common::atomic_write(dir / "speed.meta.json", R"({"direction": "smaller_better"})");
    return csv;
  }
};

// Key paths of a record, list items merged under "[]"; keys named in `optional` left out.
void key_paths(const ordered_json& value, const std::string& at, const std::set<std::string>& optional,
               std::set<std::string>& out) {
  // An object adds the path of each key and then goes down into its value; a list adds nothing for
  // the items themselves, just for what lies inside them; a plain value adds nothing more. So
  // {"a":[{"b":1},{"c":2}]} gives /a, /a[]/b and /a[]/c, while an empty list leaves just /a.
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      const std::string path = at + "/" + key;
      // Skipping before the insert and the recursion drops the key with everything below it, so
      // the inner keys of an optional transform do not show up either.
      if (optional.contains(path)) continue;
      out.insert(path);
      key_paths(item, path, optional, out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) key_paths(item, at + "[]", optional, out);
  }
}

// The snapshot's key paths outside the lists of nodes, tables and columns,
// and the key sets of the condition and table records, without the optional keys.
struct Shape {
  // cond and table stay empty when the snapshot holds no such record. The caller must read an
  // empty set as nothing to compare, not as a difference.
  std::set<std::string> frame;
  std::set<std::string> cond;
  std::set<std::string> table;
};

// The entries are full paths in the form key_paths builds: a leading slash, and [] after a list's
// name for its items. A key outside the lists that some states lack has to be named here, or the
// frames of two states would differ.
const std::set<std::string> OPTIONAL = {"/summary/cond_rows", "/race/remain/count", "/race/remain/count_text", "/nodes[]/transform",
                                        "/nodes[]/zscore_note", "/race/nodes[]/transform",
                                        "/race/nodes[]/zscore_note", "/score/tables[]/zscore_note",
                                        "/score/tables[]/preset_note"};

Shape shape_of(const ordered_json& snap) {
  std::set<std::string> all;
  key_paths(snap, "", OPTIONAL, all);
  Shape out;
  for (const std::string& path : all) {
    // What lies inside these lists depends on the records a state happens to hold, so it can't be
    // compared between states. The brackets in the search text matter: /nodes[]/kind is dropped,
    // but /nodes itself stays in the frame, so the list must exist even when it is empty.
    const bool listed = path.find("nodes[]") != std::string::npos || path.find("tables[]") != std::string::npos ||
                        path.find("columns[]") != std::string::npos || path.find("issues[]") != std::string::npos ||
                        path.find("candidates[]") != std::string::npos || path.find("tiebreak_columns[]") != std::string::npos;
    if (!listed) out.frame.insert(path);
  }
  // Takes the top-level keys of one record, without nested ones. Erasing a name that is not there
  // does nothing, so records with and without a transform give the same set.
  const auto record_keys = [](const ordered_json& record, std::initializer_list<const char*> optional) {
    std::set<std::string> keys;
    for (const auto& [key, item] : record.items()) keys.insert(key);
    for (const char* key : optional) keys.erase(key);
    return keys;
  };
  // Both trees use the same record form, so one loop reads them. Each condition replaces the set
  // kept before it and the race tree comes second, so a stage-1 row, where there is one, gives the
  // final set.
  for (const ordered_json* tree : {&snap, &snap["race"]}) {
    for (const ordered_json& node : (*tree)["nodes"]) {
      if (node["kind"] == "cond") out.cond = record_keys(node, {"transform", "zscore_note"});
    }
  }
  for (const ordered_json& table : snap["score"]["tables"]) {
    out.table = record_keys(table, {"zscore_note", "preset_note"});
  }
  return out;
}

TEST_F(SnapshotTest, ANewRule) {
  const EditSession s;
  const ordered_json snap = s.snapshot();
  for (const ordered_json* tree : {&snap, &snap["race"]}) {
    EXPECT_EQ((*tree)["root_op"], "and");
    EXPECT_EQ((*tree)["nodes"], ordered_json::array());
    EXPECT_EQ((*tree)["summary"]["line"], "入力OK");
    EXPECT_EQ((*tree)["summary"]["count_label"], "条件 0件");
    EXPECT_EQ((*tree)["summary"]["badge"], false);
    EXPECT_FALSE((*tree)["columns"].empty());
  }
  EXPECT_EQ(snap["summary"]["cond_rows"], 0);
  EXPECT_FALSE(snap["race"]["summary"].contains("cond_rows"));
  EXPECT_EQ(snap["dirty"], false);
  EXPECT_EQ(snap["rule_name"], "");
  EXPECT_EQ(snap["rule_hash16"], nullptr);
  EXPECT_EQ(snap["race"]["remain"].dump(),
            ordered_json({{"state", "off"}, {"label", "残り"}, {"computing", "計算中…"},
                          {"note", screens::wording::REMAIN_PERIOD_NOTE}})
                .dump());
  EXPECT_EQ(snap["score"]["tables"], ordered_json::array());
  EXPECT_FALSE(snap["score"]["add_candidates"].empty());
  EXPECT_EQ(snap["priority"]["hidden_fields"], ordered_json({"U", "holdout", "t_asof"}));
  EXPECT_EQ(snap["priority"]["fields"].size(), 22u);
  EXPECT_EQ(snap["priority"]["fields"]["key_invert"], false);
  // Compared as text, so a reordered key or a bound written as 1.0 fails too; a comparison of
  // values would let the 1.0 pass.
  EXPECT_EQ(snap["priority"]["limits"].dump(),
            R"({"U":[1,100],"n_top":[1,18],"m_partners":[1,17],"stake_min":100,"stake_step":100,"threshold_abs":100000})");
  EXPECT_EQ(snap["priority"]["matrix"]["form_ok"]["axis_partners"]["nagashi"], true);
  EXPECT_EQ(snap["priority"]["matrix"]["bettype_construction_ok"]["tansho"]["box"], false);
  // Hidden columns are not offered for new rows or tables.
  for (const ordered_json& column : snap["columns"]) EXPECT_NE(column["name"], "distance");
}

TEST_F(SnapshotTest, OneKeySetOverManyStates) {
  // The rule file is made once, by a session that is gone before the states run. The lambda
  // returns a value, and ASSERT_TRUE can't be used in such a function, hence EXPECT_TRUE.
  const fs::path saved = [&] {
    Session s;
    const ordered_json answer = s.save("keys");
    EXPECT_TRUE(answer["ok"]) << answer.dump();
    return fs::path(answer["path"].get<std::string>());
  }();
  // Each state is made on a fresh session; the first one has every record kind.
  const std::vector<std::function<void(Session&)>> states = {
      [](Session& s) {
        // This state has to bring out the optional keys as well as the record kinds: the z-score
        // adds transform and zscore_note to a condition, and the unanswered request adds
        // preset_note to the table.
        const std::string c = s.f_add_condition();  // prev_finish_pos
        s.f_set_transform(c, json{{"kind", "zscore"}, {"direction", "smaller_better"}});
        s.f_add_condition(std::nullopt, ELEMENT_RACE);
        // The callbacks must be attached before the table is added, since adding it is what sends
        // the request. With nobody to ask, no note would appear and the check below would fail.
        s.attach_providers(silent_presets());
        const std::string tid = s.s_add_table("prev_finish_pos");
        EXPECT_TRUE(s.snapshot()["score"]["tables"][0].contains("preset_note")) << tid;
      },
      [](Session&) {},
      [](Session& s) {
        s.f_add_group();
        s.s_set_threshold("x");
        s.p_set("n", "abc");
        s.p_set("key_kind", "column");
      },
      [&](Session& s) { s.open_path(saved); },
      [&](Session& s) { s.set_index_source(index_csv().string()); },
  };
  Shape reference;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // The unmasked pass has to come first: with i at 0 it fills the reference that the other nine
    // passes are compared with.
    for (const bool mask : {false, true}) {
      SCOPED_TRACE(std::to_string(i) + (mask ? " masked" : ""));
      Session s;
      states[i](s);
      const Shape shape = shape_of(s.snapshot(mask));
      if (i == 0 && !mask) {
        reference = shape;
        EXPECT_FALSE(reference.cond.empty());
        EXPECT_FALSE(reference.table.empty());
        continue;
      }
      EXPECT_EQ(shape.frame, reference.frame);
      // A state without conditions or tables leaves the set empty, so the comparison is skipped
      // for it instead of failing.
      if (!shape.cond.empty()) {
        EXPECT_EQ(shape.cond, reference.cond);
      }
      if (!shape.table.empty()) {
        EXPECT_EQ(shape.table, reference.table);
      }
    }
  }
}

TEST_F(SnapshotTest, IssuesOnNodesAndInSummaries) {
  Session s;
  const std::string group = s.f_add_group();
  ordered_json snap = s.snapshot();
  ASSERT_EQ(snap["nodes"].size(), 1u);
  EXPECT_EQ(snap["nodes"][0]["kind"], "group");
  EXPECT_EQ(snap["nodes"][0]["nid"], group);
  EXPECT_EQ(snap["nodes"][0]["op"], "or");
  EXPECT_EQ(snap["nodes"][0]["depth"], 2);
  EXPECT_EQ(snap["nodes"][0]["parent"], "g1");  // the root
  EXPECT_EQ(snap["nodes"][0]["issues"][0]["code"], "UI_EMPTY_OR");
  EXPECT_EQ(snap["summary"]["badge"], true);
  EXPECT_TRUE(snap["summary"]["line"].get<std::string>().starts_with("要修正 1件 / 注意 0件: OR枠が空です"));

  // Over the limit: the finding belongs to the root, so to no node.
  Session many;
  // The loop runs up to and including the limit, so it adds one row too many: 51 conditions, which
  // makes the limit 50.
  for (std::size_t i = 0; i <= builder_core::MAX_CONDITIONS; ++i) many.f_add_condition();
  snap = many.snapshot();
  bool on_node = false;
  for (const ordered_json& node : snap["nodes"]) {
    for (const ordered_json& issue : node["issues"]) on_node = on_node || issue["code"] == "UI_LIMIT_CONDITIONS";
  }
  EXPECT_FALSE(on_node);
  EXPECT_GE(snap["summary"]["error_count"], 1);
  EXPECT_TRUE(snap["summary"]["line"].get<std::string>().starts_with("要修正 "));
  EXPECT_EQ(snap["summary"]["count_label"], "条件 51件");
  EXPECT_EQ(snap["summary"]["cond_rows"], 51);
}

TEST_F(SnapshotTest, TheMaskHidesOnlyTheNameAndHashOfAnOpenedRule) {
  Session fresh;
  // With no rule opened or saved there is nothing to hide, so the mask leaves the empty name and
  // the null hash as they are and puts no stars in their place.
  EXPECT_EQ(fresh.snapshot(true)["rule_name"], "");
  EXPECT_EQ(fresh.snapshot(true)["rule_hash16"], nullptr);

  Session s;
  const std::string c = s.f_add_condition();  // prev_finish_pos
  s.f_set_text(c, "lo", "1");
  ASSERT_TRUE(s.save("secret")["ok"]);
  const ordered_json plain = s.snapshot();
  const ordered_json masked = s.snapshot(true);
  EXPECT_EQ(plain["rule_name"], "secret");
  EXPECT_EQ(plain["rule_hash16"].get<std::string>().size(), 16u);
  EXPECT_EQ(masked["rule_name"], "＊＊＊");
  EXPECT_EQ(masked["rule_hash16"], "＊＊＊");
  // Putting the two plain values back into a copy must restore the whole record. One comparison
  // then covers the remaining keys, including keys added later.
  ordered_json rest = masked;
  rest["rule_name"] = plain["rule_name"];
  rest["rule_hash16"] = plain["rule_hash16"];
  EXPECT_EQ(rest, plain);
}

TEST_F(SnapshotTest, RowsOfBothStages) {
  Session s;
  const std::string race = s.f_add_condition(std::nullopt, ELEMENT_RACE);
  const std::string row = s.f_add_condition();  // prev_finish_pos
  s.f_set_transform(row, json{{"kind", "zscore"}, {"direction", "smaller_better"}});
  const std::string category = s.f_add_condition();
  s.f_set_column(category, "sex");
  const ordered_json snap = s.snapshot();
  const ordered_json& r1 = snap["race"]["nodes"][0];
  EXPECT_EQ(r1["nid"], race);
  EXPECT_EQ(r1["transform_ok"], false);
  EXPECT_EQ(r1["factor_ok"], false);
  EXPECT_EQ(r1["factor_label"], "");

  const ordered_json& r2 = snap["nodes"][0];
  EXPECT_EQ(r2["col"], "prev_finish_pos");
  EXPECT_EQ(r2["transform_ok"], true);
  // Going through text turns the ordered value into json, which sorts its keys, so the order of
  // kind and direction does not matter here.
  EXPECT_EQ(json::parse(r2["transform"].dump()), json::parse(R"({"kind":"zscore","direction":"smaller_better"})"));
  EXPECT_EQ(r2["zscore_note"], screens::wording::SCORE_ZSCORE_FLIP_NOTE);
  EXPECT_EQ(r2["unit"], "偏差値pt");
  EXPECT_EQ(r2["decimals"], 1);
  EXPECT_EQ(r2["default_order"], "asc");
  EXPECT_EQ(r2["cmp_choices"].dump(),
            R"([{"name":"between","label":"範囲"},{"name":"eq","label":"＝"},{"name":"in","label":"いずれか"}])");

  const ordered_json& r3 = snap["nodes"][1];
  EXPECT_EQ(r3["nid"], category);
  EXPECT_EQ(r3["transform_ok"], false);
  EXPECT_FALSE(r3.contains("transform"));
  EXPECT_EQ(r3["cmp_choices"].size(), 2u);
  EXPECT_EQ(r3["suggest"].size(), r3["suggest_labels"].size());
  EXPECT_FALSE(r3["suggest"].empty());
  EXPECT_EQ(r3["default_order"], nullptr);
}

TEST_F(SnapshotTest, DirectionChipsAndKeyNotes) {
  // prev_finish_pos reads as small first by itself. key_invert turns that into large first, and so
  // does a stored larger_better direction; distance reads as large first. The chip shows the
  // outcome, not the raw field.
  struct Case {
    const char* fields;  // text fields, and flags as true/false
    ordered_json chip;
    bool scope_note;
    bool prev_note;
  } cases[] = {
      {"{}", nullptr, false, false},  // a score key has no chip
      {R"({"key_kind":"column","key_col":"prev_finish_pos","key_invert":true})", "大きい順", false, true},
      {R"({"key_kind":"column","key_col":"prev_finish_pos"})", "小さい順", false, true},
      {R"({"key_kind":"column","key_col":"prev_finish_pos","key_direction":"larger_better"})", "大きい順", false, true},
      {R"({"key_kind":"column","key_col":"distance"})", "大きい順", true, false},
      {R"({"key_kind":"column","key_col":"index_x1000"})", nullptr, false, false},  // no declared direction
  };
  for (const Case& c : cases) {
    Session s;
    // In key order, so that a stored direction comes after the column that bakes one.
    const json fields = json::parse(c.fields);
    // json keeps its keys sorted, so the fields are set as key_col, key_direction, key_invert,
    // key_kind, whatever order the case text has.
    for (const auto& [field, value] : fields.items()) s.p_set(field, value);
    const ordered_json p = s.snapshot()["priority"];
    SCOPED_TRACE(p["fields"].dump());
    EXPECT_EQ(p["key_direction_chip"], c.chip);
    EXPECT_EQ(p["key_scope_note"] != nullptr, c.scope_note);
    EXPECT_EQ(p["key_prev_note"] != nullptr, c.prev_note);
    EXPECT_EQ(p["tiebreak_direction_chip"], nullptr);
  }
}

TEST_F(SnapshotTest, ConstructionsAndGatedControls) {
  // The first case is the untouched rule, with 3 of the 8 gated controls on. The second opens the
  // two axis_partners controls, which makes 5. The third opens the two controls of the tie-break
  // column and the allocation direction, which makes 6. Together the cases turn each of the 8 on
  // at least once.
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* constructions;
    std::set<std::string> on;
  } cases[] = {
      {{}, R"(["point"])", {"priority_tiebreak_score", "priority_tiebreak_column", "priority_mode_select"}},
      {{{"bet_type", "umaren"}, {"form", "axis_partners"}, {"construction", "nagashi"}},
       R"(["nagashi","box"])",
       {"priority_form_axis_partners", "priority_m_partners", "priority_tiebreak_score", "priority_tiebreak_column",
        "priority_mode_select"}},
      {{{"tiebreak_kind", "column"}, {"mode", "equal_payout"}},
       R"(["point"])",
       {"priority_tiebreak_score", "priority_tiebreak_column", "priority_tiebreak_col_combo", "priority_tiebreak_invert",
        "priority_mode_select", "priority_alloc_direction"}},
  };
  for (const Case& c : cases) {
    Session s;
    for (const auto& [field, value] : c.fields) s.p_set(field, value);
    const ordered_json p = s.snapshot()["priority"];
    SCOPED_TRACE(c.constructions);
    EXPECT_EQ(p["constructions_ok"].dump(), c.constructions);
    EXPECT_EQ(p["construction_shown"], p["constructions_ok"].size() > 1);
    EXPECT_EQ(p["gate_states"], s.gate_states());
    // The open controls are compared as a set, so a control that is on without being listed fails
    // just as a missing one does.
    std::set<std::string> on;
    for (const auto& [control, state] : p["gate_states"].items()) {
      if (state["on"] == true) on.insert(control);
    }
    EXPECT_EQ(p["gate_states"].size(), 8u);
    EXPECT_EQ(on, c.on);
  }
}

TEST_F(SnapshotTest, RankingKeyColumns) {
  const Session s;
  std::set<std::string> names;
  for (const ColumnChoice& choice : s.rank_key_columns()) names.insert(choice.name);
  EXPECT_TRUE(names.contains("distance"));
  EXPECT_FALSE(names.contains("headcount_at_sale"));
  std::set<std::string> offered;
  // The loop needs the snapshot in a variable: an element of a temporary would be left pointing
  // into a destroyed record.
  const ordered_json snap = s.snapshot();
  for (const ordered_json& item : snap["priority"]["vocab"]["tiebreak_columns"]) offered.insert(item["name"]);
  EXPECT_TRUE(offered.contains("distance"));
  EXPECT_FALSE(offered.contains("index_x1000"));  // not registered
  for (const std::string& name : offered) EXPECT_TRUE(names.contains(name)) << name;
}

TEST_F(SnapshotTest, ARegisteredIndexIsOfferedUnderItsName) {
  Session s;
  const std::string c = s.f_add_condition();
  s.f_set_column(c, "index_x1000");
  // Gives null when the name is not in the list, so comparing with nullptr tells that the column
  // is not offered. The written return type is needed, as the two returns would otherwise be
  // deduced as different types.
  const auto offered = [](const ordered_json& list, const std::string& name) -> ordered_json {
    for (const ordered_json& item : list) {
      if (item["name"] == name) return item["label"];
    }
    return nullptr;
  };
  ordered_json snap = s.snapshot();
  EXPECT_EQ(offered(snap["columns"], "index_x1000"), nullptr);
  EXPECT_EQ(snap["nodes"][0]["default_order"], nullptr);
  ASSERT_TRUE(s.set_index_source(index_csv().string())["ok"]);
  snap = s.snapshot();
  EXPECT_EQ(offered(snap["columns"], "index_x1000"), "(外部指数)指数 1");
  EXPECT_EQ(offered(snap["score"]["add_candidates"], "index_x1000"), "(外部指数)指数 1");
  EXPECT_EQ(offered(snap["priority"]["vocab"]["tiebreak_columns"], "index_x1000"), "(外部指数)指数 1");
  EXPECT_EQ(snap["nodes"][0]["nid"], c);
  EXPECT_EQ(snap["nodes"][0]["col_label"], "(外部指数)指数 1");
  EXPECT_EQ(snap["nodes"][0]["default_order"], "asc");  // the meta file's direction
}

// A stored table's kind follows its bands, not its column's type: the
// snapshot shows the kind of the model, with rows and candidates of that kind.
TEST_F(SnapshotTest, AStoredTableShowsTheKindOfItsBands) {
  // A document saved by a session is a valid base, so the table put into it is the one thing that
  // differs. On a failed save the lambda gives null, and the assertion below stops the test before
  // the cases use it.
  const json saved = [] {
    Session s;
    return s.save("帯の形")["ok"] == true ? s.current().doc : json();
  }();
  ASSERT_TRUE(saved.is_object());
  struct Case {
    const char* table;
    const char* kind;
    const char* row_key;  // the key of a band row of that kind
  };
  // Two columns are crossed with two band forms: sex and horse_weight each appear once with lo and
  // hi and once with values. lo and hi give range, values give set, and the column makes no
  // difference. The bounds come once as text and once as numbers.
  const Case cases[] = {
      {R"({"col":"sex","else_points":0,"bands":[{"lo":"1","hi":"3","points":1}]})", "range", "texts"},
      {R"({"col":"horse_weight","else_points":0,"bands":[{"values":["450"],"points":1}]})", "set", "values"},
      {R"({"col":"sex","else_points":0,"bands":[{"values":["1"],"points":1}]})", "set", "values"},
      {R"({"col":"horse_weight","else_points":0,"bands":[{"lo":400,"hi":450,"points":1}]})", "range", "texts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    json doc = saved;
    doc["elements"]["score"]["tables"] = json::array({json::parse(c.table)});
    Session s;
    ASSERT_TRUE(s.open_document(doc));
    const ordered_json table = s.snapshot()["score"]["tables"][0];
    EXPECT_EQ(table["kind"], std::string(c.kind));
    EXPECT_TRUE(table["rows"][0].contains(c.row_key)) << table["rows"].dump();
    if (std::string(c.kind) == "range") {
      EXPECT_EQ(table["candidates"], ordered_json::array());
    } else {
      EXPECT_EQ(table["unit_scale"], 1);
    }
  }
}

TEST_F(SnapshotTest, PendingPresetNoteAndNoChange) {
  Session s;
  const std::string tid = s.s_add_table("prev_finish_pos");  // no callback: nothing asked
  const auto note = [&] { return s.snapshot()["score"]["tables"][0].contains("preset_note"); };
  EXPECT_FALSE(note());
  std::vector<std::int64_t> asked;
  s.attach_providers({.preset = [&](const PresetRequest& r) { asked.push_back(r.token); }});
  // Switching to the column the table already has still does something: with a callback now
  // attached, it sends the request that could not be sent before.
  s.s_switch_column(tid, "prev_finish_pos");  // the preset is tried again
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(note());
  // The token ties the answer to the request that asked for it. One band, 1 to 4 for 2 points,
  // answers the request, so the note goes.
  ASSERT_TRUE(s.s_apply_preset(tid, asked[0], json::array({{{"lo", "1"}, {"hi", "4"}, {"points", "2"}}})));
  EXPECT_FALSE(note());
  // Taking the band away does not bring the note back: the note stands for an unanswered request,
  // not for a table without bands.
  s.s_band_remove(tid, s.snapshot()["score"]["tables"][0]["rows"][0]["rid"]);
  EXPECT_FALSE(note());

  const ordered_json table = s.snapshot()["score"]["tables"][0];
  EXPECT_EQ(table["kind"], "range");
  EXPECT_EQ(table["transform"], nullptr);
  EXPECT_EQ(table["default_order"], "asc");
  EXPECT_EQ(table["candidates"], ordered_json::array());
  // Taking snapshots changed nothing.
  ASSERT_TRUE(s.save("変えない")["ok"]);
  const ordered_json before = s.snapshot(true);
  EXPECT_EQ(s.snapshot(), s.snapshot());
  EXPECT_EQ(s.snapshot(true), before);
  EXPECT_EQ(s.current().dirty, false);
}

}  // namespace
}  // namespace trv::screens::edit_session
