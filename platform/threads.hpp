#pragma once
// Named threads: the name ("trv-...") is cut to the 15 bytes the system keeps.

#include <functional>
#include <string>
#include <thread>

namespace trv::platform {

// Starts `body` on a new thread named `name`. A failure that escapes `body`
// is written to standard error and ends only that thread.
std::thread start_named_thread(std::string name, std::function<void()> body);

}  // namespace trv::platform
