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
};

// The rule editor: the snapshot, a new rule, one edit operation.
void add_edit(std::vector<PageOp>& rows);
// The settings screen: the page's crash reports.
void add_settings(std::vector<PageOp>& rows);
// The shell around every screen: the share mask.
void add_shell(std::vector<PageOp>& rows);

}  // namespace trv::bridge::ops
