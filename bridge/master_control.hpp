#pragma once
// The fetch controller: runs the fetch programs for one window, one at a
// time under the window's job lock: the initial build of the master database
// (setup), its differential update (diff) and the race-day snapshot of one
// day (raceday).
//
// A start takes the job lock's seat and starts the pump thread
// (trv-master-pump), which launches the child (bridge/jv_child.hpp), reads
// its standard output and error on two reader threads (trv-master-reader)
// while it runs, watches the time limits, stops the child's whole tree on a
// cancel, decides the outcome from the child's last output line (never from
// its exit code), runs the after-import stage after a successful home-screen
// import (trv-master-after-ingest), and pushes every step to the page as a
// window.__trvHomeEvent event: start, progress once a heartbeat, done, idle.
// Every event carries the home view that the view hook builds on the pushing
// thread; only the idle event asks for a fresh measurement.
//
// The controller holds the texts of its own events and refusals; the
// progress view and the reader line come from the home model.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/job_lock.hpp"
#include "bridge/jv_child.hpp"
#include "bridge/parts.hpp"
#include "common/json.hpp"
#include "screens/home/fetch_result.hpp"
#include "screens/home/progress.hpp"
#include "screens/shared/refusal.hpp"

namespace trv::bridge {

using common::json;
using common::ordered_json;

inline constexpr std::string_view MODE_SETUP = "setup";
inline constexpr std::string_view MODE_DIFF = "diff";
inline constexpr std::string_view MODE_RACEDAY = "raceday";

inline constexpr std::chrono::milliseconds HEARTBEAT{1000};
inline constexpr std::chrono::milliseconds AFTER_INGEST_LIMIT{300'000};
inline constexpr std::chrono::milliseconds TERMINATE_GRACE{10'000};
inline constexpr std::chrono::milliseconds SHUTDOWN_CHILD_WAIT{6000};
inline constexpr std::size_t STDOUT_TAIL_MAX = 2000;
inline constexpr std::size_t KEPT_LINES = 20'000;
inline constexpr std::size_t KEPT_LINES_DROP = 10'000;
// A child that floods its output costs bounded memory: a line is kept up to
// this many bytes (the rest of it is dropped), and a stream's kept lines up
// to the budget (past it the older half goes).
inline constexpr std::size_t KEPT_LINE_BYTES = 1 << 20;
inline constexpr std::size_t KEPT_STREAM_BYTES = 64u << 20;
inline constexpr std::string_view DONE_PREFIX = "取り込み: ";
inline constexpr std::string_view HOME_EVENT_FUNCTION = "__trvHomeEvent";
inline constexpr std::string_view AFTER_INGEST_SUMMARY_NAME = "after_ingest_summary.json";
inline constexpr int SETUP_OPTION = 4;
inline constexpr int SETUP_RETRY_OPTION = 3;

inline constexpr std::string_view UI_MASTER_BUSY = "UI_MASTER_BUSY";
inline constexpr std::string_view UI_MASTER_SPAWN_FAILED = "UI_MASTER_SPAWN_FAILED";
inline constexpr std::string_view UI_MASTER_NO_JSON = "UI_MASTER_NO_JSON";
inline constexpr std::string_view UI_MASTER_TIMEOUT = "UI_MASTER_TIMEOUT";
inline constexpr std::string_view UI_MASTER_CANCELLED = "UI_MASTER_CANCELLED";
inline constexpr std::string_view UI_MASTER_BAD_PERIOD = "UI_MASTER_BAD_PERIOD";
inline constexpr std::string_view UI_MASTER_BAD_DATASPEC = "UI_MASTER_BAD_DATASPEC";

inline constexpr std::string_view MASTER_SPAWN_FAILED_TEXT =
    "データの取り込みを開始できませんでした（取得プログラムを起こせません）＝1バイトも取得していません";
inline constexpr std::string_view MASTER_NO_JSON_TEXT =
    "取得プログラムの応答を読み取れませんでした（最終行が結果のJSONではありません）＝成功として扱いません";
inline constexpr std::string_view MASTER_TIMEOUT_TEXT =
    "取り込みが時間内に終わらず中断しました。データが部分的に書かれている可能性があります（もう一度実行すると続きから取り込みます）";
inline constexpr std::string_view SETUP_CANCELLED_TEXT =
    "取り込みを中断しました。次回は続きから再開します（取得済みのぶんは失われていません）";
inline constexpr std::string_view MASTER_BAD_PERIOD_TEXT = "取り込む範囲を読み取れませんでした（選び直してからもう一度お試しください）";
inline constexpr std::string_view MASTER_BAD_DATASPEC_TEXT =
    "取り込むデータの種類を読み取れませんでした（RACE・SLOP・WOOD をカンマで区切って指定します）";
inline constexpr std::string_view SETUP_STARTED_TEXT = "収録データベースの作成を始めました";
inline constexpr std::string_view DIFF_STARTED_TEXT = "最新データの取得を始めました";
inline constexpr std::string_view CAUSE_CLOSING = "（終了処理中）";
inline constexpr std::string_view CAUSE_RACEDAY_UNRESOLVED = "（対象日または書込先が未解決）";
inline constexpr std::string_view CAUSE_DB_UNRESOLVED = "（書込先が未解決）";

// The result keys a done event keeps from the child's last line.
using screens::home::RACEDAY_RESULT_KEYS;
using screens::home::RESULT_KEYS;

// The two limits of a mode (none: no limit).
struct MasterLimits {
  std::optional<std::chrono::milliseconds> total;
  std::optional<std::chrono::milliseconds> silent;
};
MasterLimits default_limits(std::string_view mode);
ChildKind script_for(std::string_view mode);
std::string_view job_for(std::string_view mode);

// Pushes one event to the page; whether it went out.
using HomePush = std::function<bool(const ordered_json& event)>;
// The view hook: the push material ({ok, home}) for one event; `fresh` only
// for the idle event, `mode` the mode of the run that made it.
using HomeViewHook = std::function<ordered_json(bool fresh, const std::string& mode)>;
// The after-import stage: database, mode, stop request.
using AfterIngest = std::function<json(const std::filesystem::path& db, const std::string& mode,
                                       const std::function<bool()>& stop)>;

struct MasterConfig {
  std::shared_ptr<JobLock> jobs;
  std::filesystem::path db_path;  // the database the children write; empty: unresolved
  std::filesystem::path log_dir;  // master_logs beside it; empty: none
  std::string sid;                // empty: the configured Sid
  std::filesystem::path bin_dir;  // empty: bin beside the executable
  HomePush push;                  // empty: nothing is pushed
  HomeViewHook view;              // empty: events carry view null
  AfterIngest after_ingest;       // empty: no after-import stage
  // Limits per mode where they differ from default_limits, and the waits.
  std::map<std::string, MasterLimits, std::less<>> limits;
  std::chrono::milliseconds heartbeat = HEARTBEAT;
  std::chrono::milliseconds after_ingest_limit = AFTER_INGEST_LIMIT;
  std::chrono::milliseconds terminate_grace = TERMINATE_GRACE;
  std::chrono::milliseconds shutdown_wait = SHUTDOWN_CHILD_WAIT;
  std::chrono::milliseconds stop_grace = platform::STOP_GRACE;
  // Changes to the children's inherited environment.
  std::map<std::string, std::optional<std::string>> child_env;
};

struct FetchStart {
  std::string mode;
  std::optional<int> years;
  std::optional<int> option;
  std::string target_date;  // raceday: YYYYMMDD or YYYY-MM-DD
  std::filesystem::path out_path;
  bool resume = false;      // accepted, changes nothing
  std::string dataspec;     // comma list of RACE, SLOP, WOOD; empty: none passed
  bool run_after_ingest = false;
};

// The command line of a fetch child without the executable.
std::vector<std::string> helper_argv(std::string_view mode, const std::filesystem::path& db_path,
                                     std::optional<int> years, std::optional<int> option, const std::string& sid,
                                     const std::filesystem::path& logdir, const std::string& target_date,
                                     const std::filesystem::path& out_path, const std::string& dataspec);

// The last non-blank line of `lines` and, when it is a JSON object, the object.
struct LastJson {
  std::optional<json> object;
  std::string line;
};
LastJson last_json_line(const std::deque<std::string>& lines);
LastJson last_json_line(std::string_view text);

// The child's result as the done event keeps it: every key of the mode's
// list (absent ones null) and extra_keys, the sorted others.
ordered_json fold_result(const json& raw, std::string_view mode);
std::string frozen_helper_missing_text(ChildKind child);
// A fetch start's refusal; its text is the identifier, followed by the
// message unless there is none or the period could not be read.
screens::Refusal fetch_refusal(std::string_view identifier, const std::string& message);
// Whether fetches can run at all: {ok, identifier, message, path, source}.
ordered_json jv32_view(const std::filesystem::path& bin_dir, ChildKind child = ChildKind::MasterFetch);
// The home screen's after-import stage: the identity and previous-race
// caches of the data folder, built from the new database.
json after_ingest_derived(const std::filesystem::path& db_path, const std::string& mode,
                          const std::function<bool()>& stop);
// A text cut to its last (or first) `n` code points.
std::string tail_code_points(std::string_view text, std::size_t n);
std::string head_code_points(std::string_view text, std::size_t n);

class MasterController : public FetchChildren {
 public:
  explicit MasterController(MasterConfig config);
  // Cancels a running job and waits for its pump.
  ~MasterController() override;
  MasterController(const MasterController&) = delete;
  MasterController& operator=(const MasterController&) = delete;

  bool busy() const;
  std::string mode() const;
  std::string blocked_by() const;
  ordered_json job_view(std::string_view mode) const;
  ordered_json progress_view() const;
  ordered_json start(const FetchStart& request);
  ordered_json cancel();
  std::int64_t started_count() const;
  std::optional<ordered_json> last_done() const;
  std::optional<json> last_after_ingest() const;
  std::string last_reader() const;
  const std::filesystem::path& bin_dir() const { return bin_dir_; }
  const std::filesystem::path& db_path() const { return config_.db_path; }

  // The window's shutdown: no further start; a running child is cancelled
  // and, still alive after the wait, stopped here. {had_child, busy, fallback}.
  ordered_json shutdown_record();
  bool shutdown_children() override;
  void interrupt() override;

  // Waits until no job runs and its pump has ended; whether it did within `limit`.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Stream {
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    std::vector<std::string> spare;  // storage of dropped lines, reused
  };
  enum class Verdict { Normal, Cancelled, Timeout };

  void pump(std::vector<std::string> argv, std::string mode, std::shared_ptr<JobLease> lease, bool run_after);
  void reader(int fd, bool is_stdout, std::shared_ptr<std::atomic<bool>> stop);
  Verdict watch(platform::JobChild& child, const std::string& mode);
  void terminate(platform::JobChild& child);
  void settle(platform::JobChild& child);
  ordered_json done_event(Verdict verdict, std::optional<int> returncode, const std::string& mode) const;
  ordered_json spawn_failed_done(const std::string& cause, const std::string& mode) const;
  void run_after_ingest(const std::string& mode);
  void write_summary(json& record, const std::string& mode) const;
  void push(ordered_json event, const std::string& mode);
  ordered_json progress_view_locked() const;
  void reset_job_locked();
  MasterLimits limits_for(std::string_view mode) const;

  const MasterConfig config_;
  const std::filesystem::path bin_dir_;
  const std::string sid_;

  mutable std::mutex mutex_;  // the job: lease, mode, child, closed flag
  std::shared_ptr<JobLease> lease_;
  std::string mode_;
  std::shared_ptr<platform::JobChild> running_;
  bool closed_ = false;
  std::int64_t started_count_ = 0;
  std::optional<ordered_json> last_done_;
  std::optional<json> last_after_ingest_;
  bool pumping_ = false;
  std::condition_variable pump_ended_;

  mutable std::mutex state_mutex_;  // what the readers write
  screens::home::ProgressState progress_;
  Stream out_, err_;
  std::string last_reader_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  std::chrono::steady_clock::time_point last_line_at_;

  std::atomic<bool> cancel_{false};
  std::atomic<bool> interrupted_{false};

  std::mutex start_mutex_;  // one start at a time past the job lock (the pump thread's slot)
  std::thread pump_thread_;
};

}  // namespace trv::bridge
