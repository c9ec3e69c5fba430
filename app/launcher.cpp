/*
 * Chooses between setting up the web engine's runtime and handing this process over to the
 * application. launcher_main either runs the set-up path, whose result becomes the exit code, or
 * may offer an installation and then calls the start, whatever came of the offer. The probe, the
 * box and the start are called through LauncherDeps without a check for empty members, so
 * launcher_defaults has to complete the struct first. Success of an installation is judged by
 * probing the runtime again.
 */
#include "app/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/shell_env.hpp"
#include "app/shell_texts.hpp"
#include "platform/child_process.hpp"
#include "platform/message_box.hpp"
#include "screens/shared/wording.hpp"

namespace trv::app {

namespace {

using screens::wording::fill;

std::string version_text(const std::optional<std::string>& version) { return version ? *version : "None"; }

void info(const LauncherDeps& deps, const std::string& text) { deps.box(text, platform::MB_ICONINFORMATION); }

// Runs travanta beside the launcher in this process's place.
int exec_start(const std::vector<std::string>& args) {
  const std::filesystem::path program = exe_dir() / "travanta";
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  // The pointers lead into the strings of `owned`, so `owned` has to be complete before the first
  // one is taken and must not change until execv.
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv replaces the process without flushing stdio, so text still buffered here
  // would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure, so this is the error path, and the 1 becomes the launcher's
  // exit code.
  const std::string line = "[launcher] cannot start " + program.string() + ": " + std::strerror(errno) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace

// Members already set are kept. The bootstrapper gets no default: left empty, it makes
// launcher_main skip the question.
LauncherDeps launcher_defaults(LauncherDeps deps) {
  if (!deps.probe) deps.probe = [] { return webview2_runtime_version(); };
  if (!deps.box) {
    deps.box = [](std::string_view text, unsigned style) -> std::optional<int> {
      // No answer counts as not Yes in launcher_main, so unattended mode never installs through
      // the question.
      if (unattended()) return std::nullopt;
      return platform::ask_message_box(WINDOW_TITLE, text, style);
    };
  }
  if (!deps.start) deps.start = exec_start;
  return deps;
}

bool redirect_smoke_output() {
  const char* path = std::getenv(std::string(ENV_SMOKE_OUT).c_str());
  if (path == nullptr || *path == '\0') return false;
  // The descriptor itself closes on exec, but the copies made by dup2 do not carry that flag, so
  // the redirection carries over into travanta.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Text buffered before the switch still goes to the old destination.
  std::fflush(stdout);
  std::fflush(stderr);
  const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return ok;
}

std::pair<int, std::optional<std::string>> install_runtime(const LauncherDeps& deps) {
  if (!deps.bootstrapper) {
    info(deps, std::string(NO_INSTALLER));
    return {-1, std::nullopt};
  }
  const std::filesystem::path& path = *deps.bootstrapper;
  // With an error code the check answers false for an unreadable path instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    info(deps, fill(NO_BOOTSTRAPPER, {{"path", path.string()}}));
    return {-1, std::nullopt};
  }
  // Stays -1 when the run did not finish, the same code the two early returns give.
  int rc = -1;
  const platform::ProgramRun run = platform::run_program(path, {"/silent", "/install"}, deps.time_limit);
  if (run.finished) {
    rc = run.exit_code;
  } else {
    std::fflush(stdout);
    std::fputs(("[SETUP] bootstrapper 起動に失敗: " + run.error_kind + ": " + run.error + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  // The version decides, never the exit code.
  const std::optional<std::string> after = deps.probe();
  out_line("[SETUP] bootstrapper rc=" + std::to_string(rc) + " pv_after=" + version_text(after));
  return {rc, after};
}

// The exit code follows the version found, not the bootstrapper: rc 0 with no version afterwards
// shows FAIL_INSTALL and returns 1, while rc 5 with a version returns 0.
int setup_webview2(const LauncherDeps& deps) {
  const std::optional<std::string> before = deps.probe();
  out_line("[SETUP] pv_before=" + version_text(before));
  if (before) {
    info(deps, fill(ALREADY, {{"pv", *before}}));
    return 0;
  }
  // No installer can run: the one message names the package to install.
  if (!deps.bootstrapper) {
    info(deps, std::string(NO_INSTALLER));
    return 1;
  }
  const auto [rc, after] = install_runtime(deps);
  if (after) {
    info(deps, fill(DONE_INSTALL, {{"pv", *after}}));
    return 0;
  }
  info(deps, fill(FAIL_INSTALL, {{"rc", std::to_string(rc)}}));
  return 1;
}

int launcher_main(const std::vector<std::string>& args, const LauncherDeps& deps) {
  if (has_option(args, SETUP_FLAG)) return setup_webview2(deps);
  // Where no installer can exist nothing is offered: the start reports the
  // missing runtime with the package to install.
  if (deps.bootstrapper && !deps.probe()) {
    const std::optional<int> answer = deps.box(ASK_INSTALL, platform::MB_YESNO | platform::MB_ICONQUESTION);
    // The result is not needed here: start_main probes the runtime itself and reports it when it
    // is still missing.
    if (answer && *answer == platform::IDYES) install_runtime(deps);
  }
  return deps.start(args);
}

}  // namespace trv::app
