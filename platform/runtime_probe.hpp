#pragma once
// Whether the web engine is installed, asked at run time: the library is
// loaded with dlopen and asked its version, so that the program asking
// (the launcher) never links the engine itself.

#include <optional>
#include <string>
#include <string_view>

namespace trv::platform {

inline constexpr std::string_view WEB_ENGINE_LIBRARY = "libwebkit2gtk-4.1.so.0";

// "major.minor.micro" of the library when it can be loaded and answers,
// else none.
std::optional<std::string> web_engine_version(const std::string& library = std::string(WEB_ENGINE_LIBRARY));

}  // namespace trv::platform
