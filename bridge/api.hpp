#pragma once
// The page API: the one object through which the page reaches the system.
//
// The page reaches it only through `call`: an explicit operation table maps
// each operation name to its argument keys and handler, so nothing else of
// the object can be called and a new operation is one row in its area's file
// (bridge/ops/). Every answer is one JSON object: success (`ok` true),
// refusal (`ok` false, `identifier`, `message`, `hint`) or folded failure
// (`ok` false, `kind`, `detail`, the failure recorded in the crash log as
// "js_api"). No exception leaves `call`.

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/home_state.hpp"
#include "bridge/job_lock.hpp"
#include "bridge/master_control.hpp"
#include "bridge/parts.hpp"
#include "bridge/run_control.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/source/training_params.hpp"
#include "platform/window.hpp"
#include "screens/editor/edit_ops.hpp"
#include "screens/index/index_intake.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/op_table.hpp"

namespace trv::bridge {

using common::json;
using common::ordered_json;

using screens::edit_ops::BRIDGE_OP_BAD_ARGS;
using screens::edit_ops::BRIDGE_OP_UNKNOWN;
inline constexpr std::string_view ERR_SHUTDOWN_UNBOUND = "UI_SHUTDOWN_UNBOUND";
inline constexpr double SHUTDOWN_JOIN_S = 0.5;
// Longest wait for one closing step before it is interrupted, and again
// before it is given up.
inline constexpr double SHUTDOWN_STEP_S = 2.0;
// Longest wait at the end of the process for all the work the shutdown gave
// up (a step or the pool's worker still running); the process ends without
// what is left after it.
inline constexpr double SHUTDOWN_EXIT_S = 2.0;

// The refusal of a pool that has already been shut down to take new work.
class PoolGone : public common::Error {
 public:
  PoolGone() : Error(std::string(MESSAGE)) {}
  static constexpr std::string_view MESSAGE = "cannot schedule new work after shutdown";
  const char* kind() const noexcept override { return "PoolGone"; }
};

// A failure's class name and message, as the folded failure shows them.
struct FailureName {
  std::string kind;
  std::string message;
};
FailureName failure_name(const std::exception_ptr& exc) noexcept;

// The summary of a shutdown: what each step closed and what failed.
struct ShutdownSummary {
  bool ok = true;
  bool jv_settings = false;       // the settings helper child was stopped
  bool jv_detect = false;         // every detection child was stopped
  bool master = false;            // the fetch controller had a running child
  std::optional<bool> factor;     // none without a factor source; else whether it closed well
  std::optional<bool> preset;     // the same for the preset source
  std::optional<bool> remain;     // and for the remain source
  bool operate_pool = false;      // the pool was shut down
  long pool_alive = 0;            // its workers still running after the bounded join
  bool pool_gone = false;         // a step met the pool's refusal of new work
  bool timed_out = false;         // a step did not return in time and was given up
  std::vector<std::string> errors;  // the class name of each failed step, in order

  bool run = false;               // a running back-test was stopped

  // Work was given up and may still run.
  bool abandoned() const { return pool_alive != 0 || timed_out; }
};

struct ResultsMemo;

// Which results document the results screens show, and the last one read.
struct ResultsShown {
  std::mutex lock;
  std::optional<std::filesystem::path> pick;  // chosen on the rule management screen
  std::optional<std::filesystem::path> path;  // of the document read last
  std::shared_ptr<const screens::results_doc::ResultsDoc> doc;
  std::optional<std::string> csv_dir;  // the folder of the last CSV save; none until first needed
  // What the results operations made of `doc` (it follows from the document
  // alone); made again for another document.
  std::shared_ptr<ResultsMemo> memo;
};

// The files the window's native dialogs answered: the only outside files
// (beside the rules and results folders and the registry) that a path from
// the page may name.
class DialogAnswers {
 public:
  void remember(const std::filesystem::path& chosen);
  // Whether `path` names a file a dialog answered, links resolved on both sides.
  bool holds(const std::filesystem::path& path) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::filesystem::path> chosen_;
};

// How the API makes its parts on first use; an empty factory makes nothing.
struct ApiParts {
  std::function<std::unique_ptr<EditPort>()> session;  // empty: the editing session
  std::function<std::shared_ptr<PresetSource>()> preset;
  std::function<std::shared_ptr<RemainSource>()> remain;
  std::function<std::shared_ptr<FactorSource>()> factor;
  std::function<std::shared_ptr<FetchChildren>()> master;
  std::function<std::shared_ptr<OperatePool>()> operate_pool;
  JobMaker run_job;  // empty: the run worker over the back-test runner
  // The home view every fetch event carries (the home screen's push view);
  // empty: the events carry view null.
  HomeViewHook home_view;
  // The preset and remain sources over the master database, pushing to the
  // window, for each of the two that has no factory of its own.
  bool master_sources = false;
  std::chrono::milliseconds step_budget{static_cast<long>(SHUTDOWN_STEP_S * 1000)};
  std::chrono::milliseconds join_budget{static_cast<long>(SHUTDOWN_JOIN_S * 1000)};
  std::chrono::milliseconds exit_budget{static_cast<long>(SHUTDOWN_EXIT_S * 1000)};
  // The fetch step waits for the controller's own limit before it is asked
  // to stop the child itself.
  std::chrono::milliseconds master_budget{SHUTDOWN_CHILD_WAIT + std::chrono::seconds(1)};
};

// The page's function of the window's own events (the close question).
inline constexpr std::string_view WINDOW_EVENT_FUNCTION = "__trvWindowEvent";

class Api;
class OperateState;
// The page's operation table: rows over the API, each area adding its own
// (bridge/ops/); a key left out takes its default.
using PageOp = screens::op_table::Row<Api, ordered_json>;
using PageTable = screens::op_table::Table<Api, ordered_json>;

class Api {
 public:
  explicit Api(ApiParts parts = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // One page call: the operation's name and its argument object (a value
  // that is not an object counts as empty).
  ordered_json call(std::string_view op, const json& args) noexcept;

  // The page's operation table, every area's rows joined.
  static const PageTable& table();

 private:
  friend struct ApiAccess;  // the operations of every area, the window build and the tests

  // Helpers.
  ordered_json _crash(const std::exception_ptr& failure) noexcept;
  EditPort& _session();
  // The run controller over the session, made on first use; LookupError for
  // a session that cannot run rules.
  RunController& _run();
  // The run controller when one was made.
  std::shared_ptr<RunController> _run_made();
  // The fetch controller, made on first use (none when the API makes none).
  std::shared_ptr<MasterController> _fetch();
  // The session's provider callbacks: each hands its request to its query
  // source, made on first use, and returns at once with whether it was queued.
  bool _preset_request(const PresetRequest& request);
  bool _remain_request(const RemainRequest& request);
  bool _factor_request(const FactorRequest& request);
  // The per-value cache build: asked for after a set-up or update starts
  // over the fetch's database with the user's workout parameters
  // (_factor_build_terms; the factor source made on first use; the build
  // waits for the job lock), and stopped just before one starts (false when
  // none runs).
  bool _factor_schedule_build(const std::filesystem::path& db = {});
  bool _factor_stop_build();
  engine::TrainingParams _factor_build_terms() const;
  ordered_json _snap();
  ordered_json _mask_flags() const;
  std::optional<std::string> _file_dialog(const platform::FileDialogRequest& request);
  // Calls the page's global `function_name` with `payload` (the window kit
  // evaluates it on the GTK main thread); dropped when there is no window.
  // Never raises: a failure is recorded under kind "thread". Whether it was
  // handed to the window.
  bool _push(std::string_view function_name, const ordered_json& payload) noexcept;

  // Shutdown.
  ShutdownSummary _shutdown() noexcept;
  static bool _pool_gone(const std::exception_ptr& failure) noexcept;
  // Waits within the exit budget for the work the shutdown gave up; what
  // still runs after it is recorded under UI_SHUTDOWN_UNBOUND. Answers how
  // much still runs.
  long _wait_unfinished() noexcept;

  ApiParts parts_;
  std::shared_ptr<JobLock> _jobs;
  std::mutex _make_lock;  // first use of the session
  std::unique_ptr<EditPort> _edit;
  FirstUse<PresetSource> _preset;
  FirstUse<RemainSource> _remain;
  FirstUse<FactorSource> _factor;
  FirstUse<FetchChildren> _master;
  FirstUse<OperatePool> _operate_pool;
  FirstUse<RunController> _run_ctl;
  ResultsShown _results;
  DialogAnswers _dialog_answers;
  FirstUse<screens::index_intake::IndexIntake> _index;
  // The work the shutdown gave up: each waits at most the time given for its
  // end and answers how much of it still runs.
  std::mutex _unfinished_lock;
  std::vector<std::function<long(std::chrono::milliseconds)>> _unfinished;
  std::mutex _child_stop_lock;  // one shutdown of the children at a time
  HelperChildren _helpers{_jobs};
  bool _home_jv_autodetect = false;
  std::shared_ptr<HomeShared> _home = std::make_shared<HomeShared>();
  // The operate state, made on the operate worker on first use and used there only.
  std::shared_ptr<OperateState> _operate_state;
  std::atomic<platform::Window*> _window{nullptr};
  std::atomic<bool> _mask{false};
  // What the window's close request asks, while this object lives.
  struct CloseGate {
    std::mutex lock;
    Api* api = nullptr;
  };
  std::shared_ptr<CloseGate> _close_gate = std::make_shared<CloseGate>();
};

// The API's private side, for the operations of every area (bridge/ops/,
// where it goes by the name Page), the window build, the start and the tests.
struct ApiAccess {
  // The editing session, made on first use.
  static EditPort& session(Api& api) { return api._session(); }
  // {ok true, snapshot} under the share mask.
  static ordered_json snapshot(Api& api) { return api._snap(); }
  static void set_mask(Api& api, bool on) { api._mask.store(on); }
  // {mask, mask_text}.
  static ordered_json mask_flags(const Api& api) { return api._mask_flags(); }
  static bool mask(const Api& api) { return api._mask.load(); }
  // The run controller, made on first use; and the one made, if any.
  static RunController& run(Api& api) { return api._run(); }
  static std::shared_ptr<RunController> run_made(Api& api) { return api._run_made(); }
  static ResultsShown& results(Api& api) { return api._results; }
  // The dialog's answer, remembered as a path the page may name afterwards.
  static std::optional<std::string> file_dialog(Api& api, const platform::FileDialogRequest& request) {
    return api._file_dialog(request);
  }
  static const DialogAnswers& dialog_answers(const Api& api) { return api._dialog_answers; }
  // The index import screen's state, made on first use.
  static screens::index_intake::IndexIntake& intake(Api& api) {
    return *api._index.get([] { return std::make_shared<screens::index_intake::IndexIntake>(); });
  }
  // The home screen's state, the fetch controller (made on first use; none
  // without one), the job lock and the helper children.
  static HomeShared& home(Api& api) { return *api._home; }
  static std::shared_ptr<MasterController> fetch(Api& api) { return api._fetch(); }
  static std::shared_ptr<MasterController> fetch_made(Api& api) {
    return std::dynamic_pointer_cast<MasterController>(api._master.get({}));
  }
  static std::shared_ptr<JobLock> jobs(const Api& api) { return api._jobs; }
  static HelperChildren& helpers(Api& api) { return api._helpers; }
  // Whether the window detects JV-Link by itself at start-up.
  static void set_autodetect(Api& api, bool on) { api._home_jv_autodetect = on; }
  static bool autodetect(const Api& api) { return api._home_jv_autodetect; }
  // The home and operate worker: made on first use, or only the one made.
  static std::shared_ptr<OperatePool> operate_pool(Api& api) { return api._operate_pool.get(api.parts_.operate_pool); }
  static std::shared_ptr<OperatePool> operate_pool_made(Api& api) { return api._operate_pool.get({}); }
  // The per-value statistics source when one was made (none before first use).
  static std::shared_ptr<FactorSource> factor_made(Api& api) { return api._factor.get({}); }
  // The operate state (on the operate worker only).
  static std::shared_ptr<OperateState>& operate_state(Api& api) { return api._operate_state; }
  // Records a failure under "js_api" and answers its folded form.
  static ordered_json crash(Api& api, const std::exception_ptr& failure) { return api._crash(failure); }

  // The window of the pushes and dialogs; its close request asks the home
  // screen first (a fetch stops with the window).
  static void set_window(Api& api, platform::Window* window);
  static platform::Window* window(const Api& api) { return api._window.load(); }
  static void push(Api& api, std::string_view function_name, const ordered_json& payload) noexcept {
    api._push(function_name, payload);
  }
  static ShutdownSummary shutdown(Api& api) noexcept { return api._shutdown(); }
  static long wait_unfinished(Api& api) noexcept { return api._wait_unfinished(); }
  static void make_sources(Api& api);  // makes every part with a factory, as first use would
};

// The script that calls the page's global `function_name` with `payload` in
// the pushed-event form (common::event_json), with "<", ">" and "&" escaped
// too, so that no text of a payload can end the script. ValueError for a
// payload text that is no UTF-8.
std::string event_script(std::string_view function_name, const ordered_json& payload);

// The page's message {op, args} in (read strictly: a message that is no JSON,
// or no valid UTF-8, names no operation), the answer's JSON text out in the
// answer's key order; never throws.
std::string handle_page_message(Api& api, std::string_view message_json) noexcept;

}  // namespace trv::bridge
