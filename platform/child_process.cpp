/*
 * Spawns a program in a process group of its own and polls until it ends or the limit passes, when
 * the whole group is killed and the program is reaped.
 */
#include "platform/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace trv::platform {

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
  ProgramRun out;
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `owned`, which must be complete by now: a later insertion could move
  // the strings.
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a stop reaches whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which the kill of -pid below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, owned.front().c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    out.error_kind = "OSError";
    out.error = std::string(::strerror(rc)) + ": " + program.string();
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Asked before the deadline is looked at, so a program that has already ended counts as
    // finished even at the limit.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      out.finished = true;
      out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return out;
    }
    if (done < 0 && errno != EINTR) {
      out.error_kind = "OSError";
      out.error = ::strerror(errno);
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  // Waits for the killed program so that it does not stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.error_kind = "TimeoutExpired";
  out.error = "timed out after " + std::to_string(limit.count() / 1000) + " seconds";
  return out;
}

}  // namespace trv::platform
