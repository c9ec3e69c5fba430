// The page API's run, results, flow and CSV operations over the real
// editing session and a small card as the master database: the run's copy
// of the external index registry, the results shown (none, then the last
// run's document) answered as the results views build them, the flow view
// before and after a run and under the mask, the database in use, the CSV
// exports whose target is only the dialog's answer, and the shutdown that
// stops a running run.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "bridge/api.hpp"
#include "bridge/ops/ops.hpp"
#include "common/files.hpp"
#include "engine/backtest/runner.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/master_days.hpp"
#include "platform/file_dialog.hpp"
#include "screens/results/csv_export.hpp"
#include "screens/results/flow_model.hpp"
#include "screens/results/results_analysis.hpp"
#include "screens/results/results_detail.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/results_store.hpp"
#include "tests/bridge/support.hpp"
#include "tests/engine/runner_card.hpp"

namespace bridge = trv::bridge;
namespace fs = std::filesystem;
using bridge::WorkerMessage;
using trv::common::json;
using trv::common::ordered_json;
using namespace std::chrono_literals;

namespace {

// The real session behind the port, reachable by the test.
class Port final : public bridge::EditPort {
 public:
  explicit Port(trv::screens::edit_session::EditSession*& out) { out = &session_; }
  ordered_json snapshot(bool mask) override { return session_.snapshot(mask); }
  void new_rule() override { session_.new_rule(); }
  void edit(const trv::screens::edit_ops::EditOp& row, const trv::screens::edit_ops::Args& args) override {
    row.handler(session_, args);
  }
  trv::screens::edit_session::EditSession* session() override { return &session_; }

 private:
  trv::screens::edit_session::EditSession session_;
};

// A worker that only says it was cancelled, keeping the settings it was given.
class Quiet final : public bridge::RunJob {
 public:
  void start() override { started = true; }
  bool cancel() override { return true; }
  bool is_running() const override { return false; }
  std::vector<WorkerMessage> poll(std::size_t) override {
    if (!started || sent) return {};
    sent = true;
    return {WorkerMessage::cancelled()};
  }
  ordered_json summary() const override { return nullptr; }
  std::string error_detail() const override { return ""; }
  bool wait_ended(std::chrono::milliseconds) override { return true; }
  std::atomic<bool> started{false}, sent{false};
};

class RunOps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 12; ++i) trv::engine::testing::card_race(db_, i);
    db_.rw().close();
    fs::create_directories(master().parent_path());
    fs::copy_file(db_.path(), master());
    const fs::path rule = folder_.path() / "rules" / "favourite.json";
    fs::create_directories(rule.parent_path());
    fs::copy_file(fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/tansho_favourite.json", rule);
  }
  void TearDown() override { trv::platform::set_file_dialog_hook({}); }

  fs::path master() const { return folder_.path() / "master" / "trv_master.db"; }
  fs::path results() const { return folder_.path() / "results"; }

  bridge::Api& api(bool fake_worker = false) {
    if (!api_) {
      bridge::ApiParts parts;
      parts.session = [this] { return std::make_unique<Port>(session_); };
      parts.run_job = run_job_;
      if (fake_worker) {
        parts.run_job = [this](const trv::engine::RunOptions& options) {
          given_ = options;
          return std::make_shared<Quiet>();
        };
      }
      api_ = std::make_unique<bridge::Api>(std::move(parts));
    }
    return *api_;
  }

  ordered_json call(const std::string& op, const json& args = json::object()) { return api().call(op, args); }

  ordered_json open_rule() {
    return call("edit_open_path", {{"path", (folder_.path() / "rules" / "favourite.json").string()}});
  }

  json settings() const {
    return json{{"period_start", "2024-01-01"}, {"period_end", "2024-01-31"}, {"odds", "final"}, {"mode", "x"}};
  }

  // Starts a run and waits for its pump to end.
  ordered_json run_to_end() {
    const ordered_json started = call("run_start", {{"settings", settings()}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    const auto run = bridge::ApiAccess::jobs(api());
    for (int i = 0; i < 3000 && run->holder(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(run->holder(), std::nullopt);
    return started;
  }

  trv::testing::CrashLogFolder folder_;
  trv::engine::testing::RaceDb db_;
  trv::screens::edit_session::EditSession* session_ = nullptr;
  bridge::JobMaker run_job_;  // set before the first api(): the run's worker
  std::unique_ptr<bridge::Api> api_;
  trv::engine::RunOptions given_;
};

}  // namespace

TEST_F(RunOps, FlowAndResultsBeforeAnyRun) {
  ASSERT_EQ(open_rule()["ok"], true);
  // A document of another rule hash in the results folder marks only that rule.
  const std::string hash16 = trv::engine::rule_hash_of_document(session_->current().doc).substr(0, 16);
  fs::create_directories(results());
  std::ofstream(results() / ("20240101-000000_" + hash16 + ".json")) << "{}";
  const ordered_json flow = call("flow_view");
  EXPECT_EQ(flow["ok"], true);
  EXPECT_EQ(flow["pending"], true);
  EXPECT_FALSE(flow.contains("out_path"));
  EXPECT_EQ(flow["flow"].dump(), trv::screens::flow_model::pending_flow_view().dump());
  EXPECT_EQ(flow["date_default"], nullptr);
  ASSERT_EQ(flow["entry"]["rules"].size(), 1u);
  const ordered_json& row = flow["entry"]["rules"][0];
  EXPECT_EQ(row["name"], "単勝1番人気・定額");
  EXPECT_EQ(row["verified"], true);
  EXPECT_EQ(row["selected"], true);
  EXPECT_EQ(row["result_path"], (results() / ("20240101-000000_" + hash16 + ".json")).string());

  const ordered_json empty = call("results_open");
  EXPECT_EQ(empty["empty"], true);
  EXPECT_EQ(empty["note"], trv::screens::wording::RESULTS_EMPTY_NOTE);
  EXPECT_EQ(empty["entry"], flow["entry"]);
  // Without a document the tabs and exports refuse; no dialog opens.
  EXPECT_EQ(call("results_axes", {{"axis", "odds"}})["identifier"], "UI_RESULT_INCOMPLETE");
  bool asked = false;
  trv::platform::set_file_dialog_hook([&](const trv::platform::FileDialogRequest&) {
    asked = true;
    return std::optional<fs::path>();
  });
  EXPECT_EQ(call("csv_export_bets")["ok"], false);
  EXPECT_FALSE(asked);
  EXPECT_EQ(call("csv_view")["csv"]["has_result"], false);
  // Masked, the rule's name is hidden; the "no name" word never is.
  call("set_mask", {{"flag", true}});
  EXPECT_EQ(call("flow_view")["entry"]["rules"][0]["name"], "＊＊＊");
}

TEST_F(RunOps, TheDateDefaultIsTheConfirmedRacesOfTheHomeFactsLastRead) {
  ASSERT_EQ(open_rule()["ok"], true);
  // Before the home screen has read the database: none.
  EXPECT_EQ(call("flow_view")["date_default"], nullptr);
  ASSERT_EQ(call("home_view")["ok"], true);
  std::optional<std::string> first, last;
  {
    trv::common::sqlite::Connection conn = trv::engine::open_snapshot_ro(master());
    const trv::engine::MasterCoverage coverage = trv::engine::master_coverage(conn);
    first = coverage.confirmed_first_date;
    last = coverage.confirmed_last_date;
  }
  ASSERT_TRUE(first && last);
  const ordered_json wanted{{"start", *first}, {"end", *last}};
  EXPECT_EQ(call("flow_view")["date_default"].dump(), wanted.dump());
  // The cached facts, not the file: unchanged until the home reads again,
  // then none for a database that is gone.
  fs::remove(master());
  EXPECT_EQ(call("flow_view")["date_default"].dump(), wanted.dump());
  ASSERT_EQ(call("home_view")["ok"], true);
  EXPECT_EQ(call("flow_view")["date_default"], nullptr);
}

TEST_F(RunOps, ARunsDocumentIsShownOnceItHasFinished) {
  ASSERT_EQ(open_rule()["ok"], true);
  const ordered_json started = run_to_end();
  const std::string out = started["out_path"];
  const auto doc = trv::screens::results_doc::load_results_doc(out);

  const ordered_json opened = call("results_open");
  EXPECT_EQ(opened["empty"], false);
  EXPECT_EQ(opened["out_path"], out);
  EXPECT_EQ(opened["results"].dump(), trv::screens::results_view::results_payload(doc.get(), fs::path(out)).dump());
  EXPECT_EQ(call("results_axes", {{"axis", "odds"}})["axis"].dump(),
            trv::screens::results_view::axes_payload(doc.get(), "odds").dump());
  EXPECT_EQ(call("results_axes_cross", {{"v_axis", "class"}, {"h_axis", "distance"}})["cross"].dump(),
            trv::screens::results_view::axes_cross_payload(doc.get(), "class", "distance").dump());
  const json ids = json::array({trv::engine::testing::card_race_id(3)});
  EXPECT_EQ(call("results_detail", {{"page_no", 1}, {"race_ids", ids}, {"drill_note", "三"}})["detail"].dump(),
            trv::screens::results_view::detail_payload(doc.get(), 1, ids, "三").dump());
  const ordered_json unknown = call("results_axes", {{"axis", "moon"}});
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["identifier"], "UI_AXIS_UNKNOWN");
  EXPECT_TRUE(unknown.contains("hint"));

  const ordered_json flow = call("flow_view");
  EXPECT_EQ(flow["pending"], false);
  EXPECT_EQ(flow["out_path"], out);
  EXPECT_EQ(flow["flow"].dump(), trv::screens::flow_model::flow_view(*doc, session_->current().doc).dump());
  // Masked, the diagram is built again from the document, masked.
  call("set_mask", {{"flag", true}});
  const ordered_json masked = call("flow_view");
  EXPECT_EQ(masked["flow"]["rule_hash16"], "＊＊＊");
  EXPECT_EQ(masked["mask"], true);
  EXPECT_EQ(call("results_open")["results"].dump(),
            trv::screens::results_view::results_payload(doc.get(), fs::path(out), true).dump());
  // Payloads asked for again come from what was kept for the document: the
  // masked ones are never the plain ones kept before, nor other pages.
  EXPECT_EQ(call("results_axes", {{"axis", "odds"}})["axis"].dump(),
            trv::screens::results_view::axes_payload(doc.get(), "odds", true).dump());
  EXPECT_EQ(call("results_axes_cross", {{"v_axis", "class"}, {"h_axis", "distance"}})["cross"].dump(),
            trv::screens::results_view::axes_cross_payload(doc.get(), "class", "distance", true).dump());
  for (const std::int64_t page : {1, 2, 1}) {
    EXPECT_EQ(call("results_detail", {{"page_no", page}, {"race_ids", nullptr}})["detail"].dump(),
              trv::screens::results_view::detail_payload(doc.get(), page, nullptr, "", true).dump());
  }
  EXPECT_EQ(call("results_detail", {{"page_no", 1}, {"race_ids", ids}, {"drill_note", "三"}})["detail"].dump(),
            trv::screens::results_view::detail_payload(doc.get(), 1, ids, "三", true).dump());
  call("set_mask", {{"flag", false}});
  EXPECT_EQ(call("results_axes", {{"axis", "odds"}})["axis"].dump(),
            trv::screens::results_view::axes_payload(doc.get(), "odds").dump());
}

// A document that no results view opens (written before the run settings
// checked the calendar: its period ends on 2024-13-01) is refused as it is
// opened, with the offer to remove it; only such a document is removed.
TEST_F(RunOps, AResultNoViewOpensCanBeRemovedAndNoOther) {
  ASSERT_EQ(open_rule()["ok"], true);
  const std::string good = run_to_end()["out_path"];
  const fs::path rule = folder_.path() / "rules" / "favourite.json";
  const json rule_doc = trv::engine::load_rule(rule);
  const fs::path bad = trv::screens::results_store::build_out_path(trv::engine::rule_hash_of_document(rule_doc));
  trv::engine::RunOptions options;
  options.rule = rule;
  options.period = {"2024-01-01", "2024-13-01"};
  options.mode = rule_doc["elements"]["allocation"]["mode"];
  options.out = bad;
  options.master_db = master();
  options.bootstrap = false;
  trv::engine::run(options, {});
  ASSERT_TRUE(fs::is_regular_file(bad));

  const ordered_json refused = call("manage_open_result", {{"path", bad.string()}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["identifier"], "TAKEOUT_DATE_INVALID");
  EXPECT_EQ(refused["removable"], true);
  EXPECT_EQ(refused["remove_label"], bridge::ops::RESULT_REMOVE_BUTTON);
  // The shown document stays the run's.
  EXPECT_EQ(call("results_open")["out_path"], good);
  // A document the views open, or one outside the results folder, stays.
  const ordered_json kept = call("manage_remove_result", {{"path", good}});
  EXPECT_EQ(kept["identifier"], bridge::ops::RESULT_REMOVE_READABLE);
  EXPECT_TRUE(fs::exists(good));
  const fs::path outside = folder_.path() / "elsewhere.json";
  fs::copy_file(bad, outside);
  EXPECT_EQ(call("manage_remove_result", {{"path", outside.string()}})["identifier"],
            trv::screens::results_store::GATE_OUTSIDE_RESULTS_DIR);
  EXPECT_TRUE(fs::exists(outside));
  const ordered_json removed = call("manage_remove_result", {{"path", bad.string()}});
  EXPECT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_EQ(removed["text"], bridge::ops::RESULT_REMOVED_TEXT);
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(call("manage_remove_result", {{"path", bad.string()}})["identifier"], bridge::ops::RESULT_REMOVE_MISSING);
}

// The results screen payload is kept while nothing it reads besides the
// document changes, and made again when its rule file or the saved results
// beside the document do.
TEST_F(RunOps, TheResultsScreenFollowsItsRuleFileAndTheSavedResults) {
  ASSERT_EQ(open_rule()["ok"], true);
  const std::string out = run_to_end()["out_path"];
  const auto doc = trv::screens::results_doc::load_results_doc(out);
  const auto fresh = [&] { return trv::screens::results_view::results_payload(doc.get(), fs::path(out)).dump(); };
  const auto shown = [&] { return call("results_open")["results"].dump(); };
  const std::string first = fresh();
  EXPECT_EQ(shown(), first);
  EXPECT_EQ(shown(), first);

  // The document's rule file replaced by one the store refuses.
  const std::string hash16 = doc->header_fields.rule_hash->substr(0, 16);
  const fs::path rule = folder_.path() / "rules" / (hash16 + ".json");
  const bool had_rule = fs::exists(rule);
  trv::common::atomic_write(rule, "{}");
  const std::string refused = fresh();
  ASSERT_NE(refused, first);
  EXPECT_EQ(shown(), refused);
  // Gone again (when the run saved none), the first payload is back.
  if (!had_rule) {
    fs::remove(rule);
    EXPECT_EQ(shown(), first);
  }

  // An earlier result of the same rule saved beside it.
  fs::copy_file(out, results() / ("20000101-000000_" + hash16 + ".json"));
  const std::string beside = fresh();
  EXPECT_EQ(shown(), beside);
}

TEST_F(RunOps, CsvTargetsAreOnlyTheDialogsAnswer) {
  ASSERT_EQ(open_rule()["ok"], true);
  run_to_end();
  trv::testing::TempDir where;
  std::vector<trv::platform::FileDialogRequest> asked;
  std::optional<fs::path> answer = where / "bets.csv";
  trv::platform::set_file_dialog_hook([&](const trv::platform::FileDialogRequest& request) {
    asked.push_back(request);
    return answer;
  });
  // A path the page names is refused, whether or not it exists.
  const ordered_json named = call("csv_export_bets", {{"save_path", (where / "x.csv").string()}});
  EXPECT_EQ(named["identifier"], "CSV_TARGET_FROM_PAGE");
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(fs::exists(where / "x.csv"));

  // The dialog's answer is written; the folder is remembered and stored.
  const ordered_json bets = call("csv_export_bets");
  ASSERT_EQ(bets["ok"], true) << bets.dump();
  EXPECT_EQ(bets["path"], (where / "bets.csv").string());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].save);
  EXPECT_EQ(asked[0].title, trv::screens::csv_export::SAVE_BETS_TITLE);
  EXPECT_EQ(asked[0].directory, "");  // the system's default the first time
  EXPECT_EQ(asked[0].file_types.at(0).patterns, std::vector<std::string>{"*.csv"});
  EXPECT_EQ(trv::screens::app_settings::load_settings_file().last_save_dir, where.path().string());
  // Again over the same name: the dialog asked already, so it is replaced.
  const std::string before = trv::common::read_file(where / "bets.csv");
  answer = where / "results.csv";
  ASSERT_EQ(call("csv_export_results")["ok"], true);
  EXPECT_EQ(asked[1].directory, where.path().string());
  EXPECT_EQ(asked[1].title, trv::screens::csv_export::SAVE_RESULTS_TITLE);
  answer = where / "bets.csv";
  ASSERT_EQ(call("csv_export_bets")["ok"], true);
  EXPECT_EQ(trv::common::read_file(where / "bets.csv"), before);
  // A cancelled dialog changes nothing.
  answer.reset();
  EXPECT_EQ(call("csv_export_bets").dump(), trv::screens::csv_export::cancelled().dump());
}

TEST_F(RunOps, TheIndexRegistryCopyHoldsTheIndexesTheRuleUses) {
  api(true);
  ASSERT_EQ(open_rule()["ok"], true);
  // No index registered: the settings reach the controller unchanged, but
  // for index files named by the page, which the runner never reads.
  json forged = settings();
  forged["index_csv"] = "/etc/passwd";
  forged["index_registry"] = "/etc/passwd";
  ASSERT_EQ(call("run_start", {{"settings", forged}})["ok"], true);
  EXPECT_EQ(given_.period.first, "2024-01-01");
  EXPECT_EQ(given_.index_registry, std::nullopt);
  EXPECT_EQ(given_.index_csv, std::nullopt);
  EXPECT_FALSE(fs::exists(results() / "index_registry.copy"));
  for (int i = 0; i < 300 && bridge::ApiAccess::jobs(api())->holder(); ++i) std::this_thread::sleep_for(10ms);

  // Five registered, two of them used by the rule's filter.
  trv::testing::TempDir csvs;
  for (int i = 1; i <= 5; ++i) {
    std::ofstream(csvs / ("i" + std::to_string(i) + ".csv")) << "202401010101010101,1.5\n";
    ASSERT_EQ(session_->register_index((csvs / ("i" + std::to_string(i) + ".csv")).string(), "指数" + std::to_string(i),
                                       "larger_better")["ok"],
              true);
  }
  for (const char* col : {"index_4", "index_2"}) {
    const std::string nid = session_->f_add_condition(std::nullopt, "filter");
    session_->f_set_column(nid, col, "filter");
  }
  fs::create_directories(results());
  std::ofstream(results() / "index_registry.json") << R"({"index_registry":[]})";
  const ordered_json started = call("run_start", {{"settings", settings()}});
  EXPECT_EQ(started["ok"], true) << started.dump();
  const fs::path copy = results() / "index_registry.copy";
  ASSERT_TRUE(fs::exists(copy));
  const json written = trv::common::parse_json(trv::common::read_file(copy));
  ASSERT_EQ(written["index_registry"].size(), 2u);
  EXPECT_EQ(written["index_registry"][0]["id"], "index_2");
  EXPECT_EQ(written["index_registry"][1]["id"], "index_4");
  EXPECT_EQ(written["index_registry"][0]["name"], "指数2");
  EXPECT_EQ(trv::common::read_file(copy).substr(0, 21), "{\n \"index_registry\": ");
  EXPECT_EQ(given_.index_registry, copy);
  for (int i = 0; i < 300 && bridge::ApiAccess::jobs(api())->holder(); ++i) std::this_thread::sleep_for(10ms);
  // A stale copy under the old name is removed; a file of that name with
  // more in it is not ours and stays.
  EXPECT_FALSE(fs::exists(results() / "index_registry.json"));
  std::ofstream(results() / "index_registry.json") << R"({"index_registry":[],"other":1})";
  call("run_start", {{"settings", settings()}});
  EXPECT_TRUE(fs::exists(results() / "index_registry.json"));
}

TEST_F(RunOps, AnUsedIndexWithoutADirectionStartsNothing) {
  trv::testing::TempDir csvs;
  std::ofstream(csvs / "a.csv") << "202401010101010101,1.5\n";
  trv::screens::app_settings::SettingsUpdate update;
  update.index_registry = ordered_json::array({ordered_json{{"id", "index_x1000"}, {"name", "朝の指数"},
                                                            {"csv_path", (csvs / "a.csv").string()},
                                                            {"direction", ""}, {"sentinel_values", ordered_json::array()},
                                                            {"registered_at", "2024-01-01"}}});
  ASSERT_TRUE(trv::screens::app_settings::save_settings_file(update));
  api(true);
  ASSERT_EQ(open_rule()["ok"], true);
  const std::string nid = session_->f_add_condition(std::nullopt, "filter");
  session_->f_set_column(nid, "index_x1000", "filter");
  const ordered_json refused = call("run_start", {{"settings", settings()}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["stage"], "settings");
  EXPECT_EQ(refused["identifier"], "INDEX_DIRECTION_UNREGISTERED");
  EXPECT_EQ(refused["message"], "指数の向きが登録されていません（名称＝朝の指数）＝削除して登録し直してください");
  EXPECT_EQ(bridge::ApiAccess::jobs(api())->holder(), std::nullopt);
  EXPECT_EQ(given_.period.first, "");  // no worker was made
}

TEST_F(RunOps, TheDatabaseInUseIsMaskedButNotItsAbsence) {
  const ordered_json shown = call("db_identity");
  EXPECT_EQ(shown["name"], "trv_master.db");
  EXPECT_EQ(shown["size_bytes"], fs::file_size(master()));
  EXPECT_EQ(shown["exists"], true);
  fs::remove(master());
  call("set_mask", {{"flag", true}});
  EXPECT_EQ(call("db_identity").dump(), ordered_json({{"ok", true},
                                                      {"name", "＊＊＊"},
                                                      {"path", "＊＊＊"},
                                                      {"size_bytes", nullptr},
                                                      {"exists", false},
                                                      {"mask", true},
                                                      {"mask_text", "＊＊＊"}})
                                            .dump());
}

TEST_F(RunOps, TheShutdownStopsARunningRunAndLeavesNoDocument) {
  // A run over many races, held after its first race until it is cancelled,
  // so that the shutdown finds it inside its race loop: it stops at its next
  // race. (Before its first race a run asks for no cancel until it has
  // chosen its races, which a loaded machine can keep beyond the shutdown's
  // bound.)
  trv::engine::testing::RaceDb long_db("long.db");
  for (int i = 0; i < 300; ++i) trv::engine::testing::card_race(long_db, i);
  long_db.rw().close();
  fs::remove(master());
  fs::copy_file(long_db.path(), master());
  const auto racing = std::make_shared<std::promise<void>>();
  run_job_ = [racing](const trv::engine::RunOptions& options) {
    const bridge::Runner real = bridge::backtest_runner();
    return std::make_shared<bridge::RunWorker>(
        options, [racing, real](const trv::engine::RunOptions& given, const bridge::RunnerCallbacks& cb) {
          bridge::RunnerCallbacks held = cb;
          held.progress = [racing, cb](std::int64_t done, std::int64_t total) {
            cb.progress(done, total);
            if (done != 1) return;
            racing->set_value();
            for (int i = 0; i < 60000 && !cb.cancel(); ++i) std::this_thread::sleep_for(1ms);
          };
          real(given, held);
        });
  };
  ASSERT_EQ(open_rule()["ok"], true);
  json long_run = settings();
  long_run["period_end"] = "2024-12-31";
  const ordered_json started = call("run_start", {{"settings", long_run}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_EQ(racing->get_future().wait_for(120s), std::future_status::ready);
  const bridge::ShutdownSummary summary = bridge::ApiAccess::shutdown(api());
  EXPECT_TRUE(summary.run);
  EXPECT_FALSE(summary.timed_out);
  EXPECT_FALSE(fs::exists(started["out_path"].get<std::string>()));
  EXPECT_EQ(bridge::ApiAccess::jobs(api())->holder(), std::nullopt);
}
