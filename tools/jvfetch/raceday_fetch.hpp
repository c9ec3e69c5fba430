#pragma once
// The stand-in race-day fetch program: the race-day snapshot of one target
// day (jvlink/raceday/snapshot.hpp) from the simulated service's race-day
// slices, decoded through the race data layer as the real program would
// decode what JV-Link's real-time requests hand it.
//
// What the application relies on: every path comes from the command line;
// the snapshot at --out is replaced whole or not at all (a stopped or failed
// run leaves the previous one); standard output carries progress lines and,
// last, one JSON object with the result (`ok` decides, never the exit code).
//
// The slices realtime/YYYYMMDD/HHMM/*.jvd announced up to the simulated
// clock are read in time order and folded: per race the latest RA, per
// horse the latest SE, per race and bet type the latest odds record, per
// horse the latest weight. Each real-time data kind is one step:
//   0B15  race information and changes (RA, SE)
//   0B11  horse weights (WH)
//   0B31  win, place, bracket quinella odds (O1)
//   0B32  quinella odds (O2)
//   0B33  quinella place odds (O3)

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "tools/jvfetch/fetch_output.hpp"
#include "tools/jvfetch/sim_env.hpp"

namespace trv::jvfetch {

// Identifiers of the program's own failures (see also master_fetch.hpp).
inline constexpr std::string_view FETCH_NO_DATA = "FETCH_NO_DATA";
inline constexpr std::string_view FETCH_WRITE_FAILED = "FETCH_WRITE_FAILED";

struct RacedayArgs {
  std::string target_date;  // YYYY-MM-DD
  std::filesystem::path out;
  std::string sid;
  std::filesystem::path logdir;
  std::vector<std::string> argv;  // as given, the program first
};

// ArgsError (or SidReject) for a command line the program cannot run:
//   --date YYYYMMDD|YYYY-MM-DD --out FILE [--sid SID] [--logdir DIR]
RacedayArgs parse_raceday_args(const std::vector<std::string>& argv);

// Runs one fetch and writes its result as the last line; answers the exit
// code (0 success, 1 failure).
int run_raceday_fetch(const RacedayArgs& args, const SimEnv& env, Output& out);

// The result line of a command line or environment refused before anything
// was read (exit code 2 follows).
common::ordered_json raceday_refused_result(std::string_view identifier, const std::string& message,
                                            const std::vector<std::string>& argv);

}  // namespace trv::jvfetch
