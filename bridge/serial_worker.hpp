#pragma once
// One worker thread with a first-in-first-out queue of tasks: the home of
// work that must stay on one thread (a query source's SQLite connection and
// its temporary objects belong to the thread that opened them).
//
// The thread starts with the worker and runs the tasks one after another. A
// task that fails is recorded in the crash log (kind "thread") and the next
// one runs. Stopping lets the queued tasks run to their end, then joins.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace trv::bridge {

class SerialWorker {
 public:
  // Starts the thread named `name` (through the thread wrapper).
  explicit SerialWorker(std::string name);
  // Stops as stop() does.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `task`; false once the worker is stopping (the task is dropped).
  bool post(std::function<void()> task);
  // Takes no further task, runs the queued ones, joins the thread. Safe to
  // call twice and from several threads; on the worker itself it only
  // stops taking tasks (the thread ends after the task that called it).
  void stop();
  // Whether the calling thread is the worker's.
  bool on_worker() const;
  // Whether the worker still takes tasks.
  bool taking() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread::id id_;
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace trv::bridge
