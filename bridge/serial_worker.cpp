/*
 * Runs posted tasks one by one on a single thread, outside the queue's lock. stop() lets the queue
 * drain and joins; stop_dropping() empties it and is followed by join_for() and, if that fails,
 * detach(), since otherwise the destructor waits without limit. The thread shares ownership of the
 * queue, so it can outlive this object.
 */
#include "bridge/serial_worker.hpp"

#include <utility>

#include "bridge/crash_hooks.hpp"
#include "platform/threads.hpp"

namespace trv::bridge {

SerialWorker::SerialWorker(std::string name) : queue_(std::make_shared<Queue>()) {
  // run() blocks on this mutex first, so no task can call on_worker() before id_ is set.
  std::lock_guard lock(queue_->mutex);
  thread_ = platform::start_named_thread(std::move(name), [queue = queue_] { run(queue); });
  id_ = thread_.get_id();
}

SerialWorker::~SerialWorker() { stop(); }

bool SerialWorker::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    // Checked under the same lock as the push, so no accepted task lands after run() has decided
    // to leave.
    if (queue_->stopping) return false;
    queue_->tasks.push_back(std::move(task));
  }
  queue_->wake.notify_one();
  return true;
}

void SerialWorker::stop() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
  // A thread cannot join itself.
  if (on_worker()) return;
  // A separate mutex, because run() needs the queue's own to finish. A second caller waits here,
  // then finds nothing to join.
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::stop_dropping() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    dropped.swap(queue_->tasks);
  }
  queue_->wake.notify_all();
}

bool SerialWorker::join_for(std::chrono::milliseconds budget) {
  if (on_worker()) return false;
  {
    std::unique_lock lock(queue_->mutex);
    // std::thread has no timed join, so the wait is on finished; after a timeout the thread stays
    // joinable.
    if (!queue_->ended.wait_for(lock, budget, [&] { return queue_->finished; })) return false;
  }
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
  return true;
}

void SerialWorker::detach() {
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.detach();
}

bool SerialWorker::on_worker() const {
  std::lock_guard lock(queue_->mutex);
  return std::this_thread::get_id() == id_;
}

bool SerialWorker::taking() const {
  std::lock_guard lock(queue_->mutex);
  return !queue_->stopping;
}

void SerialWorker::run(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    // Declared inside the loop so a task's captures are released before the next wait.
    std::function<void()> task;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->tasks.empty()) break;  // stopping, and nothing left to run
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    try {
      // An exception leaving the thread would end the process.
      task();
    } catch (...) {
      record_exception(KIND_THREAD, std::current_exception());
    }
  }
  std::lock_guard lock(queue->mutex);
  queue->finished = true;
  queue->ended.notify_all();
}

}  // namespace trv::bridge
