/*
 * Reads the simulated world's folder, clock and faults from environment variables into one SimEnv.
 * read_sim_env() hands the clock and fault texts to their parsers, which throw SimEnvError on text
 * they cannot read, and sim_installed() later tests whether the folder holds a world.
 */
#include "tools/jvfetch/sim_env.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "jvlink/source_clock.hpp"

namespace trv::jvfetch {

namespace {

std::optional<std::int64_t> count_of(std::string_view text) {
  // Fifteen digits always fit a long long, so stoll cannot overflow.
  if (!common::is_ascii_digits(text) || text.size() > 15) return std::nullopt;
  return std::stoll(std::string(text));
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

SimFaults parse_faults(const std::string& text) {
  SimFaults f;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma the item runs to the end of the text, and start then passes the size
    // and ends the loop. "hang,slow=50" gives "hang" (start 5), then "slow=50" (start 13, past the
    // size of 12).
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = common::strip_ascii(std::string_view(text).substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const std::string name = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    const auto need = [&]() -> std::int64_t {
      const auto n = count_of(value);
      if (!n) throw SimEnvError("FETCH_SIM_FAULT", "fault '" + name + "' needs a whole number: '" + item + "'");
      return *n;
    };
    // The plain switches match only without "=", so "hang=1" is refused as unknown.
    if (name == "crash_at_record") f.crash_at_record = need();
    else if (name == "hang_at_record") f.hang_at_record = need();
    else if (name == "slow") f.slow = std::chrono::milliseconds(need());
    else if (name == "hang" && eq == std::string::npos) f.hang = true;
    else if (name == "garbage" && eq == std::string::npos) f.garbage = true;
    else if (name == "usage_key" && eq == std::string::npos) f.usage_key = true;
    else throw SimEnvError("FETCH_SIM_FAULT", "unknown fault '" + item + "' in " + std::string(ENV_SIM_FAULT));
  }
  return f;
}

common::CivilTime parse_sim_now(const std::string& text) {
  const auto t = jvlink::parse_source_now(text);
  if (!t) throw SimEnvError("FETCH_SIM_NOW", std::string(ENV_SIM_NOW) + " must be YYYY-MM-DDTHH:MM: '" + text + "'");
  return *t;
}

SimEnv read_sim_env() {
  SimEnv env;
  if (const char* dir = std::getenv(ENV_SIM_DIR); dir != nullptr && *dir != '\0') env.dir = dir;
  const char* now = std::getenv(ENV_SIM_NOW);
  // An empty variable counts as unset.
  env.now = now != nullptr && *now != '\0' ? parse_sim_now(now) : common::local_now();
  env.now.second = 0;
  env.now.nanosecond = 0;
  // At 09:05 on 2024-06-01 the stamp is 20240601090559.
  env.now_stamp = common::format_compact_date(env.now.date) + two(env.now.hour) + two(env.now.minute) + "59";
  if (const char* fault = std::getenv(ENV_SIM_FAULT); fault != nullptr) env.faults = parse_faults(fault);
  return env;
}

bool sim_installed(const SimEnv& env) {
  std::error_code ec;
  // Without the test for an empty folder, the marker file would be looked up in the working
  // directory.
  return !env.dir.empty() && std::filesystem::is_regular_file(env.dir / "simgen.json", ec);
}

}  // namespace trv::jvfetch
