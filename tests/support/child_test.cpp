// The child-process runner of the tests: both outputs read together
// whatever order and size a child writes them in, the environment changes,
// the exit code, and the time limit that stops a child and what it started.

#include "tests/support/child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using trv::testing::ChildResult;
using trv::testing::run_child;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// A child that blocked on a full pipe would run into this limit.
constexpr std::chrono::milliseconds kLimit = 60s;

ChildResult sh(const std::string& script, const trv::testing::EnvChanges& env = {},
               std::chrono::milliseconds limit = kLimit) {
  return run_child("/bin/sh", {"-c", script}, env, limit);
}

TEST(RunChild, BothOutputsWhateverTheOrderAndSize) {
  struct Case {
    std::string script;
    std::size_t out, err;
  } cases[] = {
      // The standard error filled first: a reader of standard output alone
      // would wait for an end that the child, blocked on its error pipe,
      // never reaches.
      {"head -c 1048576 /dev/zero >&2; echo done", 5, kMiB},
      {"head -c 1048576 /dev/zero; echo done >&2", kMiB, 5},
      {"for i in 1 2 3 4; do head -c 262144 /dev/zero; head -c 262144 /dev/zero >&2; done", kMiB, kMiB},
      {"true", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto r = sh(c.script);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 200);
    EXPECT_EQ(r.out.size(), c.out);
    EXPECT_EQ(r.err.size(), c.err);
  }
  EXPECT_EQ(sh("head -c 1048576 /dev/zero >&2; echo done").out, "done\n");
}

TEST(RunChild, EnvironmentChangesAndStandardInput) {
  ::setenv("TRV_CHILD_TEST_KEPT", "kept", 1);
  ::setenv("TRV_CHILD_TEST_GONE", "here", 1);
  const auto r = sh("echo \"$TRV_CHILD_TEST_KEPT/$TRV_CHILD_TEST_SET/${TRV_CHILD_TEST_GONE-unset}\"; cat",
                    {{"TRV_CHILD_TEST_SET", "set to a b"}, {"TRV_CHILD_TEST_GONE", std::nullopt}});
  ::unsetenv("TRV_CHILD_TEST_KEPT");
  ::unsetenv("TRV_CHILD_TEST_GONE");
  // cat ends at once: standard input is /dev/null.
  EXPECT_EQ(r.out, "kept/set to a b/unset\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunChild, ExitCodesAndPrograms) {
  EXPECT_EQ(sh("exit 3").exit_code, 3);
  const auto killed = sh("kill -KILL $$");
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_FALSE(killed.timed_out);
  const auto words = run_child("/bin/echo", {"a b", "", "'c'"});
  EXPECT_EQ(words.out, "a b  'c'\n");
  const auto missing = run_child("/nonexistent/program", {});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_NE(missing.err.find("cannot start /nonexistent/program"), std::string::npos) << missing.err;
}

TEST(RunChild, TimeLimitStopsTheChildAndWhatItStarted) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep keeps both pipes open after the shell is gone.
  const auto r = sh("echo started; sleep 30 & sleep 30", {}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_NE(r.err.find("stopped after"), std::string::npos) << r.err;

  // A child that closes its outputs and goes on is stopped too.
  const auto quiet = sh("exec >/dev/null 2>&1; sleep 30", {}, 300ms);
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
}

TEST(BackgroundChild, RunsUntilKilled) {
  trv::testing::BackgroundChild sleeper("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper.running());
  EXPECT_EQ(sleeper.kill(SIGTERM), -1);
  EXPECT_FALSE(sleeper.running());
  // Signal 0 only waits for the end.
  trv::testing::BackgroundChild done("/bin/sh", {"-c", "exit 4"});
  EXPECT_EQ(done.kill(0), 4);
}

}  // namespace
