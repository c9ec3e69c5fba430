#pragma once
// The crash-log routes of the desktop shell.
//
// Each route names its kind and text; the crash log itself (place, layout,
// writer) belongs to screens::crash. Nothing here lets a recording failure
// spread: every function is noexcept and swallows its own failure after
// trying standard error.

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/threads.hpp"

namespace trv::bridge {

inline constexpr std::string_view KIND_JS_API = "js_api";
inline constexpr std::string_view KIND_THREAD = "thread";
inline constexpr std::array<std::string_view, 4> KIND_JS_ALLOWED{"js_error", "js_rejection", "js_bridge_call",
                                                                 "js_run_event"};
inline constexpr std::string_view KIND_JS_UNKNOWN = "js_unknown";
inline constexpr std::string_view NO_EXCEPTION_TEXT = "（例外オブジェクトが渡されませんでした）\n";

struct CrashRecord {
  std::optional<std::filesystem::path> path;  // none when recording itself failed
  bool written = false;
};

// Appends one failure under `kind`: its class name and message, nested causes
// after it. A null `exc` records NO_EXCEPTION_TEXT.
CrashRecord record_exception(std::string_view kind, const std::exception_ptr& exc) noexcept;

// Appends one ready-made text under `kind`, unchanged. Writes are serialised.
CrashRecord record_text(std::string_view kind, std::string_view text) noexcept;

// Text of the last recording failure; none after a successful write.
std::optional<std::string> last_failure() noexcept;

// What a worker thread that ends by an uncaught failure hands to the hook.
using ThreadHook = platform::ThreadFailureHook;

// Installs the crash-log route as the thread wrapper's failure hook once
// (records kind "thread", then passes the failure to the previous hook);
// later calls change nothing. Returns the previous hook (empty: the default,
// which writes to standard error).
ThreadHook install_threading_excepthook() noexcept;

// Runs the thread hook in place (the installed one, else the default). A
// stop request of the thread (ThreadStop) is no incident and is only passed
// to the previous hook.
void thread_failed(std::string_view thread_name, const std::exception_ptr& exc) noexcept;

// Thrown inside a worker to end it quietly (the normal exit request).
struct ThreadStop {};

}  // namespace trv::bridge
