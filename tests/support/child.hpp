#pragma once
// Programs started by the tests (a name without "/" looked up in PATH): no
// shell, this process's environment with a few variables changed, standard
// input from /dev/null, standard output and standard error read together (a
// child that fills either pipe never waits on the other), and a time limit
// after which the child is stopped with everything it started.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pipe_reader.hpp"
#include "tests/support/test_label.hpp"

extern char** environ;

namespace trv::testing {

// Variables set for the child, or removed with nullopt.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit by itself
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Long enough for a sanitized tool over the sample database.
inline constexpr std::chrono::milliseconds kChildLimit = std::chrono::minutes(5);

namespace child_detail {

// The words and environment of one start, owned for the call.
struct Command {
  std::vector<std::string> words, vars;
  std::vector<char*> argv, envp;

  Command(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env) {
    words.push_back(program.string());
    words.insert(words.end(), args.begin(), args.end());
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        merged[k] = *v;
      } else {
        merged.erase(k);
      }
    }
    for (const auto& [k, v] : merged) vars.push_back(k + "=" + v);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
  }
};

// Starts the command; `out` and `err` become its standard output and error
// when given (else it keeps this process's), `group` gives it a process
// group of its own. Returns the pid, or -1 with `error` set.
inline pid_t spawn(Command& c, int out, int err, bool group, std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, c.argv[0], &actions, &attr, c.argv.data(), c.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "cannot start " + c.words[0] + ": " + ::strerror(rc) + "\n";
    return -1;
  }
  return pid;
}

inline int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace child_detail

// Runs `program` with `args` to its end, or stops it after `limit`.
inline ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const EnvChanges& env = {}, std::chrono::milliseconds limit = kChildLimit) {
  refuse_in_unit_test("starts the program " + program.filename().string());
  ChildResult result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + ::strerror(errno) + "\n";
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + ::strerror(errno) + "\n";
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  child_detail::Command command(program, args, env);
  const pid_t pid = child_detail::spawn(command, out_pipe[1], err_pipe[1], true, result.err);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  if (pid > 0) {
    platform::PipeStream streams[2] = {{out_pipe[0], [&](std::string_view bytes) { result.out.append(bytes); }},
                                       {err_pipe[0], [&](std::string_view bytes) { result.err.append(bytes); }}};
    platform::PipeReading how;
    how.until = deadline;
    result.timed_out = platform::read_pipes(streams, how) == platform::PipeEnd::TimedOut;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (pid <= 0) return result;

  // Both outputs closed: the child may still be ending.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;
    if (result.timed_out || left_ms() == 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.err += "[run_child] " + program.string() + " stopped after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s\n";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.exit_code = child_detail::exit_code_of(status);
  return result;
}

// A program left running while the test goes on (its outputs are the
// test's own), killed at the latest when the guard goes.
class BackgroundChild {
 public:
  BackgroundChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const EnvChanges& env = {}) {
    refuse_in_unit_test("starts the program " + program.filename().string());
    child_detail::Command command(program, args, env);
    std::string error;
    pid_ = child_detail::spawn(command, -1, -1, false, error);
    if (pid_ < 0) ADD_FAILURE() << error;
  }
  ~BackgroundChild() { kill(SIGKILL); }
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  bool running() const { return pid_ > 0; }
  // Sends `signal` and waits for the end; returns the exit code (-1 when it
  // did not exit by itself).
  int kill(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return child_detail::exit_code_of(status);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace trv::testing
