/*
 * Turns each request into a task on one serial queue, so the source's state needs no lock of its
 * own. A blocked flag links successive take calls: a refusal sets it, and the next accepted
 * request clears it and puts the invalidation ahead of its work. One mutex guards the worker
 * pointer and another the failure log, and neither is held while a task is posted.
 */
#include "bridge/source_worker.hpp"

#include <utility>

#include "bridge/api.hpp"
#include "bridge/crash_hooks.hpp"

namespace trv::bridge {

SourceWorker::SourceWorker(std::string thread_name, SourceLinks links, std::function<void()> invalidate)
    : thread_name_(std::move(thread_name)), links_(std::move(links)), invalidate_(std::move(invalidate)) {}

std::shared_ptr<SerialWorker> SourceWorker::worker() {
  // The lock covers both test and creation, so two first requests arriving together still share
  // one worker.
  std::lock_guard lock(worker_lock_);
  if (!worker_) worker_ = std::make_shared<SerialWorker>(thread_name_);
  return worker_;
}

bool SourceWorker::take(const std::function<void()>& refuse, std::function<void()> work) noexcept {
  try {
    const bool blocked = blocks_reading(links_.jobs ? links_.jobs->holder() : std::nullopt);
    const std::shared_ptr<SerialWorker> queue = worker();
    if (blocked) {
      blocked_.store(true);
      if (!queue->post(refuse)) throw PoolGone();
      return false;
    }
    // Nothing read before a job that rewrote the database survives it.
    if (blocked_.exchange(false) && !queue->post(invalidate_)) throw PoolGone();
    if (!queue->post(std::move(work))) throw PoolGone();
    return true;
  } catch (...) {
    // A failed post lands here as PoolGone, so the failure is recorded before the caller gets its
    // refusal.
    fail(std::current_exception());
    try {
      refuse();
    } catch (...) {
      fail(std::current_exception());
    }
    return false;
  }
}

bool SourceWorker::close() noexcept {
  std::shared_ptr<SerialWorker> queue;
  {
    std::lock_guard lock(worker_lock_);
    queue = worker_;
  }
  if (!queue) return false;
  try {
    // Must be posted before stop, while the queue can still take it.
    const bool queued = queue->post(invalidate_);
    queue->stop();
    if (!queued) invalidate_();  // the worker has ended: nothing else touches the state
  } catch (...) {
    fail(std::current_exception());
  }
  return true;
}

void SourceWorker::push(const common::ordered_json& event) noexcept {
  if (!push_twice(links_, event)) ++push_failures_;
}

void SourceWorker::fail(const std::exception_ptr& failure) noexcept {
  try {
    const FailureName name = failure_name(failure);
    std::lock_guard lock(log_lock_);
    failures_.push_back(name.kind + ": " + name.message);
  } catch (...) {
  }
  // Runs even when building or storing the log entry threw.
  record_exception(KIND_THREAD, failure);
}

std::vector<std::string> SourceWorker::failure_log() const {
  std::lock_guard lock(log_lock_);
  return failures_;
}

std::int64_t SourceWorker::failures() const {
  std::lock_guard lock(log_lock_);
  return static_cast<std::int64_t>(failures_.size());
}

}  // namespace trv::bridge
