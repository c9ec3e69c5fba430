#pragma once
// The stand-in master fetch program: the initial build (setup) and the
// differential update (diff) of a race database from the simulated data
// service, through the race data layer's loader as the real program would
// load what JV-Link hands it.
//
// What the application relies on: every path comes from the command line;
// standard output carries progress lines and, last, one JSON object with the
// result (`ok` decides, never the exit code); a stopped or failed run keeps
// what it committed and the next run continues from there; the database's
// write-ahead log is empty when the program ends; the update state files lie
// in master_state beside the database:
//   <stem>_state.json                 the watermark per data kind ("JV:RACE":
//                                     {last_ts, updated, records})
//   _<stem>_builddb_state.json and    the initial build's ledgers ({"setup":
//   _<stem>_builddb_state_slop/wood   {complete, fromtime, option,
//                                     window_done, window_total, last_file}})
//
// The initial build imports the period from 1 January of (now's year minus
// --years) to now, per data kind, in windows of one calendar year, each
// committed whole; a ledger moves once its windows are in the database file.
// It follows the plan rule of the home screen (screens/home/setup_plan.hpp):
// with two kinds or more, a kind already built for the same period is
// skipped. The units are decoded ahead (jvlink::LoadAhead) while earlier
// windows go in: the next window of the first kind, and every window of the
// later kinds, which then go in together. The write-ahead log is moved into
// the database file on a thread of its own while the loads go on
// (WalCheckpointer), and emptied at the end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "tools/jvfetch/fetch_output.hpp"
#include "tools/jvfetch/sim_env.hpp"

namespace trv::jvfetch {

inline constexpr int SETUP_DEFAULT_YEARS = 10;
inline constexpr int SETUP_DEFAULT_OPTION = 4;
// Identifiers of the program's own results.
inline constexpr std::string_view FETCH_DONE = "FETCH_DONE";
inline constexpr std::string_view FETCH_BAD_ARGS = "FETCH_BAD_ARGS";
inline constexpr std::string_view FETCH_NO_JVLINK = "FETCH_NO_JVLINK";
inline constexpr std::string_view FETCH_LOAD_FAILED = "FETCH_LOAD_FAILED";
inline constexpr std::string_view JV_KEY = "jv_key";
// JVOpen's answer to a usage key it cannot confirm.
inline constexpr int JV_KEY_RC = -301;

class ArgsError : public common::ValueError {
 public:
  explicit ArgsError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "ArgsError"; }
};

struct FetchArgs {
  std::string mode;  // setup or diff
  std::filesystem::path db;
  std::string sid;
  std::optional<int> years;
  std::optional<int> option;
  std::filesystem::path logdir;
  std::vector<std::string> dataspec;  // RACE, SLOP, WOOD in the order given
  std::vector<std::string> argv;      // as given, the program first
};

// ArgsError for a command line the program cannot run.
FetchArgs parse_fetch_args(const std::vector<std::string>& argv);

// Runs one fetch and writes its result as the last line; answers the exit
// code (0 success, 1 failure).
int run_master_fetch(const FetchArgs& args, const SimEnv& env, Output& out);

// The result line of a refused command line (exit code 2 follows).
common::ordered_json refused_result(std::string_view identifier, const std::string& message,
                                    const std::vector<std::string>& argv);

}  // namespace trv::jvfetch
