/*
 * Forwards tasks to one serial worker thread and keeps the operate view's two callbacks behind a
 * mutex of their own, separate from the queue.
 */
#include "bridge/operate_worker.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace trv::bridge {

OperateWorker::OperateWorker() : worker_(std::string(OPERATE_THREAD_NAME)) {}

OperateWorker::~OperateWorker() {
  shutdown_nowait();
  if (join(2000) != 0) worker_.detach();  // its thread holds its own queue
}

void OperateWorker::post(std::function<void()> task) {
  if (!worker_.post(std::move(task))) throw PoolGone();
}

void OperateWorker::set_operate_state(std::function<bool()> has_state, std::function<void()> reset) {
  std::lock_guard lock(state_mutex_);
  has_state_ = std::move(has_state);
  reset_ = std::move(reset);
}

bool OperateWorker::has_operate_state() {
  std::lock_guard lock(state_mutex_);
  // Called with the mutex held, so the callback must not set or ask for the operate state itself.
  return has_state_ && has_state_();
}

void OperateWorker::queue_operate_reset() {
  std::function<void()> reset;
  {
    std::lock_guard lock(state_mutex_);
    // Copied out, so that the reset runs on the worker without the mutex.
    reset = reset_;
  }
  post([reset] {
    if (reset) reset();
  });
}

void OperateWorker::shutdown_nowait() { worker_.stop_dropping(); }

int OperateWorker::join(long budget_ms) {
  return worker_.join_for(std::chrono::milliseconds(std::max(0L, budget_ms))) ? 0 : 1;
}

}  // namespace trv::bridge
