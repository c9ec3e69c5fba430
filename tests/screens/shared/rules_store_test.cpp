// The rules store: listing rule files (errors, order, hash from content),
// the display values of a row, the rules-folder gate with links and
// relative paths, deletion through the gate, and the trial count.

#include "screens/shared/rules_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "engine/rules/rule_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::rules_store {
namespace {

namespace fs = std::filesystem;
using common::json;

json elements(int fixed = 200) {
  return {{"rank", {{"form", "top_n"}, {"key", {{"kind", "score"}}}, {"n_top", 1}}},
          {"construction", {{"bet_type", "tansho"}, {"construction", "point"}, {"U", 1}}},
          {"allocation", {{"mode", "fixed_amount"}, {"fixed", fixed}}}};
}

// A rule file written by the store, with its modification time set.
fs::path write_rule(const fs::path& dir, const json& doc, int age_seconds = 0) {
  fs::path path = engine::save_rule_in_dir(doc, dir).first;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  return path;
}

void set_age(const fs::path& path, int age_seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

TEST(RulesStore, MissingFolderListsNothingAndStaysMissing) {
  testing::TempDir dir;
  EXPECT_TRUE(list_rules(dir / "rules").empty());
  EXPECT_FALSE(fs::exists(dir / "rules"));
}

TEST(RulesStore, ListingKeepsBadFilesAndReadsTheHashFromContent) {
  testing::TempDir dir;
  const fs::path rules = dir / "rules";
  json named = engine::new_rule_document(elements(200), "逃げ馬");
  named["trial_ledger"] = json::array({{{"kind", "operate"}}, {{"kind", "run"}}, "x", {{"kind", "run"}}});
  const fs::path named_path = write_rule(rules, named, 10);
  const std::string named_hash = engine::rule_hash_of_document(named).substr(0, 16);

  // Renamed to another hash: listed under the hash of its content.
  json unnamed = engine::new_rule_document(elements(300), "");
  const fs::path moved = rules / "00000000deadbeef.JSON";
  fs::rename(write_rule(rules, unnamed), moved);
  set_age(moved, 20);
  json no_meta = engine::new_rule_document(elements(400), "");
  no_meta.erase("meta");
  set_age(write_rule(rules, no_meta), 30);

  common::atomic_write(rules / "broken.json", common::read_file(named_path));
  std::string text = common::read_file(rules / "broken.json");
  text.replace(text.find("\"fixed\": 200"), 12, "\"fixed\": 201");
  common::atomic_write(rules / "broken.json", text);
  set_age(rules / "broken.json", 40);
  common::atomic_write(rules / "garbage.json", "{not json");
  set_age(rules / "garbage.json", 50);
  common::atomic_write(rules / "notes.txt", "{}");
  fs::create_directories(rules / "sub");
  write_rule(rules / "sub", engine::new_rule_document(elements(500)));

  const std::vector<RuleRow> rows = list_rules(rules);
  std::vector<std::vector<std::string>> values;
  for (const RuleRow& row : rows) values.push_back(rule_row_values(row));
  ASSERT_EQ(rows.size(), 5u);
  const std::string dash(wording::DASH);
  const std::string id8 = named["rule_id"].get<std::string>().substr(0, 8);
  EXPECT_EQ(values[0], (std::vector<std::string>{id8, "逃げ馬", named_hash, rows[0].mtime.value(), "2", dash}));
  EXPECT_EQ(rows[1].path, moved);
  EXPECT_EQ(rows[1].stem, "00000000deadbeef");
  EXPECT_EQ(values[1][1], dash);
  EXPECT_EQ(values[1][2], engine::rule_hash_of_document(unnamed).substr(0, 16));
  EXPECT_EQ(values[1][4], "0");
  EXPECT_EQ(values[2][1], dash);
  EXPECT_EQ(values[3], (std::vector<std::string>{dash, "読めない: FILE_INTEGRITY_MISMATCH", dash,
                                                 rows[3].mtime.value(), dash, "FILE_INTEGRITY_MISMATCH"}));
  EXPECT_EQ(rows[4].error, "RULE_FILE_UNREADABLE");
  EXPECT_EQ(json::parse(rows[4].to_json().dump()), json({{"path", (rules / "garbage.json").string()},
                                                          {"stem", "garbage"},
                                                          {"mtime", *rows[4].mtime},
                                                          {"error", "RULE_FILE_UNREADABLE"}}));
  EXPECT_EQ(rows[4].to_json().begin().key(), "path");
  EXPECT_EQ(rows[0].mtime->size(), 19u);  // YYYY-MM-DD HH:MM:SS
}

TEST(RulesStore, EqualTimesListByNameDescending) {
  testing::TempDir dir;
  const fs::path a = write_rule(dir.path(), engine::new_rule_document(elements(200)));
  const fs::path b = write_rule(dir.path(), engine::new_rule_document(elements(300)));
  const auto when = fs::last_write_time(a);
  fs::last_write_time(b, when);
  const std::vector<RuleRow> rows = list_rules(dir.path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GT(rows[0].path.filename().string(), rows[1].path.filename().string());
}

// Changes the working folder for one test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(RulesStore, GateTable) {
  testing::TempDir dir;
  const fs::path rules = dir / "rules";
  const fs::path rule = write_rule(rules, engine::new_rule_document(elements()));
  fs::create_directories(dir / "other");
  fs::create_directories(rules / "sub");
  common::atomic_write(dir / "other" / "x.json", "{}");
  common::atomic_write(rules / "sub" / "y.json", "{}");
  common::atomic_write(rules / "notes.txt", "{}");
  common::atomic_write(rules / "UPPER.JSON", "{}");
  fs::create_directories(rules / "dir.json");
  fs::create_symlink(dir / "other" / "x.json", rules / "out.json");
  fs::create_symlink(rule, dir / "other" / "in.json");
  fs::create_symlink(dir / "other" / "gone.json", rules / "dangling.json");
  fs::create_symlink(rules, dir / "rules_link");
  const ScopedCwd cwd(dir / "other");

  const std::optional<std::string> pass;
  const std::optional<std::string> outside = std::string(GATE_OUTSIDE_RULES_DIR);
  const std::optional<std::string> missing = std::string(GATE_NOT_FOUND);
  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the rule", rule, pass},
      {"upper-case .JSON", rules / "UPPER.JSON", pass},
      {"through a linked folder", dir / "rules_link" / rule.filename(), pass},
      {"relative into the folder", fs::path("..") / "rules" / rule.filename(), pass},
      {"sub-folder", rules / "sub" / "y.json", outside},
      {"other folder", dir / "other" / "x.json", outside},
      {".txt", rules / "notes.txt", outside},
      {"relative elsewhere", fs::path("x.json"), outside},
      {"link out of the folder", rules / "out.json", outside},
      {"link into the folder from elsewhere", dir / "other" / "in.json", outside},
      {"dot-dot out of the folder", rules / ".." / "other" / "x.json", outside},
      {"empty", fs::path(), outside},
      {"missing file", rules / "missing.json", missing},
      {"dangling link", rules / "dangling.json", missing},
      {"folder named .json", rules / "dir.json", missing},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_file_gate(c.path, rules), c.expected) << c.what;
  EXPECT_EQ(rule_file_gate(rule, dir / "no_such_folder"), outside);
  EXPECT_EQ(rule_file_gate(rule, fs::path()), outside);
}

TEST(RulesStore, DeleteGoesThroughTheGate) {
  testing::TempDir dir;
  const fs::path rules = dir / "rules";
  const fs::path rule = write_rule(rules, engine::new_rule_document(elements()));
  fs::create_directories(dir / "other");
  common::atomic_write(dir / "other" / "x.json", "{}");
  fs::create_symlink(dir / "other" / "x.json", rules / "out.json");
  fs::create_symlink(rule, dir / "other" / "in.json");

  EXPECT_EQ(delete_rule_file(dir / "other" / "x.json", rules), std::string(DELETE_OUTSIDE_RULES_DIR));
  EXPECT_EQ(delete_rule_file(rules / "out.json", rules), std::string(DELETE_OUTSIDE_RULES_DIR));
  EXPECT_EQ(delete_rule_file(dir / "other" / "in.json", rules), std::string(DELETE_OUTSIDE_RULES_DIR));
  EXPECT_TRUE(fs::exists(dir / "other" / "x.json"));
  EXPECT_TRUE(fs::is_symlink(rules / "out.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "other" / "in.json"));

  EXPECT_EQ(delete_rule_file(rule, rules), std::nullopt);
  EXPECT_FALSE(fs::exists(rule));
  EXPECT_EQ(delete_rule_file(rule, rules), std::string(DELETE_NOT_FOUND));
}

TEST(RulesStore, TrialCountCountsRunRecordsOnly) {
  const struct {
    json ledger;
    std::int64_t expected;
  } cases[] = {
      {json::array({{{"kind", "operate"}}, {{"kind", "run"}}, "x", {{"kind", "run"}}}), 2},
      {nullptr, 0},
      {json::array(), 0},
      {json::object({{"kind", "run"}}), 0},
      {json::array({{{"kind", "RUN"}}, {{"kind", 1}}, json::array({"run"})}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(trial_run_count(c.ledger), c.expected) << c.ledger.dump();
}

}  // namespace
}  // namespace trv::screens::rules_store
