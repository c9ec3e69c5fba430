/*
 * Runs one calculation at a time for the page and reports its course as events. start takes the
 * job lock, settles the period, saves the rule where needed, starts a worker and hands the lease
 * to a pump thread. The pump polls the worker, turns its messages into events and pushes them
 * until a final one, then lets the lease go. mutex_ guards the state shared between callers and
 * the pump, while start_mutex_ keeps the joining and replacing of the pump thread to one caller at
 * a time.
 */
#include "bridge/run_control.hpp"

#include <algorithm>

#include "bridge/api.hpp"
#include "bridge/crash_hooks.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/editor/run_settings.hpp"
#include "screens/results/flow_model.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/results_store.hpp"
#include "screens/shared/wording.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::bridge {

namespace {

namespace wording = screens::wording;
using screens::builder_core::explain_identifier;
using screens::builder_core::field_text;
using screens::builder_core::Issue;
using screens::builder_core::read_run_settings;
using screens::builder_core::RunSettings;
using screens::builder_core::RunSettingsRead;
using screens::builder_core::UIReject;
using screens::edit_session::EditSession;

// The offered hold-out choices are the rule compiler's.
const bool kSpansMatch = [] {
  // This runs during static initialisation, so a difference in content or in order ends the
  // program at startup instead of offering a choice the rule compiler does not know.
  std::vector<std::string> ours;
  for (const SimPeriodSpan& s : SIM_PERIOD_SPAN) ours.emplace_back(s.value);
  if (ours != engine::OOS_EXCLUDE_VALUES) throw common::ValueError("SIM_PERIOD_SPAN differs from the hold-out choices");
  return true;
}();

// Gives a shared null for a missing key or a non-object, so lookups can be chained without checks
// between them. Otherwise the result refers into `object`, which must outlive it.
const json& member(const json& object, const char* key) {
  static const json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::string hint_of(std::string_view identifier) { return explain_identifier(identifier); }

// Two lines, empty parts left out.
std::string two_lines(const std::string& message, const std::string& line) {
  return message.empty() ? line : message + "\n" + line;
}

// The run's error event: the stop in the page's run panel.
ordered_json error_event(std::string_view identifier, const std::string& detail) {
  ordered_json out = ordered_json::object();
  out["type"] = "error";
  out["identifier"] = identifier;
  out["hint"] = hint_of(identifier);
  out["detail"] = detail;
  out["text"] = stop_line(identifier);
  return out;
}

// Turns the issues into one refusal: a row for each, with a null field when the issue belongs to
// no single field, and one text that joins the messages as "A / B".
ordered_json issues_form(const std::vector<Issue>& issues) {
  ordered_json list = ordered_json::array();
  std::string joined;
  for (const Issue& issue : issues) {
    ordered_json row = ordered_json::object();
    row["field"] = issue.nid ? ordered_json(*issue.nid) : ordered_json(nullptr);
    row["code"] = issue.code;
    row["message"] = issue.message;
    list.push_back(std::move(row));
    joined += (joined.empty() ? "" : " / ") + issue.message;
  }
  ordered_json out = ordered_json::object();
  out["ok"] = false;
  out["stage"] = STAGE_SETTINGS;
  out["issues"] = std::move(list);
  out["text"] = std::string(ISSUE_PREFIX) + joined;
  return out;
}

// Year and month of a date the reading passed ("YYYY-MM-DD").
std::pair<int, int> year_month(const std::string& date) {
  // The offsets are fixed, so "2023-04-30" gives 2023 and 4. Text of another shape can make substr
  // or stoi throw, so callers must have had the date accepted first.
  return {std::stoi(date.substr(0, 4)), std::stoi(date.substr(5, 2))};
}

}  // namespace

std::string stop_line(std::string_view identifier) {
  const std::string hint = hint_of(identifier);
  if (hint.empty()) return wording::fill(STOP_TEXT, {{"identifier", std::string(identifier)}});
  return wording::fill(STOP_HINT_TEXT, {{"identifier", std::string(identifier)}, {"hint", hint}});
}

screens::Refusal stop_form(std::string_view stage, std::string_view identifier, const std::string& message) {
  return screens::Refusal(identifier, message).at_stage(stage).with_hint().with_text(
      two_lines(message, stop_line(identifier)));
}


// Gives the two ends only when the rule has exactly one race-date condition, at the top level and
// of the form "between". The ends may still be blank. No value means either no race-date condition
// or one of another shape, and callers look at the leaves again to tell these apart.
std::optional<std::pair<std::string, std::string>> race_date_span(const json& tree) {
  const RaceDateLeaves leaves = detail::race_date_leaves(tree);
  if (leaves.deeper != 0 || leaves.top.size() != 1) return std::nullopt;
  const json& leaf = leaves.top[0];
  if (member(leaf, "cmp") != "between") return std::nullopt;
  return std::make_pair(field_text(leaf, "lo"), field_text(leaf, "hi"));
}

RunController::RunController(EditSession& session, std::shared_ptr<JobLock> jobs, RunPush push, JobMaker make)
    : session_(session), jobs_(std::move(jobs)), push_(std::move(push)), make_(std::move(make)) {
  if (!make_) {
    make_ = [](const engine::RunOptions& options) { return std::make_shared<RunWorker>(options); };
  }
}

// The worker is cancelled first so that the join ends soon. mutex_ must not be held during the
// join, because the pump takes it on its way out.
RunController::~RunController() {
  std::shared_ptr<RunJob> worker;
  {
    std::lock_guard lock(mutex_);
    worker = worker_;
  }
  if (worker) worker->cancel();
  std::lock_guard start(start_mutex_);
  if (pump_thread_.joinable()) pump_thread_.join();
}

// True from the moment start hands over the lease until the pump lets go. While start is still
// checking, the job lock is already taken but this is false.
bool RunController::busy() const {
  std::lock_guard lock(mutex_);
  return lease_ != nullptr;
}

std::string RunController::blocked_reason() const { return std::string(reason_for(jobs_->holder())); }

// A rule without a mode gives empty text here instead of a failure.
std::string RunController::current_mode() const {
  try {
    return session_.priority_text("mode");
  } catch (const common::KeyError&) {
    return "";
  }
}

std::int64_t RunController::holdout_pct() const {
  const auto n = screens::builder_core::parse_int_text(session_.priority_text("holdout"));
  // Text that is not a whole number, or one too large for a signed long, counts as 0; without the
  // fit check get_si would return a truncated value.
  return n && n->fits_slong_p() ? n->get_si() : 0;
}

std::string RunController::sim_period_value() const { return session_.priority_text("oos_exclude"); }

// Offers the empty choice first and then the hold-outs shorter than the period. When either period
// date cannot be read, none is filtered out.
ordered_json RunController::sim_period_choices(const json& settings) const {
  const RunSettingsRead read = read_run_settings(settings);
  bool known = true;
  for (const Issue& issue : read.issues) {
    // Only issues with the two dates matter; others leave the period usable. This check also keeps
    // unreadable dates away from year_month.
    if (issue.nid == "period_start" || issue.nid == "period_end") known = false;
  }
  int span = 0;
  if (known) {
    const auto [sy, sm] = year_month(read.settings.period_start);
    const auto [ey, em] = year_month(read.settings.period_end);
    // Whole months between the two, days ignored: 2022-01 to 2023-07 gives 12 + 6 = 18, so a
    // choice of 18 months or more is left out below and one of 17 stays.
    span = (ey - sy) * 12 + (em - sm);
  }
  ordered_json out = ordered_json::array();
  out.push_back(ordered_json{{"value", ""}, {"label", SIM_PERIOD_NONE_LABEL}});
  for (const SimPeriodSpan& choice : SIM_PERIOD_SPAN) {
    if (known && span <= choice.months) continue;
    out.push_back(ordered_json{{"value", choice.value},
                               {"label", wording::fill(SIM_PERIOD_CHOICE_FMT, {{"span", std::string(choice.span)}})}});
  }
  return out;
}

ordered_json RunController::open_settings() const {
  const std::string mode = current_mode();
  RunSettings defaults = screens::builder_core::default_run_settings(mode);
  // These two are set here whatever the mode's defaults say.
  defaults.odds = engine::OddsKind::final;
  defaults.axes_votes = true;
  ordered_json settings = screens::builder_core::run_settings_form(defaults);
  // The rule's race dates as they stand, for the page to show and send back:
  // a race-date condition, whatever its shape, gives the period (or stops
  // the run), never the fields.
  const json tree = session_.race_tree();
  const RaceDateLeaves leaves = detail::race_date_leaves(tree);
  const bool from_rule = !leaves.top.empty() || leaves.deeper != 0;
  std::string_view period_note = PERIOD_FROM_FIELDS_NOTE;
  // Three cases: a single "between" fills the dates from the rule, another race-date shape blanks
  // them and shows why the run would stop, and a rule with no race date keeps the defaults.
  if (const auto span = race_date_span(tree)) {
    settings["period_start"] = span->first;
    settings["period_end"] = span->second;
    period_note = PERIOD_FROM_RULE_NOTE;
  } else if (from_rule) {
    settings["period_start"] = "";
    settings["period_end"] = "";
    period_note = RUN_DATE_NOT_SINGLE_TEXT;
  }
  settings["sim_period"] = sim_period_value();
  const std::string reason = blocked_reason();

  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["settings"] = settings;
  out["period_source"] = from_rule ? PERIOD_SOURCE_RULE : PERIOD_SOURCE_FIELDS;
  out["period_note"] = period_note;
  out["mode"] = mode;
  out["mode_label"] = std::string(screens::edit_session::MODE_LABEL.find(mode).value_or(mode));
  out["t_asof"] = nullptr;
  out["holdout_pct"] = holdout_pct();
  out["odds_final_warning"] = "";
  out["odds_choices"] = ordered_json::array();
  out["odds_fixed"] = wording::TS_OFF_ODDS_FIXED;
  out["odds_note"] = wording::TS_OFF_RUN_NOTE;
  // Must come after the dates are settled above, since the choices are cut to the period in
  // `settings`.
  out["sim_period_choices"] = sim_period_choices(common::to_sorted_json(settings));
  out["sim_period_note"] = wording::SIM_PERIOD_RULE_NOTE;
  out["sim_period_pledge"] = wording::SIM_PERIOD_PLEDGE;
  out["labels"] = ordered_json{{"odds", LABEL_ODDS},
                               {"asof", LABEL_ASOF},
                               {"sim_period", wording::LABEL_SIM_PERIOD},
                               {"cancel_confirm", CANCEL_CONFIRM},
                               {"cancel_requested", CANCEL_REQUESTED},
                               {"started", STARTED_TEXT},
                               {"elapsed_prefix", ELAPSED_PREFIX}};
  out["dirty"] = session_.current().dirty;
  // Only the job lock decides this. A missing master database, a blank period or a failing save is
  // found by start.
  out["can_run"] = reason.empty();
  out["blocked_reason"] = reason;
  return out;
}

// start calls this before it puts a new thread in pump_thread_.
void RunController::join_ended_pump() {
  // Only called with start_mutex_ held and no lease: the pump has let go.
  if (pump_thread_.joinable()) pump_thread_.join();
}

// Answers with ok and the output path, or with a refusal that names the stage it stopped at. The
// order matters: the job lock comes first so that nothing below runs beside another job, the
// settings are checked before the rule is changed or saved, and the rule's hash is taken after the
// save. Success means that the worker and its pump have started; the outcome arrives later as
// events.
ordered_json RunController::start(const json& page_settings, const std::optional<std::filesystem::path>& index_registry) {
  install_threading_excepthook();
  // Anything but an object counts as no settings at all, which can still run if the rule itself
  // gives the period.
  json settings = page_settings.is_object() ? page_settings : json::object();

  std::unique_ptr<JobLease> lease = jobs_->acquire(JOB_RUN);
  if (!lease) return stop_form(STAGE_BUSY, RUN_JOB_BUSY, std::string(reason_for(jobs_->holder())));
  // Past the lock: the previous run's pump has released it and is ending.
  std::lock_guard starting(start_mutex_);
  join_ended_pump();

  // Looked up once, so that the database path and the choice of cache directories further down
  // speak of the same database.
  const screens::db_facts::ActiveMasterDb master = screens::db_facts::active_master_db();
  if (master.source == screens::db_facts::SOURCE_MISSING) {
    return stop_form(STAGE_GATE, RUN_MASTER_MISSING, std::string(RUN_MASTER_MISSING_TEXT));
  }

  const json tree = session_.race_tree();
  // The rule's own period replaces whatever the page sent: with 2022-01-01 to 2022-12-31 in the
  // rule, dates typed in the fields have no effect. Both ends must be filled in.
  if (const auto span = race_date_span(tree)) {
    if (common::strip(span->first).empty() || common::strip(span->second).empty()) {
      return stop_form(STAGE_SETTINGS, RACE_DATE_REQUIRED, std::string(RUN_DATE_REQUIRED_TEXT));
    }
    settings["period_start"] = span->first;
    settings["period_end"] = span->second;
  } else {
    // Without a usable span, a race-date condition of another shape stops the run instead of being
    // passed over in favour of the fields. The page's dates count only when the rule has none.
    const RaceDateLeaves leaves = detail::race_date_leaves(tree);
    if (!leaves.top.empty() || leaves.deeper != 0) {
      return stop_form(STAGE_SETTINGS, RACE_DATE_NOT_SINGLE, std::string(RUN_DATE_NOT_SINGLE_TEXT));
    }
    if (common::strip(field_text(settings, "period_start")).empty() ||
        common::strip(field_text(settings, "period_end")).empty()) {
      return stop_form(STAGE_SETTINGS, RACE_DATE_REQUIRED, std::string(RUN_DATE_REQUIRED_TEXT));
    }
  }
  // This first reading refuses bad settings while the session is still untouched. The mode is not
  // settled until after the save, so the settings are read a second time below.
  if (const RunSettingsRead read = read_run_settings(settings); !read.issues.empty()) return issues_form(read.issues);

  const json wanted = member(settings, "sim_period");
  // The hold-out is kept in the rule, not in the run's settings. A changed choice goes into the
  // session before current() is read, so that the save and the hash take it in; a null choice is
  // stored as empty text.
  if (field_text(settings, "sim_period") != sim_period_value()) {
    try {
      session_.p_set("oos_exclude", wanted.is_null() ? json("") : wanted);
    } catch (const UIReject& reject) {
      return stop_form(STAGE_SETTINGS, reject.identifier(), reject.detail());
    }
  }

  screens::edit_session::Current current = session_.current();
  // The worker is given the rule by its path, so a rule that is absent, edited since its last save
  // or without a path has to be saved first.
  if (current.doc.is_null() || current.dirty || !current.path) {
    const json& name = member(settings, "rule_name");
    // An empty or non-text name is passed on as no name.
    const std::optional<std::string> given =
        name.is_string() && !name.get_ref<const std::string&>().empty() ? std::optional(name.get<std::string>())
                                                                        : std::nullopt;
    ordered_json saved = session_.save(given);
    // The save's own answer is returned with the stage and the page's text added, so whatever else
    // it says still reaches the page.
    if (saved.value("ok", false) != true) {
      const std::string identifier = saved.value("identifier", "");
      const std::string message = saved.value("message", "");
      saved["stage"] = STAGE_SAVE;
      saved["text"] = two_lines(message, identifier.empty() ? std::string() : stop_line(identifier));
      return saved;
    }
    // Read again because the copy taken before the save may lack the path or hold the older
    // document.
    current = session_.current();
  }
  // The mode comes from the rule's document and overrides one sent by the page. When it is missing
  // the text is empty, and the second reading judges that.
  const json& allocation_mode = member(member(member(current.doc, "elements"), "allocation"), "mode");
  settings["mode"] = allocation_mode.is_string() ? allocation_mode.get<std::string>() : std::string();
  RunSettingsRead read = read_run_settings(settings);
  if (!read.issues.empty()) return issues_form(read.issues);
  RunSettings& run = read.settings;
  run.master_db = master.path;
  run.index_registry = index_registry;
  run.training = screens::app_settings::load_training_params();
  // The cache directories are set for this source alone; with any other they keep their defaults.
  if (master.source == screens::db_facts::SOURCE_CUSTOMER) {
    run.identity_cache_dir = screens::workdir::cache_identity_dir();
    run.derived_cache_dir = screens::workdir::cache_derived_dir();
  }

  // Taken from the document as it stands after the save; the name of the results file is built
  // from it.
  const std::string rule_hash = engine::rule_hash_of_document(current.doc);
  const std::string out_path = screens::results_store::build_out_path(rule_hash).string();
  std::shared_ptr<RunJob> worker;
  try {
    worker = make_(screens::builder_core::run_options(run, *current.path, out_path));
    {
      // Published before start(), so that cancel, stop and the destructor can reach the worker as
      // soon as it runs.
      std::lock_guard lock(mutex_);
      worker_ = worker;
      out_path_ = out_path;
    }
    worker->start();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // An IdentifierError keeps its own identifier. Anything else leaves this empty, and the
    // refusal then goes by the kind of the exception.
    std::string identifier;
    try {
      std::rethrow_exception(failure);
    } catch (const common::IdentifierError& e) {
      identifier = e.identifier();
    } catch (...) {
    }
    const FailureName name = failure_name(failure);
    return stop_form(STAGE_START, identifier.empty() ? name.kind : identifier, name.message);
  }

  // Shared from here on: the controller's copy answers busy, and the pump's copy is the one
  // released at the end.
  std::shared_ptr<JobLease> held(std::move(lease));
  {
    // Set before the thread exists. A pump that ended at once would otherwise clear these fields
    // first, and setting them afterwards would leave the controller busy with no pump to free it.
    std::lock_guard lock(mutex_);
    lease_ = held;
    pumping_ = true;
  }
  try {
    pump_thread_ = platform::start_named_thread("trv-run-pump", [this, worker, held] { pump(worker, held); });
  } catch (...) {
    {
      // No pump will run to do this, so the lease is given back here, and the worker, which has
      // already started, is cancelled before the failure goes on to the caller.
      std::lock_guard lock(mutex_);
      lease_.reset();
      pumping_ = false;
    }
    held->release();
    worker->cancel();
    throw;
  }

  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["out_path"] = out_path;
  out["rule_hash16"] = rule_hash.substr(0, screens::results_store::HASH_PREFIX_LEN);
  out["mode"] = run.mode;
  return out;
}

// Only asks for the stop and does not wait; the run's end is still reported by the pump.
// `requested` is the worker's own answer, false when there has been no worker. The worker is
// called outside mutex_.
ordered_json RunController::cancel() {
  std::shared_ptr<RunJob> worker;
  {
    std::lock_guard lock(mutex_);
    worker = worker_;
  }
  const bool requested = worker != nullptr && worker->cancel();
  return ordered_json{{"ok", true}, {"requested", requested}};
}

std::optional<RunController::LastRun> RunController::last_run() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::vector<std::string> RunController::push_failures() const {
  std::lock_guard lock(mutex_);
  return push_failures_;
}

// Cancels the run and waits at most `budget` for the pump to let go. True when no pump was running
// or it ended in time, false when it is still at work; the thread itself is not joined here.
bool RunController::stop(std::chrono::milliseconds budget) {
  std::shared_ptr<RunJob> worker;
  std::unique_lock lock(mutex_);
  if (!pumping_) return true;
  worker = worker_;
  lock.unlock();
  if (worker) worker->cancel();
  lock.lock();
  // The condition also covers a pump that ended while the lock was open for the cancel: its
  // notification is already past, but pumping_ is false and the wait returns at once.
  return pump_ended_.wait_for(lock, budget, [&] { return !pumping_; });
}

// Keeps a failed hand-over from ending the pump: a missing function, a false answer or an
// exception is noted in push_failures_, and the event is not sent again. The page's function is
// called without mutex_, so it may call back into methods that take it.
void RunController::push(const ordered_json& event) {
  std::string failure;
  try {
    if (!push_ || !push_(event)) failure = "no window";
  } catch (...) {
    const FailureName name = failure_name(std::current_exception());
    failure = name.kind + ": " + name.message;
  }
  if (!failure.empty()) {
    std::lock_guard lock(mutex_);
    push_failures_.push_back(std::move(failure));
  }
}

// Builds the final event of a finished run from its results file. If the file cannot be loaded or
// shown, the page gets an error event instead and last_ keeps the run before.
ordered_json RunController::done_event(const WorkerMessage& message, RunJob& worker) {
  std::string out_path = message.text;
  // A message without a path stands for the path that start planned.
  if (out_path.empty()) {
    std::lock_guard lock(mutex_);
    out_path = out_path_;
  }
  const ordered_json summary = worker.summary();
  // A missing or non-integer count is taken as 0, which leaves the warning out of the text.
  const std::int64_t gate_count =
      summary.is_object() && summary.contains("gate_count") && summary["gate_count"].is_number_integer()
          ? summary["gate_count"].get<std::int64_t>()
          : 0;
  std::string text(DONE_TEXT);
  if (gate_count > 0) text += "\u3000" + wording::fill(GATE_WARN_TEXT, {{"n", gate_count}});
  ordered_json flow;
  try {
    const auto doc = screens::results_doc::load_results_doc(out_path);
    // The view is made with the session's document as it is now, which may have been edited since
    // the run started.
    flow = screens::flow_model::flow_view(*doc, session_.current().doc, false);
  } catch (...) {
    const FailureName name = failure_name(std::current_exception());
    return error_event(RUN_VIEW_FAILED, name.kind + ": " + name.message);
  }
  const ordered_json hash16 = flow.contains("rule_hash16") ? flow["rule_hash16"] : ordered_json(nullptr);
  {
    std::lock_guard lock(mutex_);
    last_ = LastRun{flow, out_path};
  }
  ordered_json out = ordered_json::object();
  out["type"] = "done";
  out["out_path"] = out_path;
  out["gate_count"] = gate_count;
  out["text"] = text;
  out["flow"] = std::move(flow);
  out["rule_hash16"] = hash16;
  return out;
}

// Turns one worker message into the page's event. `races` carries the last race progress, because
// a status message does not bring it along.
ordered_json RunController::event_of(const WorkerMessage& message, RunJob& worker, const RacesSeen& races) {
  using screens::results_lines::format_percent_ratio;
  using screens::results_lines::grouped;
  ordered_json out = ordered_json::object();
  // The bar of a display event: its amount done of its total, that share
  // as a percentage, the races done so far and the words of the phase.
  const auto bar = [&](std::int64_t done, std::int64_t total) {
    out["done"] = done;
    out["total"] = total;
    out["percent"] = format_percent_ratio(done, total, 1);
  };
  const auto races_text = [&] {
    if (!races.seen) return std::string();
    return races.total > 0 ? wording::fill(RACES_TEXT, {{"done", grouped(races.done)}, {"total", grouped(races.total)}})
                           : wording::fill(RACES_TEXT_NO_TOTAL, {{"done", grouped(races.done)}});
  };
  switch (message.kind) {
    case WorkerMessage::Kind::progress: {
      out["type"] = "progress";
      out["done"] = message.done;
      out["total"] = message.total;
      const std::string done = grouped(message.done);
      // A total of 0 or less means that it is not known: the text then gives the amount done alone
      // and the percentage is empty.
      out["text"] = message.total > 0
                        ? wording::fill(PROGRESS_TEXT, {{"done", done},
                                                        {"total", grouped(message.total)},
                                                        {"pct", format_percent_ratio(message.done, message.total, 1)}})
                        : wording::fill(PROGRESS_TEXT_NO_TOTAL, {{"done", done}});
      out["percent"] = message.total > 0 ? format_percent_ratio(message.done, message.total, 1) : std::string();
      out["races"] = races_text();
      out["phase"] = RACES_PHASE_TEXT;
      return out;
    }
    case WorkerMessage::Kind::status: {
      out["type"] = "status";
      const std::string text = screens::builder_core::format_run_status(message.text, message.detail);
      out["text"] = text;
      const json& d = message.detail;
      // Byte amounts take the bar when both are integers and the total is above 0, so 50 of 200
      // bytes shows a quarter. The total check also keeps a zero total out of the ratio. A detail
      // that is not an object contains neither key.
      if (d.contains("done_bytes") && d.contains("total_bytes") && d["done_bytes"].is_number_integer() &&
          d["total_bytes"].is_number_integer() && d["total_bytes"].get<std::int64_t>() > 0) {
        bar(d["done_bytes"].get<std::int64_t>(), d["total_bytes"].get<std::int64_t>());
      } else if (races.seen && races.total > 0) {
        // After the race loop the bar stays at the races done.
        bar(races.done, races.total);
      }
      // With neither bytes nor a race total, the event has no done or total, and the empty
      // percentage tells the page so.
      if (!out.contains("percent")) out["percent"] = "";
      out["races"] = races_text();
      out["phase"] = text;
      return out;
    }
    case WorkerMessage::Kind::done:
      return done_event(message, worker);
    case WorkerMessage::Kind::error:
      return error_event(message.text, worker.error_detail());
    case WorkerMessage::Kind::cancelled:
      out["type"] = "cancelled";
      out["text"] = CANCELLED_TEXT;
      return out;
  }
  // Each case above returns, so only a kind outside the listed ones comes here; its number goes
  // into the detail.
  return error_event(UNKNOWN_MESSAGE, "WorkerMessage(kind=" + std::to_string(static_cast<int>(message.kind)) +
                                          ", text='" + message.text + "')");
}

// Empties the worker's queue and returns true once a final message was pushed. Of the progress and
// status messages only the last is sent, so progress 10, progress 20 and a status make one status
// event showing 20 races done. The limit is checked between batches and keeps a worker that fills
// the queue quickly from holding back the display; the rest waits for the next call.
bool RunController::drain(RunJob& worker, RacesSeen& races) {
  bool finished = false;
  std::optional<WorkerMessage> display;
  std::size_t taken = 0;
  while (taken < DRAIN_HARD_LIMIT) {
    std::vector<WorkerMessage> batch = worker.poll(POLL_BATCH);
    if (batch.empty()) break;
    taken += batch.size();
    for (WorkerMessage& message : batch) {
      // Noted for every progress message, including those never shown, so that a later status or
      // final event has the newest race count.
      if (message.kind == WorkerMessage::Kind::progress) races = RacesSeen{message.done, message.total, true};
      if (message.kind == WorkerMessage::Kind::progress || message.kind == WorkerMessage::Kind::status) {
        display = std::move(message);
      } else {
        push(event_of(message, worker, races));
        finished = true;
      }
    }
  }
  // After a final message the held-back display is dropped, as it would arrive behind the end of
  // the run.
  if (!finished && display) push(event_of(*display, worker, races));
  return finished;
}

void RunController::pump(std::shared_ptr<RunJob> worker, std::shared_ptr<JobLease> lease) {
  // The lease is let go on every way out, a failure included.
  struct Release {
    RunController& controller;
    std::shared_ptr<JobLease>& lease;
    ~Release() {
      {
        // The fields are cleared before the lease is released. Once it is free, another start can
        // take the lock, and clearing afterwards could wipe what that run has set.
        std::lock_guard lock(controller.mutex_);
        if (controller.lease_ == lease) controller.lease_.reset();
        controller.pumping_ = false;
      }
      lease->release();
      controller.pump_ended_.notify_all();
    }
  } release{*this, lease};
  RacesSeen races;
  for (;;) {
    bool finished = drain(*worker, races);
    if (!finished && !worker->is_running()) {
      // The worker may have queued its last message between the first drain and the check that it
      // still runs. A second look finds it; only if there is still no final message is the exit
      // reported as silent, so the page gets an ending either way.
      finished = drain(*worker, races);
      if (!finished) {
        push(error_event(SILENT_EXIT, std::string(SILENT_EXIT_DETAIL)));
        finished = true;
      }
    }
    if (finished) {
      // The run is over and its done event sent: what it freed goes back to the system.
      common::return_free_memory();
      return;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

}  // namespace trv::bridge
