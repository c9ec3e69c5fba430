// The runner's argument list: its refusals in their order, as the console
// entry prints them, and the run options it builds.
#include "cli/args.hpp"

#include "cli/backtest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <tuple>

#include "common/files.hpp"
#include "engine/backtest/runner_inputs.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::cli {
namespace {

using common::json;

// A complete, valid argument list with the extras at its end. As a repeated option keeps its last
// value, base({"--period", "2024-01-01"}) replaces the good period and leaves the rest valid, so a
// case fails for its own reason alone.
std::vector<std::string> base(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"--rule", "r.json", "--period", "2019-01-01:2021-12-31", "--mode", "equal",
                                   "--out", "o.json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The message of the refusal, or "accepted" when the list passes, so a list that wrongly gets
// through shows up as a plain mismatch. Exceptions of other types are not caught and fail the
// test.
std::string refusal(const std::vector<std::string>& argv) {
  try {
    parse_args(argv);
  } catch (const CliError& e) {
    return e.message();
  }
  return "accepted";
}

TEST(Args, Refusals) {
  struct Case {
    std::vector<std::string> argv;
    // The message without the "[CLI-REJECT] " that the console entry puts before it.
    std::string message;
  };
  // Of the workout values, 30.1 seconds is 301 tenths, one past the limit of 300. The row with
  // "0,30.1" and "31,0" breaks both limits in both courses, yet the message names the two codes
  // once. Seconds past 64 bits are refused with the option and its text, while days that large end
  // in the same TRAINING_DAYS_RANGE message as 31.
  const std::vector<Case> cases = {
      {{"--rule"}, "CLI_ARG_VALUE_MISSING: --rule に値がない"},
      {base({"--oos"}), "CLI_ARG_VALUE_MISSING: --oos に値がない"},
      {base({"extra"}), "CLI_ARG_UNKNOWN: 未知の引数: 'extra'"},
      {base({"--odds=ts"}), "CLI_ARG_UNKNOWN: 未知の引数: '--odds=ts'"},
      {base({"--unknown", "x"}), "CLI_ARG_UNKNOWN: 未知の引数: '--unknown'"},
      // The walk comes first: an unknown argument wins over a missing option.
      {{"--mode", "equal", "bogus"}, "CLI_ARG_UNKNOWN: 未知の引数: 'bogus'"},
      {{"--mode", "equal"}, "CLI_ARG_MISSING: 必須引数が無い: --rule --period --out"},
      {{"--rule", "", "--period", "2019-01-01:2019-12-31", "--mode", "m", "--out", "o"},
       "CLI_ARG_MISSING: 必須引数が無い: --rule"},
      {base({"--odds", "TS"}), "CLI_ODDS_UNKNOWN: --odds='TS'（final/ts）"},
      {base({"--odds", ""}), "CLI_ODDS_UNKNOWN: --odds=''（final/ts）"},
      {base({"--period", "2024-01-01"}), "CLI_PERIOD_INVALID: --period='2024-01-01'（'開始:終了'の1コロン区切り）"},
      {base({"--period", "2024-01-01:2024-02-01:2024-03-01"}),
       "CLI_PERIOD_INVALID: --period='2024-01-01:2024-02-01:2024-03-01'（'開始:終了'の1コロン区切り）"},
      {base({"--period", "2024-1-1:2024-12-31"}), "CLI_PERIOD_INVALID: 開始='2024-1-1'（'YYYY-MM-DD'のみ）"},
      {base({"--period", "2024-01-01:2024/12/31"}), "CLI_PERIOD_INVALID: 終了='2024/12/31'（'YYYY-MM-DD'のみ）"},
      {base({"--period", "２０２４-01-01:2024-12-31"}), "CLI_PERIOD_INVALID: 開始='２０２４-01-01'（'YYYY-MM-DD'のみ）"},
      {base({"--period", "2024-12-31:2024-01-01"}), "CLI_PERIOD_INVALID: 開始>終了: [2024-12-31,2024-01-01]"},
      {base({"--period", "2024-01-01:2024-13-01"}), "CLI_PERIOD_INVALID: 終了='2024-13-01'（暦にない日付）"},
      {base({"--period", "2023-02-29:2023-12-31"}), "CLI_PERIOD_INVALID: 開始='2023-02-29'（暦にない日付）"},
      {base({"--training-hanro", "5"}), "CLI_TRAINING_INVALID: --training-hanro='5'（形は DAYS,SEC＝例 5,13.5）"},
      {base({"--training-hanro", ""}), "CLI_TRAINING_INVALID: --training-hanro=''（形は DAYS,SEC＝例 5,13.5）"},
      {base({"--training-wood", "5,1,2"}), "CLI_TRAINING_INVALID: --training-wood='5,1,2'（形は DAYS,SEC＝例 5,13.5）"},
      {base({"--training-hanro", "5.5,13.5"}), "CLI_TRAINING_INVALID: --training-hanro='5.5,13.5'（日数は整数＝例 5,13.5）"},
      {base({"--training-hanro", "5,13.55"}), "CLI_TRAINING_INVALID: --training-hanro='5,13.55'（秒は0.1きざみ＝例 5,13.5）"},
      // Amounts past 64 bits are out of range, not malformed.
      {base({"--training-hanro", "5,1180591620717411303424"}),
       "CLI_TRAINING_INVALID: --training-hanro='5,1180591620717411303424'（値が範囲の外（日は1〜30・秒は0.1〜30.0））"},
      {base({"--training-hanro", "1180591620717411303424,13.5"}),
       "CLI_TRAINING_INVALID: 値が範囲の外（日は1〜30・秒は0.1〜30.0）: ['TRAINING_DAYS_RANGE']"},
      {base({"--training-hanro", "31,13.5"}),
       "CLI_TRAINING_INVALID: 値が範囲の外（日は1〜30・秒は0.1〜30.0）: ['TRAINING_DAYS_RANGE']"},
      {base({"--training-hanro", "0,30.1", "--training-wood", "31,0"}),
       "CLI_TRAINING_INVALID: 値が範囲の外（日は1〜30・秒は0.1〜30.0）: ['TRAINING_DAYS_RANGE', 'TRAINING_TENTHS_RANGE']"},
      {base({"--gate-sample", "0"}), "CLI_GATE_SAMPLE_INVALID: --gate-sample=0（1以上）"},
      {base({"--gate-sample", "-3"}), "CLI_GATE_SAMPLE_INVALID: --gate-sample=-3（1以上）"},
      {base({"--gate-sample", "abc"}), "CLI_GATE_SAMPLE_INVALID: --gate-sample='abc'"},
      {base({"--gate-sample", ""}), "CLI_GATE_SAMPLE_INVALID: --gate-sample=''"},
      {base({"--gate-sample", "1.5"}), "CLI_GATE_SAMPLE_INVALID: --gate-sample='1.5'"},
      {base({"--index-csv", "/nonexistent/x.csv"}),
       "CLI_INDEX_META_MISSING: --index-meta が無く既定 /nonexistent/x.meta.json も存在しない"
       "（取込メタ＝並べ替えの向きの宣言は必須・名称は既定可）"},
  };
  for (const Case& c : cases) {
    // The same list goes through the parser here and through the whole console entry below, so the
    // wording and its printing are checked apart.
    EXPECT_EQ(refusal(c.argv), c.message) << c.argv.size();
    // The console entry: exit code 2 and one line on standard error.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Code 2 is for a refused argument list; a run that fails after its arguments were accepted
    // exits with 1.
    EXPECT_EQ(cli::main(c.argv), 2);
    // Reading a captured stream also ends its capture, so both streams are read in each pass
    // before the next one starts capturing again.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[CLI-REJECT] " + c.message + "\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

TEST(Args, RunOptions) {
  const Arguments a = parse_args(base());
  // Refers into a, which has to stay alive while o is used.
  const engine::RunOptions& o = a.run;
  // With only the required options given, the checks from here to the end of the block fix the
  // defaults of the others.
  EXPECT_EQ(o.rule, "r.json");
  EXPECT_EQ(o.period, (std::pair<std::string, std::string>{"2019-01-01", "2021-12-31"}));
  EXPECT_EQ(o.mode, "equal");
  EXPECT_EQ(o.out, "o.json");
  EXPECT_EQ(o.odds, engine::OddsKind::final);
  EXPECT_EQ(o.master_db, engine::default_master_db());
  // The gatekeeper is on by default with this sample; --no-gate turns the field into an empty
  // optional.
  EXPECT_EQ(o.gate_sample, 1000);
  EXPECT_TRUE(o.warmup);
  EXPECT_TRUE(o.bootstrap);
  EXPECT_FALSE(o.verify_db);
  EXPECT_FALSE(o.axes_votes);
  EXPECT_FALSE(a.quiet);
  EXPECT_TRUE(o.training_params.is_default());
  for (const auto* p : {&o.ts_db, &o.index_csv, &o.index_meta, &o.index_registry, &o.races, &o.identity_cache_dir,
                        &o.derived_cache_dir}) {
    EXPECT_FALSE(p->has_value());
  }
  EXPECT_FALSE(o.oos_segment.has_value());
  // The list is kept word for word as it was given.
  EXPECT_EQ(o.argv, base());
  ASSERT_TRUE(o.words);

  // Every option to its field.
  const auto all = parse_args(base({"--odds", "ts", "--ts-db", "t.db", "--master-db", "m.db", "--index-registry", "r.copy",
                                    "--races", "l.txt", "--oos", "in", "--identity-cache-dir", "i", "--derived-cache-dir",
                                    "d", "--gate-sample", "7", "--no-warmup", "--verify-db", "--axes-votes", "--quiet"}));
  // The values differ from the defaults checked above, so an option that is read but not stored
  // would be noticed.
  EXPECT_EQ(all.run.odds, engine::OddsKind::ts);
  EXPECT_EQ(all.run.ts_db, "t.db");
  EXPECT_EQ(all.run.master_db, "m.db");
  EXPECT_EQ(all.run.index_registry, "r.copy");
  EXPECT_EQ(all.run.races, "l.txt");
  EXPECT_EQ(all.run.oos_segment, "in");
  EXPECT_EQ(all.run.identity_cache_dir, "i");
  EXPECT_EQ(all.run.derived_cache_dir, "d");
  EXPECT_EQ(all.run.gate_sample, 7);
  EXPECT_FALSE(all.run.warmup);
  EXPECT_TRUE(all.run.verify_db);
  EXPECT_TRUE(all.run.axes_votes);
  EXPECT_TRUE(all.quiet);
  // The sample limit is checked with the gatekeeper off too, and then not used.
  EXPECT_EQ(parse_args(base({"--gate-sample", "7", "--no-gate"})).run.gate_sample, std::nullopt);

  // Repeats keep the last value; flags may repeat; the later bootstrap switch wins.
  const Arguments r = parse_args(base({"--rule", "b.json", "--quiet", "--quiet", "--bootstrap", "--no-bootstrap"}));
  // base() already gives r.json, so this is the second --rule winning.
  EXPECT_EQ(r.run.rule, "b.json");
  EXPECT_TRUE(r.quiet);
  EXPECT_FALSE(r.run.bootstrap);
  EXPECT_TRUE(parse_args(base({"--no-bootstrap", "--bootstrap"})).run.bootstrap);
  // A valued option takes the next argument whatever it looks like.
  EXPECT_EQ(parse_args(base({"--oos", "--quiet"})).run.oos_segment, "--quiet");
  // A leading space before the number is accepted, though "abc", "1.5" and an empty value are
  // refused.
  EXPECT_EQ(parse_args(base({"--gate-sample", " 5"})).run.gate_sample, 5);
  // 2024 is a leap year, so its 29 February passes where that of 2023 is refused as a date not in
  // the calendar.
  EXPECT_EQ(parse_args(base({"--period", "2024-02-29:2024-03-01"})).run.period.first, "2024-02-29");
  // Empty values that count as absent; --master-db "" and --oos "" stay for the run to refuse.
  const Arguments e = parse_args(base({"--ts-db", "", "--races", "", "--master-db", "", "--oos", ""}));
  EXPECT_FALSE(e.run.ts_db.has_value());
  EXPECT_FALSE(e.run.races.has_value());
  // The empty path stays and is not replaced by the default database.
  EXPECT_EQ(e.run.master_db, "");
  EXPECT_EQ(e.run.oos_segment, "");
}

TEST(Args, TrainingAndIndexMeta) {
  const engine::TrainingParams t = parse_args(base({"--training-wood", "7,14.0"})).run.training_params;
  // Pairs of days and tenths of a second: "7,14.0" becomes {7, 140}. Only the second course was
  // given, so the first keeps its default of 5 days and 13.5 seconds.
  EXPECT_EQ(t, (engine::TrainingParams{{5, 135}, {7, 140}}));
  // Spaces around either number are ignored.
  EXPECT_EQ(parse_args(base({"--training-hanro", " 5 , 13.5 "})).run.training_params.hanro.tenths, 135);

  trv::testing::TempDir dir;
  const std::string csv = (dir / "x.csv").string();
  // The default meta is the CSV's path with .meta.json in place of .csv, and it is taken only if
  // that file exists. The CSV itself is not created here: parsing does not ask for it.
  common::atomic_write(dir / "x.meta.json", "{}");
  const Arguments m = parse_args(base({"--index-csv", csv}));
  EXPECT_EQ(m.run.index_csv, csv);
  EXPECT_EQ(m.run.index_meta, dir / "x.meta.json");
  // A given meta is kept as given, whether it exists or not (the run checks it).
  EXPECT_EQ(parse_args(base({"--index-csv", csv, "--index-meta", "other.json"})).run.index_meta, "other.json");
}

// The options' fields, to compare two sets (the words are a function).
auto fields(const engine::RunOptions& o) {
  // The tuple holds copies, compared field by field. argv is left out because the test checks it
  // separately. A new option has to be added here by hand, or the round trip below will not notice
  // when it gets lost.
  return std::tuple(o.rule, o.period, o.mode, o.out, o.master_db, o.odds, o.ts_db, o.index_csv, o.index_meta,
                    o.index_registry, o.races, o.oos_segment, o.identity_cache_dir, o.derived_cache_dir,
                    o.training_params, o.gate_sample, o.warmup, o.bootstrap, o.verify_db, o.axes_votes);
}

// For failure messages only: nothing is quoted, so an argument with a space in it reads like two.
std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Writes options out as an argument list, parses that list and expects the same options back, so
// engine::argument_list and parse_args must change together.
TEST(Args, TheArgumentListOfAnyOptionsReadsBackToThem) {
  engine::RunOptions plain;
  plain.rule = "r.json";
  plain.period = {"2024-01-01", "2024-12-31"};
  plain.mode = "equal_payout";
  // The space checks that a path stays one argument, as the list is not split again on the way.
  plain.out = "out dir/o.json";
  plain.master_db = "m.db";
  // Each row changes a copy of plain. The workouts {30, 1} and {1, 300} are the ends of the
  // allowed ranges, 30 days with 0.1 seconds and 1 day with 30.0. The empty hold-out segment must
  // come back as a given empty value, not as an absent one.
  const std::vector<std::pair<const char*, std::function<void(engine::RunOptions&)>>> cases = {
      {"plain", [](engine::RunOptions&) {}},
      {"hold-out in", [](engine::RunOptions& o) { o.oos_segment = "in"; }},
      {"hold-out out", [](engine::RunOptions& o) { o.oos_segment = "out"; }},
      {"a segment for the run to refuse", [](engine::RunOptions& o) { o.oos_segment = ""; }},
      {"one course's workout", [](engine::RunOptions& o) { o.training_params.hanro = {7, 128}; }},
      {"both courses' workouts", [](engine::RunOptions& o) { o.training_params = {{30, 1}, {1, 300}}; }},
      {"index files",
       [](engine::RunOptions& o) {
         o.index_csv = "idx.csv";
         // Lies away from the CSV, so a list that left --index-meta out would not read back to the
         // same path.
         o.index_meta = "elsewhere/idx.meta.json";
         o.index_registry = "index_registry.copy";
       }},
      {"caches",
       [](engine::RunOptions& o) {
         o.identity_cache_dir = "cache/identity";
         o.derived_cache_dir = "cache/derived";
       }},
      {"time-series odds", [](engine::RunOptions& o) {
         // The odds kind and its database are set together, as a run on time-series odds would
         // name them.
         o.odds = engine::OddsKind::ts;
         o.ts_db = "t.db";
       }},
      {"a race list", [](engine::RunOptions& o) { o.races = "races.txt"; }},
      {"no gatekeeper", [](engine::RunOptions& o) { o.gate_sample.reset(); }},
      {"a sample", [](engine::RunOptions& o) { o.gate_sample = 7; }},
      {"the largest sample", [](engine::RunOptions& o) { o.gate_sample = std::numeric_limits<std::int64_t>::max(); }},
      {"switches",
       [](engine::RunOptions& o) {
         // All four are the opposite of the parser's defaults, so a switch left out of the list
         // would read back wrong.
         o.warmup = false;
         o.bootstrap = false;
         o.verify_db = true;
         o.axes_votes = true;
       }},
      {"the default database", [](engine::RunOptions& o) { o.master_db = engine::default_master_db(); }},
  };
  for (const auto& [name, change] : cases) {
    // A fresh copy for each row, so no change carries over to the next.
    engine::RunOptions options = plain;
    change(options);
    // Quiet is not a field of the run options: it goes to argument_list as a separate argument and
    // comes back beside them in Arguments.
    for (const bool quiet : {false, true}) {
      const std::vector<std::string> argv = engine::argument_list(options, quiet);
      const Arguments read = parse_args(argv);
      // The list is printed on failure, as the comparison itself only says that some field
      // differs.
      EXPECT_TRUE(fields(read.run) == fields(options)) << name << ": " << joined(argv);
      EXPECT_EQ(read.quiet, quiet) << name;
      // The parsed options carry the list they were read from, not the argv of the options it was
      // written from.
      EXPECT_EQ(read.run.argv, argv) << name;
    }
  }
}

}  // namespace
}  // namespace trv::cli
