#pragma once
// The run worker: one back-test inside the application's own process. It
// runs the runner over its run options on a thread of its own
// (trv-run-worker) and reports all that happens as messages on a queue,
// which the run controller drains. It never touches the window; it adds no
// check or formula of its own (the runner is the judge). A worker serves
// one run: a new run needs a new one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "engine/backtest/runner_options.hpp"

namespace trv::bridge {

using common::json;
using common::ordered_json;

inline constexpr std::string_view UI_OUT_PATH_REQUIRED = "UI_OUT_PATH_REQUIRED";
inline constexpr std::string_view OUT_PATH_REQUIRED_TEXT =
    "成績の保存先（out_path）が渡されていません（既定の書き捨て先は持ちません＝05_§4b・呼び手が決めます）";
inline constexpr std::string_view UI_WORKER_REUSE = "UI_WORKER_REUSE";
inline constexpr std::string_view WORKER_REUSE_TEXT = "このワーカーは使用済みです（作り直してください）";
inline constexpr std::string_view UI_RUN_CONTRACT_MISSING = "UI_RUN_CONTRACT_MISSING";
inline constexpr std::string_view RUN_CONTRACT_HEAD = "cli.run が ";
inline constexpr std::string_view RUN_CONTRACT_TAIL = " を受け付けません（進捗・キャンセルの無いまま実行しない＝06_§5.2 G3）";
inline constexpr std::string_view BACKTEST_CANCELLED = "BACKTEST_CANCELLED";
// The period of the controller's drains, in milliseconds.
inline constexpr int POLL_MS = 120;
inline constexpr std::size_t POLL_DEFAULT = 64;

// One message of a worker. The five kinds are the whole vocabulary; exactly
// one of done, error and cancelled ends every started run, as its last message.
struct WorkerMessage {
  enum class Kind { progress, status, done, error, cancelled };
  Kind kind = Kind::progress;
  std::int64_t done = 0;   // progress: races finished
  std::int64_t total = 0;  // progress: races in all
  // status: the phase key; done: the output path; error: the failure's
  // identifier, or the error detail when it has none.
  std::string text;
  json detail = json::object();  // status: the phase's detail (bytes hashed)

  static WorkerMessage progress(std::int64_t done, std::int64_t total);
  static WorkerMessage status(std::string phase, json detail);
  static WorkerMessage finished(std::string out_path);
  static WorkerMessage error(std::string payload);
  static WorkerMessage cancelled();
};

// What the run controller sees of a worker; RunWorker is the real one.
class RunJob {
 public:
  virtual ~RunJob() = default;
  virtual void start() = 0;
  // Asks the run to stop at its next stop point; always true.
  virtual bool cancel() = 0;
  // True while the thread has been started and has not ended.
  virtual bool is_running() const = 0;
  // Up to `limit` messages, oldest first, without waiting.
  virtual std::vector<WorkerMessage> poll(std::size_t limit = POLL_DEFAULT) = 0;
  // The run summary (set before done is posted); null until then.
  virtual ordered_json summary() const = 0;
  // "Kind: message" of the failure that ended the run; empty until then.
  virtual std::string error_detail() const = 0;
  // Waits at most `timeout` for the thread to end; whether it has.
  virtual bool wait_ended(std::chrono::milliseconds timeout) = 0;
};

// The runner in process, as the worker calls it: the run of the options
// with its three callbacks. Replaceable for tests of the worker's own part.
struct RunnerCallbacks {
  std::function<void(std::int64_t done, std::int64_t total)> progress;
  std::function<bool()> cancel;
  std::function<void(const std::string& phase, const json& detail)> status;
};
using Runner = std::function<void(const engine::RunOptions& options, const RunnerCallbacks& callbacks)>;
// The back-test runner, without console lines.
Runner backtest_runner();

class RunWorker final : public RunJob {
 public:
  // UIReject UI_OUT_PATH_REQUIRED for a blank output path; no thread
  // starts then.
  explicit RunWorker(engine::RunOptions options, Runner runner = backtest_runner());
  // Cancels a run still going and waits for its thread.
  ~RunWorker() override;
  RunWorker(const RunWorker&) = delete;
  RunWorker& operator=(const RunWorker&) = delete;

  const engine::RunOptions& options() const { return options_; }
  const std::string& out_path() const { return out_path_; }

  // Starts trv-run-worker; a second call refuses with UI_WORKER_REUSE.
  void start() override;
  bool cancel() override;
  bool is_running() const override;
  std::vector<WorkerMessage> poll(std::size_t limit = POLL_DEFAULT) override;
  ordered_json summary() const override;
  std::string error_detail() const override;
  bool wait_ended(std::chrono::milliseconds timeout) override;

 private:
  void body();
  void post(WorkerMessage message);

  engine::RunOptions options_;
  std::string out_path_;
  Runner runner_;

  mutable std::mutex mutex_;  // the queue, the summary, the detail, the end
  std::condition_variable ended_cv_;
  std::deque<WorkerMessage> queue_;
  ordered_json summary_;
  std::string error_detail_;
  bool started_ = false;
  bool running_ = false;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace trv::bridge
