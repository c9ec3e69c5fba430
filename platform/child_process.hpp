#pragma once
// Running one program to its end with a time limit, in place of
// CreateProcess and a timed wait.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace trv::platform {

struct ProgramRun {
  bool finished = false;   // started and ended by itself within the limit
  int exit_code = -1;      // its exit code when it finished (-1 when killed by a signal)
  std::string error_kind;  // when not finished: "OSError" (could not start) or "TimeoutExpired"
  std::string error;       // and its message
};

// Starts `program` with `args` (no shell), waits at most `limit`, and stops
// it with everything in its process group when the limit passes.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit);

}  // namespace trv::platform
