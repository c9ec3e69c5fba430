#pragma once
// The page's operations by area: each area's file adds its rows to the
// page's operation table (Api::table joins them in the page's order), and
// reaches the API only through Page.

#include <vector>

#include "bridge/api.hpp"

namespace trv::bridge::ops {

using screens::op_table::Args;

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
  static std::optional<std::string> file_dialog(Api& api, const platform::FileDialogRequest& request) {
    return api._file_dialog(request);
  }
  // Records a failure under "js_api" and answers its folded form.
  static ordered_json crash(Api& api, const std::exception_ptr& failure) { return api._crash(failure); }
};

// The rule editor: the snapshot, a new rule, one edit operation.
void add_edit(std::vector<PageOp>& rows);
// The settings screen: the page's crash reports.
void add_settings(std::vector<PageOp>& rows);
// The shell around every screen: the share mask.
void add_shell(std::vector<PageOp>& rows);
// The run: its settings, start and cancel, the flow diagram, the database in use.
void add_run(std::vector<PageOp>& rows);
// The results screens and the CSV exports.
void add_results(std::vector<PageOp>& rows);

// The results document the screens show: the chosen one, else the last
// run's, else none (both null). Read again only for a new path.
struct ShownDocument {
  std::shared_ptr<const screens::results_doc::ResultsDoc> doc;
  std::optional<std::filesystem::path> path;
};
ShownDocument shown_document(Api& api);
// The rule picker of the flow diagram screen; null when it cannot be built
// (the failure recorded).
ordered_json entry_row(Api& api);

}  // namespace trv::bridge::ops
