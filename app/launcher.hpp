#pragma once
// The launcher: output redirection for the smoke check, the web engine's
// set-up path, and the hand-over to the application start.
//
// The shipped launcher holds no installer and never runs a program from its
// folder: installing the web engine is the package manager's job, so it
// offers no installation, and the set-up path names the package to install
// (NO_INSTALLER). A bootstrapper is run only when one is handed in (the
// tests' stand-in).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trv::app {

struct LauncherDeps {
  // The runtime probe (default: webview2_runtime_version).
  std::function<std::optional<std::string>()> probe;
  // A checked bootstrapper to run; none in the shipped program.
  std::optional<std::filesystem::path> bootstrapper;
  std::chrono::milliseconds time_limit{std::chrono::seconds(1800)};
  // A message box with the window title (default: the platform's box; none
  // in unattended mode). Answers the button, or none when nothing was shown.
  std::function<std::optional<int>(std::string_view text, unsigned style)> box;
  // The application start with the same arguments (default: runs travanta
  // beside the launcher in this process's place).
  std::function<int(const std::vector<std::string>& args)> start;
};

// Defaults filled in for every empty member.
LauncherDeps launcher_defaults(LauncherDeps deps = {});

// Sends standard output and error to $TRV_SMOKE_OUT when it is set and the
// file can be opened; otherwise changes nothing. Answers whether it did.
bool redirect_smoke_output();

int launcher_main(const std::vector<std::string>& args, const LauncherDeps& deps);
int setup_webview2(const LauncherDeps& deps);
// (bootstrapper exit code or -1, version after the run or none).
std::pair<int, std::optional<std::string>> install_runtime(const LauncherDeps& deps);

}  // namespace trv::app
