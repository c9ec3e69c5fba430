#pragma once
// The run controller: the window's back-test from the run settings to the
// pushed events. It answers the run settings view, runs the start sequence
// (job lock, master database, race date, checks, hold-out write-back,
// automatic save, output path, worker) and owns the pump thread
// (trv-run-pump) that drains the worker's queue every 0.12 s and pushes each
// outcome to the page as a window.__trvRunEvent event: at most one progress
// or status event per drain, every terminal event as it comes. It holds the
// words of its own view and events; the settings' reading and checks, the
// run options, status texts, rule hash, output path and flow diagram come
// from their own modules.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/job_lock.hpp"
#include "bridge/run_worker.hpp"
#include "common/json.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/shared/condition_tree.hpp"
#include "screens/shared/refusal.hpp"

namespace trv::bridge {

inline constexpr std::string_view LABEL_ODDS = "オッズ供給";
inline constexpr std::string_view SIM_PERIOD_NONE_LABEL = "除外しない（全期間をルール作りに使う）";
inline constexpr std::string_view SIM_PERIOD_CHOICE_FMT = "直近{span}をシミュレーション期間として分析から除外する";
struct SimPeriodSpan {
  std::string_view value;
  std::string_view span;
  int months;
};
// The hold-out choices beyond "none", in offer order (checked against the
// rule compiler's own list when the module loads).
inline constexpr std::array<SimPeriodSpan, 2> SIM_PERIOD_SPAN{{{"half_year", "半年間", 6}, {"one_year", "1年間", 12}}};
inline constexpr std::string_view LABEL_ASOF = "購入時点（締切何分前）";
inline constexpr std::string_view ISSUE_PREFIX = "入力を直してください: ";
inline constexpr std::string_view CANCEL_CONFIRM = "実行を中止しますか？";
inline constexpr std::string_view CANCEL_REQUESTED = "停止要求中…（次の停止境界で止まります）";
inline constexpr std::string_view CANCELLED_TEXT = "キャンセルされました";
inline constexpr std::string_view STARTED_TEXT = "実行を開始しました（進捗をお待ちください）";
inline constexpr std::string_view ELAPSED_PREFIX = "経過 ";
inline constexpr std::string_view PROGRESS_TEXT = "実行中 {done} / {total} レース（{pct}）";
inline constexpr std::string_view PROGRESS_TEXT_NO_TOTAL = "実行中 {done} レース";
// The bar's words beside the phase: the races done, and the phase of the
// race loop itself.
inline constexpr std::string_view RACES_TEXT = "{done} / {total} レース";
inline constexpr std::string_view RACES_TEXT_NO_TOTAL = "{done} レース";
inline constexpr std::string_view RACES_PHASE_TEXT = "レースごとに買い目と払戻を計算しています…";
inline constexpr std::string_view DONE_TEXT = "完了しました";
inline constexpr std::string_view GATE_WARN_TEXT = "データの欠けの警告 {n}件";
inline constexpr std::string_view STOP_TEXT = "停止: {identifier}";
inline constexpr std::string_view STOP_HINT_TEXT = "停止: {identifier}（{hint}）";
inline constexpr std::string_view SILENT_EXIT = "UI_WORKER_SILENT_EXIT";
inline constexpr std::string_view SILENT_EXIT_DETAIL = "実行スレッドが何も返さずに終了しました";
inline constexpr std::string_view UNKNOWN_MESSAGE = "UI_WORKER_MESSAGE_UNKNOWN";
inline constexpr std::string_view RUN_VIEW_FAILED = "UI_RUN_VIEW_FAILED";
inline constexpr std::string_view RUN_JOB_BUSY = "UI_RUN_JOB_BUSY";
inline constexpr std::string_view RUN_MASTER_MISSING = "UI_RUN_MASTER_MISSING";
inline constexpr std::string_view RUN_MASTER_MISSING_TEXT =
    "検証に使う収録データベースがまだありません（ホーム画面の「はじめの準備」で作成してください）";
inline constexpr std::string_view RACE_DATE_REQUIRED = "UI_RACE_DATE_REQUIRED";
inline constexpr std::string_view RUN_DATE_REQUIRED_TEXT = "開催日の開始と終了を入力してください（レース条件の「開催日」の欄です）";
using screens::builder_core::RACE_DATE_NOT_SINGLE;
inline constexpr std::string_view RUN_DATE_NOT_SINGLE_TEXT =
    "開催日は開始と終了の1組だけで指定してください（開催日の条件が2つ以上あるとき・「または」の枠の中にあるとき・"
    "入れ子の中にあるとき・開始と終了の組で指定していないときは、レース条件の「開催日」を1組にまとめ直してください）";
// Where the run's period comes from: the rule's race-date condition, or
// the period fields when the rule has none.
inline constexpr std::string_view PERIOD_SOURCE_RULE = "rule";
inline constexpr std::string_view PERIOD_SOURCE_FIELDS = "fields";
inline constexpr std::string_view PERIOD_FROM_RULE_NOTE =
    "ルールのレース条件「開催日」の期間で実行します（変えるときは、ルール作成のレース条件で「開催日」を直してください）";
inline constexpr std::string_view PERIOD_FROM_FIELDS_NOTE =
    "ルールのレース条件に「開催日」がないので、ここに入れた期間で実行します";
inline constexpr std::string_view STAGE_BUSY = "busy";
inline constexpr std::string_view STAGE_SETTINGS = "settings";
inline constexpr std::string_view STAGE_SAVE = "save";
inline constexpr std::string_view STAGE_GATE = "gate";
inline constexpr std::string_view STAGE_START = "start";
inline constexpr std::size_t POLL_BATCH = 10000;
inline constexpr std::size_t DRAIN_HARD_LIMIT = 1000000;
inline constexpr std::chrono::milliseconds POLL_INTERVAL{POLL_MS};
inline constexpr std::string_view RUN_EVENT_FUNCTION = "__trvRunEvent";
using screens::builder_core::RACE_DATE_COL;

// The one-line stop text: STOP_HINT_TEXT with the identifier's hint when it
// has one, else STOP_TEXT.
std::string stop_line(std::string_view identifier);
// A run's refusal at `stage`, with the identifier's hint and as its text the
// message over the stop line.
screens::Refusal stop_form(std::string_view stage, std::string_view identifier, const std::string& message);

using screens::builder_core::RaceDateLeaves;
namespace detail {
using screens::builder_core::race_date_leaves;
}  // namespace detail
// (lo, hi) of the one top-level "between" race-date leaf, either possibly
// empty; none for any other shape.
std::optional<std::pair<std::string, std::string>> race_date_span(const json& tree);

// Pushes one run event to the page; false when it could not.
using RunPush = std::function<bool(const ordered_json& event)>;
// Makes the worker of a run of these options.
using JobMaker = std::function<std::shared_ptr<RunJob>(const engine::RunOptions& options)>;

class RunController {
 public:
  // `make` empty: the run worker over the back-test runner.
  RunController(screens::edit_session::EditSession& session, std::shared_ptr<JobLock> jobs, RunPush push,
                JobMaker make = {});
  // Cancels a run still going and waits for its pump.
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // True while a started run's lease is held (until its pump ends).
  bool busy() const;
  // The job lock's reason for the holder of its main seat; empty when free.
  std::string blocked_reason() const;
  std::string current_mode() const;
  std::int64_t holdout_pct() const;
  std::string sim_period_value() const;
  ordered_json sim_period_choices(const json& settings) const;
  ordered_json open_settings() const;
  // The run of the page's settings; `index_registry` names the run's copy of
  // the registered indexes the rule uses, when it uses any.
  ordered_json start(const json& settings, const std::optional<std::filesystem::path>& index_registry = std::nullopt);
  ordered_json cancel();

  // The flow diagram and saved result of the last run whose done event was
  // built; none before. Both change together.
  struct LastRun {
    ordered_json flow;
    std::string out_path;
  };
  std::optional<LastRun> last_run() const;
  std::vector<std::string> push_failures() const;
  // Asks a running run to stop and waits at most `budget` for its pump to
  // end; whether no pump is left running.
  bool stop(std::chrono::milliseconds budget);

 private:
  // The races of the run so far, from its last progress message: the bar
  // keeps them through the phases after the race loop.
  struct RacesSeen {
    std::int64_t done = 0;
    std::int64_t total = 0;
    bool seen = false;
  };
  void pump(std::shared_ptr<RunJob> worker, std::shared_ptr<JobLease> lease);
  // One pass over the queue; whether a terminal message was handled.
  bool drain(RunJob& worker, RacesSeen& races);
  ordered_json event_of(const WorkerMessage& message, RunJob& worker, const RacesSeen& races);
  ordered_json done_event(const WorkerMessage& message, RunJob& worker);
  void push(const ordered_json& event);
  void join_ended_pump();

  screens::edit_session::EditSession& session_;
  std::shared_ptr<JobLock> jobs_;
  RunPush push_;
  JobMaker make_;

  mutable std::mutex mutex_;  // everything below
  std::condition_variable pump_ended_;
  std::shared_ptr<JobLease> lease_;
  std::shared_ptr<RunJob> worker_;
  std::string out_path_;
  std::optional<LastRun> last_;
  std::vector<std::string> push_failures_;
  bool pumping_ = false;
  std::mutex start_mutex_;  // one start at a time past the job lock (the pump thread's slot)
  std::thread pump_thread_;
};

}  // namespace trv::bridge
