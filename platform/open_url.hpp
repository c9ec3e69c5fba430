#pragma once
// Opening an outside page in the user's default browser, in place of
// ShellExecute: xdg-open started directly (no shell), only for http and
// https addresses.

#include <chrono>
#include <string_view>

namespace trv::platform {

inline constexpr std::chrono::milliseconds OPEN_URL_WAIT{10'000};

// Whether `url` is an http or https address without blanks or control characters.
bool is_web_address(std::string_view url);
// Asks the desktop to open `url`; whether the opener accepted it (it ended
// with 0 within `wait`). Anything but a web address is refused unopened.
bool open_in_browser(std::string_view url, std::chrono::milliseconds wait = OPEN_URL_WAIT);

}  // namespace trv::platform
