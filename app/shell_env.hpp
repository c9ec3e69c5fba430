#pragma once
// What the start and the launcher share: the program's folders, the runtime
// probe, the single-instance lock, unattended mode and the last-resort box.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.hpp"

namespace trv::app {

// The folder of the running executable.
std::filesystem::path exe_dir();

// The application folder, which holds web/ and assets/: $TRV_APP_DIR when
// set (a test page), else the executable's folder. Never the current folder.
std::filesystem::path app_dir();

// The web engine's version, or none when it is not installed. The library
// asked is $TRV_WEB_ENGINE_LIB when set, else the engine's own.
std::optional<std::string> webview2_runtime_version();

// The single-instance lock `name` in the user's runtime folder (else the data
// folder), then DATA_FOLDER_LOCK_NAME in the data folder: the runtime folder
// differs between sessions (or is missing), while every process on one data
// folder meets the lock file inside it, by whatever path it got there.
// "already_running" when either is held elsewhere; "unavailable" when either
// cannot be taken (the handle is the runtime folder's lock, when held).
platform::SingleInstance acquire_single_instance(std::string_view name);

// TRV_NO_CRASH_DIALOG is set to a non-empty value.
bool unattended();

// Shows `text` with WINDOW_TITLE and the error icon; nothing in unattended
// mode. Answers whether it was shown.
bool last_resort_box(std::string_view text);

// "[IDENT] text" on standard error, flushed.
void identifier_line(std::string_view identifier, std::string_view text);

// One line on standard output, flushed.
void out_line(std::string_view line);

// Whether `args` holds `option` (membership only).
bool has_option(const std::vector<std::string>& args, std::string_view option);

// A decimal number of seconds from the environment (the test's shorter
// limits), else `fallback`.
double seconds_from_env(const char* name, double fallback);

}  // namespace trv::app
