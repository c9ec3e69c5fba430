// trv_editctl: one editing session driven by page operations from a JSON
// list over a data folder, answers one JSON object a line. A rule goes from
// new through compile and save to a reopen in a later run with the same hash,
// the editor's rule scenario runs through it unchanged;
// refused, unknown and failing operations leave the session as it was; an
// unreadable list is refused before any session is made. Several processes
// saving one rule take turns and leave exactly one file of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/rules/rule_store.hpp"
#include "tests/screens/editor/rule_scenario.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv {
namespace {

namespace fs = std::filesystem;
using common::json;

const fs::path kTool = fs::path(TRV_BINARY_DIR) / "cli" / "editctl" / "trv_editctl";

class EditctlTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};

  // The answers of one run over `ops`, one per line.
  std::vector<json> run(const json& ops) {
    const fs::path file = dir / "ops.json";
    common::atomic_write(file, ops.dump());
    const testing::ChildResult result = testing::run_child(kTool, {file.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<json> out;
    std::size_t start = 0;
    while (start < result.out.size()) {
      const std::size_t end = result.out.find('\n', start);
      out.push_back(json::parse(result.out.substr(start, end - start)));
      start = end + 1;
    }
    EXPECT_EQ(out.size(), ops.size()) << result.out;
    return out;
  }
};

TEST_F(EditctlTest, NewCompileSaveAndReopen) {
  ASSERT_TRUE(fs::exists(kTool)) << "build trv_editctl first";
  const std::vector<json> first = run(json::parse(R"([
    {"op": "new"},
    {"op": "no_such_op", "args": {}},
    {"op": "compile"},
    {"op": "save", "args": {"name": "scenario"}}
  ])"));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0]["ok"], true);
  EXPECT_EQ(first[0]["snapshot"]["rule_hash16"], nullptr);
  EXPECT_EQ(first[1]["identifier"], "BRIDGE_OP_UNKNOWN");
  EXPECT_EQ(first[1]["hint"], "");
  EXPECT_EQ(first[2]["ok"], true) << first[2].dump();
  EXPECT_EQ(first[2]["snapshot"], first[0]["snapshot"]);  // the refusal and the check changed nothing
  EXPECT_EQ(first[3]["ok"], true) << first[3].dump();
  const std::string hash = first[3]["rule_hash16"];
  EXPECT_EQ(first[2]["rule_hash16"], hash);
  EXPECT_EQ(first[3]["snapshot"]["rule_name"], "scenario");
  EXPECT_EQ(first[3]["snapshot"]["dirty"], false);
  const std::string path = first[3]["path"];
  EXPECT_TRUE(fs::exists(path));

  common::atomic_write(dir / "other.json", R"({"a": 1})");
  const std::vector<json> second = run(json{{{"op", "open_path"}, {"args", {{"path", path}}}},
                                            {{"op", "compile"}},
                                            {{"op", "new"}},
                                            {{"op", "open_path"}, {"args", {{"path", (dir / "other.json").string()}}}},
                                            {{"op", "open_path"}},
                                            {{"op", "open_path"}, {"args", {{"path", (dir / "none.json").string()}}}},
                                            {{"op", "compile"}}});
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(second[0]["ok"], true) << second[0].dump();
  EXPECT_EQ(second[0]["snapshot"]["rule_hash16"], hash);
  EXPECT_EQ(second[0]["snapshot"]["rule_name"], "scenario");
  EXPECT_EQ(second[1]["rule_hash16"], hash);
  EXPECT_EQ(second[2]["snapshot"]["rule_name"], "");
  // A file that is no rule is refused in the page's shape, a missing one is a
  // folded failure; the new rule stays either way.
  EXPECT_EQ(second[3]["identifier"], "FILE_SCHEMA_MISSING") << second[3].dump();
  EXPECT_EQ(second[3]["snapshot"], second[2]["snapshot"]);
  EXPECT_EQ(second[4]["identifier"], "BRIDGE_OP_BAD_ARGS");
  EXPECT_EQ(second[5]["kind"], "FileSystemError") << second[5].dump();
  EXPECT_TRUE(second[5].contains("detail"));
  EXPECT_EQ(second[6]["snapshot"], second[2]["snapshot"]);
}

TEST_F(EditctlTest, TheRuleScenarioThroughTheTool) {
  const json ops = testing::rule_scenario();
  const std::vector<json> answers = run(ops);
  ASSERT_EQ(answers.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) testing::expect_scenario_answer(ops[i], answers[i]);
  const json& saved = answers.back();
  ASSERT_EQ(saved["ok"], true) << saved.dump();

  // A later run reopens the saved rule with the same hash.
  const std::vector<json> again =
      run(json{{{"op", "new"}}, {{"op", "open_path"}, {"args", {{"path", saved["path"]}}}}, {{"op", "compile"}}});
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1]["snapshot"]["rule_hash16"], saved["rule_hash16"]);
  EXPECT_EQ(again[2]["rule_hash16"], saved["rule_hash16"]);
}

TEST_F(EditctlTest, AListThatCannotBeReadIsRefused) {
  for (const char* text : {"{\"op\": \"new\"}", "not json"}) {
    const fs::path file = dir / "bad.json";
    common::atomic_write(file, text);
    const testing::ChildResult result = testing::run_child(kTool, {file.string()});
    EXPECT_EQ(result.exit_code, 2) << text;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(testing::run_child(kTool, {}).exit_code, 2);
}

// Every save writes the rule's file under its new hash and removes the
// rule's other files: saves of other processes that interleave with that
// pass would remove each other's fresh files, or leave two.
TEST_F(EditctlTest, ProcessesSavingOneRuleTakeTurns) {
  constexpr int kProcesses = 3;
  constexpr int kSaves = 100;
  const std::vector<json> made = run(json{{{"op", "new"}}, {{"op", "save"}, {"args", {{"name", "shared"}}}}});
  ASSERT_EQ(made.size(), 2u);
  ASSERT_EQ(made[1]["ok"], true) << made[1].dump();
  const json rule_id = made[1]["rule_id"];
  // Every process opens a copy outside the rules folder, which no save
  // touches, and alternates the threshold: its saves land under two names.
  const fs::path opened = dir / "opened.json";
  fs::copy_file(made[1]["path"].get<std::string>(), opened);
  json ops = json::array({{{"op", "open_path"}, {"args", {{"path", opened.string()}}}}});
  for (int i = 0; i < kSaves; ++i) {
    ops.push_back({{"op", "score_set_threshold"}, {"args", {{"text", std::to_string(3 + i % 2)}}}});
    ops.push_back({{"op", "save"}});
  }
  const fs::path file = dir / "saves.json";
  common::atomic_write(file, ops.dump());

  std::vector<testing::ChildResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([&, p] { results[p] = testing::run_child(kTool, {file.string()}); });
  }
  for (std::thread& t : threads) t.join();
  for (const testing::ChildResult& result : results) {
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::size_t start = 0;
    int answers = 0;
    int refused = 0;
    std::string first_refusal;
    while (start < result.out.size()) {
      const std::size_t end = result.out.find('\n', start);
      const json answer = json::parse(result.out.substr(start, end - start));
      if (answer["ok"] != true && refused++ == 0) first_refusal = answer.dump().substr(0, 400);
      ++answers;
      start = end + 1;
    }
    EXPECT_EQ(answers, static_cast<int>(ops.size()));
    EXPECT_EQ(refused, 0) << first_refusal;
  }

  std::vector<fs::path> files_of_rule;
  for (const auto& entry : fs::directory_iterator(dir / "rules")) {
    if (entry.path().extension() != ".json") continue;
    const json doc = common::parse_json(common::read_file(entry.path()));
    if (doc.value("rule_id", json()) == rule_id) files_of_rule.push_back(entry.path());
  }
  ASSERT_EQ(files_of_rule.size(), 1u);
  EXPECT_EQ(engine::load_rule(files_of_rule[0])["rule_id"], rule_id);
}

}  // namespace
}  // namespace trv
