#pragma once
// The one thread wrapper: every thread of ours starts here, carries its name
// ("trv-...", cut to the 15 bytes the system keeps) and ends any failure that
// escapes it in the thread-failure hook, never in the end of the process.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace trv::platform {

// What a thread ended by an uncaught failure hands on: its name and the failure.
using ThreadFailureHook = std::function<void(std::string_view thread_name, const std::exception_ptr& failure)>;

// Installs the thread-failure hook (an empty one restores the default, which
// writes one line to standard error) and returns the previous one.
ThreadFailureHook set_thread_failure_hook(ThreadFailureHook hook);

// Starts `body` on a new thread named `name`. A failure that escapes `body`
// goes to the thread-failure hook and ends only that thread.
std::thread start_named_thread(std::string name, std::function<void()> body);

}  // namespace trv::platform
