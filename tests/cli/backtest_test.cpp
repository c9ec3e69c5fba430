// The console entry end to end: exit codes, the refusal lines of failed
// runs as the command line words them (bad inputs among them), the console lines of a run and the
// sample rules repeating themselves with and without caches, and a win and
// a quinella rule on the purchase-time odds of the sample archive.
#include "cli/backtest.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/backtest/results_doc.hpp"
#include "engine/source/db_identity.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/sample_db.hpp"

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
  const std::string rule = (kRules / "typical_umaren_box.json").string();
  const auto argv = [&](const std::string& rule_file, const std::string& mode, std::vector<std::string> extra) {
    std::vector<std::string> a = {"--rule", rule_file, "--period", "2024-01-01:2024-12-31", "--mode", mode, "--out", out,
                                  "--quiet"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  common::atomic_write(dir / "broken.json", "{");
  common::atomic_write(dir / "speed.csv", "202401010601010101,1.5\n");
  common::atomic_write(dir / "speed.meta.json", R"({"id": "index_x1000", "direction": "larger_better"})");
  common::atomic_write(dir / "registry.copy", R"({"index_registry": [{"id": "index_x1000", "csv_path": ")" +
                                                  (dir / "speed.csv").string() + R"(", "direction": "larger_better"}]})");
  common::atomic_write(dir / "empty.copy", "{}");
  common::atomic_write(dir / "empty\x1b[2J.copy", "{}");
  common::atomic_write(dir / "empty.db", "");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(dir / "loop_b.json", dir / "loop_a.json");
  fs::create_symlink(dir / "loop_a.json", dir / "loop_b.json");
  fs::create_symlink(dir / "nowhere.json", dir / "dangling.json");
  struct Case {
    std::vector<std::string> argv;
    std::string err;  // the whole line, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {argv((dir / "none.json").string(), "equal", {}),
       "[CLI-FAIL] CLI_FILE_NOT_FOUND: CLI_FILE_NOT_FOUND: ルールJSONが無い: " + (dir / "none.json").string() + "\n"},
      {argv((dir / "fifo.json").string(), "equal", {}),
       "[CLI-FAIL] CLI_FILE_NOT_FOUND: CLI_FILE_NOT_FOUND: ルールJSONが通常のファイルでない（not a regular file）: " +
           (dir / "fifo.json").string() + "\n"},
      {argv((dir / "loop_a.json").string(), "equal", {}),
       "[CLI-FAIL] CLI_FILE_NOT_FOUND: CLI_FILE_NOT_FOUND: ルールJSONのシンボリックリンクが循環している（symbolic link loop）: " +
           (dir / "loop_a.json").string() + "\n"},
      {argv((dir / "dangling.json").string(), "equal", {}),
       "[CLI-FAIL] CLI_FILE_NOT_FOUND: CLI_FILE_NOT_FOUND: ルールJSONのシンボリックリンクの先が無い（dangling symbolic link）: " +
           (dir / "dangling.json").string() + "\n"},
      // The declared mode is checked before the race database is looked at.
      {argv(rule, "equal", {"--master-db", "/nonexistent.db"}),
       "[CLI-FAIL] CLI_MODE_MISMATCH: CLI_MODE_MISMATCH: --mode='equal' だがルールの⑥資金配分は 'equal_payout'"
       "（modeはelementsの一部＝rule_hashに効く。CLIは**申告の照合だけ**を行い、ルールを書き換えて別のrule_hashで走らせることはしない）\n"},
      {argv((dir / "broken.json").string(), "equal", {}),
       "[CLI-FAIL] JsonParseError: " + (dir / "broken.json").string() + ": JSON parse error…"},
      {argv(rule, "equal_payout", {"--index-csv", (dir / "speed.csv").string(), "--index-registry", (dir / "registry.copy").string()}),
       "[CLI-FAIL] INDEX_ID_CONFLICT: INDEX_ID_CONFLICT: 取り込む指数の列名が重なっている: index_x1000"
       "（--index-csv と --index-registry の同時指定）\n"},
      {argv(rule, "equal_payout", {"--index-registry", (dir / "empty.copy").string()}),
       "[CLI-FAIL] CLI_ARG_VALUE_MISSING: CLI_ARG_VALUE_MISSING: --index-registry の写しが読めない: " +
           (dir / "empty.copy").string() + "（KeyError: 'index_registry'）\n"},
      // Outside text reaches the terminal escaped.
      {argv(rule, "equal_payout", {"--index-registry", (dir / "empty\x1b[2J.copy").string()}),
       "[CLI-FAIL] CLI_ARG_VALUE_MISSING: CLI_ARG_VALUE_MISSING: --index-registry の写しが読めない: " +
           (dir / "empty\\x1b[2J.copy").string() + "（KeyError: 'index_registry'）\n"},
      // A taken output name is refused before the rule is read; a repeated option keeps its last value.
      {argv((dir / "broken.json").string(), "equal", {"--out", (dir / "empty.copy").string()}),
       "[CLI-FAIL] CLI_OUT_EXISTS: CLI_OUT_EXISTS: 結果JSONが既にある: " + (dir / "empty.copy").string() +
           "（同じ名前には書かない）\n"},
      {argv(rule, "equal_payout", {"--master-db", (dir / "empty.db").string()}),
       "[CLI-FAIL] CLI_DB_WRONG_KIND: CLI_DB_WRONG_KIND: master DBが競走データベースでない: " + (dir / "empty.db").string() +
           "（無い表: races, entries, horses, training_hanro, training_wood, payouts, race_bet_status_hr, race_refunds, "
           "race_meta_hr, votes_final, race_bet_status_h1, odds_final, race_bet_status_odds, race_bet_status）\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_main(c.argv);
    EXPECT_EQ(o.code, 1) << c.err;
    const std::string ellipsis = "…";
    if (c.err.size() > ellipsis.size() && c.err.compare(c.err.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      EXPECT_EQ(o.err.rfind(c.err.substr(0, c.err.size() - ellipsis.size()), 0), 0u) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists(out));
}

// The sample rules over the sample race database (scripts/test builds it
// and names it in TRV_SAMPLE_DB).
class SampleRules : public ::testing::Test {
 protected:
  void SetUp() override {
    TRV_SAMPLE_DB_OR_SKIP(db);
    db_ = db.string();
  }
  Outcome run_rule(const std::string& stem, const std::string& out, std::vector<std::string> extra = {},
                   bool quiet = true) {
    const json doc = common::parse_json(common::read_file(kRules / (stem + ".json")));
    std::vector<std::string> argv = {"--rule", (kRules / (stem + ".json")).string(), "--period", "2024-01-01:2024-01-31",
                                     "--mode", doc["elements"]["allocation"]["mode"].get<std::string>(), "--out",
                                     (dir_ / out).string(), "--master-db", db_};
    if (quiet) argv.push_back("--quiet");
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

// An export to a name that is not UTF-8 is written and answered, with the
// name shown as undecodable text is shown elsewhere.
TEST_F(SampleRules, ExportToANameThatIsNotUtf8) {
  ASSERT_EQ(run_rule("typical_umaren_box", "r.json").code, 0);
  const fs::path target = dir_ / "o\xfe.csv";
  const std::string line = "TRV_GUI_WORKDIR='" + dir_.path().string() + "' '" TRV_BINARY_DIR
                           "/cli/resultsctl/trv_resultsctl' bets-csv '" + (dir_ / "r.json").string() + "' '" +
                           target.string() + "' >'" + (dir_ / "answer").string() + "' 2>&1";
  const int raw = std::system(line.c_str());
  const std::string answer = common::read_file(dir_ / "answer");
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << answer;
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_TRUE(answer.find("o\uFFFD.csv") != std::string::npos || answer.find("o\\ufffd.csv") != std::string::npos)
      << answer;
}

// Purchase-time odds from the time-series archive that scripts/sample-db
// writes beside the sample database: a win rule and a quinella rule over
// four months across the turn of the sample years, with the as-of odds
// beside the final ones.
TEST_F(SampleRules, PurchaseTimeOddsFromTheSampleArchive) {
  const fs::path archive = fs::path(db_).parent_path() / "trv_odds_ts.db";
  if (!fs::exists(archive)) GTEST_SKIP() << "no time-series archive beside " << db_;
  const fs::path ids = dir_ / "identity";
  for (const std::string stem : {"tansho_favourite", "typical_umaren_box"}) {
    const json rule = common::parse_json(common::read_file(kRules / (stem + ".json")));
    const Outcome o = run_main({"--rule", (kRules / (stem + ".json")).string(), "--period", "2023-11-01:2024-02-29",
                                "--mode", rule["elements"]["allocation"]["mode"].get<std::string>(), "--out",
                                (dir_ / (stem + ".json")).string(), "--master-db", db_, "--odds", "ts", "--ts-db",
                                archive.string(), "--identity-cache-dir", ids.string(), "--axes-votes"});
    ASSERT_EQ(o.code, 0) << stem << ": " << o.err;
    EXPECT_NE(o.out.find("\n[GAP]  odds_gap="), std::string::npos) << o.out;
    const json doc = written(stem + ".json");
    // The archive's identity is the head of its chain.
    const json identity = engine::db_identity(archive, {}, false, ids);
    EXPECT_EQ(doc["header"]["ts_source"], identity) << stem;
    EXPECT_EQ(engine::read_identity_sidecar(archive, ids)->at("kind"), "chain");
    // Every race with bets has its as-of and final odds side by side; they
    // differ for some combinations, and a few races had no odds in time.
    std::size_t with_bets = 0, cells = 0, moved = 0, missing = 0;
    for (const json& race : doc["races"])
      if (!race["bets"].empty()) {
        ++with_bets;
        EXPECT_TRUE(doc["odds_gap"].contains(race["race_id"].get<std::string>())) << race["race_id"];
      }
    for (const auto& [race_id, combos] : doc["odds_gap"].items())
      for (const auto& [combo, cell] : combos.items()) {
        ++cells;
        moved += cell["asof_x10"] != cell["final_x10"];
        missing += cell["asof_status"] == "none";
      }
    EXPECT_EQ(doc["odds_gap"].size(), with_bets) << stem;
    EXPECT_GT(with_bets, 300u) << stem;
    EXPECT_GT(moved, cells / 2) << stem;
    EXPECT_LT(missing, cells / 20) << stem;
  }
}

TEST_F(SampleRules, ConsoleLinesAndSegmentRefusals) {
  // Without --quiet the run's lines come before the entry's own.
  const Outcome o = run_rule("typical_umaren_box", "loud.json", {"--axes-votes"}, false);
  ASSERT_EQ(o.code, 0) << o.err;
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start < o.out.size()) {
    const std::size_t nl = o.out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    tags.push_back(o.out.substr(start, o.out.find(' ', start) - start));
    start = nl + 1;
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"[RULE]", "[RULE]", "[DB]", "[PREP]", "[ODDS]", "[POP]", "[GATE]", "[AXES]",
                                            "[OUT]", "[CI]", "[DONE]"}));
  EXPECT_EQ(o.err, "");

  // The segment is refused when the run reaches the population.
  for (const auto& [extra, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--oos", "all"}, "CLI_OOS_INVALID: CLI_OOS_INVALID: --oosはin|out: 'all'"},
           {{"--oos", ""}, "CLI_OOS_INVALID: CLI_OOS_INVALID: --oosはin|out: ''"},
           {{"--oos", "in", "--races", (dir_ / "none.txt").string()},
            "CLI_OOS_WITH_RACES: CLI_OOS_WITH_RACES: --races（ゴールデン経路）とOOS分割は併用できない"}}) {
    const Outcome r = run_rule("typical_umaren_box", "x.json", extra);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[CLI-FAIL] " + err + "\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
}

}  // namespace
}  // namespace trv::cli
