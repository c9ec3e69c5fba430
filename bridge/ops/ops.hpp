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
// Removing a saved result that no results view opens.
inline constexpr std::string_view RESULT_REMOVE_BUTTON = "この成績を削除";
inline constexpr std::string_view RESULT_REMOVE_CONFIRM =
    "この成績は開けません。ファイルを削除しますか？（この操作は元に戻せません）";
inline constexpr std::string_view RESULT_REMOVED_TEXT = "開けない成績のファイルを削除しました";
inline constexpr std::string_view RESULT_REMOVE_READABLE = "UI_RESULT_REMOVE_READABLE";
inline constexpr std::string_view RESULT_REMOVE_READABLE_NOTE =
    "この成績は開けるので削除しません（保存済み成績は削除できません）。";
inline constexpr std::string_view RESULT_REMOVE_MISSING = "UI_RESULT_REMOVE_MISSING";
inline constexpr std::string_view RESULT_REMOVE_MISSING_NOTE = "この成績のファイルが見つかりません。";
inline constexpr std::string_view RESULT_REMOVE_FAILED = "UI_RESULT_REMOVE_FAILED";
inline constexpr std::string_view PATH_NOT_CHOSEN = "UI_PAGE_PATH_NOT_CHOSEN";
inline constexpr std::string_view PATH_NOT_CHOSEN_NOTE =
    "ファイルは［参照…］のダイアログで選んでください（画面から渡されたパスは使いません）。";

// What the operations reach of the API.
using Page = ApiAccess;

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
// Before an import, only while the job lock is free: a running per-value
// cache build is stopped and the operate state dropped on its worker,
// waiting for it, so that the import starts with the day's source closed.
// Whether a build was stopped.
bool release_operate_before_start(Api& api);
// The home screen: its view, JV-Link, the initial build and the update.
void add_home(std::vector<PageOp>& rows);
// The view every fetch event carries (the fetch controller's view hook).
ordered_json home_push_view(Api& api, bool fresh, const std::string& mode);
// The window's close request: true lets it close; while an initial build or
// an update runs, the page is asked to confirm first (false).
bool home_close_request(Api& api);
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
