#pragma once
// What the query sources share: the one worker thread made on the first
// request, the way a request is taken (refused while a job that rewrites
// the master database holds the job lock, the source's objects dropped at
// the first request after such a refusal), the close, the push of an answer
// and the record of failures.
//
// The source's own state lives on the worker and is changed only by its
// tasks; the source gives its invalidation (drop the connection and what was
// read from it), which runs there too.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/master_reader.hpp"
#include "bridge/serial_worker.hpp"
#include "common/json.hpp"

namespace trv::bridge {

class SourceWorker {
 public:
  SourceWorker(std::string thread_name, SourceLinks links, std::function<void()> invalidate);
  SourceWorker(const SourceWorker&) = delete;
  SourceWorker& operator=(const SourceWorker&) = delete;

  // Takes one request without waiting. Blocked: `refuse` (the source's
  // error answer) is queued on the worker and the answer is false. Else the
  // invalidation is queued first when the request before was blocked, then
  // `work`, and the answer is true. A request that cannot be queued is
  // recorded and refused on the calling thread. Never raises.
  bool take(const std::function<void()>& refuse, std::function<void()> work) noexcept;
  // Queues the invalidation and stops the worker after the queued tasks;
  // when the worker takes no more tasks, invalidates on the calling thread
  // once it has ended. False when no worker was ever made.
  bool close() noexcept;

  // Pushes an answer, twice at most; a push not handed over is counted.
  void push(const common::ordered_json& event) noexcept;
  // Records a failure (kind "thread") and keeps its kind and message.
  void fail(const std::exception_ptr& failure) noexcept;

  std::vector<std::string> failure_log() const;
  std::int64_t failures() const;
  std::int64_t push_failures() const { return push_failures_.load(); }

 private:
  std::shared_ptr<SerialWorker> worker();

  std::string thread_name_;
  SourceLinks links_;
  std::function<void()> invalidate_;
  std::atomic<bool> blocked_{false};
  std::mutex worker_lock_;
  std::shared_ptr<SerialWorker> worker_;
  std::atomic<std::int64_t> push_failures_{0};
  mutable std::mutex log_lock_;
  std::vector<std::string> failures_;
};

}  // namespace trv::bridge
