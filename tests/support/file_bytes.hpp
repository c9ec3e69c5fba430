#pragma once
// Whole files read and written as bytes, without the checks of the
// project's own reader (a test looks at what is there, or at nothing).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace trv::testing {

// The bytes of `path`; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces `path` with `bytes`.
inline void spit(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace trv::testing
