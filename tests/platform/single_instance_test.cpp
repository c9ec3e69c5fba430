// Single instance by a lock file: the first holder wins, a second taker hears
// "already_running", a folder that cannot hold the file gives "unavailable",
// and the lock is gone once its holder is killed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/single_instance.hpp"
#include "../support/temp_dir.hpp"

namespace platform = trv::platform;

// Takes lock files in temporary folders and checks the state each attempt gets. The first result
// stays in a variable while the second attempt is made, and that attempt is refused within the
// same process too; a POSIX record lock alone, which belongs to the whole process, would not do
// that. Another test holds the lock in a forked child, and the last one changes XDG_RUNTIME_DIR
// and puts it back.
TEST(SingleInstance, FirstWinsAndTheNameIsExact) {
  trv::testing::TempDir dir;
  const auto first = platform::acquire_instance_lock("TRV_TRAVANTA_SINGLETON", dir.path());
  EXPECT_EQ(first.state, platform::INSTANCE_ACQUIRED);
  ASSERT_TRUE(first.handle.has_value());
  EXPECT_EQ(first.handle->path, dir / "TRV_TRAVANTA_SINGLETON");
  const auto second = platform::acquire_instance_lock("TRV_TRAVANTA_SINGLETON", dir.path());
  EXPECT_EQ(second.state, platform::INSTANCE_ALREADY_RUNNING);
  EXPECT_FALSE(second.handle.has_value());
  // The name in lower case is another lock, free although the first is still held.
  EXPECT_EQ(platform::acquire_instance_lock("trv_travanta_singleton", dir.path()).state, platform::INSTANCE_ACQUIRED);
}

TEST(SingleInstance, UnavailableWhenTheFolderCannotHoldTheFile) {
  trv::testing::TempDir dir;
  std::ofstream(dir / "plain_file") << "x";
  // A path below a plain file cannot be opened, which must not be taken for a running instance.
  EXPECT_EQ(platform::acquire_instance_lock("LOCK", dir / "plain_file").state, platform::INSTANCE_UNAVAILABLE);
}

TEST(SingleInstance, KilledHolderLeavesNoLock) {
  trv::testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto held = platform::acquire_instance_lock("LOCK", dir.path());
    const char state = held.state == platform::INSTANCE_ACQUIRED ? 'a' : 'x';
    (void)!::write(ready[1], &state, 1);
    // The child keeps its lock until it is killed and never returns into the test runner.
    for (;;) ::pause();
  }
  char state = 0;
  // This read blocks until the child has tried the lock, so the attempt below cannot come before
  // it.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  EXPECT_EQ(state, 'a');
  EXPECT_EQ(platform::acquire_instance_lock("LOCK", dir.path()).state, platform::INSTANCE_ALREADY_RUNNING);
  ::kill(child, SIGKILL);
  // The child is waited for before the next attempt, because kill returns before the process has
  // ended.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(platform::acquire_instance_lock("LOCK", dir.path()).state, platform::INSTANCE_ACQUIRED);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(SingleInstance, RuntimeFolderFirstThenTheFallback) {
  trv::testing::TempDir dir;
  const char* old = ::getenv("XDG_RUNTIME_DIR");
  // Copied at once, since setenv may invalidate the pointer getenv gave; later, old is only tested
  // for null.
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(platform::instance_lock_folder("/fallback"), dir.path());
  ::setenv("XDG_RUNTIME_DIR", (dir / "missing").c_str(), 1);
  EXPECT_EQ(platform::instance_lock_folder("/fallback"), "/fallback");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::instance_lock_folder("/fallback"), "/fallback");
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
