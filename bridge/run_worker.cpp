/*
 * Runs one back-test on a thread of its own and turns its course into queued messages. The
 * runner's callbacks and body() post to the queue, and poll() empties it from another thread under
 * the same mutex. Cancelling only sets an atomic flag, which the runner reads through its
 * callback. body() stores the summary or the failure detail before posting the message that ends
 * the run, so a reader who has that message finds them already set.
 */
#include "bridge/run_worker.hpp"

#include <algorithm>

#include "bridge/api.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "engine/backtest/runner.hpp"
#include "platform/threads.hpp"
#include "screens/editor/run_settings.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::bridge {

namespace {

using screens::builder_core::UIReject;

// The failure's identifier when it carries a non-empty one.
std::string identifier_of(const std::exception_ptr& failure) {
  // Rethrowing is the only way to see the type inside an exception_ptr. An empty result makes
  // body() send the failure's detail instead.
  try {
    std::rethrow_exception(failure);
  } catch (const common::IdentifierError& e) {
    return e.identifier();
  } catch (...) {
    return "";
  }
}

}  // namespace

WorkerMessage WorkerMessage::progress(std::int64_t done, std::int64_t total) {
  WorkerMessage m;
  m.kind = Kind::progress;
  m.done = done;
  m.total = total;
  return m;
}

WorkerMessage WorkerMessage::status(std::string phase, json detail) {
  WorkerMessage m;
  m.kind = Kind::status;
  m.text = std::move(phase);
  // A detail of another type, null included, becomes {}, so a reader can look up keys without
  // checking first.
  m.detail = detail.is_object() ? std::move(detail) : json::object();
  return m;
}

WorkerMessage WorkerMessage::finished(std::string out_path) {
  WorkerMessage m;
  m.kind = Kind::done;
  m.text = std::move(out_path);
  return m;
}

WorkerMessage WorkerMessage::error(std::string payload) {
  WorkerMessage m;
  m.kind = Kind::error;
  m.text = std::move(payload);
  return m;
}

WorkerMessage WorkerMessage::cancelled() {
  WorkerMessage m;
  m.kind = Kind::cancelled;
  return m;
}

Runner backtest_runner() {
  return [](const engine::RunOptions& options, const RunnerCallbacks& callbacks) {
    engine::RunCallbacks cb;
    cb.progress = callbacks.progress;
    cb.cancel = callbacks.cancel;
    cb.status = callbacks.status;
    // No console callback: the runner says nothing inside the application.
    engine::RunOutput output = engine::run(options, cb);
    // Only the output path travels on; a long run's document is large.
    output = engine::RunOutput{};
  };
}

// out_path_ reads the member, not the moved-from parameter, so options_ must stay declared before
// it.
RunWorker::RunWorker(engine::RunOptions options, Runner runner)
    : options_(std::move(options)), out_path_(options_.out.string()), runner_(std::move(runner)) {
  if (common::strip(out_path_).empty()) throw UIReject(std::string(UI_OUT_PATH_REQUIRED), std::string(OUT_PATH_REQUIRED_TEXT));
}

RunWorker::~RunWorker() {
  // The thread uses this object's members, so it must end before they go. The join has no time
  // limit: it lasts until the runner heeds the flag or finishes.
  cancel();
  if (thread_.joinable()) thread_.join();
}

void RunWorker::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) throw UIReject(std::string(UI_WORKER_REUSE), std::string(WORKER_REUSE_TEXT));
    started_ = true;
    // Set before the thread exists; set afterwards, it could overwrite the false that a very short
    // run had already left.
    running_ = true;
  }
  try {
    thread_ = platform::start_named_thread("trv-run-worker", [this] { body(); });
  } catch (...) {
    std::lock_guard lock(mutex_);
    // Without a thread no EndMark clears the flag, and wait_ended() would sit out its whole
    // timeout. started_ stays true, so a failed start uses up the worker too.
    running_ = false;
    throw;
  }
}

bool RunWorker::cancel() {
  // The flag is never reset: a cancel before start() still reaches the run.
  cancel_.store(true);
  return true;
}

bool RunWorker::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::vector<WorkerMessage> RunWorker::poll(std::size_t limit) {
  std::vector<WorkerMessage> out;
  std::lock_guard lock(mutex_);
  // With 150 messages queued and a limit of 64, three calls return 64, 64 and 22; an empty queue
  // gives an empty vector.
  const std::size_t n = std::min(limit, queue_.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

ordered_json RunWorker::summary() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

std::string RunWorker::error_detail() const {
  std::lock_guard lock(mutex_);
  return error_detail_;
}

bool RunWorker::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return ended_cv_.wait_for(lock, timeout, [&] { return !running_; });
}

void RunWorker::post(WorkerMessage message) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(message));
}

void RunWorker::body() {
  // The end is marked on every way out, after the last message.
  struct EndMark {
    RunWorker& worker;
    ~EndMark() {
      {
        std::lock_guard lock(worker.mutex_);
        worker.running_ = false;
      }
      // A waiter may already have seen running_ false, but the worker still exists here because
      // its destructor joins this thread first.
      worker.ended_cv_.notify_all();
    }
  } end{*this};
  try {
    RunnerCallbacks callbacks;
    callbacks.progress = [this](std::int64_t done, std::int64_t total) { post(WorkerMessage::progress(done, total)); };
    callbacks.cancel = [this] { return cancel_.load(); };
    callbacks.status = [this](const std::string& phase, const json& detail) {
      post(WorkerMessage::status(phase, detail));
    };
    // A run is never started without its progress and cancel.
    std::vector<std::string> missing;
    if (!callbacks.progress) missing.push_back("progress_cb");
    if (!callbacks.cancel) missing.push_back("cancel_cb");
    if (!callbacks.status) missing.push_back("status_cb");
    if (!missing.empty()) {
      std::string names;
      for (const std::string& m : missing) names += (names.empty() ? "" : "/") + m;
      throw UIReject(std::string(UI_RUN_CONTRACT_MISSING),
                     std::string(RUN_CONTRACT_HEAD) + names + std::string(RUN_CONTRACT_TAIL));
    }
    runner_(options_, callbacks);
    // The summary from the written document, parsed once and cached for the
    // results screens that read it next; a phase of its own on the bar.
    post(WorkerMessage::status(std::string(screens::builder_core::RUN_SUMMARY_PHASE), json::object()));
    // Loaded outside the mutex so poll() is not held up. A failure here ends the run as an error
    // although the runner succeeded, and a cancel this late is not looked at.
    ordered_json summary = screens::results_lines::summarize_run_output(
        *screens::results_doc::load_results_doc(out_path_), options_.mode);
    {
      std::lock_guard lock(mutex_);
      summary_ = std::move(summary);
    }
    post(WorkerMessage::finished(out_path_));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    const std::string identifier = identifier_of(failure);
    // A cancelled run arrives as an exception told apart by its identifier; it leaves
    // error_detail_ empty.
    if (identifier == BACKTEST_CANCELLED) {
      post(WorkerMessage::cancelled());
      return;
    }
    const FailureName name = failure_name(failure);
    const std::string detail = name.kind + ": " + name.message;
    {
      std::lock_guard lock(mutex_);
      error_detail_ = detail;
    }
    // A failure of kind "Error" with message "disk full" and no identifier posts "Error: disk
    // full"; with an identifier only that is posted, and the detail stays in error_detail().
    post(WorkerMessage::error(identifier.empty() ? detail : identifier));
  }
}

}  // namespace trv::bridge
