/*
 * Turns failures into crash-log entries and remembers whether the last attempt was written. Both
 * public recorders end in `record`, which notes the outcome for `last_failure`. Once installed,
 * `thread_failed` receives the failures of ended threads, records them and hands them to the hook
 * that was there before, or to standard error when there was none.
 */
#include "bridge/crash_hooks.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "screens/shared/crash.hpp"

namespace trv::bridge {

namespace {

std::mutex g_write_lock;
// Guards the last failure text and the hook pair below. `record_text` takes it while holding
// g_write_lock, so no code may take the two in the opposite order.
std::mutex g_state_lock;
std::optional<std::string> g_last_failure;
bool g_hook_installed = false;
ThreadHook g_previous_hook;

void set_last_failure(std::optional<std::string> text) noexcept {
  try {
    std::lock_guard lock(g_state_lock);
    g_last_failure = std::move(text);
  } catch (...) {
  }
}

// write may accept only part of the text, so the loop goes on with the rest; an error or a zero
// result drops what is left.
void to_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

CrashRecord record(std::string_view kind, std::string_view text) noexcept {
  try {
    const screens::crash::CrashLogWrite log = screens::crash::write_crash_log(kind, text);
    if (log.written) {
      set_last_failure(std::nullopt);
    } else {
      set_last_failure("crash.logへ書けませんでした（" + log.path.string() + "）");
    }
    return {log.path, log.written};
  } catch (const std::exception& e) {
    set_last_failure(std::string("Error: ") + e.what());
  } catch (...) {
    set_last_failure(std::string("unknown failure"));
  }
  return {};
}

// The default thread hook: the failure on standard error.
void default_thread_hook(std::string_view thread_name, const std::exception_ptr& exc) noexcept {
  try {
    std::string line = "Exception in thread ";
    line.append(thread_name).append(":\n");
    line.append(exc ? screens::crash::exception_text(exc) : std::string(NO_EXCEPTION_TEXT));
    to_stderr(line);
  } catch (...) {
    to_stderr("Exception in a thread\n");
  }
}

void pass_on(const ThreadHook& previous, std::string_view thread_name, const std::exception_ptr& exc) noexcept {
  try {
    if (previous) {
      previous(thread_name, exc);
    } else {
      default_thread_hook(thread_name, exc);
    }
  } catch (...) {
  }
}

// The type inside an exception_ptr can only be learnt by rethrowing it; a null pointer is no stop
// and is therefore recorded.
bool is_stop(const std::exception_ptr& exc) noexcept {
  if (!exc) return false;
  try {
    std::rethrow_exception(exc);
  } catch (const ThreadStop&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

CrashRecord record_exception(std::string_view kind, const std::exception_ptr& exc) noexcept {
  try {
    const std::string text = exc ? screens::crash::exception_text(exc) : std::string(NO_EXCEPTION_TEXT);
    return record(kind, text);
  } catch (...) {
    set_last_failure(std::string("unknown failure"));
    to_stderr("[crash_hooks] a failure could not be recorded\n");
    return {};
  }
}

CrashRecord record_text(std::string_view kind, std::string_view text) noexcept {
  try {
    std::lock_guard lock(g_write_lock);
    return record(kind, text);
  } catch (...) {
    set_last_failure(std::string("unknown failure"));
    to_stderr("[crash_hooks] a page report could not be recorded\n");
    return {};
  }
}

std::optional<std::string> last_failure() noexcept {
  try {
    std::lock_guard lock(g_state_lock);
    return g_last_failure;
  } catch (...) {
    return std::nullopt;
  }
}

// The flag keeps a second call from receiving `thread_failed` itself as the previous hook, which
// would make `pass_on` call it without end.
ThreadHook install_threading_excepthook() noexcept {
  try {
    std::lock_guard lock(g_state_lock);
    if (!g_hook_installed) {
      g_previous_hook = platform::set_thread_failure_hook(thread_failed);
      g_hook_installed = true;
    }
    return g_previous_hook;
  } catch (...) {
    return {};
  }
}

// The hook pair is copied and the lock released before anything is recorded: recording ends in
// `set_last_failure`, which takes the same non-recursive mutex, and a previous hook may run for
// long or call back in here.
void thread_failed(std::string_view thread_name, const std::exception_ptr& exc) noexcept {
  ThreadHook previous;
  bool installed = false;
  try {
    std::lock_guard lock(g_state_lock);
    installed = g_hook_installed;
    previous = g_previous_hook;
  } catch (...) {
  }
  if (installed && !is_stop(exc)) record_exception(KIND_THREAD, exc);
  pass_on(previous, thread_name, exc);
}

}  // namespace trv::bridge
