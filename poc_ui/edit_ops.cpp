/*
 * Turns an operation named by the page, with its JSON arguments, into one call on the edit
 * session. edit_op finds the row for the name, _positional lines the keyed arguments up in the
 * row's key order, and the row's call receives them as a plain list. The answer is a fresh
 * snapshot, or a refusal object when the name, the arguments or the session itself says no. The
 * table is constant, so what changes lives in the session.
 */
#include "poc_ui/edit_ops.hpp"

#include <algorithm>

#include "poc_ui/builder_core.hpp"

namespace trv::poc_ui::edit_ops {

// Reads keys only up to the last one present: absent keys after it are left off for the method's
// defaults, while an absent key before it is a gap. With keys nid, cmp, lo, hi, element and
// arguments nid and lo, `used` is 3 and cmp is missing.
Positional _positional(std::span<const std::string_view> keys, const json& args) {
  Positional out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (args.is_object() && args.contains(std::string(keys[i]))) used = i + 1;
  }
  for (std::size_t i = 0; i < used; ++i) {
    const std::string key(keys[i]);
    if (args.contains(key)) {
      out.values.push_back(args.at(key));
    } else {
      out.missing.push_back(key);
    }
  }
  // Values behind a gap have moved down a place, so the list is emptied rather than handed on
  // misaligned.
  if (!out.missing.empty()) out.values.clear();
  return out;
}

namespace {

// A trailing argument the page left out: the method's default null.
json arg_or_null(const std::vector<json>& args, std::size_t i) { return i < args.size() ? args[i] : json(); }

}  // namespace

// Defaults of trailing keys are the session methods' own: parent_id null (the
// root), element "filter", confirm false, else_points null, count null.
const std::vector<EditOp>& edit_ops() {
  // Built once, on the first call, and never changed, so the row pointers that find_op and
  // find_method return stay valid.
  static const std::vector<EditOp> ops{
      {"add_condition", "f_add_condition", {"parent_id", "element"}},
      {"add_group", "f_add_group", {"parent_id", "element"}},
      {"remove", "f_remove", {"nid", "element"}},
      {"set_column", "f_set_column", {"nid", "col", "element"}},
      {"set_cmp", "f_set_cmp", {"nid", "cmp", "element"}},
      {"set_text", "f_set_text", {"nid", "field", "text", "element"}},
      {"ungroup", "f_ungroup", {"nid", "element"}},
      {"set_transform", "f_set_transform", {"nid", "transform", "element"}},
      {"set_range", "f_set_range", {"nid", "cmp", "lo", "hi", "element"}},
      {"score_add_table", "s_add_table", {"col"}},
      {"score_remove_table", "s_remove_table", {"tid"}},
      {"score_switch_column", "s_switch_column", {"tid", "col", "confirm"}},
      {"score_set_transform", "s_set_transform", {"tid", "transform", "confirm"}},
      {"score_set_order", "s_set_order", {"tid", "order"}},
      {"score_band_add", "s_band_add", {"tid"}},
      {"score_band_remove", "s_band_remove", {"tid", "rid"}},
      {"score_band_move", "s_band_move", {"tid", "rid", "delta"}},
      {"score_band_set_text", "s_band_set_text", {"tid", "rid", "field", "text"}},
      {"score_set_values", "s_set_values", {"tid", "rid", "values"}},
      {"score_set_else", "s_set_else", {"tid", "text"}},
      {"score_set_missing_zero", "s_set_missing_zero", {"tid", "flag"}},
      {"score_set_threshold", "s_set_threshold", {"text"}},
      {"score_apply_preset", "s_apply_preset", {"tid", "token", "bands", "else_points"},
       [](EditSession& s, const std::vector<json>& a) {
         // Only the fourth argument may be left out; at() throws on a shorter list. The method's
         // bool is dropped, so an answer the session did not take still gets an ok snapshot.
         s.s_apply_preset(gui_core::wording::text_form(a.at(0)), a.at(1), a.at(2), arg_or_null(a, 3));
       }},
      {"race_remain", "remain_request", {}, [](EditSession& s, const std::vector<json>&) { s.remain_request(); }},
      {"race_apply_remain", "s_apply_remain", {"token", "count"},
       [](EditSession& s, const std::vector<json>& a) { s.s_apply_remain(a.at(0), arg_or_null(a, 1)); }},
      {"priority_set", "p_set", {"field", "value"}},
  };
  return ops;
}

// The type test comes first because get_ref throws on a JSON value that is not a string.
const EditOp* find_op(const json& op) {
  if (!op.is_string()) return nullptr;
  const auto& ops = edit_ops();
  const auto it = std::find_if(ops.begin(), ops.end(), [&](const EditOp& row) { return row.op == op.get_ref<const std::string&>(); });
  return it == ops.end() ? nullptr : &*it;
}

// Searches the same table by session method: "remain_request" finds the race_remain row.
const EditOp* find_method(std::string_view method) {
  const auto& ops = edit_ops();
  const auto it = std::find_if(ops.begin(), ops.end(), [&](const EditOp& row) { return row.method == method; });
  return it == ops.end() ? nullptr : &*it;
}

std::string quoted_literal(const json& value) {
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  return value.dump();
}

ordered_json refusal(std::string_view identifier, std::string message) {
  ordered_json out = ordered_json::object();
  out["ok"] = false;
  out["identifier"] = identifier;
  out["message"] = std::move(message);
  out["hint"] = builder_core::explain_identifier(identifier);
  return out;
}

ordered_json unknown_op(const json& op) {
  return refusal(BRIDGE_OP_UNKNOWN, std::string(BRIDGE_OP_UNKNOWN) + ": " + quoted_literal(op));
}

// For set_range without cmp and lo the message names 'set_range' and then ('cmp', 'lo').
ordered_json bad_args(std::string_view op, const std::vector<std::string>& missing) {
  std::string list = "(";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoted_literal(missing[i]);
  }
  list += ")";
  return refusal(BRIDGE_OP_BAD_ARGS, std::string(BRIDGE_OP_BAD_ARGS) + ": " + quoted_literal(std::string(op)) +
                                         " に " + list + " がありません");
}

// Arguments that are not an object count as an empty one. A gap is reported before the test for a
// missing call, so such a row can answer with either refusal.
ordered_json edit_op(EditSession& session, const json& op, const json& args, bool mask) {
  const EditOp* row = find_op(op);
  if (row == nullptr) return unknown_op(op);
  const Positional list = _positional(row->keys, args.is_object() ? args : json::object());
  if (!list.missing.empty()) return bad_args(row->op, list.missing);
  // A row whose session method is not there yet is unknown to the page.
  if (row->call == nullptr) return unknown_op(op);
  // Only UIReject becomes a refusal; other exceptions pass through to the caller.
  try {
    row->call(session, list.values);
  } catch (const builder_core::UIReject& reject) {
    return refusal(reject.identifier(), reject.what());
  }
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  // Taken after the call, so the page sees the state the edit left behind.
  out["snapshot"] = session.snapshot(mask);
  return out;
}

}  // namespace trv::poc_ui::edit_ops
