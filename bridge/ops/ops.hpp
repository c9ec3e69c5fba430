#pragma once
// The page's operations by area: each area's file adds its rows to the
// page's operation table (Api::table joins them in the page's order), and
// reaches the API only through Page.

#include <vector>

#include "bridge/api.hpp"

namespace trv::bridge::ops {

using screens::op_table::Args;

// The longest page crash report written to the crash log, in bytes.
inline constexpr std::size_t JS_CRASH_TEXT_MAX = 64 * 1024;

// The refusals of a path from the page that names a file outside the
// folders and dialog answers the page may name.
inline constexpr std::string_view RULE_OPEN_OUTSIDE_NOTE = "保存済みルールの置き場にあるルールのファイルだけを開けます。";
inline constexpr std::string_view RULE_OPEN_MISSING_NOTE =
    "このルールのファイルが見つかりません（削除されたか、名前が変わっています）。";
inline constexpr std::string_view RESULT_OPEN_OUTSIDE_NOTE = "保存済み成績の置き場にある成績のファイルだけを開けます。";
inline constexpr std::string_view PATH_NOT_CHOSEN = "UI_PAGE_PATH_NOT_CHOSEN";
inline constexpr std::string_view PATH_NOT_CHOSEN_NOTE =
    "ファイルは［参照…］のダイアログで選んでください（画面から渡されたパスは使いません）。";

// What the operations reach of the API.
struct Page {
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
  static std::shared_ptr<JobLock> jobs(Api& api) { return api._jobs; }
  static HelperChildren& helpers(Api& api) { return api._helpers; }
  static bool autodetect(const Api& api) { return api._home_jv_autodetect; }
  // The home and operate worker: made on first use, or only the one made.
  static std::shared_ptr<OperatePool> operate_pool(Api& api) { return api._operate_pool.get(api.parts_.operate_pool); }
  static std::shared_ptr<OperatePool> operate_pool_made(Api& api) { return api._operate_pool.get({}); }
  // The per-value statistics source when one was made (none before first use).
  static std::shared_ptr<FactorSource> factor_made(Api& api) { return api._factor.get({}); }
  // The per-value cache build after an import starts, and its stop before one.
  static bool factor_schedule_build(Api& api) { return api._factor_schedule_build(); }
  static bool factor_stop_build(Api& api) { return api._factor_stop_build(); }
  // The operate state (on the operate worker only).
  static std::shared_ptr<OperateState>& operate_state(Api& api) { return api._operate_state; }
  // Records a failure under "js_api" and answers its folded form.
  static ordered_json crash(Api& api, const std::exception_ptr& failure) { return api._crash(failure); }
};

// The rule editor: the snapshot, a new rule, one edit operation.
void add_edit(std::vector<PageOp>& rows);
// The settings screen: the workout parameters, the guide, the page's crash reports.
void add_settings(std::vector<PageOp>& rows);
// Saving and the rule management screen: check, save, save as, open, list,
// delete, and a saved result opened with its rule.
void add_rules(std::vector<PageOp>& rows);
// The external index import screen: browse, inspect, apply, remove.
void add_index(std::vector<PageOp>& rows);
// The shell around every screen: the share mask and the page's own words.
void add_shell(std::vector<PageOp>& rows);
// The run: its settings, start and cancel, the flow diagram, the database in use.
void add_run(std::vector<PageOp>& rows);
// The results screens and the CSV exports.
void add_results(std::vector<PageOp>& rows);
// The operate screen: its view, the application and the two fetches.
void add_operate(std::vector<PageOp>& rows);
// The home screen: its view, JV-Link, the initial build and the update.
void add_home(std::vector<PageOp>& rows);
// The view every fetch event carries (the fetch controller's view hook).
ordered_json home_push_view(Api& api, bool fresh, const std::string& mode);
// The running-job facts of the home screen; opens nothing.
json home_job_facts(Api& api);
// The per-value statistics popup of the rule editor.
void add_popup(std::vector<PageOp>& rows);

// The results document the screens show: the chosen one, else the last
// run's, else none (both null). Read again only for a new path.
struct ShownDocument {
  std::shared_ptr<const screens::results_doc::ResultsDoc> doc;
  std::optional<std::filesystem::path> path;
};
ShownDocument shown_document(Api& api);
// The answer of results_open for the document shown now.
ordered_json results_open_answer(Api& api);
// The editing session itself; LookupError for a port that only edits.
screens::edit_session::EditSession& edit_session(Api& api);
// The rule picker of the flow diagram screen; null when it cannot be built
// (the failure recorded).
ordered_json entry_row(Api& api);

}  // namespace trv::bridge::ops
