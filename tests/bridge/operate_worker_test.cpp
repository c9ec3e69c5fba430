// The home and operate worker: answers and failures come back to the
// caller, a task queued from the worker runs in place, the operate reset
// is queued without waiting, and a shutdown drops what has not started.
#include "bridge/operate_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.hpp"

namespace {

using namespace trv::bridge;
using namespace std::chrono_literals;

TEST(OperateWorker, RunsOnItsOwnThreadAndPassesFailuresOn) {
  OperateWorker worker;
  const auto caller = std::this_thread::get_id();
  EXPECT_NE(worker.run([] { return std::this_thread::get_id(); }), caller);
  EXPECT_EQ(worker.run([&] { return worker.run([] { return 7; }); }), 7);  // in place on the worker
  EXPECT_THROW(worker.run([]() -> int { throw trv::common::ValueError("bad"); }), trv::common::ValueError);
  EXPECT_EQ(worker.run([] { return 1; }), 1);  // a failure leaves the worker running
}

TEST(OperateWorker, TheResetIsQueuedAndAShutdownDropsTheRest) {
  OperateWorker worker;
  EXPECT_FALSE(worker.has_operate_state());
  worker.queue_operate_reset();  // nothing set: nothing happens
  std::atomic<int> resets{0};
  worker.set_operate_state([] { return true; }, [&] { ++resets; });
  EXPECT_TRUE(worker.has_operate_state());
  worker.queue_operate_reset();
  worker.run([] { return 0; });
  EXPECT_EQ(resets.load(), 1);

  std::atomic<bool> started{false}, release{false}, ran_after{false};
  worker.post([&] {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  worker.post([&] { ran_after = true; });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  worker.shutdown_nowait();
  EXPECT_THROW(worker.queue_operate_reset(), PoolGone);
  EXPECT_EQ(worker.join(50), 1);  // the running task holds it
  release = true;
  EXPECT_EQ(worker.join(5000), 0);
  EXPECT_FALSE(ran_after.load());
}

}  // namespace
