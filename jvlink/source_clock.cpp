/*
 * Reads the simulated clock's text by fixed positions, and falls back to the machine's local time
 * when the variable is unset, empty or does not read.
 */
#include "jvlink/source_clock.hpp"

#include <cstdlib>
#include <string_view>

#include "common/text.hpp"

namespace trv::jvlink {

std::optional<common::CivilTime> parse_source_now(const std::string& text) {
  // The length comes first so that the fixed indexes are in range; text with seconds or a zone is
  // longer and is refused.
  if (text.size() != 16 || text[10] != 'T' || text[13] != ':') return std::nullopt;
  const auto day = common::parse_iso_date(std::string_view(text).substr(0, 10));
  const std::string_view hh = std::string_view(text).substr(11, 2), mm = std::string_view(text).substr(14, 2);
  // stoi would throw on letters and accept a sign or a blank, so both parts must be digits before
  // it runs.
  if (!day || !common::is_ascii_digits(hh) || !common::is_ascii_digits(mm)) return std::nullopt;
  common::CivilTime t;
  t.date = *day;
  t.hour = std::stoi(std::string(hh));
  t.minute = std::stoi(std::string(mm));
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

common::CivilTime source_now() {
  if (const char* now = std::getenv(ENV_SIM_NOW); now != nullptr && *now != '\0')
    if (const auto t = parse_source_now(now)) return *t;
  return common::local_now();
}

}  // namespace trv::jvlink
