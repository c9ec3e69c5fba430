/*
 * Wraps a thread's body so that an exception reaches the crash hooks instead of ending the process
 * through std::terminate.
 */
#include "bridge/threads.hpp"

#include "bridge/crash_hooks.hpp"
#include "platform/threads.hpp"

namespace trv::bridge {

std::thread start_thread(std::string name, std::function<void()> body) {
  // Copied before name is moved away; the failure report needs it later.
  std::string own = name.substr(0, 15);
  return platform::start_named_thread(std::move(name), [own = std::move(own), body = std::move(body)] {
    try {
      body();
    } catch (...) {
      thread_failed(own, std::current_exception());
    }
  });
}

}  // namespace trv::bridge
