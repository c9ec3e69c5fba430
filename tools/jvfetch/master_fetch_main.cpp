// trv_jv_master_fetch: the initial build and the differential update of a
// race database from the simulated data service (tools/jvfetch/master_fetch.hpp).
//
//   trv_jv_master_fetch --mode setup --db DB [--sid SID] [--years N] [--option 3|4]
//                       [--logdir DIR] [--dataspec RACE,SLOP,WOOD]
//   trv_jv_master_fetch --mode diff --db DB [--sid SID] [--option N] [--logdir DIR]
//                       [--dataspec RACE,SLOP,WOOD]
//
// The simulated world comes from TRV_JV_SIM_DIR, TRV_JV_SIM_NOW and
// TRV_JV_SIM_FAULT. The last line of standard output is the result (JSON);
// exit code 0 on success, 1 on failure, 2 for a refused command line.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "jvlink/sid.hpp"
#include "tools/jvfetch/master_fetch.hpp"

namespace {

using namespace trv;

void print_result(jvfetch::Output& out, const common::ordered_json& result) { out.result(result); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  jvfetch::Output out(jvfetch::write_stdout);
  jvfetch::FetchArgs parsed;
  try {
    parsed = jvfetch::parse_fetch_args(args);
  } catch (const jvlink::SidReject& e) {
    print_result(out, jvfetch::refused_result(e.identifier(), e.what(), args));
    return 2;
  } catch (const jvfetch::ArgsError& e) {
    std::cerr << "trv_jv_master_fetch: " << e.what() << "\n"
              << "usage: trv_jv_master_fetch --mode setup|diff --db DB [--sid SID] [--years N] [--option N]"
                 " [--logdir DIR] [--dataspec RACE,SLOP,WOOD]\n";
    print_result(out, jvfetch::refused_result(jvfetch::FETCH_BAD_ARGS, e.what(), args));
    return 2;
  }
  try {
    const jvfetch::SimEnv env = jvfetch::read_sim_env();
    return jvfetch::run_master_fetch(parsed, env, out);
  } catch (const common::IdentifierError& e) {
    print_result(out, jvfetch::refused_result(e.identifier(), e.detail(), args));
    return 2;
  } catch (const std::exception& e) {
    const common::Error* own = dynamic_cast<const common::Error*>(&e);
    print_result(out, jvfetch::refused_result(jvfetch::FETCH_LOAD_FAILED,
                                              std::string(own ? own->kind() : "exception") + ": " +
                                                  common::utf8_replace_invalid(e.what()),
                                              args));
    return 1;
  }
}
