// The editing session's external index registry in a temporary data folder:
// the column id of each new index (never one a saved rule names), removal of
// an index in use, the single-index source, restoring at construction
// (overflow, moved CSVs) and a settings file that cannot be read.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/index/index_files.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/editor/edit_session.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_session {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

using Session = EditSession;

// A stage-2 condition `col` = (no value yet), through the session's operations.
std::string eq_condition(Session& s, const std::string& col) {
  const std::string nid = s.f_add_condition();
  s.f_set_column(nid, col);
  s.f_set_cmp(nid, "eq");
  // No value is set, and a save accepts the condition all the same; saved_rule_using depends on
  // that.
  return nid;
}

// Every index file in these tests holds this same row, so indexes differ only by path, id and
// declarations.
const std::string CSV = "202401010101010101,1.5\n";

// Gives each test its own data folder, with the settings file and the rules folder inside it. The
// order of the members matters: env and settings are built from dir, and the variable is restored
// before the folder goes. A session restores its registry from the settings file when it is
// constructed, so a test that writes that file by hand must do so before it makes its Session.
class EditSessionIndexTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  fs::path settings = dir / "gui_settings.json";

  std::string csv(const std::string& stem) {
    const fs::path path = dir / (stem + ".csv");
    spit(path, CSV);
    return path.string();
  }

  // A hand-written rule file whose filter names `col`.
  void rule_naming(const std::string& stem, const std::string& col) {
    // The file is written past the session because f_set_column refuses a column that is not
    // registered, while these tests need rules naming such columns.
    fs::create_directories(dir / "rules");
    spit(dir / "rules" / (stem + ".json"),
         R"({"elements":{"filter":{"op":"and","items":[{"col":")" + col + R"(","cmp":"eq","value":1}]}}})");
  }

  // A rule saved by a session whose stage-2 tree filters on `col`.
  void saved_rule_using(const std::string& name, const std::string& col) {
    // This is a second session, which knows only the registry stored in the settings file. The
    // index `col` must therefore be registered and saved before the call, or setting the column is
    // refused.
    Session s;
    eq_condition(s, col);
    const ordered_json answer = s.save(name);
    ASSERT_TRUE(answer["ok"]) << answer.dump();
  }
};

TEST_F(EditSessionIndexTest, IdsNeverTakeASavedRulesColumn) {
  Session s;
  EXPECT_EQ(s.next_index_id(), "index_x1000");
  ordered_json record = s.register_index(csv("a"), "", "larger_better");
  EXPECT_EQ(record["ok"], true);
  // Registering writes the settings file at once; no separate save is needed.
  EXPECT_EQ(record["saved"], true);
  EXPECT_EQ(record["identifier"], "");
  EXPECT_EQ(record["index_source"], (dir / "a.csv").string());
  EXPECT_EQ(record["registry"][0]["id"], "index_x1000");
  record = s.register_index(csv("b"), "", "smaller_better", {"-1"});
  EXPECT_EQ(record["registry"][1]["id"], "index_2");
  EXPECT_EQ(s.index_columns(), (std::vector<std::string>{"index_x1000", "index_2"}));

  rule_naming("r7", "index_7");
  // The next number is one past the highest in the registry or in a saved rule. With index_2
  // registered and index_7 only named by a rule, 3 to 6 are passed over. The 1000 of index_x1000
  // does not count, or the second index would not have become index_2.
  EXPECT_EQ(s.next_index_id(), "index_8");

  // The settings file holds the registry; a new session restores it.
  const ordered_json file = common::parse_ordered_json(slurp(settings));
  EXPECT_EQ(file["index_registry"].size(), 2u);
  Session again;
  EXPECT_EQ(again.index_columns(), s.index_columns());
  EXPECT_EQ(again.index_notice(), std::nullopt);
}

TEST_F(EditSessionIndexTest, AnIndexThatASavedRuleUsesStays) {
  Session s;
  s.register_index(csv("a"), "", "larger_better");
  s.register_index(csv("b"), "", "larger_better");
  saved_rule_using("朝の買い", "index_2");
  const std::vector<ordered_json> before = s.index_registry();
  try {
    s.remove_index("index_2");
    // Reached only when the removal did not throw; without it the test would pass on a wrongful
    // removal.
    ADD_FAILURE() << "removed";
  } catch (const engine::IndexImportError& e) {
    EXPECT_EQ(std::string(e.what()), "INDEX_IN_USE: この指数を使っているルールがあるため削除できません（朝の買い）");
  }
  EXPECT_EQ(s.index_registry(), before);
  EXPECT_EQ(s.rules_using_index("index_2"), std::vector<std::string>{"朝の買い"});
  EXPECT_TRUE(s.rules_using_index("index_x1000").empty());

  // Used only by the edit in progress: removed, the edit's condition kept.
  const std::string cid = eq_condition(s, "index_x1000");
  // Called without an id, it removes index_x1000 here. Only saved rules protect an index; a
  // condition in the open edit does not, and it goes on naming the removed column.
  const ordered_json record = s.remove_index();
  EXPECT_EQ(record["registry"].size(), 1u);
  const ordered_json nodes = s.snapshot()["nodes"];
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["nid"], cid);
  EXPECT_EQ(nodes[0]["col"], "index_x1000");
  // Removal takes the row out of the registry and leaves the user's CSV file where it is.
  EXPECT_TRUE(fs::exists(dir / "a.csv"));
}

TEST_F(EditSessionIndexTest, TheFirstIdComesBackWhenNoRuleNamesIt) {
  Session s;
  s.register_index(csv("a"), "", "larger_better");
  s.remove_index("index_x1000");
  EXPECT_EQ(s.next_index_id(), "index_x1000");
  rule_naming("r1", "index_x1000");
  // The registry is empty in both checks; the rule file alone makes the difference. Given out
  // again, index_x1000 would tie that older rule to whatever new CSV was registered under it.
  EXPECT_EQ(s.next_index_id(), "index_2");
}

TEST_F(EditSessionIndexTest, ANewIndexIsOfferedToTheOpenRuleAtOnce) {
  Session s;
  s.register_index(csv("a"), "", "larger_better");
  const std::string cid = eq_condition(s, "index_x1000");
  // index_2 is refused only because it is not registered yet; the same call passes after the
  // registration below, without reopening the rule.
  EXPECT_THROW(s.f_set_column(cid, "index_2"), UIReject);
  s.register_index(csv("b"), "レート", "larger_better");
  EXPECT_NO_THROW(s.f_set_column(cid, "index_2"));
  EXPECT_EQ(s.snapshot()["nodes"][0]["col"], "index_2");
  // Horse-level columns never enter the race conditions.
  const std::string race = s.f_add_condition(std::nullopt, "race_cond");
  EXPECT_THROW(s.f_set_column(race, "index_2", "race_cond"), UIReject);
}

// The compile check knows the registered indexes' declarations, as a run
// over the same CSVs does: every use of a registered index compiles, and
// the rule is the one the run compiles from the CSV as the runner imports it.
TEST_F(EditSessionIndexTest, TheCompileCheckCompilesWithTheRegisteredIndexes) {
  struct Case {
    const char* what;
    std::function<void(Session&)> edit;
    std::string identifier;  // empty: compiled
  };
  const auto stage2_between = [](Session& s, const std::string& col, const json& transform) {
    const std::string nid = s.f_add_condition();
    s.f_set_column(nid, col);
    // A null transform leaves the condition as it is after the column was set, so one helper
    // serves both the plain and the rank case.
    if (!transform.is_null()) s.f_set_transform(nid, transform);
    s.f_set_text(nid, "lo", "1");
    s.f_set_text(nid, "hi", "2");
  };
  const std::vector<Case> cases = {
      {"a stage-2 condition", [&](Session& s) { stage2_between(s, "index_x1000", nullptr); }, ""},
      {"a rank transform in stage 2",
       [&](Session& s) { stage2_between(s, "index_x1000", {{"kind", "rank"}, {"order", "desc"}}); }, ""},
      {"the ranking key",
       [](Session& s) {
         s.p_set("key_kind", "column");
         s.p_set("key_col", "index_x1000");
       },
       ""},
      {"an index whose CSV is gone", [&](Session& s) { stage2_between(s, "index_2", nullptr); },
       "REJECT_INDEX_META_MISSING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases count on the ids index_x1000 and index_2. The rule saved by the case before names
    // index_x1000, so if it stayed, the first registration would get another id.
    fs::remove(settings);
    fs::remove_all(dir / "rules");
    Session s;
    s.register_index(csv("a"), "速さ", "larger_better", {"-1"});
    s.register_index(csv("gone"), "", "larger_better");
    // The file must exist while it is registered and be gone before the check. All cases run with
    // this gap, so it also shows that a missing CSV matters only to a rule that uses its index.
    fs::remove(dir / "gone.csv");
    c.edit(s);
    const ordered_json check = s.compile_check();
    if (!c.identifier.empty()) {
      EXPECT_EQ(check["stage"], "compile") << check.dump();
      EXPECT_EQ(check["identifier"], c.identifier) << check.dump();
      continue;
    }
    ASSERT_EQ(check["ok"], true) << check.dump();
    const ordered_json saved = s.save("指数");
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    const json doc = engine::load_rule(saved["path"].get<std::string>());
    // The id, name, direction and sentinel values repeat those of the registration above, so both
    // compiles start from the same declarations.
    const engine::ImportedIndex imported = engine::load_index_csv(
        dir / "a.csv", {{"id", "index_x1000"}, {"name", "速さ"}, {"direction", "larger_better"}, {"sentinel_values", {"-1"}}});
    // Only rule_format and elements are passed on, so the other fields of the saved document have
    // no part in this hash.
    const engine::CompiledRule run = engine::compile_rule(
        {{"rule_format", doc["rule_format"]}, {"elements", doc["elements"]}}, engine::CompileContext(imported.index_meta()));
    // The check reports the first 16 characters of the full hash.
    EXPECT_EQ(check["rule_hash16"], run.rule_hash.substr(0, 16));
  }
}

TEST_F(EditSessionIndexTest, RestoringDropsWhatCannotBeUsed) {
  ordered_json rows = ordered_json::array();
  // Gives index_2 to index_52, 51 rows and one more than the 50 a registry may hold. The whole
  // registry is then dropped, not cut down to the first 50.
  for (int i = 0; i < 51; ++i) rows.push_back({{"id", "index_" + std::to_string(i + 2)}, {"csv_path", ""}});
  spit(settings, ordered_json{{"index_registry", rows}}.dump());
  {
    // The inner scope ends this session before the settings file is written again for the next
    // one.
    Session s;
    EXPECT_TRUE(s.index_columns().empty());
    ASSERT_TRUE(s.index_notice());
    EXPECT_EQ(s.index_notice()->first, "INDEX_REGISTRY_OVERFLOW");
  }
  const std::string moved = (dir / "moved.csv").string();
  // One row points to a file that exists and one to a file that was never written, so only the
  // second must fall out.
  const std::string bytes = ordered_json{{"index_registry", ordered_json::array({
                                                                ordered_json{{"id", "index_x1000"}, {"csv_path", csv("a")}},
                                                                ordered_json{{"id", "index_2"}, {"csv_path", moved}},
                                                            })}}.dump();
  spit(settings, bytes);
  Session s;
  EXPECT_EQ(s.index_columns(), std::vector<std::string>{"index_x1000"});
  ASSERT_TRUE(s.index_notice());
  EXPECT_EQ(s.index_notice()->first, "UI_INDEX_SOURCE_MISSING");
  EXPECT_NE(s.index_notice()->second.find(moved), std::string::npos);
  // Restoring leaves the settings file byte for byte as it was, so the row of a CSV that is away
  // for a while is not lost by merely opening a session.
  EXPECT_EQ(slurp(settings), bytes);
  // The next change stores the registry without the moved row and clears the notice.
  s.register_index(csv("b"), "", "larger_better");
  EXPECT_EQ(s.index_notice(), std::nullopt);
  EXPECT_EQ(common::parse_ordered_json(slurp(settings))["index_registry"].size(), 2u);
}

// Every registry change clears the notice first, the refused ones too.
TEST_F(EditSessionIndexTest, ARefusedChangeClearsTheNoticeToo) {
  ordered_json rows = ordered_json::array();  // a full registry, index_x1000 not among it
  for (int i = 0; i < 50; ++i) rows.push_back({{"id", "index_" + std::to_string(i + 2)}, {"csv_path", ""}});
  spit(settings, ordered_json{{"index_registry", rows}}.dump());
  saved_rule_using("朝の買い", "index_2");
  struct Case {
    const char* what;
    std::function<void(Session&)> change;
    const char* identifier;
  };
  const std::vector<Case> cases = {
      {"registration", [&](Session& s) { s.register_index(csv("a"), "", "larger_better"); }, "INDEX_REGISTRY_FULL"},
      {"removal of an index in use", [](Session& s) { s.remove_index("index_2"); }, "INDEX_IN_USE"},
      {"a new source", [&](Session& s) { s.set_index_source(csv("a")); }, "INDEX_REGISTRY_FULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    // A missing source does not throw, even with a full registry; it only leaves a notice, which
    // gives each case something to clear.
    s.set_index_source((dir / "moved.csv").string());
    ASSERT_TRUE(s.index_notice());
    // Taken after the source call, so the comparison below covers only the refused change.
    const std::vector<ordered_json> before = s.index_registry();
    try {
      c.change(s);
      ADD_FAILURE() << "not refused";
    } catch (const engine::IndexImportError& e) {
      EXPECT_EQ(e.identifier(), c.identifier);
    }
    EXPECT_EQ(s.index_notice(), std::nullopt);
    EXPECT_EQ(s.index_registry(), before);
  }
}

TEST_F(EditSessionIndexTest, AnUnreadableSettingsFileIsNeverOverwritten) {
  spit(settings, "{not json");
  Session s;
  const ordered_json record = s.register_index(csv("a"), "", "larger_better");
  EXPECT_EQ(record["ok"], true);
  // The two flags are separate: the index is registered and usable in this session, but nothing
  // was stored, and the reason is in identifier and note.
  EXPECT_EQ(record["saved"], false);
  EXPECT_EQ(record["identifier"], "UI_SETTINGS_FILE_UNWRITABLE");
  EXPECT_EQ(record["note"], "設定ファイルを読めないので保存を見送りました（" + settings.string() +
                                "）＝ファイルを直すか、いったん別の場所へ移してから開き直してください");
  EXPECT_EQ(slurp(settings), "{not json");
  EXPECT_EQ(s.index_columns(), std::vector<std::string>{"index_x1000"});
}

TEST_F(EditSessionIndexTest, SingleIndexSourceReplacesOnlyTheFirstIndex) {
  Session s;
  s.register_index(csv("a"), "", "larger_better");
  s.register_index(csv("b"), "", "larger_better");
  const std::string c = csv("c");
  // The declarations come from the .meta.json file beside the CSV: the direction changes from
  // larger_better to smaller_better, and "-9" becomes a sentinel value.
  spit(dir / "c.meta.json", R"({"direction":"smaller_better","sentinel_values":["-9"]})");
  ordered_json record = s.set_index_source(c);
  EXPECT_EQ(record["index_source"], c);
  const std::vector<ordered_json> reg = s.index_registry();
  ASSERT_EQ(reg.size(), 2u);
  // The replaced index keeps its id and its place at the front, so rules that name index_x1000 now
  // read the new CSV.
  EXPECT_EQ(reg[0]["id"], "index_x1000");
  EXPECT_EQ(reg[0]["name"], "指数 1");
  EXPECT_EQ(reg[0]["direction"], "smaller_better");
  EXPECT_EQ(reg[0]["sentinel_values"], ordered_json::array({"-9"}));
  EXPECT_EQ(reg[1]["id"], "index_2");

  const std::string gone = (dir / "gone.csv").string();
  record = s.set_index_source(gone);
  EXPECT_EQ(record["identifier"], "UI_INDEX_SOURCE_MISSING");
  // A missing file does not leave the old source in place: the index_x1000 row goes, and
  // index_source() then answers with the CSV of the index that is left, b.csv.
  EXPECT_EQ(s.index_columns(), std::vector<std::string>{"index_2"});
  EXPECT_EQ(s.index_source(), (dir / "b.csv").string());
  s.set_index_source("");
  EXPECT_EQ(s.index_notice(), std::nullopt);
}

TEST_F(EditSessionIndexTest, TheSingleIndexSourceNeverGrowsAFullRegistry) {
  ordered_json rows = ordered_json::array();
  // The rows run from index_2 to index_51, exactly 50 and without index_x1000. There is thus no
  // first index to replace, and the new source would have to be a 51st row. Rows with an empty
  // csv_path are kept, unlike those whose file has moved.
  for (int i = 0; i < 50; ++i) rows.push_back({{"id", "index_" + std::to_string(i + 2)}, {"csv_path", ""}});
  spit(settings, ordered_json{{"index_registry", rows}}.dump());
  Session s;
  ASSERT_EQ(s.index_columns().size(), 50u);
  const std::string a = csv("a");
  try {
    s.set_index_source(a);
    ADD_FAILURE() << "a 51st index";
  } catch (const engine::IndexImportError& e) {
    EXPECT_EQ(e.identifier(), "INDEX_REGISTRY_FULL");
  }
  EXPECT_EQ(s.index_columns().size(), 50u);
  // The refusal must leave the stored registry alone as well as the one in memory.
  EXPECT_EQ(common::parse_ordered_json(slurp(settings))["index_registry"].size(), 50u);
}

}  // namespace
}  // namespace trv::screens::edit_session
