// trv_resultsctl over a results document whose rule file in the data
// folder's rules folder is damaged: the failure names that file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kTool = fs::path(TRV_BINARY_DIR) / "cli" / "resultsctl" / "trv_resultsctl";

TEST(Resultsctl, TheSummaryNamesACorruptRuleFile) {
  trv::testing::TempDir dir;
  const std::string hash(64, 'a');
  trv::common::atomic_write(dir / "r.json", R"({"header":{"mode":"equal","rule_hash":")" + hash +
                                                R"("},"races":[],"run_digest":"x","confidence":{},"gate_report":{},"cli":{}})");
  fs::create_directories(dir / "rules");
  const fs::path rule = dir / "rules" / (hash.substr(0, 16) + ".json");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{not json"},
      {"cut short", "{\"rule_format\": 1, "},
      {"a byte-order mark", "\xEF\xBB\xBF{}"},
      {"not UTF-8", "{\"a\": \"\xFF\"}"},
  };
  for (const Case& c : cases) {
    trv::common::atomic_write(rule, c.text);
    const auto r = trv::testing::run_child(kTool, {"summary", (dir / "r.json").string()},
                                           {{"TRV_GUI_WORKDIR", dir.path().string()}});
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out;
    EXPECT_NE(r.err.find("[RESULTSCTL-FAIL]"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(rule.string()), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
