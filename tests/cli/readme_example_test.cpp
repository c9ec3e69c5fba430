// The README's worked example, run as the README shows it: its commands
// (with this build's programs, the sample database and a scratch output
// name put in) give the summary lines the README prints, and the progress
// lines go where the README says. The interval and the run digest follow
// the database file's digest (its identity is made afresh with each
// database), so there only their form is compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "tests/support/child.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TRV_SOURCE_DIR;

struct Example {
  std::vector<std::string> backtest;  // the words after the program
  std::string summary_of;             // the document trv_run_summary is given
  std::string summary;                // the [SUMMARY] lines the README shows
  std::string progress_on;            // "standard output" or "standard error"
};

// The summary lines with the figures that follow the database file's
// digest left out.
std::string without_file_figures(const std::string& summary) {
  static const std::regex interval(R"(interval\(95%\)=\[-?[0-9]+\.[0-9]{2}%, -?[0-9]+\.[0-9]{2}%\])");
  static const std::regex digest("run_digest=[0-9a-f]{64}");
  return std::regex_replace(std::regex_replace(summary, interval, "interval(95%)=[…]"), digest, "run_digest=…");
}

// The worked example as the README's text holds it.
Example read_example() {
  std::istringstream readme(trv::common::read_file(kSource / "README.md"));
  Example e;
  std::string line, command;
  bool in_backtest = false;
  while (std::getline(readme, line)) {
    const std::string body = line.rfind("    ", 0) == 0 ? line.substr(4) : "";
    if (body.rfind("build/release/cli/trv_backtest ", 0) == 0) in_backtest = true;
    if (in_backtest) {
      command += body;
      if (!command.empty() && command.back() == '\\') {
        command.pop_back();
        continue;
      }
      in_backtest = false;
      std::istringstream words(command);
      std::string w;
      words >> w;  // the program
      while (words >> w) e.backtest.push_back(w);
    } else if (body.rfind("build/release/cli/trv_run_summary ", 0) == 0) {
      e.summary_of = body.substr(body.find(' ') + 1);
    } else if (body.rfind("[SUMMARY] ", 0) == 0) {
      e.summary += body + "\n";
    } else if (line.find("The runner prints its progress on ") != std::string::npos) {
      for (const char* where : {"standard output", "standard error"})
        if (line.find(where) != std::string::npos) e.progress_on = where;
    }
  }
  return e;
}

TEST(ReadmeExample, GivesTheLinesTheReadmeShows) {
  TRV_SAMPLE_DB_OR_SKIP(db);
  const Example e = read_example();
  ASSERT_FALSE(e.backtest.empty());
  ASSERT_FALSE(e.summary_of.empty());
  ASSERT_EQ(std::count(e.summary.begin(), e.summary.end(), '\n'), 4) << e.summary;
  ASSERT_FALSE(e.progress_on.empty());
  trv::testing::TempDir dir;
  const fs::path out = dir / "example.json";
  std::vector<std::string> args;
  for (std::size_t i = 0; i < e.backtest.size(); ++i) {
    const std::string& w = e.backtest[i];
    const std::string option = i > 0 ? e.backtest[i - 1] : "";
    if (option == "--master-db") args.push_back(db.string());
    else if (option == "--out") args.push_back(w == e.summary_of ? out.string() : "the example's --out is not summarised");
    else if (option == "--rule") args.push_back((kSource / w).string());
    else args.push_back(w);
  }
  const auto run = trv::testing::run_child(fs::path(TRV_BINARY_DIR) / "cli" / "trv_backtest", args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string& progress = e.progress_on == "standard output" ? run.out : run.err;
  for (const char* tag : {"[RULE]", "[DB]", "[POP]", "[GATE]", "[OUT]", "[CI]", "[DONE]"})
    EXPECT_NE(("\n" + progress).find(std::string("\n") + tag), std::string::npos) << tag << " not on " << e.progress_on;
  const auto summary = trv::testing::run_child(fs::path(TRV_BINARY_DIR) / "cli" / "trv_run_summary", {out.string()});
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_EQ(without_file_figures(summary.out), without_file_figures(e.summary)) << summary.out;
  EXPECT_NE(without_file_figures(summary.out), summary.out) << "the interval and the digest have their form";
}

}  // namespace
