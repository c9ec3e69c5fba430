/*
 * Turns an exception into a crash log record and at most one dialog. report_crash describes the
 * exception with its nested causes, appends the record first, and then passes the write result to
 * the dialog text, so that the dialog can tell whether the log was written. The terminate hook
 * takes the same path and then ends the process. Reports from different threads share one flag,
 * which lets a single one of them reach the dialog. The noexcept functions turn failures into
 * result fields or a fixed text, because an exception leaving them would itself call
 * std::terminate.
 */
#include "screens/shared/crash.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "platform/message_box.hpp"
#include "screens/shared/version.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::crash {

namespace {

// Set by the first report that reaches the dialog step and never cleared, so a dialog that failed
// to open is not tried again by a later report.
std::atomic<bool> g_dialog_shown{false};

bool env_set(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && *value != '\0';
}

// The demangler allocates its result with malloc, hence std::free as the deleter. A name it cannot
// read is returned as it came.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && out ? std::string(out.get()) : std::string(name);
  // std::throw_with_nested wraps the thrown type; name the type thrown.
  const std::string_view wrapper = "std::_Nested_exception<";
  // Of the 42 characters of "std::_Nested_exception<std::runtime_error>" this keeps the 18 from
  // position 23, "std::runtime_error".
  if (text.starts_with(wrapper) && text.ends_with(">")) text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
  return text;
}

struct Described {
  std::string type;
  std::string message;
};

// Type name and message of one exception, and its nested cause if any.
Described describe(const std::exception_ptr& exc, std::exception_ptr* cause) {
  // An exception_ptr gives no access to its object, so it is rethrown here and caught by type.
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    const auto* ours = dynamic_cast<const common::Error*>(&e);
    Described d{ours ? std::string(ours->kind()) : demangle(typeid(e).name()), e.what()};
    if (cause) {
      // nested_ptr is null when the wrapper was thrown outside a handler; the cause then stays
      // empty and ends the chain.
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) *cause = nested->nested_ptr();
    }
    return d;
  } catch (...) {
    // A thrown value outside std::exception, such as an int, has no message, but the C++ runtime
    // still knows its type.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type ? demangle(type->name()) : std::string("unknown"), ""};
  }
}

std::string local_timestamp() {
  const common::CivilTime t = common::local_now();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.date.year, t.date.month, t.date.day, t.hour,
                t.minute, t.second);
  return buf;
}

void terminate_hook() {
  report_crash(KIND_EXCEPTHOOK, std::current_exception(), wording::CRASH_OUTCOME_EXIT);
  // A terminate handler must not return. std::_Exit skips static destructors and atexit handlers,
  // which could run into the state that failed.
  std::_Exit(EXIT_CODE);
}

}  // namespace

std::filesystem::path crash_log_path() { return workdir::resolve_workdir() / wording::CRASH_LOG_NAME; }

CrashLogWrite write_crash_log(std::string_view kind, std::string_view exc_text) noexcept {
  CrashLogWrite out;
  try {
    const workdir::Workdir dir = workdir::workdir_resolution();
    out.path = dir.folder / wording::CRASH_LOG_NAME;
    // The path is filled in before this return, so the dialog can still name the file that was not
    // written.
    if (dir.stage == workdir::STAGE_UNWRITABLE) return out;
    std::string text(exc_text);
    // Records stay separated by one empty line even for a text without a final break.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    const std::string record = wording::crash_log_text(kind, text, local_timestamp(), APP_VERSION);
    std::error_code ec;
    // The error is ignored on purpose: without the folder, the open below fails and reports it.
    std::filesystem::create_directories(dir.folder, ec);
    // O_APPEND keeps earlier records, O_NOFOLLOW refuses a symbolic link in place of the log, and
    // a new file is readable by its owner only.
    const int fd = ::open(out.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return out;
    const bool ok = common::write_all(fd, record) == 0;
    // The close comes first in the condition so that the descriptor is released even after a
    // failed write.
    out.written = (::close(fd) == 0) && ok;
  } catch (...) {
    out.written = false;
  }
  return out;
}

std::string exception_text(const std::exception_ptr& exc) noexcept {
  try {
    if (!exc) return "std::terminate: called without an active exception\n";
    std::exception_ptr cause;
    const Described top = describe(exc, &cause);
    std::string out = top.type + ": " + top.message + "\n";
    // At most 32 causes are listed, which bounds the text for a very long chain.
    for (int depth = 0; cause && depth < 32; ++depth) {
      // Emptying cause before describe runs is what ends the loop, since describe sets it only
      // when it finds a nested exception.
      const std::exception_ptr current = std::exchange(cause, nullptr);
      const Described d = describe(current, &cause);
      out += "  caused by: " + d.type + ": " + d.message + "\n";
    }
    return out;
  } catch (...) {
    return "unknown exception\n";
  }
}

std::string crash_dialog_text(const CrashLogWrite& log, std::string_view outcome, std::string_view etype,
                              std::string_view emsg) {
  const std::string path = log.path.string();
  const std::string where = log.written ? path : wording::fill(wording::CRASH_LOG_UNWRITABLE_FMT, {{"path", path}});
  return wording::fill(wording::CRASH_DIALOG_FMT,
                       {{"path", where}, {"outcome", outcome}, {"etype", etype}, {"emsg", emsg}});
}

CrashReport report_crash(std::string_view kind, const std::exception_ptr& exc, std::string_view outcome) noexcept {
  CrashReport out;
  // The log is written before either dialog check, so a suppressed or repeated dialog still leaves
  // a record.
  const CrashLogWrite log = write_crash_log(kind, exception_text(exc));
  out.path = log.path;
  out.written = log.written;
  if (env_set(ENV_NO_DIALOG)) return out;
  // Tested and set in one step: two routes reporting at once show one dialog.
  if (g_dialog_shown.exchange(true)) return out;
  try {
    // No cause is asked for: the dialog names the outermost exception, and the nested ones are in
    // the log only.
    Described what = exc ? describe(exc, nullptr) : Described{"std::terminate", "called without an active exception"};
    out.shown = platform::show_message_box(wording::CRASH_DIALOG_TITLE,
                                           crash_dialog_text(log, outcome, what.type, what.message), MB_ICONERROR);
  } catch (...) {
    out.shown = false;
  }
  return out;
}

std::terminate_handler install_excepthook() { return std::set_terminate(terminate_hook); }

}  // namespace trv::screens::crash
