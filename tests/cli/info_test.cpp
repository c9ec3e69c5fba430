// trv_info: the version lines and every program of the README's table.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "tests/support/child.hpp"

namespace {

namespace fs = std::filesystem;

// The programs of the README's table: its rows "| `path` | what it does |".
std::vector<std::string> readme_programs() {
  std::istringstream readme(trv::common::read_file(fs::path(TRV_SOURCE_DIR) / "README.md"));
  std::vector<std::string> out;
  std::string line;
  bool in_table = false;
  while (std::getline(readme, line)) {
    if (line.rfind("| program |", 0) == 0) {
      in_table = true;
    } else if (in_table && line.rfind("| `", 0) == 0) {
      out.push_back(line.substr(3, line.find('`', 3) - 3));
    } else if (in_table && line.rfind("|", 0) != 0) {
      break;
    }
  }
  return out;
}

}  // namespace

TEST(Info, VersionsAndEveryProgramOfTheReadme) {
  const std::vector<std::string> programs = readme_programs();
  ASSERT_GE(programs.size(), 8u);
  const auto run = trv::testing::run_child(fs::path(TRV_BINARY_DIR) / "cli" / "trv_info", {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Travanta ")) << run.out;
  EXPECT_NE(run.out.find("\nSQLite 3."), std::string::npos) << run.out;
  for (const std::string& program : programs) {
    EXPECT_NE(run.out.find("  " + program + " "), std::string::npos) << program << "\n" << run.out;
  }
}
