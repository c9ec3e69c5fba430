// The rule editor's operations: the snapshot, the words of the screen's own
// controls, a new rule and one edit operation of the session's own table
// (its keys read by the positional rule).

#include "bridge/ops/ops.hpp"
#include "screens/editor/editor_words.hpp"

namespace trv::bridge::ops {

namespace {

namespace edit_ops = screens::edit_ops;

ordered_json edit_snapshot(Api& api, const Args&) { return Page::snapshot(api); }

ordered_json edit_words(Api&, const Args&) {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["words"] = screens::edit_session::editor_words_view();
  return out;
}

// A new rule; the results screens then fall back to the last run's document.
ordered_json edit_new(Api& api, const Args&) {
  Page::session(api).new_rule();
  {
    ResultsShown& shown = Page::results(api);
    std::lock_guard lock(shown.lock);
    shown.pick.reset();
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
  rows.push_back({"edit_words", {}, edit_words});
  rows.push_back({"edit_new", {}, edit_new});
  rows.push_back({"edit_op", {"op", {"args", nullptr}}, edit_op});
}

}  // namespace trv::bridge::ops
