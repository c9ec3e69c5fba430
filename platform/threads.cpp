/*
 * Runs each body inside a catch-all on its new thread and passes whatever escapes to a
 * process-wide hook slot, falling back to one line on standard error.
 */
#include "platform/threads.hpp"

#include <pthread.h>
#include <unistd.h>

#include "platform/hook_slot.hpp"

namespace trv::platform {

namespace {

HookSlot<ThreadFailureHook>& failure_hook() {
  static HookSlot<ThreadFailureHook> slot;
  return slot;
}

void default_failure(std::string_view name) noexcept {
  try {
    const std::string line = "[thread " + std::string(name) + "] ended by an uncaught failure\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
  }
}

}  // namespace

ThreadFailureHook set_thread_failure_hook(ThreadFailureHook hook) { return failure_hook().exchange(std::move(hook)); }

std::thread start_named_thread(std::string name, std::function<void()> body) {
  // pthread_setname_np refuses more than 15 bytes plus the terminator, which would leave the
  // thread without its name.
  if (name.size() > 15) name.resize(15);
  return std::thread([name = std::move(name), body = std::move(body)]() noexcept {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    try {
      body();
    } catch (...) {
      try {
        // Taken into a local first, so the hook that is called is the one that was tested, even if
        // another is installed meanwhile.
        const ThreadFailureHook hook = failure_hook().get();
        if (hook) {
          hook(name, std::current_exception());
        } else {
          default_failure(name);
        }
      } catch (...) {
        default_failure(name);  // the hook itself failed
      }
    }
  });
}

}  // namespace trv::platform
