// The stand-in fetch programs from the command line: refusals with their
// result line, the simulated environment, and the JV-Link helper.
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "jvlink/sid.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/jvfetch/sim_env.hpp"

namespace {

using namespace trv;
namespace tt = trv::testing;
using common::json;

// Finds the result by position: trailing newlines are skipped, then the text after the newline
// before that is parsed, so progress lines printed earlier don't matter. For "a\n{}\n", end is 3
// and start is 1, which gives substr(2, 2), the "{}". With a single line start is npos and the
// text is taken from 0. With empty output the length wraps round to 0 and the parser gets an empty
// string.
json last_line(const std::string& out) {
  const auto end = out.find_last_not_of('\n');
  const auto start = out.rfind('\n', end);
  return common::parse_json(out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1));
}

// Each case runs the real program as a child and expects exit code 2 plus a JSON result as the
// last line. An empty --sid has an identifier of its own, apart from the general one for bad
// arguments.
TEST(FetchProgram, RefusedCommandLinesEndWithTheirResult) {
  tt::TempDir dir;
  const std::string db = (dir.path() / "m.db").string();
  struct Case {
    std::vector<std::string> args;
    const char* identifier;
  } cases[] = {
      {{"--mode", "update", "--db", db}, "FETCH_BAD_ARGS"},
      {{"--mode", "setup"}, "FETCH_BAD_ARGS"},
      {{"--mode", "diff", "--db", db, "--years", "3"}, "FETCH_BAD_ARGS"},
      {{"--mode", "setup", "--db", db, "--dataspec", "RACE,HORSE"}, "FETCH_BAD_ARGS"},
      {{"--mode", "setup", "--db", db, "--option", "9"}, "FETCH_BAD_ARGS"},
      {{"--mode", "setup", "--db", db, "--sid", ""}, "SID_EMPTY"},
      {{"--mode", "setup", "--db", db, "--bogus", "1"}, "FETCH_BAD_ARGS"},
  };
  for (const Case& c : cases) {
    const tt::ChildResult r = tt::run_child(TRV_MASTER_FETCH, c.args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    const json result = last_line(r.out);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["identifier"], c.identifier) << r.out;
  }
  // One check after the loop is enough, since the cases that name a database all share this path.
  EXPECT_FALSE(std::filesystem::exists(db));
}

// Here the cases also vary the environment, where nullopt takes a variable away. Mistakes in the
// arguments or in the simulated clock exit with 2, a missing JV-Link with 1.
TEST(FetchProgram, TheRaceDayProgramRefusesBeforeWritingAnything) {
  tt::TempDir dir;
  const std::string out = (dir.path() / "raceday" / "20240526.sqlite").string();
  struct Case {
    std::vector<std::string> args;
    tt::EnvChanges env;
    const char* identifier;
    int exit_code;
  } cases[] = {
      {{"--out", out}, {}, "FETCH_BAD_ARGS", 2},
      {{"--date", "20240526"}, {}, "FETCH_BAD_ARGS", 2},
      {{"--date", "2024-02-30", "--out", out}, {}, "FETCH_BAD_ARGS", 2},
      {{"--date", "20240526", "--out", out, "--dataspec", "RACE"}, {}, "FETCH_BAD_ARGS", 2},
      {{"--date", "20240526", "--out", out, "--sid", ""}, {}, "SID_EMPTY", 2},
      {{"--date", "20240526", "--out", out}, {{"TRV_JV_SIM_NOW", "noon"}}, "FETCH_SIM_NOW", 2},
      {{"--date", "20240526", "--out", out}, {{"TRV_JV_SIM_DIR", std::nullopt}}, "FETCH_NO_JVLINK", 1},
  };
  for (const Case& c : cases) {
    const tt::ChildResult r = tt::run_child(TRV_RACEDAY_FETCH, c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    const json result = last_line(r.out);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["identifier"], c.identifier) << r.out;
    EXPECT_EQ(result["mode"], "raceday");
  }
  // Looks for the parent folder and not just the file: TempDir starts without it, so a program
  // that made the folder before refusing would fail here.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "raceday"));
}

TEST(FetchProgram, TheSimulatedWorldIsRead) {
  tt::TempDir dir;
  // These arguments stay the same for all three runs, so the different identifiers come from the
  // environment alone.
  const std::vector<std::string> args{"--mode", "diff", "--db", (dir.path() / "m.db").string()};
  // No simulated JV-Link: a failure of its own, nothing created.
  tt::ChildResult r = tt::run_child(TRV_MASTER_FETCH, args, {{"TRV_JV_SIM_DIR", std::nullopt}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_line(r.out)["identifier"], "FETCH_NO_JVLINK");
  r = tt::run_child(TRV_MASTER_FETCH, args, {{"TRV_JV_SIM_NOW", "2024-05-01 10:00"}});
  EXPECT_EQ(last_line(r.out)["identifier"], "FETCH_SIM_NOW");
  r = tt::run_child(TRV_MASTER_FETCH, args, {{"TRV_JV_SIM_FAULT", "crash_at_record=x"}});
  EXPECT_EQ(last_line(r.out)["identifier"], "FETCH_SIM_FAULT");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m.db"));
  // The parser is called directly for what it accepts: items split at commas, blanks around them
  // ignored, and a bare name as a switch.
  const jvfetch::SimFaults f = jvfetch::parse_faults(" slow=5, usage_key ,hang_at_record=3");
  EXPECT_EQ(f.slow.count(), 5);
  EXPECT_TRUE(f.usage_key);
  EXPECT_EQ(f.hang_at_record, 3);
  // Fault names must match in full; the beginning of hang_at_record is not enough.
  EXPECT_THROW(jvfetch::parse_faults("hang=1"), jvfetch::SimEnvError);
}

TEST(FetchProgram, TheHelperDetectsTheSimulatedJvLink) {
  tt::TempDir world;
  const std::vector<std::string> detect{"detect", "--sid", jvlink::DEFAULT_SID};
  tt::ChildResult r = tt::run_child(TRV_JV_HELPER, detect, {{"TRV_JV_SIM_DIR", world.path().string()}});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(last_line(r.out), (json{{"com", false}, {"installed", false}, {"init_rc", nullptr}, {"status", "missing"}}));
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the next child looks for it. Its presence turns the same folder from missing to
  // present.
  std::ofstream(world.path() / "simgen.json") << "{}\n";
  r = tt::run_child(TRV_JV_HELPER, detect, {{"TRV_JV_SIM_DIR", world.path().string()}});
  EXPECT_EQ(last_line(r.out), (json{{"com", true}, {"installed", true}, {"init_rc", 0}, {"status", "present"}}));
  // Without a display the settings dialog cannot open; it never asks for a key.
  r = tt::run_child(TRV_JV_HELPER, {"uiprops", "--sid", jvlink::DEFAULT_SID},
                         {{"TRV_JV_SIM_DIR", world.path().string()}, {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(last_line(r.out), (json{{"com", true}, {"ok", false}, {"rc", -1}}));
  // The helper needs --sid too, and refuses with the same exit code as the fetch programs.
  EXPECT_EQ(tt::run_child(TRV_JV_HELPER, {"detect"}).exit_code, 2);
}

}  // namespace
