// Run settings: the element assembly, the early checks, the runner's
// argument list (every form handed to the runner's own parser) and the
// progress line.

#include "screens/editor/run_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "cli/args.hpp"
#include "common/json.hpp"
#include "engine/index/index_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace bc = trv::screens::builder_core;
using trv::common::json;
using trv::common::parse_json;

TEST(AssembleElements, DefaultsAndSideValues) {
  EXPECT_EQ(bc::assemble_elements({}), parse_json(R"({
      "race_cond":{"op":"and","items":[]},"filter":{"op":"and","items":[]},
      "score":{"tables":[],"threshold":null},
      "rank":{"form":"top_n","n_top":3,"key":{"kind":"score"}},
      "construction":{"bet_type":"tansho","construction":"point","U":5},
      "allocation":{"mode":"equal","B":1000}})"));
  EXPECT_EQ(bc::assemble_elements({.oos_exclude = "half_year"})["oos"], parse_json(R"({"exclude":"half_year"})"));
  const json e = bc::assemble_elements({.race_tree = json::object(),
                                        .tables = parse_json(R"([{"col":"age"}])"),
                                        .threshold = 3,
                                        .t_asof = json(5),
                                        .holdout_pct = json(0),
                                        .oos_exclude = "one_year"});
  EXPECT_EQ(e["race_cond"], parse_json(R"({"op":"and","items":[]})"));
  EXPECT_EQ(e["score"], parse_json(R"({"tables":[{"col":"age"}],"threshold":3})"));
  EXPECT_EQ(e["asof"], parse_json(R"({"t_asof":5})"));
  EXPECT_EQ(e["oos"], parse_json(R"({"holdout_pct":0,"exclude":"one_year"})"));
}

TEST(RunSettings, EarlyChecksInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(bc::RunSettings&)> change;
    std::string findings;
  };
  const std::vector<Case> cases{
      {"defaults", [](bc::RunSettings&) {}, ""},
      {"start after end",
       [](bc::RunSettings& s) {
         s.period_start = "2026-01-10";
         s.period_end = "2026-01-09";
       },
       "period_end:UI_PERIOD_INVALID:開始日が終了日より後です"},
      {"form only, no calendar", [](bc::RunSettings& s) { s.period_start = "2024-13-45"; }, ""},
      {"full-width digits pass the form",
       [](bc::RunSettings& s) {
         s.period_start = "２０２４-01-01";
         s.period_end = "２０２４-１２-31";
       },
       ""},
      {"slashes", [](bc::RunSettings& s) { s.period_start = "2024/01/01"; },
       "period_start:UI_PERIOD_INVALID:開始日は YYYY-MM-DD で入力してください"},
      {"blanks are stripped for the form, not for the order",
       [](bc::RunSettings& s) {
         s.period_start = " 2027-01-01";
         s.period_end = "";
       },
       "period_end:UI_PERIOD_INVALID:終了日は YYYY-MM-DD で入力してください"},
      {"odds", [](bc::RunSettings& s) { s.odds = "live"; }, "odds:UI_ODDS_UNKNOWN:オッズ供給は ts/final のどれかです"},
      {"gate sample 0", [](bc::RunSettings& s) { s.gate_sample = "0"; },
       "gate_sample:UI_GATE_SAMPLE_INVALID:データの欠けのチェックのサンプル数は1以上の整数です（空欄なら既定）"},
      {"gate sample abc", [](bc::RunSettings& s) { s.gate_sample = "abc"; },
       "gate_sample:UI_GATE_SAMPLE_INVALID:データの欠けのチェックのサンプル数は1以上の整数です（空欄なら既定）"},
      {"gate sample blank", [](bc::RunSettings& s) { s.gate_sample = "  "; }, ""},
      {"mode", [](bc::RunSettings& s) { s.mode = " "; }, "mode:UI_MODE_REQUIRED:資金配分がルールから取れていません"},
      {"all at once",
       [](bc::RunSettings& s) {
         s.period_start = "x";
         s.period_end = "y";
         s.odds = "";
         s.gate_sample = "-1";
         s.mode = "";
       },
       "period_start:UI_PERIOD_INVALID:開始日は YYYY-MM-DD で入力してください|"
       "period_end:UI_PERIOD_INVALID:終了日は YYYY-MM-DD で入力してください|"
       "odds:UI_ODDS_UNKNOWN:オッズ供給は ts/final のどれかです|"
       "gate_sample:UI_GATE_SAMPLE_INVALID:データの欠けのチェックのサンプル数は1以上の整数です（空欄なら既定）|"
       "mode:UI_MODE_REQUIRED:資金配分がルールから取れていません"},
  };
  for (const auto& c : cases) {
    auto s = bc::default_run_settings();
    c.change(s);
    std::string got;
    for (const auto& i : bc::validate_run_settings(s)) {
      got += (got.empty() ? "" : "|") + *i.nid + ":" + i.code + ":" + i.message;
      EXPECT_EQ(i.severity, "error");
    }
    EXPECT_EQ(got, c.findings) << c.name;
  }
}

TEST(RunSettings, ArgumentListsTheRunnerAccepts) {
  trv::testing::TempDir dir;
  const std::string csv = (dir / "idx.csv").string();
  std::ofstream(csv) << "";
  std::ofstream(trv::engine::meta_path_for(csv)) << "{}";
  const std::vector<std::string> fixed = {"--rule", "r.json", "--period", "2021-08-23:2026-08-16", "--mode",
                                          "equal",  "--odds", "ts",       "--out",  "o.json",  "--quiet"};
  EXPECT_EQ(bc::build_run_argv(bc::default_run_settings(), "r.json", "o.json"), fixed);

  struct Case {
    std::string name;
    std::function<void(bc::RunSettings&)> change;
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases{
      {"defaults", [](bc::RunSettings&) {}, {}},
      {"flags",
       [](bc::RunSettings& s) {
         s.no_warmup = true;
         s.axes_votes = true;
       },
       {"--no-warmup", "--axes-votes"}},
      {"gate sample stripped", [](bc::RunSettings& s) { s.gate_sample = " 500 "; }, {"--gate-sample", "500"}},
      {"blank gate sample is the default", [](bc::RunSettings& s) { s.gate_sample = "  "; }, {}},
      {"hold-out out", [](bc::RunSettings& s) { s.oos = "out"; }, {"--oos", "out"}},
      {"hold-out in", [](bc::RunSettings& s) { s.oos = "in"; }, {"--oos", "in"}},
      {"hold-out none", [](bc::RunSettings& s) { s.oos = "none"; }, {}},
      {"blank registry", [](bc::RunSettings& s) { s.index_registry = " \u3000"; }, {}},
      {"every path",
       [&](bc::RunSettings& s) {
         s.odds = "final";
         s.mode = "fixed_amount";
         s.index_csv = csv;
         s.index_registry = " " + (dir / "index_registry.copy").string() + " ";
         s.master_db = (dir / "m.db").string();
         s.identity_cache_dir = (dir / "id").string();
         s.derived_cache_dir = (dir / "dv").string();
         s.training_hanro = "5,13.5";
         s.training_wood = "7,12.0";
       },
       {"--index-csv", csv, "--index-registry", (dir / "index_registry.copy").string(), "--master-db",
        (dir / "m.db").string(), "--identity-cache-dir", (dir / "id").string(), "--derived-cache-dir",
        (dir / "dv").string(), "--training-hanro", "5,13.5", "--training-wood", "7,12.0"}},
      {"everything",
       [&](bc::RunSettings& s) {
         s.no_warmup = true;
         s.gate_sample = "1";
         s.axes_votes = true;
         s.oos = "in";
         s.index_csv = csv;
       },
       {"--no-warmup", "--gate-sample", "1", "--axes-votes", "--oos", "in", "--index-csv", csv}},
  };
  for (const auto& c : cases) {
    auto s = bc::default_run_settings();
    c.change(s);
    ASSERT_TRUE(bc::validate_run_settings(s).empty()) << c.name;
    const auto argv = bc::build_run_argv(s, "r.json", "o.json");
    const std::vector<std::string> head = {"--rule", "r.json", "--period", s.period_start + ":" + s.period_end,
                                           "--mode", s.mode,   "--odds",   s.odds,
                                           "--out",  "o.json", "--quiet"};
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 11), head) << c.name;
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 11, argv.end()), c.tail) << c.name;
    try {
      (void)trv::cli::parse_args(argv);
    } catch (const trv::common::Error& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(RunStatus, ProgressLines) {
  const json gb = {{"done_bytes", 524288000}, {"total_bytes", 2147483648LL}};
  const json mb = {{"done_bytes", 52428800}, {"total_bytes", 104857600}};
  const std::vector<std::tuple<std::optional<std::string>, json, std::string>> cases{
      {"gate", nullptr, "データの欠けを調べています…"},
      {"compile", nullptr, "ルールを読み込んでいます…"},
      {"new_phase", nullptr, "実行中（new_phase）…"},
      {std::nullopt, nullptr, "実行中（）…"},
      {"identity_master", gb, "マスターDBの同一性検査中… 0.5 / 2.0 GB"},
      {"identity_ts", mb, "時系列オッズDBの同一性検査中… 50 / 100 MB"},
      {"identity_ts", json{{"done_bytes", 5}}, "時系列オッズDBの同一性検査中…"},
      {"identity_ts", json{{"done_bytes", "x"}, {"total_bytes", 3}}, "時系列オッズDBの同一性検査中…"},
      {"identity_ts", json{{"done_bytes", 0}, {"total_bytes", 0}}, "時系列オッズDBの同一性検査中… 0 / 0 MB"},
      // Ties go to even: 0.5 MB and 1.5 MB, 1.25 GB and 1.75 GB.
      {"write", json{{"done_bytes", 524288}, {"total_bytes", 1572864}}, "結果を書き出しています… 0 / 2 MB"},
      {"write", json{{"done_bytes", 1342177280LL}, {"total_bytes", 1879048192LL}},
       "結果を書き出しています… 1.2 / 1.8 GB"},
      {"write", json{{"done_bytes", "1073741824"}, {"total_bytes", 1073741824}}, "結果を書き出しています… 1.0 / 1.0 GB"},
  };
  for (const auto& [key, detail, line] : cases) EXPECT_EQ(bc::format_run_status(key, detail), line) << line;
  EXPECT_EQ(bc::RUN_STATUS_WORDING.size(), 13u);
}
