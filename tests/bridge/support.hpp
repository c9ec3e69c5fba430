#pragma once
// Helpers of the bridge tests: a data folder of the test's own and the
// records of its crash log.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::testing {

// A fresh data folder for one test; its crash log read back by kind.
class CrashLogFolder {
 public:
  CrashLogFolder() : env_({{"TRV_GUI_WORKDIR", dir_.path().string()}, {"TRV_NO_CRASH_DIALOG", "1"}}) {}

  std::string text() const {
    std::ifstream in(dir_.path() / "crash.log", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The kinds of the records, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    const std::string all = text();
    const std::string mark = "経路: ";
    for (std::size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
      const std::size_t from = at + mark.size();
      out.push_back(all.substr(from, all.find("）", from) - from));
    }
    return out;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace trv::testing
