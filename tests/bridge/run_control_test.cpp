// The run controller: the race-date condition and the hold-out choices, the
// start sequence and its refusals in their order, the settings that reach
// the worker, the pump's drains (one progress or status event at most,
// terminal events as they come, silence after the worker ended), the done
// event's flow diagram and the lease let go when the pump ends; one real run
// over a small card from start to the done event.

#include "bridge/run_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "common/files.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/editor/run_settings.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/workdir.hpp"
#include "tests/bridge/support.hpp"
#include "tests/engine/runner_card.hpp"

namespace bridge = trv::bridge;
namespace fs = std::filesystem;
using bridge::WorkerMessage;
using trv::common::json;
using trv::common::ordered_json;
using namespace std::chrono_literals;

namespace {

// With "eq" only `lo` is used, as the value, and `hi` is ignored. The default bounds are those of
// January 2024, the same as in page_settings().
json leaf(const char* col, const char* cmp, json lo = "2024-01-01", json hi = "2024-01-31") {
  if (std::string_view(cmp) == "eq") return json{{"col", col}, {"cmp", cmp}, {"value", lo}};
  return json{{"col", col}, {"cmp", cmp}, {"lo", lo}, {"hi", hi}};
}
json group(const char* op, json items) { return json{{"op", op}, {"items", items}}; }

// A scripted worker: the messages it posts at start, then the end when told.
class FakeJob final : public bridge::RunJob {
 public:
  // By default the job has already ended when start() returns, with its script still queued, so
  // the pump has to drain messages after the end as well.
  explicit FakeJob(std::vector<WorkerMessage> script, bool end_at_once = true)
      : script_(std::move(script)), end_at_once_(end_at_once) {}
  // The queue and the running flag change under one lock, so whoever sees the job as ended finds
  // the script already queued.
  void start() override {
    std::lock_guard lock(mutex_);
    for (auto& m : script_) queue_.push_back(m);
    running_ = !end_at_once_;
  }
  // Counts each call, and with `end_on_cancel` acts like a worker that obeys: it posts the
  // cancelled message and ends. The answer is true even for a job that has already ended.
  bool cancel() override {
    ++cancels;
    std::lock_guard lock(mutex_);
    if (end_on_cancel) {
      queue_.push_back(WorkerMessage::cancelled());
      running_ = false;
    }
    return true;
  }
  bool is_running() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // Hands out at most `limit` messages in the order they were posted and leaves the rest for the
  // next call. An empty result means only that nothing is queued, not that the job has ended. The
  // calls are counted so that a test can wait for the pump to come round again.
  std::vector<WorkerMessage> poll(std::size_t limit) override {
    std::lock_guard lock(mutex_);
    ++polls;
    std::vector<WorkerMessage> out;
    while (!queue_.empty() && out.size() < limit) {
      out.push_back(queue_.front());
      queue_.pop_front();
    }
    return out;
  }
  ordered_json summary() const override { return ordered_json{{"gate_count", 2}}; }
  // Expected again as the `detail` of the error event when the worker itself posts an error.
  std::string error_detail() const override { return "RuntimeError: boom"; }
  // Does not wait: it answers at once from the running flag, whatever time it is given.
  bool wait_ended(std::chrono::milliseconds) override { return !is_running(); }
  // More messages while it goes on.
  void post(std::vector<WorkerMessage> more) {
    std::lock_guard lock(mutex_);
    for (auto& m : more) queue_.push_back(m);
  }
  // The last messages are queued under the same lock that clears the flag. Were the flag cleared
  // first, the pump could find an ended job without a terminal message and report a silent exit.
  void end(std::vector<WorkerMessage> last = {}) {
    std::lock_guard lock(mutex_);
    for (auto& m : last) queue_.push_back(m);
    running_ = false;
  }
  // Atomic because the test reads the counters while the pump is using the job.
  std::atomic<int> cancels{0};
  std::atomic<int> polls{0};
  // A plain bool, so it is set before the controller starts the job.
  bool end_on_cancel = true;

 private:
  std::vector<WorkerMessage> script_;
  bool end_at_once_;
  // Mutable so that the const is_running() can lock it.
  mutable std::mutex mutex_;
  std::deque<WorkerMessage> queue_;
  bool running_ = false;
};

// A data folder with the card as its master database and a saved rule of
// the card open in an editing session, and a controller over it whose pushes
// are kept.
class RunControl : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 12; ++i) trv::engine::testing::card_race(db_, i);
    // Closed before the file is copied, so that no write still held by the connection is missing
    // from the copy.
    db_.rw().close();
    const fs::path master = folder_.path() / "master" / "trv_master.db";
    fs::create_directories(master.parent_path());
    fs::copy_file(db_.path(), master);
    session_ = std::make_unique<trv::screens::edit_session::EditSession>();
    rule_doc_ = trv::engine::load_rule(fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/tansho_favourite.json");
  }

  // The rule, saved in the rules folder and opened clean.
  void open_saved_rule(const json& elements_patch = nullptr) {
    // Without a patch the rule is saved as it was loaded. With one, a new document is built from
    // the changed elements, so that it is saved as a whole rule and not as an edited copy.
    json doc = rule_doc_;
    if (!elements_patch.is_null()) {
      // Each key replaces the whole element: a patched `race_cond` leaves nothing of the rule's
      // own race condition.
      for (const auto& [k, v] : elements_patch.items()) doc["elements"][k] = v;
      doc = trv::engine::new_rule_document(doc["elements"], "改");
    }
    // The same file name each time, so a test that calls this again replaces the rule it had open.
    const fs::path path = session_->rules_dir() / "rule.json";
    fs::create_directories(path.parent_path());
    trv::engine::save_rule(doc, path);
    session_->open_path(path);
  }

  // Builds the controller at the first call and returns that one afterwards, ignoring `make`. A
  // test that wants another job must reset `controller_` first. An empty maker leaves the
  // controller to its own worker, as the real run does.
  bridge::RunController& controller(bridge::JobMaker make = {}) {
    if (!controller_) {
      controller_ = std::make_unique<bridge::RunController>(
          *session_, jobs_,
          [this](const ordered_json& event) {
            // The event is kept before the answer is given, so it can be read even when the push
            // is reported as failed. The lock is needed because tests read the list while a run
            // goes on.
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            return push_ok_;
          },
          std::move(make));
    }
    return *controller_;
  }

  // A maker that hands out `job` and keeps what it was given.
  bridge::JobMaker fake(std::shared_ptr<FakeJob> job) {
    // Keeps the options at the moment the controller asks for a job. `given_rule_` therefore stays
    // empty as long as no worker was made, which is what the refusal tests check.
    return [this, job](const trv::engine::RunOptions& options) {
      given_ = options;
      given_rule_ = options.rule.string();
      given_out_ = options.out.string();
      return job;
    };
  }

  // The mode is "equal" while the saved rule has "fixed_amount", so a test can tell which of the
  // two reached the worker.
  json page_settings() const {
    return json{{"period_start", "2024-01-01"}, {"period_end", "2024-01-31"}, {"odds", "final"},
                {"axes_votes", true}, {"gate_sample", ""}, {"mode", "equal"}, {"sim_period", ""}};
  }

  // Waits until the pump has ended (the lease let go); the events pushed.
  std::vector<ordered_json> events_after_run() {
    // Waits 30 seconds at most (3000 times 10 ms), then fails the check instead of hanging. The
    // events are copied only after the pump has ended, so the list is complete. The controller
    // must already exist.
    for (int i = 0; i < 3000 && controller_->busy(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(controller_->busy());
    std::lock_guard lock(mutex_);
    return events_;
  }

  // A copy taken under the lock, for looking at the events while the run still goes on.
  std::vector<ordered_json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The order of the types is kept, so comparing the result checks the number and sequence of
  // events at once.
  std::vector<std::string> types(const std::vector<ordered_json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }

  trv::testing::CrashLogFolder folder_;
  trv::engine::testing::RaceDb db_;
  std::unique_ptr<trv::screens::edit_session::EditSession> session_;
  json rule_doc_;
  std::shared_ptr<bridge::JobLock> jobs_ = bridge::JobLock::make();
  std::unique_ptr<bridge::RunController> controller_;
  std::mutex mutex_;
  std::vector<ordered_json> events_;
  bool push_ok_ = true;
  trv::engine::RunOptions given_;
  std::string given_rule_, given_out_;
};

}  // namespace

TEST(RaceDateCondition, OneTopLevelBetweenGivesThePeriod) {
  const struct {
    const char* name;
    json tree;
    std::optional<std::pair<std::string, std::string>> span;
    // `top` counts the race-date leaves directly under an "and" root and `deeper` those found
    // elsewhere, which includes the leaves of an "or" root. A period needs exactly one leaf at the
    // top, and that leaf must be a "between": "eq" has one at the top and still gives none.
    std::size_t top;
    std::int64_t deeper;
  } cases[] = {
      {"between", group("and", {leaf("date", "between"), leaf("distance", "between", 1000, 2000)}),
       std::pair<std::string, std::string>{"2024-01-01", "2024-01-31"}, 1, 0},
      {"empty upper bound", group("and", {leaf("date", "between", "2024-01-01", "")}),
       std::pair<std::string, std::string>{"2024-01-01", ""}, 1, 0},
      {"eq", group("and", {leaf("date", "eq")}), std::nullopt, 1, 0},
      {"two", group("and", {leaf("date", "between"), leaf("date", "between")}), std::nullopt, 2, 0},
      {"inside or", group("and", {group("or", {leaf("date", "between")})}), std::nullopt, 0, 1},
      {"or root", group("or", {leaf("date", "between")}), std::nullopt, 0, 1},
      {"no date", group("and", {leaf("distance", "between", 1000, 2000)}), std::nullopt, 0, 0},
      {"not a tree", json("date"), std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty upper bound is still a period, with "" as its end. A value that is no tree gives no
    // period and no leaves.
    EXPECT_EQ(bridge::race_date_span(c.tree), c.span);
    const bridge::RaceDateLeaves leaves = bridge::detail::race_date_leaves(c.tree);
    EXPECT_EQ(leaves.top.size(), c.top);
    EXPECT_EQ(leaves.deeper, c.deeper);
  }
}

TEST(RaceDateCondition, StopLineCarriesTheHintWhenThereIsOne) {
  // An identifier without an explanation gives the bare line, without empty brackets.
  EXPECT_EQ(bridge::stop_line("UI_NO_SUCH_THING"), "停止: UI_NO_SUCH_THING");
  const std::string hint = trv::screens::builder_core::explain_identifier("UI_RUN_MASTER_MISSING");
  // Checked first, since with an empty hint the next comparison would say nothing about the hint.
  ASSERT_FALSE(hint.empty());
  EXPECT_EQ(bridge::stop_line("UI_RUN_MASTER_MISSING"), "停止: UI_RUN_MASTER_MISSING（" + hint + "）");
}

TEST_F(RunControl, HoldOutChoicesFollowTheMonthSpan) {
  // The first three cases span 6, 12 and 13 months from January 2026. At 6 only the empty choice
  // is offered; at 12 the half year has joined it, but the full year needs the 13. The last start
  // is no date, and then nothing is held back.
  const struct {
    const char* start;
    const char* end;
    std::vector<std::string> values;
  } cases[] = {
      {"2026-01-01", "2026-07-01", {""}},
      {"2026-01-01", "2027-01-31", {"", "half_year"}},
      {"2026-01-01", "2027-02-01", {"", "half_year", "one_year"}},
      {"2026-13-1x", "2026-02-01", {"", "half_year", "one_year"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const ordered_json choices =
        controller().sim_period_choices(json{{"period_start", c.start}, {"period_end", c.end}, {"mode", "equal"}});
    std::vector<std::string> values;
    for (const auto& choice : choices) values.push_back(choice["value"]);
    EXPECT_EQ(values, c.values);
  }
  // Without any period all three choices come as well, so index 2 is the full year.
  const ordered_json all = controller().sim_period_choices(json::object());
  EXPECT_EQ(all[0]["label"], bridge::SIM_PERIOD_NONE_LABEL);
  EXPECT_EQ(all[2]["label"], "直近1年間をシミュレーション期間として分析から除外する");
}

TEST_F(RunControl, SettingsViewTakesThePeriodOfTheRule) {
  // A period narrower than January, so that the view cannot show the right dates by taking the
  // defaults.
  open_saved_rule(json{{"race_cond", group("and", {leaf("date", "between", "2024-01-02", "2024-01-20")})}});
  const ordered_json view = controller().open_settings();
  // Compared as text, which also pins the order of the keys. The mode is the rule's own; it was
  // not sent by a page.
  EXPECT_EQ(view["settings"].dump(),
            ordered_json({{"period_start", "2024-01-02"}, {"period_end", "2024-01-20"}, {"odds", "final"},
                          {"no_warmup", false}, {"gate_sample", ""}, {"mode", "fixed_amount"}, {"axes_votes", true},
                          {"oos", ""}, {"sim_period", ""}})
                .dump());
  EXPECT_EQ(view["mode_label"], "固定点数（1点あたり固定額）");
  EXPECT_EQ(view["odds_fixed"], "確定オッズ");
  EXPECT_EQ(view["odds_choices"], ordered_json::array());
  EXPECT_EQ(view["t_asof"], nullptr);
  EXPECT_EQ(view["dirty"], false);
  EXPECT_EQ(view["can_run"], true);
  EXPECT_EQ(view["labels"]["cancel_confirm"], bridge::CANCEL_CONFIRM);
  EXPECT_EQ(view["period_source"], "rule");
  EXPECT_EQ(view["period_note"], bridge::PERIOD_FROM_RULE_NOTE);
  // The exact list in its order: a key added to, dropped from or moved within the view fails here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "settings", "period_source", "period_note", "mode", "mode_label",
                                            "t_asof", "holdout_pct",
                                            "odds_final_warning", "odds_choices", "odds_fixed", "odds_note",
                                            "sim_period_choices", "sim_period_note", "sim_period_pledge", "labels",
                                            "dirty", "can_run", "blocked_reason"}));
}

// The period fields show the period that will run and say where it comes
// from: the rule's race-date condition whatever its shape, else the fields.
TEST_F(RunControl, TheSettingsViewSaysWhereThePeriodComesFrom) {
  const std::string defaults_start(trv::screens::builder_core::DEFAULT_PERIOD_START);
  const struct {
    const char* name;
    json race_cond;
    // The source is the rule as soon as it has a race date anywhere, even one that gives no single
    // period. In that case both fields are blank and the note carries the words of the refusal. A
    // null bound is shown as an empty field.
    const char* source;
    std::string_view note;
    std::string start, end;
  } cases[] = {
      {"no race date", group("and", {leaf("distance", "between", 1000, 2000)}), "fields",
       bridge::PERIOD_FROM_FIELDS_NOTE, defaults_start, std::string(trv::screens::builder_core::DEFAULT_PERIOD_END)},
      {"one between", group("and", {leaf("date", "between", "2023-01-01", "2024-12-31")}), "rule",
       bridge::PERIOD_FROM_RULE_NOTE, "2023-01-01", "2024-12-31"},
      {"an empty bound", group("and", {leaf("date", "between", "2023-01-01", nullptr)}), "rule",
       bridge::PERIOD_FROM_RULE_NOTE, "2023-01-01", ""},
      {"two dates", group("and", {leaf("date", "eq"), leaf("date", "eq", "2024-01-02")}), "rule",
       bridge::RUN_DATE_NOT_SINGLE_TEXT, "", ""},
      {"inside or", group("and", {group("or", {leaf("date", "between")})}), "rule", bridge::RUN_DATE_NOT_SINGLE_TEXT,
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The controller stays the same through the cases; each call of open_settings() has to take
    // the rule that is open now.
    open_saved_rule(json{{"race_cond", c.race_cond}});
    const ordered_json view = controller().open_settings();
    EXPECT_EQ(view["period_source"], c.source);
    EXPECT_EQ(view["period_note"], c.note);
    EXPECT_EQ(view["settings"]["period_start"], c.start);
    EXPECT_EQ(view["settings"]["period_end"], c.end);
  }
}

// A bound that is not a calendar date is refused on its field before
// anything runs, from the page's fields and from the rule alike.
TEST_F(RunControl, ACalendarInvalidPeriodStartsNothing) {
  // Never started here. The cancelled message would end the run if a refusal were missing.
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{WorkerMessage::cancelled()});
  const struct {
    const char* name;
    // Null keeps the sample rule's own race condition, so that the dates of the page count.
    json race_cond;
    const char* start;
    const char* end;
    const char* field;
  } cases[] = {
      {"end from the fields", nullptr, "2024-01-01", "2024-13-01", "period_end"},
      {"start from the fields", nullptr, "2023-02-30", "2024-12-31", "period_start"},
      {"end from the rule", group("and", {leaf("date", "between", "2024-01-01", "2024-13-01")}), "2024-01-01",
       "2024-01-31", "period_end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_saved_rule(c.race_cond.is_null() ? json(nullptr) : json{{"race_cond", c.race_cond}});
    // All bounds have the form YYYY-MM-DD, and only the calendar rules them out: there is no 30
    // February and no month 13. In the last case the page sends a good period, and the bad end of
    // the rule is refused all the same.
    json sent = page_settings();
    sent["period_start"] = c.start;
    sent["period_end"] = c.end;
    const ordered_json refused = controller(fake(job)).start(sent);
    EXPECT_EQ(refused["stage"], "settings");
    ASSERT_EQ(refused["issues"].size(), 1u) << refused.dump();
    EXPECT_EQ(refused["issues"][0]["field"], c.field);
    EXPECT_EQ(refused["issues"][0]["code"], trv::screens::builder_core::PERIOD_NOT_A_DATE);
  }
  // The maker was not called and the lock is free, so the refusals came before either was needed.
  EXPECT_TRUE(given_rule_.empty());
  EXPECT_EQ(jobs_->holder(), std::nullopt);
}

TEST_F(RunControl, StartRefusalsInTheirOrderStartNothing) {
  open_saved_rule();
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{});
  bridge::RunController& rc = controller(fake(job));
  // The lock held by another job.
  {
    // Held only to the end of this block; the refusals after it are reached with the lock free.
    auto other = jobs_->acquire(bridge::JOB_MASTER_DIFF);
    const ordered_json busy = rc.start(page_settings());
    EXPECT_EQ(busy["stage"], "busy");
    EXPECT_EQ(busy["identifier"], "UI_RUN_JOB_BUSY");
    EXPECT_EQ(busy["message"], trv::screens::wording::HOME_BUSY_FETCHING_NOTE);
    EXPECT_EQ(busy["text"], std::string(trv::screens::wording::HOME_BUSY_FETCHING_NOTE) + "\n" +
                                bridge::stop_line("UI_RUN_JOB_BUSY"));
  }
  // Period refusals: the page's blank end, then a bad date (issues form).
  json blank = page_settings();
  // A single space counts as blank. This refusal has an identifier, unlike the next one, which
  // names the field in a list of issues.
  blank["period_end"] = " ";
  EXPECT_EQ(rc.start(blank)["identifier"], "UI_RACE_DATE_REQUIRED");
  json bad = page_settings();
  // Month and day lack their leading zeros, so this fails on the form of the date.
  bad["period_start"] = "2024-1-1";
  const ordered_json issues = rc.start(bad);
  EXPECT_EQ(issues["stage"], "settings");
  EXPECT_FALSE(issues.contains("identifier"));
  EXPECT_EQ(issues["issues"][0]["field"], "period_start");
  EXPECT_EQ(issues["text"], "入力を直してください: 開始日は YYYY-MM-DD で入力してください");
  // A refused hold-out value.
  json oos = page_settings();
  // Not one of the values that sim_period_choices() offers, whatever the period.
  oos["sim_period"] = "three_years";
  const ordered_json refused = rc.start(oos);
  EXPECT_EQ(refused["stage"], "settings");
  EXPECT_EQ(refused["identifier"], "UI_BAD_FIELD");
  // Race-date shapes of the rule.
  open_saved_rule(json{{"race_cond", group("and", {leaf("date", "eq")})}});
  EXPECT_EQ(rc.start(page_settings())["identifier"], "UI_RACE_DATE_NOT_SINGLE");
  // No master database: refused before the race date is looked at.
  fs::remove(folder_.path() / "master" / "trv_master.db");
  const ordered_json gate = rc.start(page_settings());
  EXPECT_EQ(gate["stage"], "gate");
  EXPECT_EQ(gate["identifier"], "UI_RUN_MASTER_MISSING");
  EXPECT_EQ(gate["message"], bridge::RUN_MASTER_MISSING_TEXT);
  // Nothing started, nothing held, nothing saved beside the rule.
  EXPECT_TRUE(given_rule_.empty());
  EXPECT_EQ(jobs_->holder(), std::nullopt);
  EXPECT_FALSE(rc.busy());
  // Cancelling without a run is no error; the answer only says that nothing was asked of a worker.
  EXPECT_EQ(rc.cancel().dump(), R"({"ok":true,"requested":false})");
}

TEST_F(RunControl, TheWorkerGetsTheRulesPeriodTheDatabaseAndTheRulesMode) {
  // Narrower than the January the page sends, so the period in the options shows that the rule's
  // wins.
  open_saved_rule(json{{"race_cond", group("and", {leaf("date", "between", "2024-01-03", "2024-01-09")})}});
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{WorkerMessage::cancelled()});
  json sent = page_settings();
  sent["training_hanro"] = "9,99.9";       // the page cannot set these
  sent["identity_cache_dir"] = "/elsewhere";
  const ordered_json started = controller(fake(job)).start(sent);
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["mode"], "fixed_amount");
  EXPECT_EQ(started["out_path"], given_out_);
  EXPECT_EQ(fs::path(given_out_).parent_path(), folder_.path() / "results");
  // The file name starts with a 15-character time stamp and an underscore, as in 20240101-000000_,
  // so the hash begins at position 16.
  EXPECT_EQ(started["rule_hash16"], fs::path(given_out_).stem().string().substr(16, 16));
  EXPECT_EQ(given_.period, (std::pair<std::string, std::string>{"2024-01-03", "2024-01-09"}));
  EXPECT_EQ(given_.mode, "fixed_amount");
  EXPECT_EQ(given_.master_db, folder_.path() / "master" / "trv_master.db");
  // The cache folder lies in the data folder, although the page sent "/elsewhere".
  EXPECT_EQ(given_.identity_cache_dir, folder_.path() / "cache" / "identity");
  EXPECT_EQ(given_.derived_cache_dir, folder_.path() / "cache" / "derived");
  EXPECT_TRUE(given_.training_params.is_default());  // the settings file has none
  EXPECT_EQ(given_.odds, trv::engine::OddsKind::final);
  EXPECT_TRUE(given_.axes_votes);
  EXPECT_EQ(given_rule_, (session_->rules_dir() / "rule.json").string());
  EXPECT_EQ(types(events_after_run()), std::vector<std::string>{"cancelled"});
  // The rule was saved and unchanged when the run started, and the run leaves it so.
  EXPECT_EQ(session_->current().dirty, false);

  // Workout parameters of the settings file that differ from the defaults.
  trv::screens::app_settings::SettingsUpdate update;
  // Only one of the two workout settings is written. The other pair is expected with its usual
  // values, 5 and 135.
  update.training_params = ordered_json{{"training_hanro", {{"window_days", 7}, {"max_lap1_tenths", 128}}}};
  ASSERT_TRUE(trv::screens::app_settings::save_settings_file(update));
  auto second = std::make_shared<FakeJob>(std::vector<WorkerMessage>{WorkerMessage::cancelled()});
  // Needed so that controller() takes the new maker; the first run has ended by now.
  controller_.reset();
  ASSERT_EQ(controller(fake(second)).start(page_settings())["ok"], true);
  EXPECT_EQ(given_.training_params, (trv::engine::TrainingParams{{7, 128}, {5, 135}}));
  events_after_run();
}

TEST_F(RunControl, ANewRuleIsSavedFirstAndAChangedHoldOutIsWrittenIntoIt) {
  // The session has a rule but no path, and the worker needs a file to read, so starting has to
  // save the rule first.
  session_->open_document(rule_doc_);  // opened without a file
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{WorkerMessage::cancelled()});
  json sent = page_settings();
  sent["sim_period"] = "half_year";
  // An early start, because January alone is too short for a hold-out: from January 2020 to
  // January 2024 there are 48 months, and the half year is offered.
  sent["period_start"] = "2020-01-01";
  sent["rule_name"] = "窓から";
  ASSERT_EQ(controller(fake(job)).start(sent)["ok"], true);
  const auto current = session_->current();
  ASSERT_TRUE(current.path.has_value());
  EXPECT_EQ(current.dirty, false);
  // The worker reads the file that was just written, so the hold-out and the name checked below
  // are those of the run.
  EXPECT_EQ(given_rule_, current.path->string());
  const json saved = trv::engine::load_rule(*current.path);
  EXPECT_EQ(saved["meta"]["name"], "窓から");
  // Read back from the file; the next check makes sure the open session has the same value, so
  // that the two do not drift apart.
  EXPECT_EQ(saved["elements"]["oos"]["exclude"], "half_year");
  EXPECT_EQ(session_->priority_text("oos_exclude"), "half_year");
  events_after_run();
}

TEST_F(RunControl, ASecondStartWhileRunningIsBusyAndTheRunIsUntouched) {
  open_saved_rule();
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{WorkerMessage::progress(1, 10)}, false);
  // Lets the cancel be counted while the run goes on; the end is then posted by hand.
  job->end_on_cancel = false;
  bridge::RunController& rc = controller(fake(job));
  ASSERT_EQ(rc.start(page_settings())["ok"], true);
  EXPECT_TRUE(rc.busy());
  EXPECT_EQ(rc.open_settings()["can_run"], false);
  const ordered_json again = rc.start(page_settings());
  EXPECT_EQ(again["stage"], "busy");
  EXPECT_EQ(again["message"], trv::screens::wording::HOME_BUSY_RUNNING_NOTE);
  EXPECT_EQ(rc.blocked_reason(), trv::screens::wording::HOME_BUSY_RUNNING_NOTE);
  // The refused second start must not have touched the first run's worker.
  EXPECT_EQ(job->cancels, 0);
  EXPECT_EQ(rc.cancel().dump(), R"({"ok":true,"requested":true})");
  EXPECT_EQ(job->cancels, 1);
  // Ended once its progress was pushed (one drain finding both would push
  // the terminal event alone).
  for (int i = 0; i < 500 && events().empty(); ++i) std::this_thread::sleep_for(5ms);
  // The lease is given up only when the pump has ended, so the lock is looked at after
  // events_after_run().
  job->end({WorkerMessage::cancelled()});
  EXPECT_EQ(types(events_after_run()), (std::vector<std::string>{"progress", "cancelled"}));
  EXPECT_EQ(jobs_->holder(), std::nullopt);
  EXPECT_EQ(rc.cancel()["requested"], true);  // after the end: asked, nothing happens
}

TEST_F(RunControl, ADrainPushesTerminalEventsAndOnlyTheLastDisplayOtherwise) {
  open_saved_rule();
  std::vector<WorkerMessage> flood;
  for (int i = 1; i <= 500; ++i) flood.push_back(WorkerMessage::progress(i, 1200));
  std::vector<WorkerMessage> then_status = flood;
  // Keeps the progress messages 1 to 300 and puts a status behind them, so the last display
  // message is the status while the last races seen are 300 of 1200.
  then_status.resize(300);
  then_status.push_back(WorkerMessage::status("gate", json::object()));
  const struct {
    const char* name;
    std::vector<WorkerMessage> script;
    std::vector<WorkerMessage> last;
    std::vector<std::string> types;
  } cases[] = {
      {"progress then an error", flood, {WorkerMessage::error("CLI_X")}, {"error"}},
      {"progress then status", then_status, {WorkerMessage::cancelled()}, {"status", "cancelled"}},
      {"progress", flood, {WorkerMessage::cancelled()}, {"progress", "cancelled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is queued before the first drain; the end comes later
    // only when the first drain found no terminal message.
    std::vector<WorkerMessage> script = c.script;
    // A single expected type means that the terminal message is in the queue from the start. It
    // then shares a drain with the flood, and the flood must leave no event at all.
    const bool terminal_first = c.types.size() == 1;
    if (terminal_first) script.insert(script.end(), c.last.begin(), c.last.end());
    auto job = std::make_shared<FakeJob>(script, terminal_first);
    // The previous pump has ended and its controller is gone before the list is cleared, so no
    // late event can slip into the next case.
    controller_.reset();
    events_.clear();
    ASSERT_EQ(controller(fake(job)).start(page_settings())["ok"], true);
    if (!terminal_first) {
      // A second poll means that the first one ran without a terminal message in the queue. Ended
      // earlier, the run could push the terminal event alone.
      for (int i = 0; i < 500 && job->polls < 2; ++i) std::this_thread::sleep_for(5ms);
      job->end(c.last);
    }
    const std::vector<ordered_json> events = events_after_run();
    EXPECT_EQ(types(events), c.types);
    // Of 500 messages only the last is shown: 500 / 1200 is 41.67 %, rounded to 41.7 %. The total
    // gets a thousands separator in the text but stays a plain number in its field.
    if (c.types[0] == "progress") {
      EXPECT_EQ(events[0].dump(), R"({"type":"progress","done":500,"total":1200,"text":"実行中 500 / 1,200 レース（41.7%）",)"
                                  R"("percent":"41.7%","races":"500 / 1,200 レース","phase":")" +
                                      std::string(bridge::RACES_PHASE_TEXT) + R"("})");
    }
    // The status brings no numbers of its own; 300 of 1200 and the 25.0 % come from the progress
    // before it.
    if (c.types[0] == "status") {
      // After races, the bar keeps them.
      EXPECT_EQ(events[0].dump(), ordered_json({{"type", "status"},
                                                {"text", "データの欠けを調べています…"},
                                                {"done", 300},
                                                {"total", 1200},
                                                {"percent", "25.0%"},
                                                {"races", "300 / 1,200 レース"},
                                                {"phase", "データの欠けを調べています…"}})
                                      .dump());
    }
    // The identifier has no explanation, so the hint is empty and the text has no brackets. The
    // detail is the one FakeJob gives.
    if (c.types[0] == "error") {
      EXPECT_EQ(events[0].dump(), ordered_json({{"type", "error"},
                                                {"identifier", "CLI_X"},
                                                {"hint", ""},
                                                {"detail", "RuntimeError: boom"},
                                                {"text", "停止: CLI_X"}})
                                      .dump());
    }
  }
}

// The bar through every phase: nothing measured before the races but the
// bytes hashed, the races as they go, and after the race loop the races
// done beside the words of the phase under way (none shown by its key).
TEST_F(RunControl, TheBarTellsTheTruthThroughEveryPhase) {
  open_saved_rule();
  const struct {
    const char* name;
    std::vector<WorkerMessage> script;
    // Each script is queued whole before the first drain, so the event shows its last status.
    // Before the races there is no `done` or `total` at all. While hashing the two are bytes, with
    // `races` blank: 52428800 of 104857600 is 50 of 100 MB. After the race loop they are the races
    // again.
    ordered_json shown;  // the one display event of the drain
  } cases[] = {
      {"before the races", {WorkerMessage::status("rule_load", {}), WorkerMessage::status("prev_resolution", {})},
       ordered_json{{"type", "status"},
                    {"text", "前走情報を解決しています…"},
                    {"percent", ""},
                    {"races", ""},
                    {"phase", "前走情報を解決しています…"}}},
      {"hashing",
       {WorkerMessage::status("identity_master", json{{"done_bytes", 52428800}, {"total_bytes", 104857600}})},
       ordered_json{{"type", "status"},
                    {"text", "マスターDBの同一性検査中… 50 / 100 MB"},
                    {"done", 52428800},
                    {"total", 104857600},
                    {"percent", "50.0%"},
                    {"races", ""},
                    {"phase", "マスターDBの同一性検査中… 50 / 100 MB"}}},
      {"side outputs",
       {WorkerMessage::status("run_backtest", {}), WorkerMessage::progress(1, 3), WorkerMessage::progress(3, 3),
        WorkerMessage::status("digest", {}), WorkerMessage::status("axes_votes", {})},
       ordered_json{{"type", "status"},
                    {"text", "分析タブの集計をしています…"},
                    {"done", 3},
                    {"total", 3},
                    {"percent", "100.0%"},
                    {"races", "3 / 3 レース"},
                    {"phase", "分析タブの集計をしています…"}}},
      {"the summary", {WorkerMessage::progress(2, 2), WorkerMessage::status("write", {}),
                       WorkerMessage::status("summary", {})},
       ordered_json{{"type", "status"},
                    {"text", "成績をまとめています…"},
                    {"done", 2},
                    {"total", 2},
                    {"percent", "100.0%"},
                    {"races", "2 / 2 レース"},
                    {"phase", "成績をまとめています…"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The job stays running after its script, since a drain that also found the end would drop the
    // display event.
    auto job = std::make_shared<FakeJob>(c.script, false);
    controller_.reset();
    events_.clear();
    ASSERT_EQ(controller(fake(job)).start(page_settings())["ok"], true);
    for (int i = 0; i < 500 && events().empty(); ++i) std::this_thread::sleep_for(5ms);
    job->end({WorkerMessage::cancelled()});
    const std::vector<ordered_json> events = events_after_run();
    ASSERT_EQ(types(events), (std::vector<std::string>{"status", "cancelled"}));
    // Compared as text, so a key that should be absent, such as `done` before the races, is
    // noticed too.
    EXPECT_EQ(events[0].dump(), c.shown.dump());
  }
  // Races seen in one drain stay for the statuses of the next.
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{WorkerMessage::progress(4, 4)}, false);
  controller_.reset();
  events_.clear();
  ASSERT_EQ(controller(fake(job)).start(page_settings())["ok"], true);
  // The status is posted only after the progress event has arrived. That puts the two into
  // different drains, and the 4 races must be remembered from one to the next.
  for (int i = 0; i < 500 && events().empty(); ++i) std::this_thread::sleep_for(5ms);
  job->post({WorkerMessage::status("axes_votes", {})});
  for (int i = 0; i < 500 && events().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  job->end({WorkerMessage::cancelled()});
  const std::vector<ordered_json> later = events_after_run();
  ASSERT_EQ(types(later), (std::vector<std::string>{"progress", "status", "cancelled"}));
  EXPECT_EQ(later[1]["races"], "4 / 4 レース");
  EXPECT_EQ(later[1]["done"], 4);
}

TEST_F(RunControl, AWorkerThatEndsSilentlyGivesOneSilentExitEvent) {
  open_saved_rule();
  // Ended after a progress message and nothing more.
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{WorkerMessage::progress(3, 0)});
  ASSERT_EQ(controller(fake(job)).start(page_settings())["ok"], true);
  const std::vector<ordered_json> events = events_after_run();
  // The messages left in the queue are pushed before the end is judged: progress first, then the
  // error made up for the missing terminal message.
  ASSERT_EQ(types(events), (std::vector<std::string>{"progress", "error"}));
  EXPECT_EQ(events[0]["text"], "実行中 3 レース");
  EXPECT_EQ(events[1]["identifier"], "UI_WORKER_SILENT_EXIT");
  // The controller's own words, not FakeJob's error detail: the worker reported no error here.
  EXPECT_EQ(events[1]["detail"], "実行スレッドが何も返さずに終了しました");
  EXPECT_EQ(jobs_->holder(), std::nullopt);
}

TEST_F(RunControl, AMessageOfNoKnownKindIsATerminalError) {
  open_saved_rule();
  WorkerMessage odd;
  odd.kind = static_cast<WorkerMessage::Kind>(42);
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{odd, WorkerMessage::cancelled()});
  ASSERT_EQ(controller(fake(job)).start(page_settings())["ok"], true);
  const std::vector<ordered_json> events = events_after_run();
  // The unknown message does not stop the drain; the terminal message behind it is still pushed.
  ASSERT_EQ(types(events), (std::vector<std::string>{"error", "cancelled"}));
  EXPECT_EQ(events[0]["identifier"], "UI_WORKER_MESSAGE_UNKNOWN");
}

TEST_F(RunControl, ARealRunEndsWithTheDoneEventAndItsFlow) {
  open_saved_rule();
  // No maker is given, so this run uses the real worker on the copied card.
  bridge::RunController& rc = controller();
  const ordered_json started = rc.start(page_settings());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::vector<ordered_json> events = events_after_run();
  ASSERT_FALSE(events.empty());
  const ordered_json& done = events.back();
  ASSERT_EQ(done["type"], "done") << done.dump();
  // The done event comes once and last: none of the events before it may have that type.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_NE(events[i]["type"], "done");
  EXPECT_EQ(done["out_path"], started["out_path"]);
  EXPECT_TRUE(fs::is_regular_file(done["out_path"].get<std::string>()));
  EXPECT_EQ(done["rule_hash16"], started["rule_hash16"]);
  EXPECT_EQ(done["flow"]["rule_hash16"], started["rule_hash16"]);
  // The 12 races that SetUp puts into the database.
  EXPECT_EQ(done["flow"]["population"]["count"], 12);
  const std::int64_t gates = done["gate_count"];
  // The warning part appears only with at least one gap; with 2 the text ends in "2件".
  EXPECT_EQ(done["text"], gates > 0 ? "完了しました\u3000データの欠けの警告 " + std::to_string(gates) + "件"
                                    : std::string("完了しました"));
  const auto last = rc.last_run();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->out_path, done["out_path"]);
  // The controller keeps the same flow that it pushed, so a page that asks later sees what the
  // event said.
  EXPECT_EQ(last->flow.dump(), done["flow"].dump());

  // A later run whose document cannot be read leaves the last flow as it was.
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{WorkerMessage::finished("/nowhere/x.json")});
  controller_.reset();
  events_.clear();
  bridge::RunController& again = controller(fake(job));
  ASSERT_EQ(again.start(page_settings())["ok"], true);
  const std::vector<ordered_json> failed = events_after_run();
  ASSERT_EQ(types(failed), std::vector<std::string>{"error"});
  EXPECT_EQ(failed[0]["identifier"], "UI_RUN_VIEW_FAILED");
  EXPECT_EQ(again.last_run(), std::nullopt);  // a new controller: none before either
}

TEST_F(RunControl, ARuleFileChangedOnDiskEndsInTheErrorEventAndWritesNoDocument) {
  open_saved_rule();
  // Changed after it was opened, its integrity no longer holds.
  const fs::path path = session_->rules_dir() / "rule.json";
  json changed = json::parse(trv::common::read_file(path));
  // Changes an element but leaves the stored integrity value as it was, so the file no longer
  // matches itself.
  changed["elements"]["allocation"]["fixed"] = 300;
  std::ofstream(path, std::ios::trunc) << changed.dump();
  bridge::RunController& rc = controller();
  const ordered_json started = rc.start(page_settings());
  // The start still succeeds: the session holds the rule as it was opened and sees nothing to
  // save. Only the worker reads the changed file, so the refusal comes as an event.
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::vector<ordered_json> events = events_after_run();
  ASSERT_FALSE(events.empty());
  const ordered_json& last = events.back();
  ASSERT_EQ(last["type"], "error") << last.dump();
  const std::string identifier = last["identifier"];
  EXPECT_FALSE(identifier.empty());
  // The identifier is not pinned, but the text must begin with the stop line made from it.
  EXPECT_EQ(last["text"].get<std::string>().rfind("停止: " + identifier, 0), 0u) << last.dump();
  // The path was announced at the start, yet nothing may be written there.
  EXPECT_FALSE(fs::exists(started["out_path"].get<std::string>()));
  EXPECT_EQ(rc.last_run(), std::nullopt);
}

TEST_F(RunControl, AFailedPushIsNotedAndTheRunGoesOn) {
  open_saved_rule();
  // Each push is now answered with false, though the fixture still keeps the event.
  push_ok_ = false;
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{WorkerMessage::cancelled()});
  ASSERT_EQ(controller(fake(job)).start(page_settings())["ok"], true);
  EXPECT_EQ(types(events_after_run()), std::vector<std::string>{"cancelled"});
  // One event was pushed, so one failure is noted. The run still ends normally and gives the lock
  // back.
  EXPECT_EQ(controller_->push_failures(), std::vector<std::string>{"no window"});
  EXPECT_EQ(jobs_->holder(), std::nullopt);
}

TEST_F(RunControl, StopCancelsARunningRunAndWaitsForItsPump) {
  open_saved_rule();
  // Runs without a message until it is cancelled; with `end_on_cancel` at its default, the cancel
  // itself posts the end.
  auto job = std::make_shared<FakeJob>(std::vector<WorkerMessage>{}, false);
  bridge::RunController& rc = controller(fake(job));
  ASSERT_EQ(rc.start(page_settings())["ok"], true);
  // Returns true once the pump has ended, within the 5 seconds allowed, so busy() can be checked
  // straight away without waiting.
  EXPECT_TRUE(rc.stop(5s));
  EXPECT_EQ(job->cancels, 1);
  EXPECT_FALSE(rc.busy());
  EXPECT_EQ(types(events_after_run()), std::vector<std::string>{"cancelled"});
  // With no run left there is nothing to wait for, so even a wait of zero succeeds.
  EXPECT_TRUE(rc.stop(0ms));  // nothing left
}
