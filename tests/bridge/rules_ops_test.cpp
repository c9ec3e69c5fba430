// The page API's saving and rule management over the real editing session
// in a data folder of the test's own: the save controls' texts, save and
// save as (a collision writes nothing), the management lists with a broken
// rule file, delete, forged paths refused before anything is read, and a
// saved result opened with its rule behind the discard question, and the
// one shown before let go when another is shown.

#include <gtest/gtest.h>

#include <fstream>

#include "bridge/api.hpp"
#include "common/files.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/wording.hpp"
#include "tests/bridge/support.hpp"

namespace bridge = trv::bridge;
namespace fs = std::filesystem;
using trv::common::json;
using trv::common::ordered_json;

namespace {

const fs::path kRules = fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules";
const fs::path kDocument = fs::path(TRV_SOURCE_DIR) / "tests/screens/results/data/fuzz/tansho_holdout_out.json";

class RulesOps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(rules());
    fs::copy_file(kRules / "tansho_favourite.json", rules() / "favourite.json");
  }
  fs::path rules() const { return folder_.path() / "rules"; }
  fs::path results() const { return folder_.path() / "results"; }
  ordered_json call(const std::string& op, const json& args = json::object()) { return api_.call(op, args); }
  std::size_t rule_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(rules())) n += e.path().extension() == ".json";
    return n;
  }
  // The sample results document in the results folder, and a saved rule
  // with the rule id the document names.
  fs::path place_result() {
    fs::create_directories(results());
    const fs::path doc = results() / "20240101-000000_71abec13e9ce5ff7.json";
    fs::copy_file(kDocument, doc);
    json rule = trv::engine::load_rule(kRules / "tansho_holdout.json");
    rule["rule_id"] = json::parse(trv::common::read_file(kDocument))["cli"]["rule_id"];
    trv::engine::save_rule(rule, rules() / "holdout.json");
    return doc;
  }

  trv::testing::CrashLogFolder folder_;
  bridge::Api api_;
};

}  // namespace

TEST_F(RulesOps, SaveControlsSaveAndSaveAs) {
  const ordered_json view = call("save_view");
  ASSERT_EQ(view["save"].size(), 11u);
  EXPECT_EQ(view["save"]["label"], "現在のルール条件を保存");
  EXPECT_EQ(view["save"]["choice_body"], trv::screens::wording::RULE_SAVE_CHOICE_BODY);
  EXPECT_EQ(view["save"]["choice_save_as_prompt"], "新しい名前を入力してください。");

  // A condition row without its values fails at the screen's own checks:
  // no snapshot with it.
  call("edit_op", {{"op", "add_condition"}});
  const ordered_json unfinished = call("edit_compile");
  ASSERT_EQ(unfinished["ok"], false) << unfinished.dump();
  EXPECT_EQ(unfinished["stage"], "ui");
  EXPECT_FALSE(unfinished["identifiers"].empty());
  EXPECT_FALSE(unfinished.contains("snapshot"));

  ASSERT_EQ(call("manage_open", {{"path", (rules() / "favourite.json").string()}})["ok"], true);
  const ordered_json compiled = call("edit_compile");
  ASSERT_EQ(compiled["ok"], true) << compiled.dump();
  EXPECT_EQ(compiled["snapshot"]["rule_hash16"], compiled["rule_hash16"]);

  // Saved under a new name: the snapshot follows, the rule keeps its id.
  const ordered_json saved = call("edit_save", {{"name", "改名"}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["snapshot"]["rule_name"], "改名");
  const std::size_t files = rule_files();
  const ordered_json copy = call("edit_save_as", {{"name", "写し"}});
  ASSERT_EQ(copy["ok"], false) << copy.dump();  // the same elements: the same file
  EXPECT_EQ(copy["identifier"], "RULE_FILE_COLLISION");
  EXPECT_TRUE(copy.contains("snapshot"));
  EXPECT_EQ(rule_files(), files);
}

// A save that cannot write is refused with its identifier, never folded as
// a failure. The test runs as root, where a read-only folder still takes the
// file: the rules folder's path is made a file instead.
TEST_F(RulesOps, ASaveThatCannotWriteIsRefused) {
  ASSERT_EQ(call("manage_open", {{"path", (rules() / "favourite.json").string()}})["ok"], true);
  fs::remove_all(rules());
  std::ofstream(rules()) << "not a folder";
  for (const char* op : {"edit_save", "edit_save_as"}) {
    const ordered_json out = call(op, {{"name", "別名"}});
    EXPECT_EQ(out.value("ok", true), false) << op << " " << out.dump();
    EXPECT_EQ(out.value("identifier", ""), "RULE_SAVE_FAILED") << op;
    EXPECT_EQ(out.value("message", "").rfind("ルールを保存できませんでした", 0), 0u) << op << " " << out.dump();
  }
  EXPECT_TRUE(folder_.kinds().empty()) << "a refusal is no failure of the page API";
}

TEST_F(RulesOps, ListsDeleteAndABrokenRuleFile) {
  std::ofstream(rules() / "broken.json") << R"({"rule_format": "nope")";
  json tampered = trv::engine::load_rule(kRules / "fukusho_class.json");
  tampered["file_integrity"] = "0000";
  std::ofstream(rules() / "tampered.json") << tampered.dump();
  const ordered_json lists = call("manage_lists");
  ASSERT_EQ(lists["ok"], true);
  const ordered_json& manage = lists["manage"];
  std::vector<std::string> labels;
  for (const auto& [key, value] : manage["labels"].items()) labels.push_back(key);
  EXPECT_EQ(labels, (std::vector<std::string>{"rules", "results", "save_as", "delete", "delete_note",
                                              "open_discard_confirm", "switch_confirm"}));
  ASSERT_EQ(manage["rules"]["rows"].size(), 3u);
  std::map<std::string, ordered_json> rows;
  for (const ordered_json& row : manage["rules"]["rows"]) rows[row["stem"]] = row;
  EXPECT_EQ(rows["broken"]["error"], "RULE_FILE_UNREADABLE");
  EXPECT_EQ(rows["tampered"]["error"], "FILE_INTEGRITY_MISMATCH");
  EXPECT_EQ(rows["favourite"]["error"], nullptr);
  EXPECT_EQ(rows["favourite"]["name"], "単勝1番人気・定額");
  // A broken file is refused whole, with the list's identifier; the edit stays new.
  for (const char* stem : {"broken", "tampered"}) {
    const ordered_json opened = call("manage_open", {{"path", rows[stem]["path"]}});
    EXPECT_EQ(opened["ok"], false);
    EXPECT_EQ(opened["identifier"], rows[stem]["error"]) << opened.dump();
    EXPECT_EQ(call("edit_snapshot")["snapshot"]["rule_name"], "");
  }

  // Masked: names, hashes and file names hidden, the paths kept for the calls.
  call("set_mask", {{"flag", true}});
  const ordered_json masked = call("manage_lists")["manage"]["rules"]["rows"][0];
  EXPECT_EQ(masked["name"], "＊＊＊");
  EXPECT_EQ(masked["hash16"], "＊＊＊");
  EXPECT_EQ(masked["delete_confirm"]["body"].get<std::string>().find("単勝"), std::string::npos);
  call("set_mask", {{"flag", false}});

  // Deleting the open rule detaches the edit; the file goes.
  ASSERT_EQ(call("manage_open", {{"path", rows["favourite"]["path"]}})["ok"], true);
  const ordered_json deleted = call("manage_delete", {{"path", rows["favourite"]["path"]}});
  ASSERT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(deleted["detached"], true);
  EXPECT_FALSE(fs::exists(rules() / "favourite.json"));
  EXPECT_EQ(deleted["snapshot"]["rule_name"], "単勝1番人気・定額");
  EXPECT_TRUE(folder_.kinds().empty());
}

TEST_F(RulesOps, PathsFromThePageStayInTheirFolders) {
  const fs::path outside = folder_.path() / "elsewhere";
  fs::create_directories(outside);
  fs::copy_file(kRules / "tansho_favourite.json", outside / "rule.json");
  fs::create_symlink(outside / "rule.json", rules() / "link.json");
  fs::create_directories(results());
  fs::copy_file(kDocument, outside / "20240101-000000_71abec13e9ce5ff7.json");
  fs::create_symlink(outside / "20240101-000000_71abec13e9ce5ff7.json", results() / "20240101-000000_linked.json");
  struct Case {
    std::string path;
    const char* identifier;
  } cases[] = {
      {(outside / "rule.json").string(), "GATE_OUTSIDE_RULES_DIR"},
      {(rules() / ".." / "elsewhere" / "rule.json").string(), "GATE_OUTSIDE_RULES_DIR"},
      {(rules() / "link.json").string(), "GATE_OUTSIDE_RULES_DIR"},
      {"rules/favourite.json", "GATE_OUTSIDE_RULES_DIR"},
      {(rules() / "gone.json").string(), "GATE_NOT_FOUND"},
      {"", "GATE_OUTSIDE_RULES_DIR"},
  };
  for (const Case& c : cases) {
    for (const char* op : {"edit_open_path", "manage_open"}) {
      SCOPED_TRACE(std::string(op) + " " + c.path);
      const ordered_json out = call(op, {{"path", c.path}});
      EXPECT_EQ(out["ok"], false);
      EXPECT_EQ(out["identifier"], c.identifier);
      EXPECT_NE(out["message"], "");
    }
  }
  EXPECT_EQ(call("edit_snapshot")["snapshot"]["rule_name"], "");
  const ordered_json removed = call("manage_delete", {{"path", (outside / "rule.json").string()}});
  EXPECT_EQ(removed["identifier"], "RULE_DELETE_OUTSIDE_RULES_DIR");
  EXPECT_EQ(call("manage_delete", {{"path", (rules() / "link.json").string()}})["ok"], false);
  EXPECT_TRUE(fs::exists(outside / "rule.json"));
  // A results document is read only from the results folder.
  for (const fs::path& doc : {outside / "20240101-000000_71abec13e9ce5ff7.json", results() / "20240101-000000_linked.json"}) {
    const ordered_json out = call("manage_open_result", {{"path", doc.string()}});
    EXPECT_EQ(out["identifier"], "GATE_OUTSIDE_RESULTS_DIR") << doc;
    EXPECT_EQ(call("results_open")["empty"], true);
  }
}

TEST_F(RulesOps, AResultOpensWithItsRuleBehindTheDiscardQuestion) {
  const fs::path doc = place_result();
  const fs::path rule = rules() / "holdout.json";
  ASSERT_EQ(call("manage_open", {{"path", (rules() / "favourite.json").string()}})["ok"], true);
  ASSERT_EQ(call("edit_op", {{"op", "add_condition"}})["ok"], true);

  // Unsaved edits: nothing changes until the person agrees.
  const ordered_json asked = call("manage_open_result", {{"path", doc.string()}});
  ASSERT_EQ(asked["ok"], true) << asked.dump();
  EXPECT_EQ(asked["needs_discard"], true);
  EXPECT_EQ(asked["rule_reopened"], false);
  EXPECT_EQ(asked["empty"], true);
  EXPECT_EQ(call("edit_snapshot")["snapshot"]["dirty"], true);

  const ordered_json opened = call("manage_open_result", {{"path", doc.string()}, {"discard_edits", true}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["needs_discard"], false);
  EXPECT_EQ(opened["rule_reopened"], true);
  EXPECT_EQ(opened["out_path"], doc.string());
  EXPECT_EQ(call("edit_snapshot")["snapshot"]["rule_name"],
            trv::engine::load_rule(rule)["meta"]["name"].get<std::string>());

  // A document that cannot be read leaves the one shown before.
  const fs::path bad = results() / "20240102-000000_0000000000000000.json";
  std::ofstream(bad) << "{";
  const ordered_json failed = call("manage_open_result", {{"path", bad.string()}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(call("results_open")["out_path"], doc.string());

  // Without the rule: only the results open.
  fs::remove(rule);
  call("edit_op", {{"op", "add_condition"}});
  const ordered_json alone = call("manage_open_result", {{"path", doc.string()}});
  EXPECT_EQ(alone["needs_discard"], false);
  EXPECT_EQ(alone["rule_reopened"], false);

  // Masked, no rule is looked for; a null path clears the selection.
  call("set_mask", {{"flag", true}});
  EXPECT_EQ(call("manage_open_result", {{"path", doc.string()}})["rule_reopened"], true);
  call("set_mask", {{"flag", false}});
  const ordered_json cleared = call("manage_open_result", {{"path", nullptr}});
  EXPECT_EQ(cleared["rule_reopened"], true);
  EXPECT_EQ(cleared["empty"], true);
  // A new rule clears the selection as well.
  call("manage_open_result", {{"path", doc.string()}, {"discard_edits", true}});
  call("edit_new");
  EXPECT_EQ(call("results_open")["empty"], true);
}

TEST_F(RulesOps, AnotherResultShownLetsTheEarlierOneGo) {
  const fs::path first = place_result();
  const fs::path second = results() / "20240102-000000_71abec13e9ce5ff7.json";
  fs::copy_file(kDocument, second);
  ASSERT_EQ(call("manage_open_result", {{"path", first.string()}, {"discard_edits", true}})["ok"], true);
  // Its memos made: an axis card and a detail page.
  ASSERT_EQ(call("results_axes", {{"axis", "odds"}})["ok"], true);
  ASSERT_EQ(call("results_detail", {{"page_no", 1}})["ok"], true);
  std::weak_ptr<const trv::screens::results_doc::ResultsDoc> earlier =
      trv::screens::results_doc::load_results_doc(first);

  const ordered_json shown = call("manage_open_result", {{"path", second.string()}, {"discard_edits", true}});
  ASSERT_EQ(shown["out_path"], second.string()) << shown.dump();
  EXPECT_TRUE(earlier.expired()) << "the earlier document, its memos or a cache still hold it";
}
