#include "cli/backtest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/backtest/results_doc.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::cli {
namespace {

using common::json;
namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
};

Outcome run_main(const std::vector<std::string>& argv) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = cli::main(argv);
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

const fs::path kRules = fs::path(TRV_TEST_DATA) / "rules";

TEST(BacktestMain, FailedRunsExitWithOne) {
  trv::testing::TempDir dir;
  const auto out = (dir / "o.json").string();
  Outcome o = run_main({"--rule", (dir / "none.json").string(), "--period", "2024-01-01:2024-12-31", "--mode", "equal",
                        "--out", out});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "[CLI-FAIL] CLI_FILE_NOT_FOUND: CLI_FILE_NOT_FOUND: ルールJSONが無い: " + (dir / "none.json").string() + "\n");
  o = run_main({"--rule", (kRules / "typical_umaren_box.json").string(), "--period", "2024-01-01:2024-12-31", "--mode",
                "equal", "--out", out, "--master-db", "/nonexistent.db"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind("[CLI-FAIL] CLI_MODE_MISMATCH: CLI_MODE_MISMATCH: --mode='equal' だがルールの⑥資金配分は 'equal_payout'", 0), 0u)
      << o.err;
  common::atomic_write(dir / "broken.json", "{");
  o = run_main({"--rule", (dir / "broken.json").string(), "--period", "2024-01-01:2024-12-31", "--mode", "equal", "--out",
                out});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind("[CLI-FAIL] JsonParseError: JSON parse error", 0), 0u) << o.err;
  EXPECT_FALSE(fs::exists(out));
}

// The sample rules over the sample race database (scripts/test builds it
// and names it in TRV_SAMPLE_DB).
class SampleRules : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* db = std::getenv("TRV_SAMPLE_DB");
    if (db == nullptr || !fs::exists(db)) GTEST_SKIP() << "TRV_SAMPLE_DB names no sample race database";
    db_ = db;
  }
  Outcome run_rule(const std::string& stem, const std::string& out, std::vector<std::string> extra = {}) {
    const json doc = common::parse_json(common::read_file(kRules / (stem + ".json")));
    std::vector<std::string> argv = {"--rule", (kRules / (stem + ".json")).string(), "--period", "2024-01-01:2024-01-31",
                                     "--mode", doc["elements"]["allocation"]["mode"].get<std::string>(), "--out",
                                     (dir_ / out).string(), "--master-db", db_, "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_main(argv);
  }
  json written(const std::string& out) { return common::parse_json(common::read_file(dir_ / out)); }

  std::string db_;
  trv::testing::TempDir dir_;
};

TEST_F(SampleRules, EachRuleRunsAndRepeatsItself) {
  // The typical rule without caches, then every rule with them (the first
  // run fills them), then the typical rule again from the caches.
  const std::vector<std::string> caches = {"--identity-cache-dir", (dir_ / "identity").string(), "--derived-cache-dir",
                                           (dir_ / "derived").string()};
  ASSERT_EQ(run_rule("typical_umaren_box", "plain.json").code, 0);
  ASSERT_EQ(run_rule("typical_umaren_box", "c1.json", caches).code, 0);
  for (const auto& e : fs::directory_iterator(kRules)) {
    const std::string stem = e.path().stem().string();
    const Outcome o = run_rule(stem, stem + ".json", caches);
    EXPECT_EQ(o.code, 0) << stem << ": " << o.err;
    EXPECT_EQ(o.out.rfind("[DONE] total=", 0), 0u) << o.out;
    EXPECT_GT(written(stem + ".json")["cli"]["n_bets"].get<int>(), 0) << stem;
  }
  ASSERT_EQ(run_rule("typical_umaren_box", "c2.json", caches).code, 0);
  const auto comparable = [](json doc) {
    doc["cli"].erase("argv");
    doc["cli"].erase("phases_sec");
    return engine::canonical_dump(doc);
  };
  const json plain = written("plain.json");
  for (const char* name : {"c1.json", "c2.json", "typical_umaren_box.json"}) {
    const json doc = written(name);
    EXPECT_NE(doc["cli"]["argv"], plain["cli"]["argv"]) << name;
    EXPECT_EQ(comparable(doc), comparable(plain)) << name;
  }
}

}  // namespace
}  // namespace trv::cli
