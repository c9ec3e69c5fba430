#pragma once
// One worker thread with a first-in-first-out queue of tasks: the home of
// work that must stay on one thread (a query source's SQLite connection and
// its temporary objects belong to the thread that opened them).
//
// The thread starts with the worker and runs the tasks one after another. A
// task that fails is recorded in the crash log (kind "thread") and the next
// one runs. Stopping lets the queued tasks run to their end, then joins; a
// worker may instead drop what has not started and be joined within a
// budget, and a thread that outlasts it is let go: it holds its own queue.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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
  // Takes no further task and drops the queued ones that have not started;
  // returns at once.
  void stop_dropping();
  // Waits at most `budget` for the thread to end and joins it; whether it
  // ended (never on the worker itself).
  bool join_for(std::chrono::milliseconds budget);
  // Lets a thread that has not been joined end on its own.
  void detach();
  // Whether the calling thread is the worker's.
  bool on_worker() const;
  // Whether the worker still takes tasks.
  bool taking() const;

 private:
  // What the thread uses: it stays while the thread runs, a thread let go included.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake, ended;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool finished = false;
  };
  static void run(const std::shared_ptr<Queue>& queue);

  const std::shared_ptr<Queue> queue_;
  std::thread::id id_;  // set under the queue's mutex before any task runs
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace trv::bridge
