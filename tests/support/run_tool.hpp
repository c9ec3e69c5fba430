#pragma once
// Runs a program of the build as a child process through the shell and
// collects its exit status and both outputs.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::testing {

struct ToolResult {
  int status;  // the exit code, -1 when the program did not exit
  std::string out;
  std::string err;
};

// `s` as one word of the shell.
inline std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args) {
  TempDir out;
  std::string line = shell_quoted(program.string());
  for (const std::string& a : args) line += " " + shell_quoted(a);
  line += " </dev/null >" + shell_quoted((out / "out").string()) + " 2>" + shell_quoted((out / "err").string());
  const int raw = std::system(line.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, common::read_file(out / "out"), common::read_file(out / "err")};
}

}  // namespace trv::testing
