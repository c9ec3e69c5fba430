// trv_jv_raceday_fetch: the race-day snapshot of one day from the simulated
// data service (tools/jvfetch/raceday_fetch.hpp).
//
//   trv_jv_raceday_fetch --date YYYYMMDD --out FILE [--sid SID] [--logdir DIR]
//
// The simulated world comes from TRV_JV_SIM_DIR, TRV_JV_SIM_NOW and
// TRV_JV_SIM_FAULT. The last line of standard output is the result (JSON);
// exit code 0 on success, 1 on failure, 2 for a refused command line.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "jvlink/sid.hpp"
#include "tools/jvfetch/master_fetch.hpp"
#include "tools/jvfetch/raceday_fetch.hpp"

int main(int argc, char** argv) {
  using namespace trv;
  const std::vector<std::string> args(argv, argv + argc);
  jvfetch::Output out(jvfetch::write_stdout);
  jvfetch::RacedayArgs parsed;
  try {
    parsed = jvfetch::parse_raceday_args(args);
  } catch (const jvlink::SidReject& e) {
    out.result(jvfetch::raceday_refused_result(e.identifier(), e.what(), args));
    return 2;
  } catch (const jvfetch::ArgsError& e) {
    std::cerr << "trv_jv_raceday_fetch: " << e.what() << "\n"
              << "usage: trv_jv_raceday_fetch --date YYYYMMDD --out FILE [--sid SID] [--logdir DIR]\n";
    out.result(jvfetch::raceday_refused_result(jvfetch::FETCH_BAD_ARGS, e.what(), args));
    return 2;
  }
  try {
    const jvfetch::SimEnv env = jvfetch::read_sim_env();
    return jvfetch::run_raceday_fetch(parsed, env, out);
  } catch (const common::IdentifierError& e) {
    out.result(jvfetch::raceday_refused_result(e.identifier(), e.detail(), args));
    return 2;
  } catch (const std::exception& e) {
    const common::Error* own = dynamic_cast<const common::Error*>(&e);
    out.result(jvfetch::raceday_refused_result(
        jvfetch::FETCH_LOAD_FAILED,
        std::string(own ? own->kind() : "exception") + ": " + common::utf8_replace_invalid(e.what()), args));
    return 1;
  }
}
