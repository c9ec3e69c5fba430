// The rule editor's operations: the snapshot, a new rule, a saved rule
// opened, and one edit operation of the session's own table (its keys read
// by the positional rule).

#include "bridge/ops/ops.hpp"

namespace trv::bridge::ops {

namespace {

namespace edit_ops = screens::edit_ops;

ordered_json edit_snapshot(Api& api, const Args&) { return Page::snapshot(api); }

ordered_json edit_new(Api& api, const Args&) {
  Page::session(api).new_rule();
  return Page::snapshot(api);
}

// A saved rule opened for editing and running; a refusal of the rule file
// store or of the session comes back with its hint.
ordered_json edit_open_path(Api& api, const Args& a) {
  screens::edit_session::EditSession* session = Page::session(api).session();
  if (session == nullptr) throw common::LookupError("the editing session cannot open rule files");
  try {
    session->open_path(a.text("path"));
  } catch (const common::IdentifierError& refused) {
    const std::string identifier = refused.identifier().empty() ? refused.kind() : refused.identifier();
    return edit_ops::refusal(identifier, refused.detail().empty() ? refused.message() : refused.detail());
  }
  return Page::snapshot(api);
}

ordered_json edit_op(Api& api, const Args& a) {
  return edit_ops::dispatch(a.value("op"), a.value("args"), [&](const edit_ops::EditOp& row, const Args& args) {
    Page::session(api).edit(row, args);
    return Page::snapshot(api);
  });
}

}  // namespace

void add_edit(std::vector<PageOp>& rows) {
  rows.push_back({"edit_snapshot", {}, edit_snapshot});
  rows.push_back({"edit_new", {}, edit_new});
  rows.push_back({"edit_op", {"op", {"args", nullptr}}, edit_op});
  rows.push_back({"edit_open_path", {"path"}, edit_open_path});
}

}  // namespace trv::bridge::ops
