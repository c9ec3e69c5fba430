#include "bridge/serial_worker.hpp"

#include <utility>

#include "bridge/crash_hooks.hpp"
#include "platform/threads.hpp"

namespace trv::bridge {

SerialWorker::SerialWorker(std::string name) {
  std::lock_guard lock(mutex_);
  thread_ = platform::start_named_thread(std::move(name), [this] { run(); });
  id_ = thread_.get_id();
}

SerialWorker::~SerialWorker() { stop(); }

bool SerialWorker::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void SerialWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (on_worker()) return;
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool SerialWorker::on_worker() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == id_;
}

bool SerialWorker::taking() const {
  std::lock_guard lock(mutex_);
  return !stopping_;
}

void SerialWorker::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      record_exception(KIND_THREAD, std::current_exception());
    }
  }
}

}  // namespace trv::bridge
