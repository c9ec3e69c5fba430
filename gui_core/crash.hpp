#pragma once
// The data folder and the crash log.
//
// `resolve_workdir` names the one folder under which every user file is kept,
// resolved afresh at every call. `write_crash_log` appends an incident record
// to crash.log there; the main-thread hook records an uncaught exception,
// shows one error dialog and ends the process with exit code 1.
//
// A console interrupt (Ctrl+C) is a signal, not an exception: it keeps the
// platform's default handling and never reaches the hook.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_dirs.hpp"

namespace trv::gui_core::crash {

inline constexpr std::string_view ENV_WORKDIR = platform::DATA_FOLDER_ENV;
inline constexpr std::string_view ENV_NO_DIALOG = "TRV_NO_CRASH_DIALOG";
inline constexpr std::string_view VENDOR_DIRNAME = platform::DATA_FOLDER_NAME;
inline constexpr std::string_view PROBE_NAME = ".trv_write_probe";
inline constexpr std::string_view PROBE_TEXT = "probe";
inline constexpr std::string_view KIND_EXCEPTHOOK = "excepthook";
inline constexpr unsigned MB_ICONERROR = 16;
inline constexpr int EXIT_CODE = 1;

// How the data folder was found (shown unchanged by the settings screen).
inline constexpr std::string_view STAGE_ENV = "env";
inline constexpr std::string_view STAGE_LOCALAPPDATA = "localappdata";
inline constexpr std::string_view STAGE_TEMP = "temp";
inline constexpr std::string_view STAGE_UNWRITABLE = "unwritable";

// Layout of the data folder. Each name belongs to the module that writes
// there; this module fixes only the parent.
inline constexpr std::string_view RESULTS_DIRNAME = "results";
inline constexpr std::string_view MASTER_DIRNAME = platform::MASTER_FOLDER_NAME;
inline constexpr std::string_view MASTER_DB_NAME = platform::MASTER_DB_FILE_NAME;
inline constexpr std::string_view MASTER_STATE_DIRNAME = "master_state";  // inside MASTER_DIRNAME
inline constexpr std::string_view MASTER_LOGS_DIRNAME = "master_logs";    // inside MASTER_DIRNAME
inline constexpr std::string_view RACEDAY_DIRNAME = "raceday";
inline constexpr std::string_view CACHE_DIRNAME = "cache";
inline constexpr std::string_view CACHE_DERIVED_DIRNAME = "derived";    // inside CACHE_DIRNAME
inline constexpr std::string_view CACHE_IDENTITY_DIRNAME = "identity";  // inside CACHE_DIRNAME

struct Workdir {
  std::filesystem::path folder;
  std::string_view stage;
};

// Creates `path` with its parents if needed, writes PROBE_TEXT into
// PROBE_NAME inside it (never through a link) and answers true; any failure
// answers false. The probe file is removed in every case.
bool write_probe(const std::filesystem::path& path);

// The per-user folder ("localappdata") when one can be named, then always
// VENDOR_DIRNAME inside the system's temporary folder ("temp").
std::vector<Workdir> workdir_candidates();

// TRV_GUI_WORKDIR when set and non-empty (unchanged, neither probed nor
// created); else the first candidate that passes the write probe (the
// temporary one only when it is a private folder of this user, created with
// mode 0700); else the first candidate with stage "unwritable".
Workdir workdir_resolution();
std::filesystem::path resolve_workdir();

std::filesystem::path crash_log_path();

// The derived-data caches and the database identity sidecars (cache/derived,
// cache/identity), resolved afresh; not created.
std::filesystem::path cache_derived_dir();
std::filesystem::path cache_identity_dir();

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

}  // namespace trv::gui_core::crash
