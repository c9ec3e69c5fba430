#pragma once
// The window's supplier of the remaining-race count: how many races of the
// whole master database pass the race conditions being edited.
//
// A request never waits. The source's one worker thread (trv-remain) waits a
// short settle time so that a burst of edits costs one count, and counts only
// the newest request; a request superseded before the end of its settle
// ends without an event. The count runs on the worker's own read-only
// connection, answers are memoised (64, the oldest leaves first), and the
// answer is pushed as window.__trvRemainEvent {type "remain", token, count}
// or {type "remain_error", token, count null}, which the page passes back to
// the editing session (race_apply_remain). The statement and its objects
// come from the editor's remaining-race model; nothing is read while a job
// that rewrites the master database holds the job lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/master_reader.hpp"
#include "bridge/parts.hpp"
#include "bridge/source_worker.hpp"
#include "common/json.hpp"

namespace trv::bridge {

inline constexpr std::string_view REMAIN_EVENT_FUNCTION = "__trvRemainEvent";
inline constexpr std::string_view EVENT_REMAIN = "remain";
inline constexpr std::string_view EVENT_REMAIN_ERROR = "remain_error";
inline constexpr std::string_view REMAIN_THREAD = "trv-remain";
inline constexpr std::chrono::milliseconds SETTLE_TIME{300};
inline constexpr std::size_t CACHE_LIMIT = 64;

class RemainCountSource final : public RemainSource {
 public:
  // `settle`: the wait before a count (tests shorten it).
  explicit RemainCountSource(SourceLinks links, std::chrono::milliseconds settle = SETTLE_TIME);
  ~RemainCountSource() override;

  // Takes one request without waiting and never fails: true when the count
  // was queued; false, with a remain_error to follow, when a blocking job
  // holds the lock or the request could not be queued.
  bool request(const RemainRequest& request) override;
  // Closes the connection on the worker and stops it after the queued
  // tasks; false when no worker was ever made. Safe to call twice.
  bool close() override;

  // What the source did, for tests and benchmarks; shown nowhere.
  struct Counters {
    std::int64_t statements = 0;     // counting statements run
    std::int64_t headcount_builds = 0;
    std::int64_t opened = 0;         // connections opened
    std::int64_t off_thread = 0;     // connections released off their thread
    std::int64_t failures = 0;       // failures recorded
    std::int64_t push_failures = 0;  // events not handed over after two attempts
  };
  Counters counters() const;
  std::vector<std::string> failure_log() const;

 private:
  using MemoKey = std::pair<std::string, std::string>;  // statement, parameters as text

  void count(const std::string& sql, const std::vector<common::sqlite::Value>& params, std::int64_t token);
  std::optional<std::int64_t> counted(const std::string& sql, const std::vector<common::sqlite::Value>& params);
  void prepare(const std::string& sql);
  void remember(MemoKey key, std::int64_t count);
  void invalidate();
  void push(std::int64_t token, std::optional<std::int64_t> count);

  std::chrono::milliseconds settle_;
  std::atomic<std::int64_t> latest_{0};

  // The worker's own state.
  MasterReader reader_;
  bool view_ready_ = false;
  bool headcount_ready_ = false;
  std::map<MemoKey, std::int64_t> memo_;
  std::deque<MemoKey> memo_order_;

  std::atomic<std::int64_t> statements_{0};
  std::atomic<std::int64_t> headcount_builds_{0};

  // Made last, stopped first: its tasks use everything above.
  SourceWorker core_;
};

}  // namespace trv::bridge
