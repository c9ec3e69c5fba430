#pragma once
// The simulated world the stand-in fetch programs read, from the environment:
//
//   TRV_JV_SIM_DIR    a folder written by trv_jv_simgen: what the data service
//                     holds (stored/ units, realtime/ slices)
//   TRV_JV_SIM_NOW    the simulated clock, YYYY-MM-DDTHH:MM (local time): only
//                     units delivered by then exist; unset, the real clock
//   TRV_JV_SIM_FAULT  injected faults, comma-separated:
//                       crash_at_record=N  the program dies (SIGKILL) once N
//                                          records of this run are taken in
//                       hang               it stops writing and never ends,
//                                          after the first data request
//                       hang_at_record=N   the same once N records are in
//                       garbage            it prints undecodable bytes and no
//                                          result line, and ends with 0
//                       usage_key          JV-Link refuses the usage key
//                       slow=MS            it waits MS ms after each unit

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "jvlink/source_clock.hpp"

namespace trv::jvfetch {

inline constexpr const char* ENV_SIM_DIR = "TRV_JV_SIM_DIR";
inline constexpr const char* ENV_SIM_NOW = jvlink::ENV_SIM_NOW;
inline constexpr const char* ENV_SIM_FAULT = "TRV_JV_SIM_FAULT";

// A refused environment: an identifier of the fetch programs and its text.
TRV_IDENTIFIER_ERROR(SimEnvError)

struct SimFaults {
  std::optional<std::int64_t> crash_at_record;
  std::optional<std::int64_t> hang_at_record;
  bool hang = false;
  bool garbage = false;
  bool usage_key = false;
  std::chrono::milliseconds slow{0};
};

struct SimEnv {
  std::filesystem::path dir;  // empty: no simulated JV-Link on this machine
  common::CivilTime now;
  std::string now_stamp;      // YYYYMMDDhhmm59: every unit delivered within that minute
  SimFaults faults;
};

// Reads the three variables. SimEnvError FETCH_SIM_NOW or FETCH_SIM_FAULT for
// a value that does not read.
SimEnv read_sim_env();
SimFaults parse_faults(const std::string& text);
common::CivilTime parse_sim_now(const std::string& text);

// Whether the simulated JV-Link is installed: the folder holds a world.
bool sim_installed(const SimEnv& env);

}  // namespace trv::jvfetch
