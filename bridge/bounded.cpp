/*
 * Runs work on a thread of its own and waits for it up to one budget, then calls the interrupt, if
 * there is one, and waits up to one budget more. Caller and worker share one reference-counted
 * block, so a worker that outlives the call can still report its end there.
 */
#include "bridge/bounded.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/threads.hpp"

namespace trv::bridge {

namespace {

struct Shared {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  long value = 0;
  std::exception_ptr failure;
};

}  // namespace

BoundedOutcome run_bounded(std::string thread_name, std::function<long()> work, std::chrono::milliseconds budget,
                           std::function<void()> interrupt) {
  auto shared = std::make_shared<Shared>();
  std::thread worker = platform::start_named_thread(std::move(thread_name), [shared, work = std::move(work)] {
    long value = 0;
    std::exception_ptr failure;
    try {
      value = work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(shared->mutex);
    shared->value = value;
    shared->failure = failure;
    shared->done = true;
    shared->done_cv.notify_all();
  });
  const auto finished = [&] {
    std::unique_lock lock(shared->mutex);
    return shared->done_cv.wait_for(lock, budget, [&] { return shared->done; });
  };
  bool done = finished();
  // With a budget of 2000 ms the caller waits at most about 4000 ms plus the time `interrupt`
  // itself takes, as that runs on the caller's thread; without an interrupt, 2000 ms.
  if (!done && interrupt) {
    try {
      interrupt();
    } catch (...) {
    }
    done = finished();
  }
  if (!done) {
    // Destroying a joinable std::thread ends the process, so the worker is detached before this
    // return.
    worker.detach();
    BoundedOutcome given_up;
    given_up.wait_more = [shared](std::chrono::milliseconds more) {
      std::unique_lock lock(shared->mutex);
      return shared->done_cv.wait_for(lock, more, [&] { return shared->done; });
    };
    return given_up;
  }
  worker.join();
  std::lock_guard lock(shared->mutex);
  return {true, shared->value, shared->failure, {}};
}

}  // namespace trv::bridge
