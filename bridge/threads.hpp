#pragma once
// The common thread wrapper: every thread of the shell starts here, carries a
// name ("trv-...", at most 15 bytes) and ends any uncaught failure in the
// thread route of the crash hooks.

#include <functional>
#include <string>
#include <thread>

namespace trv::bridge {

// Starts `body` on a new thread named `name` (cut to 15 bytes).
std::thread start_thread(std::string name, std::function<void()> body);

}  // namespace trv::bridge
