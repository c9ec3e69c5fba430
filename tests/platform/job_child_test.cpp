// Children in a job of their own: suspended starts, the stop of the whole
// tree, the release of a job whose child ended, the exit codes.
#include "platform/job_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_label.hpp"

namespace {

using namespace trv::platform;
using namespace std::chrono_literals;

// Starts real children suspended, attaches them to a job, which lets them run, and checks what
// stopping or releasing that job does to the processes in it. A test takes a child from shell or
// start_suspended, calls attach_job, and only then reads its output or waits for it, since nothing
// is written before the resume. first_line gives a test the pid of a background process the shell
// started, so that process can still be followed once the shell has ended.
std::shared_ptr<JobChild> shell(const std::string& script) {
  trv::testing::refuse_in_unit_test("starts /bin/sh");
  return JobChild::start_suspended({{"/bin/sh", "-c", script}, {}, {}});
}

// The first line the child writes.
std::string first_line(JobChild& c) {
  // The descriptor is closed below, so this is for one call per child. End of output or a read
  // error also ends the line; an empty result makes the callers' std::stoi throw.
  const int fd = c.take_stdout();
  std::string out;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') out += ch;
  ::close(fd);
  return out;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The process is looked at before the clock, so one already gone counts even with a limit of
  // zero.
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(JobChild, NothingRunsBeforeTheResume) {
  trv::testing::TempDir dir;
  const auto mark = dir.path() / "ran";
  auto c = shell("echo ran > '" + mark.string() + "'");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(mark));
  const AttachResult a = attach_job(*c);
  EXPECT_TRUE(a.job);
  ASSERT_TRUE(c->wait_for(5s));
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_EQ(c->returncode(), 0);
  EXPECT_EQ(release_job(*c).left, 0);
  // A child never resumed dies with its object, before its program ran.
  const auto mark2 = dir.path() / "never";
  shell("echo ran > '" + mark2.string() + "'").reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(mark2));
}

TEST(JobChild, StopTreeStopsTheOtherMembersFirst) {
  auto c = shell("sleep 600 & echo $!; sleep 600; exit 7");
  attach_job(*c);
  const pid_t grandchild = std::stoi(first_line(*c));
  // The shell, both sleeps and the keeper, once the second sleep has started.
  while (group_members(c->pid()).size() < 4) std::this_thread::sleep_for(5ms);
  const auto before = std::chrono::steady_clock::now();
  const StopResult r = stop_tree(*c, 2500ms);
  // Both sleeps were members; the shell then ended by itself within the grace.
  EXPECT_EQ(r.killed, 2);
  EXPECT_TRUE(r.outer_self_exit);
  EXPECT_FALSE(r.terminated_job);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
  // The 7 comes from the script's own exit, reached only after the foreground sleep has ended.
  EXPECT_EQ(c->returncode(), 7);
  EXPECT_TRUE(gone_within(grandchild, 2s));
  EXPECT_TRUE(stop_tree(*c).already);
}

TEST(JobChild, ALoneChildIsEndedWithTheWholeJob) {
  // exec puts sleep in the shell's place, so the child has no process of its own beside it.
  auto c = shell("exec sleep 600");
  attach_job(*c);
  const auto before = std::chrono::steady_clock::now();
  const StopResult r = stop_tree(*c, 2500ms);
  EXPECT_EQ(r.killed, 0);
  EXPECT_TRUE(r.terminated_job);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // no grace without other members
  EXPECT_EQ(c->returncode(), JOB_EXIT_CODE);
}

TEST(JobChild, AReleasedJobLeavesItsProcessesRunning) {
  auto c = shell("sleep 600 & echo $!");
  attach_job(*c);
  const pid_t grandchild = std::stoi(first_line(*c));
  ASSERT_TRUE(c->wait_for(5s));
  const ReleaseResult r = release_job(*c);
  // The shell has ended after its echo, so the one process left is the background sleep, which the
  // test must kill itself.
  EXPECT_EQ(r.left, 1);
  EXPECT_TRUE(process_running(grandchild));
  EXPECT_TRUE(release_job(*c).already);
  ::kill(grandchild, SIGKILL);
}

TEST(JobChild, AProgramThatCannotRunIsRefusedAtTheResume) {
  trv::testing::refuse_in_unit_test("starts a program");
  trv::testing::TempDir dir;
  auto c = JobChild::start_suspended({{(dir.path() / "missing").string()}, {}, {}});
  // The missing program does not fail start_suspended; the error comes out of attach_job, and by
  // then the child has ended.
  EXPECT_THROW(attach_job(*c), JobApiError);
  EXPECT_TRUE(c->wait_for(0ms));
  EXPECT_FALSE(c->job()->alive());
}

TEST(JobChild, SignalsAndEnvironmentOfTheChild) {
  auto c = JobChild::start_suspended({{"/bin/sh", "-c", "echo $TRV_A-${TRV_B-unset}; kill -TERM $$"},
                                      {},
                                      {{"TRV_A", "set"}, {"TRV_B", std::nullopt}}});
  trv::testing::refuse_in_unit_test("starts /bin/sh");
  attach_job(*c);
  EXPECT_EQ(first_line(*c), "set-unset");
  ASSERT_TRUE(c->wait_for(5s));
  // A death by signal is given as the negative signal number, on Linux -15 here.
  EXPECT_EQ(c->returncode(), -SIGTERM);
}

}  // namespace
