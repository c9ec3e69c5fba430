/*
 * Answers what the launcher and the start both ask about their surroundings: folders, runtime
 * version, locks, unattended mode. The functions keep no state here and read the environment
 * afresh on each call. Variables are read through env_text, so one set to an empty value counts as
 * unset.
 */
#include "app/shell_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/shell_texts.hpp"
#include "platform/message_box.hpp"
#include "platform/runtime_probe.hpp"
#include "screens/shared/crash.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::app {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

// /proc/self/exe names the real binary, so a start through a symbolic link still gives the folder
// of the target. The path is empty when the link cannot be read.
std::filesystem::path exe_dir() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

std::filesystem::path app_dir() {
  if (auto dir = env_text("TRV_APP_DIR")) return std::filesystem::path(*dir);
  return exe_dir();
}

std::optional<std::string> webview2_runtime_version() {
  const std::optional<std::string> library = env_text("TRV_WEB_ENGINE_LIB");
  return platform::web_engine_version(library ? *library : std::string(platform::WEB_ENGINE_LIBRARY));
}

platform::SingleInstance acquire_single_instance(std::string_view name) {
  const std::filesystem::path data = screens::workdir::resolve_workdir();
  platform::SingleInstance session = platform::acquire_instance_lock(name, platform::instance_lock_folder(data));
  // Returns before the data folder's lock is tried.
  if (session.state == platform::INSTANCE_ALREADY_RUNNING) return session;
  const platform::SingleInstance folder = platform::acquire_instance_lock(DATA_FOLDER_LOCK_NAME, data);
  // The first lock may have been obtained, but the answer carries no handle.
  if (folder.state == platform::INSTANCE_ALREADY_RUNNING) return {std::nullopt, platform::INSTANCE_ALREADY_RUNNING};
  // Only the state is lowered; the handle of the first lock stays in the answer, and start_main
  // warns and goes on.
  if (folder.state == platform::INSTANCE_UNAVAILABLE) session.state = platform::INSTANCE_UNAVAILABLE;
  return session;
}

bool unattended() { return env_text(std::string(screens::crash::ENV_NO_DIALOG).c_str()).has_value(); }

bool last_resort_box(std::string_view text) {
  if (unattended()) return false;
  return platform::show_message_box(WINDOW_TITLE, text, platform::MB_ICONERROR);
}

void identifier_line(std::string_view identifier, std::string_view text) {
  std::string line = "[" + std::string(identifier) + "] " + std::string(text) + "\n";
  // Flushing standard output first keeps the lines in order when both streams end in one file.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void out_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Compares whole arguments: "--smoke=1" does not match "--smoke".
bool has_option(const std::vector<std::string>& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// The whole text has to be a number: "2.5" gives 2.5, while "5s", "-1" and "nan" give the
// fallback. Zero is accepted. The check for empty text matters, since strtod would leave `end` at
// the terminator and the result would be 0.
double seconds_from_env(const char* name, double fallback) {
  const std::optional<std::string> text = env_text(name);
  if (!text) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  return end != nullptr && *end == '\0' && value >= 0 ? value : fallback;
}

}  // namespace trv::app
