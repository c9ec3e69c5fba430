#pragma once
// The crash log.
//
// `write_crash_log` appends an incident record to crash.log in the data
// folder; the main-thread hook records an uncaught exception,
// shows one error dialog and ends the process with exit code 1.
//
// A console interrupt (Ctrl+C) is a signal, not an exception: it keeps the
// platform's default handling and never reaches the hook.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "screens/shared/workdir.hpp"

namespace trv::screens::crash {

inline constexpr std::string_view ENV_NO_DIALOG = "TRV_NO_CRASH_DIALOG";
inline constexpr std::string_view KIND_EXCEPTHOOK = "excepthook";
inline constexpr unsigned MB_ICONERROR = 16;
inline constexpr int EXIT_CODE = 1;

std::filesystem::path crash_log_path();

struct CrashLogWrite {
  std::filesystem::path path;
  bool written = false;
};

// Appends one record (kind, local time, APP_VERSION, text) to the crash log
// with one write, creating the data folder when missing. Never raises. Nothing
// is written into a data folder that failed its probe ("unwritable").
CrashLogWrite write_crash_log(std::string_view kind, std::string_view exc_text) noexcept;

// The incident text of an exception: "Type: message" lines, outermost first,
// nested causes after it; ends with a line break.
std::string exception_text(const std::exception_ptr& exc) noexcept;

struct CrashReport {
  std::filesystem::path path;
  bool written = false;
  bool shown = false;
};

// Records the exception and shows the crash dialog at most once per process
// (never while TRV_NO_CRASH_DIALOG is non-empty). Does not end the process.
CrashReport report_crash(std::string_view kind, const std::exception_ptr& exc, std::string_view outcome) noexcept;

// The text of the crash dialog.
std::string crash_dialog_text(const CrashLogWrite& log, std::string_view outcome, std::string_view etype,
                              std::string_view emsg);

// Installs the handler for uncaught exceptions (std::terminate): record,
// dialog once, then the process ends at once with EXIT_CODE without further
// clean-up. Returns the previous handler. Called first of all at start-up.
std::terminate_handler install_excepthook();

}  // namespace trv::screens::crash
