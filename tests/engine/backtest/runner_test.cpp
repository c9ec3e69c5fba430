#include "engine/backtest/runner.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/backtest/runner_inputs.hpp"
#include "tests/engine/runner_card.hpp"

namespace trv::engine {
namespace {

using common::json;
using testing::card_elements;
using testing::card_race;
using testing::RaceDb;
namespace fs = std::filesystem;

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 12; ++i) card_race(db_, i);
    db_.rw().close();
    rule_ = dir_ / "rule.json";
    save_rule(new_rule_document(card_elements({}), "テスト"), rule_);
  }

  // The options mapping as the parser gives it, for an output name of its own.
  json opts(const std::string& out, json extra = json::object()) {
    json o = {{"--rule", rule_.string()},
              {"--period", "2024-01-01:2024-01-31"},
              {"--mode", "equal"},
              {"--out", (dir_ / out).string()},
              {"--odds", "final"},
              {"--master-db", db_.path().string()},
              {"--gate-sample", "1000"},
              {"--bootstrap", true},
              {"--no-warmup", false},
              {"--no-gate", false},
              {"--quiet", true},
              {"--verify-db", false},
              {"--axes-votes", false},
              {"period", {"2024-01-01", "2024-01-31"}},
              {"training_params", nullptr},
              {"gate_sample", 1000}};
    for (const auto& [k, v] : extra.items()) o[k] = v;
    o["_argv"] = {"--out", o["--out"]};
    return o;
  }

  json written(const std::string& out) { return common::parse_json(common::read_file(dir_ / out)); }

  std::string refusal(const json& o, const RunCallbacks& cb = {}) {
    try {
      run(o, cb);
    } catch (const common::IdentifierError& e) {
      return e.message();
    }
    return "ran";
  }

  RaceDb db_;
  trv::testing::TempDir dir_;
  fs::path rule_;
};

json without(json doc, std::initializer_list<const char*> cli_keys) {
  for (const char* k : cli_keys) doc["cli"].erase(k);
  return doc;
}

TEST_F(Runner, OneCanonicalDocumentPerRun) {
  std::vector<std::string> announced;
  RunCallbacks cb;
  cb.status = [&](const std::string& phase, const json& info) {
    if (info.empty()) announced.push_back(phase);
  };
  int progress = 0;
  cb.progress = [&](std::int64_t, std::int64_t) { ++progress; };
  const RunOutput a = run(opts("a.json"), cb);
  EXPECT_EQ(progress, 12);
  const std::string text = common::read_file(dir_ / "a.json");
  EXPECT_EQ(text, canonical_dump(a.document.to_json()));
  EXPECT_NE(text.back(), '\n');
  const json doc = common::parse_json(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cli", "confidence", "gate_report", "header", "races", "run_digest"}));
  EXPECT_EQ(doc["run_digest"], dump_digest(json{{"header", doc["header"]}, {"races", doc["races"]}}));
  EXPECT_EQ(doc["header"]["population"]["included_races"], 12);
  EXPECT_EQ(doc["header"]["master_db"]["name"], "race.db");
  EXPECT_EQ(doc["header"]["master_db"]["sha256"].get<std::string>().size(), 64u);
  const std::vector<std::string> order = {"rule_load", "compile", "identity_master", "open_db", "views",
                                          "validate_derivations", "prev_resolution", "population", "gate",
                                          "run_backtest", "digest"};
  EXPECT_EQ(announced, [&] {
    auto all = order;
    all.push_back("write");
    return all;
  }());
  std::vector<std::string> phase_keys;
  for (const auto& [k, v] : a.phases) phase_keys.push_back(k);
  EXPECT_EQ(phase_keys.back(), "write");
  json expected_cli = {{"rule_file", "rule.json"},
                       {"rule_file_sha256", sha256_of(rule_)},
                       {"rule_id", load_rule(rule_)["rule_id"]},
                       {"odds", "final"},
                       {"warmup", true},
                       {"bootstrap", true},
                       {"gate_sample_limit", 1000},
                       {"race_list_file", nullptr},
                       {"n_races", 12},
                       {"n_bets", 12},
                       {"n_settlements", 12}};
  EXPECT_EQ(without(doc, {"argv", "phases_sec"})["cli"], expected_cli);
  EXPECT_EQ(doc["cli"]["phases_sec"].size(), order.size());

  // Equal inputs, another output name: only the argument list and the seconds differ.
  run(opts("b.json"));
  EXPECT_EQ(without(written("b.json"), {"argv", "phases_sec"}), without(doc, {"argv", "phases_sec"}));
  EXPECT_NE(written("b.json")["cli"]["argv"], doc["cli"]["argv"]);
  // The name of a written document is never reused.
  EXPECT_THROW(run(opts("a.json")), common::FileExistsError);
  EXPECT_EQ(common::read_file(dir_ / "a.json"), text);
}

TEST_F(Runner, CachesAndSideKeysChangeNoResult) {
  run(opts("plain.json"));
  const json cached_opts = {{"--identity-cache-dir", (dir_ / "identity").string()}, {"--derived-cache-dir", (dir_ / "derived").string()}};
  run(opts("first.json", cached_opts));
  run(opts("second.json", cached_opts));
  EXPECT_EQ(trv::testing::names_in(dir_ / "derived").size(), 1u);
  EXPECT_EQ(trv::testing::names_in(dir_ / "identity").size(), 1u);
  const json plain = written("plain.json");
  for (const char* name : {"first.json", "second.json"}) {
    const json doc = written(name);
    for (const char* key : {"header", "races", "confidence", "gate_report", "run_digest"}) {
      EXPECT_EQ(canonical_dump(doc[key]), canonical_dump(plain[key])) << name << " " << key;
    }
  }
  run(opts("axes.json", {{"--axes-votes", true}}));
  const json axes = written("axes.json");
  for (const char* key : {"header", "races", "run_digest"}) EXPECT_EQ(axes[key], plain[key]) << key;
  for (const char* key : {"race_axes", "horse_axes", "votes", "odds_final_ref"}) EXPECT_TRUE(axes.contains(key)) << key;
  EXPECT_FALSE(axes.contains("odds_gap"));
  EXPECT_EQ(axes["race_axes"].size(), 12u);
  EXPECT_TRUE(axes["cli"]["phases_sec"].contains("axes_votes"));

  run(opts("bare.json", {{"--no-gate", true}, {"--bootstrap", false}}));
  const json bare = written("bare.json");
  EXPECT_FALSE(bare.contains("gate_report"));
  EXPECT_FALSE(bare.contains("confidence"));
  EXPECT_EQ(bare["cli"]["gate_sample_limit"], nullptr);
  EXPECT_EQ(bare["cli"]["bootstrap"], false);
  EXPECT_EQ(bare["run_digest"], plain["run_digest"]);

  run(opts("training.json", {{"training_params", {{"training_hanro", {{"window_days", 5}, {"max_lap1_tenths", 135}}},
                                                  {"training_wood", {{"window_days", 7}, {"max_lap1_tenths", 135}}}}}}));
  EXPECT_EQ(written("training.json")["header"]["training"].size(), 4u);
  EXPECT_NE(written("training.json")["confidence"]["seed"], plain["confidence"]["seed"]);
}

TEST_F(Runner, FixedRaceListAndRefusals) {
  common::atomic_write(dir_ / "races.txt", "2024010306010101\n\n 2024010106010101 \n2024010306010101\n");
  std::vector<std::string> announced;
  RunCallbacks cb;
  cb.status = [&](const std::string& phase, const json&) { announced.push_back(phase); };
  run(opts("list.json", {{"--races", (dir_ / "races.txt").string()}}), cb);
  const json doc = written("list.json");
  EXPECT_FALSE(doc["header"].contains("population"));
  EXPECT_EQ(doc["cli"]["race_list_file"], "races.txt");
  ASSERT_EQ(doc["races"].size(), 2u);
  EXPECT_EQ(doc["races"][0]["race_id"], "2024010106010101");
  EXPECT_EQ(doc["races"][1]["race_id"], "2024010306010101");
  EXPECT_EQ(doc["cli"]["phases_sec"]["population"], 0.0);
  EXPECT_EQ(std::count(announced.begin(), announced.end(), "population"), 0);

  common::atomic_write(dir_ / "blank.txt", "\n  \n");
  EXPECT_EQ(refusal(opts("x.json", {{"--races", (dir_ / "blank.txt").string()}})),
            "CLI_RACES_EMPTY: レース列ファイルが空: " + (dir_ / "blank.txt").string());
  EXPECT_EQ(refusal(opts("x.json", {{"--races", (dir_ / "races.txt").string()}, {"--oos", "in"}})),
            "CLI_OOS_WITH_RACES: --races（ゴールデン経路）とOOS分割は併用できない");
  EXPECT_EQ(refusal(opts("x.json", {{"--oos", "all"}})), "CLI_OOS_INVALID: --oosはin|out: 'all'");
  EXPECT_EQ(refusal(opts("x.json", {{"--rule", (dir_ / "none.json").string()}})),
            "CLI_FILE_NOT_FOUND: ルールJSONが無い: " + (dir_ / "none.json").string());
  // The declared mode is checked before the database is looked at.
  EXPECT_EQ(refusal(opts("x.json", {{"--mode", "fixed_amount"}, {"--master-db", "/nonexistent.db"}})),
            "CLI_MODE_MISMATCH: --mode='fixed_amount' だがルールの⑥資金配分は 'equal'（modeはelementsの一部＝rule_hashに効く。"
            "CLIは**申告の照合だけ**を行い、ルールを書き換えて別のrule_hashで走らせることはしない）");
  EXPECT_EQ(refusal(opts("x.json", {{"--master-db", ""}})), "CLI_FILE_NOT_FOUND: master DBが無い: ");
  EXPECT_EQ(refusal(opts("x.json", {{"--odds", "ts"}, {"--ts-db", "/nonexistent.db"}})),
            "CLI_FILE_NOT_FOUND: 時系列オッズDBが無い: /nonexistent.db");
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
}

TEST_F(Runner, CancelledRunsWriteNothing) {
  // The three boundaries of the pipeline, then the first race.
  const std::vector<std::string> details = {"母集団選定の後で停止", "指数の接続・実行前検査の後で停止",
                                            "データの欠けのチェックの後で停止",
                                            "レース処理の直前で停止（処理済み0/12・次=2024010106010101）"};
  for (std::size_t at = 0; at < details.size(); ++at) {
    std::size_t asked = 0;
    RunCallbacks cb;
    cb.cancel = [&] { return asked++ == at; };
    EXPECT_EQ(refusal(opts("c.json"), cb), "BACKTEST_CANCELLED: " + details[at]);
    EXPECT_FALSE(fs::exists(dir_ / "c.json"));
  }
  // The gatekeeper's boundary is asked without the gatekeeper too.
  std::size_t asked = 0;
  RunCallbacks cb;
  cb.cancel = [&] { return asked++ == 2; };
  EXPECT_EQ(refusal(opts("c.json", {{"--no-gate", true}}), cb), "BACKTEST_CANCELLED: データの欠けのチェックの後で停止");
  EXPECT_EQ(trv::testing::names_in(dir_.path()), (std::set<std::string>{"rule.json"}));
}

TEST_F(Runner, ExternalIndexes) {
  std::string csv;
  for (int i = 0; i < 12; ++i) {
    for (int u = 1; u <= 8; ++u) csv += testing::card_race_id(i) + "0" + std::to_string(u) + "," + std::to_string(u) + ".5\n";
  }
  common::atomic_write(dir_ / "speed.csv", csv);
  common::atomic_write(dir_ / "speed.meta.json",
                       R"({"id": "index_x1000", "name": "速度", "direction": "larger_better", "sentinel_values": []})");
  const json with_csv = {{"--index-csv", (dir_ / "speed.csv").string()}, {"--index-meta", (dir_ / "speed.meta.json").string()}};
  // A loaded index the rule does not use is dropped: no index note.
  run(opts("unused.json", with_csv));
  EXPECT_FALSE(written("unused.json")["header"].contains("index"));

  const fs::path indexed = dir_ / "indexed.json";
  save_rule(new_rule_document(card_elements({{"filter", {{"op", "and"},
                                                          {"items", {{{"col", "index_x1000"}, {"cmp", "between"},
                                                                      {"lo", 3000}, {"hi", 9000}}}}}}}),
                              "指数"),
            indexed);
  json o = opts("index.json", with_csv);
  o["--rule"] = indexed.string();
  run(o);
  const json doc = written("index.json");
  const json& note = doc["header"]["index"];
  EXPECT_EQ(note["n_races"], 12);
  EXPECT_EQ(note["n_races_covered"], 12);
  EXPECT_EQ(note["sources"], (json::array({{{"col", "index_x1000"}, {"source", "speed.csv"},
                                            {"source_sha256", sha256_of(dir_ / "speed.csv")}, {"n_rows", 96},
                                            {"n_null", 0}, {"n_rounded", 0}}})));
  // Horses 3 to 8 pass the filter; the two shortest odds among them are 3 and 4.
  EXPECT_EQ(doc["races"][0]["bets"][0]["combo"], "0304");
  EXPECT_TRUE(doc["cli"]["phases_sec"].contains("index_preflight"));

  common::atomic_write(dir_ / "registry.copy",
                       R"({"index_registry": [{"id": "index_x1000", "csv_path": ")" + (dir_ / "speed.csv").string() +
                           R"(", "direction": "larger_better"}]})");
  json both = o;
  both["--out"] = (dir_ / "both.json").string();
  both["--index-registry"] = (dir_ / "registry.copy").string();
  EXPECT_EQ(refusal(both), "INDEX_ID_CONFLICT: 取り込む指数の列名が重なっている: index_x1000（--index-csv と --index-registry の同時指定）");
  json registry_only = opts("registry.json", {{"--index-registry", (dir_ / "registry.copy").string()}});
  registry_only["--rule"] = indexed.string();
  run(registry_only);
  EXPECT_EQ(written("registry.json")["races"], doc["races"]);
}

}  // namespace
}  // namespace trv::engine
