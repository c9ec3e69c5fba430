// Outside files that are not what they claim to be: a FIFO (no writer, so
// a plain open would wait forever) or a device given to the programs as a
// document, a unit of records or a layout file, and a FIFO among the rule
// files of the folder a save looks through. Each is refused at once with
// what it is; nothing waits or reads without end.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/rules/rule_store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kBin = TRV_BINARY_DIR;

TEST(OutsideFiles, ProgramsRefuseFifosAndDevicesAtOnce) {
  trv::testing::TempDir dir;
  const fs::path fifo = dir / "doc.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "src" / "stored" / "RACE");
  const std::string db = (dir / "x.db").string();
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    std::string refused;  // the file named as refused
  };
  const Case cases[] = {
      {kBin / "cli/resultsctl/trv_resultsctl", {"summary", fifo.string()}, fifo.string()},
      {kBin / "cli/resultsctl/trv_resultsctl", {"summary", "/dev/zero"}, "/dev/zero"},
      {kBin / "cli/trv_run_summary", {fifo.string()}, fifo.string()},
      {kBin / "jvlink/trv_jvtool", {"decode", "RA", fifo.string()}, fifo.string()},
      {kBin / "jvlink/trv_jvtool", {"decode", "RA", "/dev/zero"}, "/dev/zero"},
      {kBin / "jvlink/trv_jvtool", {"load", "--offsets", fifo.string(), db, (dir / "src").string()}, fifo.string()},
      {kBin / "jvlink/trv_jvtool", {"create-db", "--offsets", "/dev/zero", db}, "/dev/zero"},
  };
  for (const Case& c : cases) {
    const auto r = trv::testing::run_child(c.program, c.args, {}, std::chrono::seconds(20));
    const std::string shown = c.program.filename().string() + " " + c.args.front();
    EXPECT_FALSE(r.timed_out) << shown;
    EXPECT_EQ(r.exit_code, 1) << shown << ": " << r.err;
    EXPECT_NE(r.err.find("not a regular file: " + c.refused), std::string::npos) << shown << ": " << r.err;
  }
}

// The answer of `job` in a child process, or "blocked" when it has not
// answered within a few seconds (the child is then killed).
std::string within_deadline(const std::function<std::string()>& job) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string answer;
    try {
      answer = job();
    } catch (const std::exception& e) {
      answer = std::string("failed: ") + e.what();
    }
    trv::common::write_all(fds[1], answer);
    ::_exit(0);
  }
  ::close(fds[1]);
  for (int waited = 0; waited < 400; ++waited) {
    if (::waitpid(child, nullptr, WNOHANG) == child) {
      std::string got;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
      ::close(fds[0]);
      return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  return "blocked";
}

TEST(OutsideFiles, ASaveLooksPastFifosAndDevicesInTheRulesFolder) {
  const trv::common::json elements =
      trv::common::parse_json(trv::common::read_file(fs::path(TRV_SOURCE_DIR) / "tests/engine/data/rules/default_editor.compact.json"));
  const std::string answer = within_deadline([&] {
    trv::testing::TempDir dir;
    if (::mkfifo((dir / "x.json").c_str(), 0600) != 0) return std::string("no fifo");
    fs::create_symlink("/dev/zero", dir / "zero.json");
    const auto [path, saved] = trv::engine::save_rule_in_dir(trv::engine::new_rule_document(elements), dir.path());
    return std::string(fs::is_regular_file(path) ? "saved" : "not saved");
  });
  EXPECT_EQ(answer, "saved");
}

}  // namespace
