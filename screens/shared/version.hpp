#pragma once
// The product version: the one source for the version line of every crash
// record, the settings screen and the desktop shell.

#include <string_view>

#include "common/build_info.hpp"

namespace trv::screens {

inline constexpr std::string_view APP_VERSION = common::kProductVersion;

}  // namespace trv::screens
