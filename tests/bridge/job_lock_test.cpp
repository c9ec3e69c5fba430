// The job lock: which seat each job takes, who blocks whom, the busy reasons,
// and leases that release once.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/job_lock.hpp"
#include "common/errors.hpp"

namespace bridge = trv::bridge;

namespace {

using Opt = std::optional<std::string>;

// Each row runs on a lock of its own, so a seat taken in one row cannot affect the next.
struct SeatCase {
  Opt held;      // job taken first, if any
  std::string wanted;
  bool granted;
  Opt blocker;   // blocker(wanted) while `held` holds its seat
};

}  // namespace

// `run` beside `jv_settings` is the only pair of jobs here that may overlap, in either order. The
// settings job still excludes `setup`, `raceday` and a second copy of itself.
TEST(JobLock, SeatTable) {
  const SeatCase cases[] = {
      {std::nullopt, "run", true, std::nullopt},
      {std::nullopt, "setup", true, std::nullopt},
      {std::nullopt, "jv_settings", true, std::nullopt},
      {"run", "run", false, "run"},
      {"run", "master_diff", false, "run"},
      {"run", "jv_settings", true, std::nullopt},
      {"setup", "run", false, "setup"},
      {"master_diff", "raceday", false, "master_diff"},
      {"master_diff", "jv_settings", false, "master_diff"},
      {"jv_settings", "run", true, std::nullopt},
      {"jv_settings", "setup", false, "jv_settings"},
      {"jv_settings", "raceday", false, "jv_settings"},
      {"jv_settings", "jv_settings", false, "jv_settings"},
  };
  for (const SeatCase& c : cases) {
    SCOPED_TRACE((c.held ? *c.held : std::string("-")) + " then " + c.wanted);
    auto lock = bridge::JobLock::make();
    // Declared outside the `if` so the lease outlives it: a destroyed lease frees its seat, and
    // the second job would then meet an empty lock.
    std::unique_ptr<bridge::JobLease> first;
    if (c.held) {
      first = lock->acquire(*c.held);
      ASSERT_NE(first, nullptr);
    }
    // Asked before the second acquire, because a granted job becomes a holder itself: with nothing
    // held, `run` would afterwards be blocked by `run`.
    EXPECT_EQ(lock->blocker(c.wanted), c.blocker);
    auto second = lock->acquire(c.wanted);
    EXPECT_EQ(second != nullptr, c.granted);
  }
}

TEST(JobLock, ReasonsNameTheHolder) {
  EXPECT_EQ(bridge::reason_for(std::string("run")), "検証を実行しています（終わるまでお待ちください）");
  // The second argument is the asking job. When it is the holder itself the reason is empty; a
  // different holder is still named.
  EXPECT_EQ(bridge::reason_for(std::string("run"), "run"), "");
  EXPECT_EQ(bridge::reason_for(std::string("raceday"), "run"), "いま当日情報を取り込んでいます（終わるまでお待ちください）");
  EXPECT_EQ(bridge::reason_for(std::string("jv_settings")),
            "JV-Link の設定画面が開いています（閉じてからお試しください）");
  EXPECT_EQ(bridge::reason_for(std::nullopt), "");
  EXPECT_EQ(bridge::reason_for(std::string("no_such_job")), "");
}

TEST(JobLock, UnknownNamesRaiseOnAcquireOnly) {
  auto lock = bridge::JobLock::make();
  auto run = lock->acquire("run");
  // The main seat is already taken here, yet a bad name throws instead of returning the null lease
  // of a busy lock.
  EXPECT_THROW(lock->acquire("bogus"), trv::common::ValueError);
  EXPECT_EQ(lock->blocker("bogus"), Opt("run"));
  EXPECT_EQ(bridge::valid_job("setup"), "setup");
}

TEST(JobLock, LeasesReleaseOnceAndNeverTheNextJobsSeat) {
  auto lock = bridge::JobLock::make();
  auto first = lock->acquire("run");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(lock->release("setup"));
  EXPECT_EQ(lock->holder(), Opt("run"));
  EXPECT_TRUE(first->release());
  EXPECT_EQ(lock->holder(), std::nullopt);
  auto next = lock->acquire("run");
  ASSERT_NE(next, nullptr);
  // Both leases are for `run`, so matching by job name alone would free the seat that `next` now
  // holds.
  EXPECT_FALSE(first->release());
  EXPECT_EQ(lock->holder(), Opt("run"));
  // A side lease frees only the side seat.
  auto side = lock->acquire("jv_settings");
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(lock->side_holder(), Opt("jv_settings"));
  side.reset();
  EXPECT_EQ(lock->side_holder(), std::nullopt);
  EXPECT_EQ(lock->holder(), Opt("run"));
}
