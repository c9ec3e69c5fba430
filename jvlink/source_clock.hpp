#pragma once
// The data source's clock. Over the simulated JV-Link the source's "now" is
// TRV_JV_SIM_NOW (YYYY-MM-DDTHH:MM, local time); unset, the real clock. The
// fetch programs and the window read it alike, so that both judge periods
// and freshness by one clock.

#include <optional>
#include <string>

#include "common/dates.hpp"

namespace trv::jvlink {

inline constexpr const char* ENV_SIM_NOW = "TRV_JV_SIM_NOW";

// The simulated clock's text as a time; none when it does not read.
std::optional<common::CivilTime> parse_source_now(const std::string& text);

// The source's time now: TRV_JV_SIM_NOW when it is set and reads, else the
// real local time.
common::CivilTime source_now();

}  // namespace trv::jvlink
