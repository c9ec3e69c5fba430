// Run settings: the element assembly, the page's settings read with their
// findings, the run options and the argument list a page run records
// (every form handed to the runner's own parser), and the progress line.

#include "screens/editor/run_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cli/args.hpp"
#include "common/json.hpp"
#include "engine/backtest/runner_inputs.hpp"

namespace bc = trv::screens::builder_core;
using trv::common::json;
using trv::common::parse_json;

// The first comparison is against the whole object, so it also shows that asof and oos are left
// out entirely when no argument asks for them, while every other section gets a default.
TEST(AssembleElements, DefaultsAndSideValues) {
  EXPECT_EQ(bc::assemble_elements({}), parse_json(R"({
      "race_cond":{"op":"and","items":[]},"filter":{"op":"and","items":[]},
      "score":{"tables":[],"threshold":null},
      "rank":{"form":"top_n","n_top":3,"key":{"kind":"score"}},
      "construction":{"bet_type":"tansho","construction":"point","U":5},
      "allocation":{"mode":"equal","B":1000}})"));
  // With only the exclusion given, oos holds that one key. holdout_pct is absent rather than null.
  EXPECT_EQ(bc::assemble_elements({.oos_exclude = "half_year"})["oos"], parse_json(R"({"exclude":"half_year"})"));
  // An empty object as the race tree must come out as the same empty "and" group as no tree at
  // all. The holdout_pct of 0 must survive as a value, so a presence check by truthiness would
  // fail here.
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

// The page's form of the default settings.
json page_defaults() { return trv::common::to_sorted_json(bc::run_settings_form(bc::default_run_settings())); }

// Every case edits a fresh copy of the default form and compares all findings joined into one
// string, field:code:message with "|" between them. That pins the order as well as the content:
// period_start, period_end, odds, gate_sample, mode.
TEST(RunSettings, EarlyChecksInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string findings;
  };
  const std::vector<Case> cases{
      {"defaults", [](json&) {}, ""},
      {"start after end",
       [](json& s) {
         // The two dates are one day apart, the smallest span that is out of order. The finding is
         // placed on period_end, not on the start.
         s["period_start"] = "2026-01-10";
         s["period_end"] = "2026-01-09";
       },
       "period_end:UI_PERIOD_INVALID:開始日が終了日より後です"},
      // A date the calendar lacks is refused on its own field, and has no
      // order with the other bound.
      {"start not in the calendar", [](json& s) { s["period_start"] = "2024-13-01"; },
       "period_start:UI_PERIOD_NOT_A_DATE:開始日の 2024-13-01 は暦にない日付です"},
      {"end not in the calendar",
       [](json& s) {
         s["period_start"] = "2024-01-01";
         s["period_end"] = "2024-13-01";
       },
       "period_end:UI_PERIOD_NOT_A_DATE:終了日の 2024-13-01 は暦にない日付です"},
      {"both not in the calendar, in other digits",
       [](json& s) {
         // The day is typed in full-width digits, but the message quotes 2023-02-30 in ASCII, so
         // digits are normalised before the text is quoted. The start would also sort after the
         // end, yet no order finding appears, because neither bound is a real date. 2023 is no
         // leap year, which rules out the 29th.
         s["period_start"] = "2023-02-３０";
         s["period_end"] = "2023-02-29";
       },
       "period_start:UI_PERIOD_NOT_A_DATE:開始日の 2023-02-30 は暦にない日付です|"
       "period_end:UI_PERIOD_NOT_A_DATE:終了日の 2023-02-29 は暦にない日付です"},
      {"a leap day is a date", [](json& s) {
         // Using the same day for both bounds also shows that a period of one day is in order:
         // only a start strictly after the end is refused.
         s["period_start"] = "2024-02-29";
         s["period_end"] = "2024-02-29";
       },
       ""},
      {"full-width digits pass the form",
       [](json& s) {
         s["period_start"] = "２０２４-01-01";
         s["period_end"] = "２０２４-１２-31";
       },
       ""},
      {"slashes", [](json& s) { s["period_start"] = "2024/01/01"; },
       "period_start:UI_PERIOD_INVALID:開始日は YYYY-MM-DD で入力してください"},
      {"blanks are stripped for the form, not for the order",
       [](json& s) {
         // Stripped of its blank, the start has a valid form and lies after the default end. Since
         // the end is empty and fails its own form check, that is the only finding and no
         // comparison is made.
         s["period_start"] = " 2027-01-01";
         s["period_end"] = "";
       },
       "period_end:UI_PERIOD_INVALID:終了日は YYYY-MM-DD で入力してください"},
      {"the dates named in other digits or with blanks are in order too",
       [](json& s) {
         // Once normalised the bounds are 2024-12-01 and 2024-01-01, so the order finding appears
         // although neither was typed in plain form.
         s["period_start"] = "2024-１２-01";
         s["period_end"] = " 2024-01-01";
       },
       "period_end:UI_PERIOD_INVALID:開始日が終了日より後です"},
      {"odds", [](json& s) { s["odds"] = "live"; }, "odds:UI_ODDS_UNKNOWN:オッズ供給は ts/final のどれかです"},
      {"gate sample 0", [](json& s) { s["gate_sample"] = "0"; },
       "gate_sample:UI_GATE_SAMPLE_INVALID:データの欠けのチェックのサンプル数は1以上の整数です（空欄なら既定）"},
      {"gate sample abc", [](json& s) { s["gate_sample"] = "abc"; },
       "gate_sample:UI_GATE_SAMPLE_INVALID:データの欠けのチェックのサンプル数は1以上の整数です（空欄なら既定）"},
      {"gate sample blank", [](json& s) { s["gate_sample"] = "  "; }, ""},
      {"mode", [](json& s) { s["mode"] = " "; }, "mode:UI_MODE_REQUIRED:資金配分がルールから取れていません"},
      {"all at once",
       [](json& s) {
         // Each field reports once and no field stops the checks of the next. With both dates
         // malformed there is no order finding on top of the two form findings.
         s["period_start"] = "x";
         s["period_end"] = "y";
         s["odds"] = "";
         s["gate_sample"] = "-1";
         s["mode"] = "";
       },
       "period_start:UI_PERIOD_INVALID:開始日は YYYY-MM-DD で入力してください|"
       "period_end:UI_PERIOD_INVALID:終了日は YYYY-MM-DD で入力してください|"
       "odds:UI_ODDS_UNKNOWN:オッズ供給は ts/final のどれかです|"
       "gate_sample:UI_GATE_SAMPLE_INVALID:データの欠けのチェックのサンプル数は1以上の整数です（空欄なら既定）|"
       "mode:UI_MODE_REQUIRED:資金配分がルールから取れていません"},
      {"absent keys are empty", [](json& s) { s = json::object(); },
       "period_start:UI_PERIOD_INVALID:開始日は YYYY-MM-DD で入力してください|"
       "period_end:UI_PERIOD_INVALID:終了日は YYYY-MM-DD で入力してください|"
       "odds:UI_ODDS_UNKNOWN:オッズ供給は ts/final のどれかです|"
       "mode:UI_MODE_REQUIRED:資金配分がルールから取れていません"},
  };
  for (const auto& c : cases) {
    json page = page_defaults();
    // A change may replace the whole page, as the last case does with an empty object. Four fields
    // then report a finding, but gate_sample does not, since blank there means the default.
    c.change(page);
    std::string got;
    // The loop reads a data member of a temporary, and binding to that member keeps the whole
    // result alive until the loop ends. A function returning a reference to the list would not
    // give that guarantee in older C++ standards.
    for (const auto& i : bc::read_run_settings(page).issues) {
      // The dereference relies on every finding carrying the name of its form field in nid.
      got += (got.empty() ? "" : "|") + *i.nid + ":" + i.code + ":" + i.message;
      EXPECT_EQ(i.severity, "error");
    }
    EXPECT_EQ(got, c.findings) << c.name;
  }
}

TEST(RunSettings, ReadOnceIntoTheirTypes) {
  // The defaults come back through the page's form.
  const bc::RunSettings defaults = bc::read_run_settings(page_defaults()).settings;
  // Reading the form and writing it again must give back the default settings, so no field may be
  // lost or changed on the way.
  EXPECT_EQ(bc::run_settings_form(defaults), bc::run_settings_form(bc::default_run_settings()));
  // The text comparison also fixes the order of the keys and their JSON types: an unset gate
  // sample is an empty string and not null, and the flags are real booleans.
  EXPECT_EQ(bc::run_settings_form(defaults).dump(),
            R"({"period_start":"2021-08-23","period_end":"2026-08-16","odds":"ts","no_warmup":false,)"
            R"("gate_sample":"","mode":"equal","axes_votes":false,"oos":""})");

  json page = page_defaults();
  // This mixes full-width digits, a leading ASCII space and a trailing ideographic space. All of
  // it has to reduce to 2024-01-01.
  page["period_start"] = " ２０２４-０１-01\u3000";
  page["period_end"] = "2024-12-31";
  page["odds"] = "final";
  page["gate_sample"] = " ５００ ";
  // The flags are read by truthiness, not by type: the number 1 and the non-empty string "x" both
  // switch their flag on.
  page["no_warmup"] = 1;
  page["axes_votes"] = "x";
  page["oos"] = "out";
  // The leading blank stays in the value that is read. Blanks matter only to the check for a
  // missing mode, where " " alone counts as empty.
  page["mode"] = " fixed_amount";
  // The files and the workout parameters are the host's, never the page's.
  page["master_db"] = "/elsewhere.db";
  page["training_hanro"] = "9,9.9";
  const bc::RunSettingsRead read = bc::read_run_settings(page);
  ASSERT_TRUE(read.issues.empty());
  const bc::RunSettings& s = read.settings;
  EXPECT_EQ(s.period_start, "2024-01-01");
  EXPECT_EQ(s.period_end, "2024-12-31");
  EXPECT_EQ(s.odds, trv::engine::OddsKind::final);
  EXPECT_EQ(s.gate_sample, 500);
  EXPECT_TRUE(s.no_warmup);
  EXPECT_TRUE(s.axes_votes);
  EXPECT_EQ(s.oos, bc::HoldoutSide::out);
  EXPECT_EQ(s.mode, " fixed_amount");
  EXPECT_FALSE(s.master_db.has_value());
  EXPECT_TRUE(s.training.is_default());

  // The side is matched exactly as written, so "IN" in capitals falls back to none, as does null.
  const struct {
    json oos;
    bc::HoldoutSide side;
  } sides[] = {{"in", bc::HoldoutSide::in}, {"out", bc::HoldoutSide::out}, {"none", bc::HoldoutSide::none},
               {"IN", bc::HoldoutSide::none}, {nullptr, bc::HoldoutSide::none}};
  for (const auto& c : sides) {
    page["oos"] = c.oos;
    EXPECT_EQ(bc::read_run_settings(page).settings.oos, c.side) << c.oos;
  }
  // Twenty digits exceed the largest 64-bit signed value, 9223372036854775807. The reading stops
  // at that maximum instead of wrapping round to some other number.
  page["gate_sample"] = "99999999999999999999";
  EXPECT_EQ(bc::read_run_settings(page).settings.gate_sample, std::numeric_limits<std::int64_t>::max());
  // A JSON number is accepted as well as text.
  page["gate_sample"] = 7;
  EXPECT_EQ(bc::read_run_settings(page).settings.gate_sample, 7);
  // Blank becomes an empty optional rather than 0, which lets run_options tell "not given" from a
  // number and put in the runner's default.
  page["gate_sample"] = "";
  EXPECT_EQ(bc::read_run_settings(page).settings.gate_sample, std::nullopt);
}

// The argument list a page run records: the one the runner was handed
// before its options were made directly, and one its parser accepts.
TEST(RunSettings, ArgumentListsTheRunnerAccepts) {
  // These eleven entries open every list. Optional arguments follow them, which is why the cases
  // below state only a tail.
  const std::vector<std::string> fixed = {"--rule", "r.json", "--period", "2021-08-23:2026-08-16", "--mode",
                                          "equal",  "--odds", "ts",       "--out",  "o.json",  "--quiet"};
  const auto list = [](const bc::RunSettings& s) {
    return trv::engine::argument_list(bc::run_options(s, "r.json", "o.json"), true);
  };
  // The path is asked for rather than written out, so the expected lists hold whatever default the
  // engine gives.
  const std::string master = trv::engine::default_master_db();
  std::vector<std::string> defaults = fixed;
  // The default settings name no master database, yet the recorded list still spells out the path
  // that was used.
  defaults.insert(defaults.end(), {"--master-db", master});
  EXPECT_EQ(list(bc::default_run_settings()), defaults);

  struct Case {
    std::string name;
    std::function<void(bc::RunSettings&)> change;
    std::vector<std::string> tail;
  };
  // The tails fix the order of the optional arguments, which does not depend on the order in which
  // a case sets the fields.
  const std::vector<Case> cases{
      {"defaults", [](bc::RunSettings&) {}, {"--master-db", master}},
      {"flags",
       [](bc::RunSettings& s) {
         s.no_warmup = true;
         s.axes_votes = true;
       },
       {"--no-warmup", "--axes-votes", "--master-db", master}},
      {"gate sample", [](bc::RunSettings& s) { s.gate_sample = 500; }, {"--gate-sample", "500", "--master-db", master}},
      {"hold-out out", [](bc::RunSettings& s) { s.oos = bc::HoldoutSide::out; }, {"--oos", "out", "--master-db", master}},
      {"hold-out in", [](bc::RunSettings& s) { s.oos = bc::HoldoutSide::in; }, {"--oos", "in", "--master-db", master}},
      {"every path",
       [](bc::RunSettings& s) {
         // Odds and mode belong to the opening entries, so they do not show in this tail. The head
         // built in the loop below picks them up.
         s.odds = trv::engine::OddsKind::final;
         s.mode = "fixed_amount";
         s.index_registry = "/r/index_registry.copy";
         s.master_db = "/d/m.db";
         s.identity_cache_dir = "/d/id";
         s.derived_cache_dir = "/d/dv";
       },
       {"--index-registry", "/r/index_registry.copy", "--master-db", "/d/m.db", "--identity-cache-dir", "/d/id",
        "--derived-cache-dir", "/d/dv"}},
      {"default workout parameters give no argument",
       [](bc::RunSettings& s) { s.training = trv::engine::TrainingParams{}; }, {"--master-db", master}},
      {"both courses once either differs", [](bc::RunSettings& s) { s.training.wood = {7, 120}; },
       {"--master-db", master, "--training-hanro", "5,13.5", "--training-wood", "7,12.0"}},
      {"everything",
       [](bc::RunSettings& s) {
         // The second workout number is held in tenths: 128 is written as 12.8. Only hanro is
         // changed here, but wood is written too, with its default of 5,13.5.
         s.no_warmup = true;
         s.gate_sample = 1;
         s.axes_votes = true;
         s.oos = bc::HoldoutSide::in;
         s.index_registry = "/r/c";
         s.master_db = "/m.db";
         s.training.hanro = {7, 128};
       },
       {"--no-warmup", "--gate-sample", "1", "--axes-votes", "--oos", "in", "--index-registry", "/r/c", "--master-db",
        "/m.db", "--training-hanro", "7,12.8", "--training-wood", "5,13.5"}},
  };
  for (const auto& c : cases) {
    auto s = bc::default_run_settings();
    c.change(s);
    const auto argv = list(s);
    // The head is rebuilt from the changed settings because a case may alter the mode or the odds.
    const std::vector<std::string> head = {"--rule", "r.json", "--period", s.period_start + ":" + s.period_end,
                                           "--mode", s.mode,   "--odds", s.odds == trv::engine::OddsKind::ts ? "ts" : "final",
                                           "--out",  "o.json", "--quiet"};
    // The 11 is the length of head and has to change together with it, here and in the next
    // comparison.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 11), head) << c.name;
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 11, argv.end()), c.tail) << c.name;
    // Only acceptance is tested, so the parsed result is dropped. Catching the error names the
    // failing case and lets the remaining cases run.
    try {
      (void)trv::cli::parse_args(argv);
    } catch (const trv::common::Error& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(RunSettings, OptionsOfARun) {
  bc::RunSettings s = bc::default_run_settings("equal_payout");
  s.gate_sample = 9;
  s.oos = bc::HoldoutSide::out;
  s.master_db = "/m.db";
  s.training.hanro = {7, 128};
  const trv::engine::RunOptions o = bc::run_options(s, "rules/r.json", "results/o.json");
  EXPECT_EQ(o.rule, "rules/r.json");
  EXPECT_EQ(o.out, "results/o.json");
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the commas inside the template list and the braces.
  EXPECT_EQ(o.period, (std::pair<std::string, std::string>{"2021-08-23", "2026-08-16"}));
  EXPECT_EQ(o.mode, "equal_payout");
  EXPECT_EQ(o.odds, trv::engine::OddsKind::ts);
  EXPECT_EQ(o.gate_sample, 9);
  // The enum value of the settings becomes the text the runner takes.
  EXPECT_EQ(o.oos_segment, "out");
  EXPECT_EQ(o.master_db, "/m.db");
  EXPECT_EQ(o.training_params.hanro, (trv::engine::WorkoutWindow{7, 128}));
  // The sense is reversed between the two types: no_warmup is false in the settings, so warmup is
  // true in the options.
  EXPECT_TRUE(o.warmup);
  EXPECT_TRUE(o.bootstrap);
  EXPECT_FALSE(o.verify_db);
  EXPECT_FALSE(o.index_csv.has_value());
  EXPECT_TRUE(o.argv.empty());  // the run record writes it
  // The console entry's words for a fault, as its own runs give them.
  ASSERT_TRUE(o.words);
  EXPECT_EQ(o.words({trv::engine::OptionFault::Kind::segment_unknown, {"x"}}), "--oosはin|out: 'x'");
  // Without a gatekeeper sample of its own, the runner's.
  EXPECT_EQ(bc::run_options(bc::default_run_settings(), "r", "o").gate_sample, trv::engine::DEFAULT_SAMPLE_LIMIT);
}

TEST(RunStatus, ProgressLines) {
  // The total decides the unit for both numbers. 524288000 bytes are 500 MB, but beside a total of
  // 2 GB they are shown as 0.5 GB (0.488 rounded to one decimal).
  const json gb = {{"done_bytes", 524288000}, {"total_bytes", 2147483648LL}};
  const json mb = {{"done_bytes", 52428800}, {"total_bytes", 104857600}};
  // Byte counts appear only if both can be read as numbers: a missing total or the text "x" leaves
  // just the phase's words, while the numeric text "1073741824" counts. A total of 0 is still
  // shown. An unknown phase is quoted in a general line, and no phase leaves its brackets empty.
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
  // The phases the runner and the worker announce (a page run with side
  // outputs and an index), each in words of its own.
  for (const char* phase : {"rule_load", "index_load", "compile", "identity_master", "open_db", "views",
                            "validate_derivations", "prev_resolution", "identity_ts", "population",
                            "index_preflight", "gate", "run_backtest", "digest", "axes_votes", "write", "summary"}) {
    // The opening bracket after the general words marks the fallback line, so its absence shows
    // that the phase has an entry of its own.
    EXPECT_EQ(bc::format_run_status(std::string(phase)).find("実行中（"), std::string::npos) << phase;
  }
  EXPECT_EQ(bc::format_run_status(std::string("axes_votes")), "分析タブの集計をしています…");
  // This equals the number of phases in the loop above, so a new wording must be added to that
  // list as well as counted here.
  EXPECT_EQ(bc::RUN_STATUS_WORDING.size(), 17u);
}
