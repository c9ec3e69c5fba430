#include "bridge/operate_worker.hpp"

#include <chrono>

#include "bridge/crash_hooks.hpp"
#include "platform/threads.hpp"

namespace trv::bridge {

OperateWorker::OperateWorker() : shared_(std::make_shared<Shared>()) {
  std::lock_guard lock(join_mutex_);
  thread_ = platform::start_named_thread(std::string(OPERATE_THREAD_NAME), [shared = shared_] { loop(shared); });
  id_ = thread_.get_id();
}

OperateWorker::~OperateWorker() {
  shutdown_nowait();
  if (join(2000) != 0) {
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.detach();  // the loop holds its own state
  }
}

void OperateWorker::loop(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->stopping) break;
      task = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    try {
      task();
    } catch (...) {
      record_exception(KIND_THREAD, std::current_exception());
    }
  }
  std::lock_guard lock(shared->mutex);
  shared->queue.clear();
  shared->finished = true;
  shared->ended.notify_all();
}

void OperateWorker::post(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) throw PoolGone();
    shared_->queue.push_back(std::move(task));
  }
  shared_->wake.notify_one();
}

bool OperateWorker::on_worker() const { return std::this_thread::get_id() == id_; }

void OperateWorker::set_operate_state(std::function<bool()> has_state, std::function<void()> reset) {
  std::lock_guard lock(state_mutex_);
  has_state_ = std::move(has_state);
  reset_ = std::move(reset);
}

bool OperateWorker::has_operate_state() {
  std::lock_guard lock(state_mutex_);
  return has_state_ && has_state_();
}

void OperateWorker::queue_operate_reset() {
  std::function<void()> reset;
  {
    std::lock_guard lock(state_mutex_);
    reset = reset_;
  }
  post([reset] {
    if (reset) reset();
  });
}

void OperateWorker::shutdown_nowait() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
  }
  shared_->wake.notify_all();
}

int OperateWorker::join(long budget_ms) {
  if (on_worker()) return 1;
  {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ended.wait_for(lock, std::chrono::milliseconds(std::max(0L, budget_ms)),
                                 [&] { return shared_->finished; }))
      return 1;
  }
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
  return 0;
}

}  // namespace trv::bridge
