#include "screens/editor/edit_ops.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::edit_ops {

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
  if (!out.missing.empty()) out.values.clear();
  return out;
}

namespace {

// The argument list of one call, read as the session method's parameters.
// A required argument left out fails the call (not a refusal).
struct Args {
  std::string_view method;
  const std::vector<json>& values;

  const json& need(std::size_t i, std::string_view key) const {
    if (i >= values.size()) {
      throw common::ValueError(std::string(method) + ": missing argument " + std::string(key));
    }
    return values[i];
  }
  const json& opt(std::size_t i) const {
    static const json null = nullptr;
    return i < values.size() ? values[i] : null;
  }
  // A text parameter: texts as they are, null as the empty text, other values in their text form.
  std::string text(std::size_t i, std::string_view key) const { return text_of(need(i, key)); }
  std::optional<std::string> opt_text(std::size_t i) const {
    return opt(i).is_null() ? std::nullopt : std::optional<std::string>(text_of(opt(i)));
  }
  // The element of a tree operation; "filter" when left out.
  std::string element(std::size_t i) const {
    return i < values.size() ? text_of(values[i]) : std::string(edit_session::ELEMENT);
  }
  bool flag(std::size_t i) const { return truthy(opt(i)); }
  std::ptrdiff_t integer(std::size_t i, std::string_view key) const {
    const json& value = need(i, key);
    if (!value.is_number_integer()) {
      throw common::ValueError(std::string(method) + ": " + std::string(key) + " is no integer: " + value.dump());
    }
    return value.get<std::ptrdiff_t>();
  }
  std::vector<std::string> texts(std::size_t i, std::string_view key) const {
    const json& value = need(i, key);
    if (!value.is_array()) {
      throw common::ValueError(std::string(method) + ": " + std::string(key) + " is no list: " + value.dump());
    }
    std::vector<std::string> out;
    for (const json& item : value) out.push_back(text_of(item));
    return out;
  }

  static std::string text_of(const json& value) { return screens::wording::text_form(value); }
};

#define TRV_EDIT_CALL(name, body)                                                   \
  void name(EditSession& session, const std::vector<json>& values) {               \
    [[maybe_unused]] const Args a{#name, values};                                   \
    body;                                                                           \
  }

TRV_EDIT_CALL(f_add_condition, session.f_add_condition(a.opt_text(0), a.element(1)))
TRV_EDIT_CALL(f_add_group, session.f_add_group(a.opt_text(0), a.element(1)))
TRV_EDIT_CALL(f_remove, session.f_remove(a.text(0, "nid"), a.element(1)))
TRV_EDIT_CALL(f_set_column, session.f_set_column(a.text(0, "nid"), a.text(1, "col"), a.element(2)))
TRV_EDIT_CALL(f_set_cmp, session.f_set_cmp(a.text(0, "nid"), a.text(1, "cmp"), a.element(2)))
TRV_EDIT_CALL(f_set_text, session.f_set_text(a.text(0, "nid"), a.text(1, "field"), a.text(2, "text"), a.element(3)))
TRV_EDIT_CALL(f_ungroup, session.f_ungroup(a.text(0, "nid"), a.element(1)))
TRV_EDIT_CALL(f_set_transform, session.f_set_transform(a.text(0, "nid"), a.need(1, "transform"), a.element(2)))
TRV_EDIT_CALL(f_set_range, session.f_set_range(a.text(0, "nid"), a.text(1, "cmp"), a.text(2, "lo"), a.text(3, "hi"),
                                               a.element(4)))
TRV_EDIT_CALL(s_add_table, session.s_add_table(a.text(0, "col")))
TRV_EDIT_CALL(s_remove_table, session.s_remove_table(a.text(0, "tid")))
TRV_EDIT_CALL(s_switch_column, session.s_switch_column(a.text(0, "tid"), a.text(1, "col"), a.flag(2)))
TRV_EDIT_CALL(s_set_transform, session.s_set_transform(a.text(0, "tid"), a.need(1, "transform"), a.flag(2)))
TRV_EDIT_CALL(s_set_order, session.s_set_order(a.text(0, "tid"), a.text(1, "order")))
TRV_EDIT_CALL(s_band_add, session.s_band_add(a.text(0, "tid")))
TRV_EDIT_CALL(s_band_remove, session.s_band_remove(a.text(0, "tid"), a.text(1, "rid")))
TRV_EDIT_CALL(s_band_move, session.s_band_move(a.text(0, "tid"), a.text(1, "rid"), a.integer(2, "delta")))
TRV_EDIT_CALL(s_band_set_text,
              session.s_band_set_text(a.text(0, "tid"), a.text(1, "rid"), a.text(2, "field"), a.text(3, "text")))
TRV_EDIT_CALL(s_set_values, session.s_set_values(a.text(0, "tid"), a.text(1, "rid"), a.texts(2, "values")))
TRV_EDIT_CALL(s_set_else, session.s_set_else(a.text(0, "tid"), a.text(1, "text")))
TRV_EDIT_CALL(s_set_missing_zero, session.s_set_missing_zero(a.text(0, "tid"), truthy(a.need(1, "flag"))))
TRV_EDIT_CALL(s_set_threshold, session.s_set_threshold(a.opt_text(0)))
TRV_EDIT_CALL(p_set, session.p_set(a.text(0, "field"), a.need(1, "value")))
TRV_EDIT_CALL(s_apply_preset,
              session.s_apply_preset(a.text(0, "tid"), a.need(1, "token"), a.need(2, "bands"), a.opt(3)))
TRV_EDIT_CALL(remain_request, session.remain_request())
TRV_EDIT_CALL(s_apply_remain, session.s_apply_remain(a.need(0, "token"), a.opt(1)))

#undef TRV_EDIT_CALL

}  // namespace

bool truthy(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// Defaults of trailing keys are the session methods' own: parent_id null (the
// root), element "filter", confirm false, else_points null, count null.
const std::vector<EditOp>& edit_ops() {
  static const std::vector<EditOp> ops{
      {"add_condition", "f_add_condition", {"parent_id", "element"}, f_add_condition},
      {"add_group", "f_add_group", {"parent_id", "element"}, f_add_group},
      {"remove", "f_remove", {"nid", "element"}, f_remove},
      {"set_column", "f_set_column", {"nid", "col", "element"}, f_set_column},
      {"set_cmp", "f_set_cmp", {"nid", "cmp", "element"}, f_set_cmp},
      {"set_text", "f_set_text", {"nid", "field", "text", "element"}, f_set_text},
      {"ungroup", "f_ungroup", {"nid", "element"}, f_ungroup},
      {"set_transform", "f_set_transform", {"nid", "transform", "element"}, f_set_transform},
      {"set_range", "f_set_range", {"nid", "cmp", "lo", "hi", "element"}, f_set_range},
      {"score_add_table", "s_add_table", {"col"}, s_add_table},
      {"score_remove_table", "s_remove_table", {"tid"}, s_remove_table},
      {"score_switch_column", "s_switch_column", {"tid", "col", "confirm"}, s_switch_column},
      {"score_set_transform", "s_set_transform", {"tid", "transform", "confirm"}, s_set_transform},
      {"score_set_order", "s_set_order", {"tid", "order"}, s_set_order},
      {"score_band_add", "s_band_add", {"tid"}, s_band_add},
      {"score_band_remove", "s_band_remove", {"tid", "rid"}, s_band_remove},
      {"score_band_move", "s_band_move", {"tid", "rid", "delta"}, s_band_move},
      {"score_band_set_text", "s_band_set_text", {"tid", "rid", "field", "text"}, s_band_set_text},
      {"score_set_values", "s_set_values", {"tid", "rid", "values"}, s_set_values},
      {"score_set_else", "s_set_else", {"tid", "text"}, s_set_else},
      {"score_set_missing_zero", "s_set_missing_zero", {"tid", "flag"}, s_set_missing_zero},
      {"score_set_threshold", "s_set_threshold", {"text"}, s_set_threshold},
      {"score_apply_preset", "s_apply_preset", {"tid", "token", "bands", "else_points"}, s_apply_preset},
      {"race_remain", "remain_request", {}, remain_request},
      {"race_apply_remain", "s_apply_remain", {"token", "count"}, s_apply_remain},
      {"priority_set", "p_set", {"field", "value"}, p_set},
  };
  return ops;
}

const EditOp* find_op(const json& op) {
  if (!op.is_string()) return nullptr;
  const auto& ops = edit_ops();
  const auto it = std::find_if(ops.begin(), ops.end(), [&](const EditOp& row) { return row.op == op.get_ref<const std::string&>(); });
  return it == ops.end() ? nullptr : &*it;
}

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

ordered_json edit_op(EditSession& session, const json& op, const json& args, bool mask) {
  const EditOp* row = find_op(op);
  if (row == nullptr) return unknown_op(op);
  const Positional list = _positional(row->keys, args.is_object() ? args : json::object());
  if (!list.missing.empty()) return bad_args(row->op, list.missing);
  // A row whose session method is not there yet is unknown to the page.
  if (row->call == nullptr) return unknown_op(op);
  try {
    row->call(session, list.values);
  } catch (const builder_core::UIReject& reject) {
    return refusal(reject.identifier(), reject.what());
  }
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["snapshot"] = session.snapshot(mask);
  return out;
}

}  // namespace trv::screens::edit_ops
