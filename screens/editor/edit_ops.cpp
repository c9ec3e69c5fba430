/*
 * Carries out the editor page's operations: each name in edit_table has a handler that reads its
 * arguments by key and makes one session call. The table states which keys a row takes, their
 * shapes and their defaults, so the handlers hold no defaults themselves. edit_op passes dispatch
 * the step that runs a handler and answers with a snapshot, or with a refusal when the session
 * rejects the edit. unknown_op and bad_args word the refusals for the name and the arguments.
 */
#include "screens/editor/edit_ops.hpp"

#include "common/errors.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::edit_ops {

namespace {

// Each call reads its arguments by key, named by its session method.
#define TRV_EDIT_CALL(name, body)                                 \
  void name(EditSession& session, const Args& args) {             \
    [[maybe_unused]] const Args a = args.named(#name);            \
    body;                                                         \
  }

// Each line below becomes one handler. Its key texts must match the keys of its row in edit_table,
// since the compiler does not compare the two; a key renamed in one place must be renamed in the
// other. Whatever the session method returns is dropped.
TRV_EDIT_CALL(f_add_condition, session.f_add_condition(a.opt_text("parent_id"), a.text("element")))
TRV_EDIT_CALL(f_add_group, session.f_add_group(a.opt_text("parent_id"), a.text("element")))
TRV_EDIT_CALL(f_remove, session.f_remove(a.text("nid"), a.text("element")))
TRV_EDIT_CALL(f_move, session.f_move(a.text("nid"), a.integer("delta"), a.text("element")))
TRV_EDIT_CALL(f_set_column, session.f_set_column(a.text("nid"), a.text("col"), a.text("element")))
TRV_EDIT_CALL(f_set_cmp, session.f_set_cmp(a.text("nid"), a.text("cmp"), a.text("element")))
TRV_EDIT_CALL(f_set_text, session.f_set_text(a.text("nid"), a.text("field"), a.text("text"), a.text("element")))
TRV_EDIT_CALL(f_ungroup, session.f_ungroup(a.text("nid"), a.text("element")))
TRV_EDIT_CALL(f_set_transform, session.f_set_transform(a.text("nid"), a.value("transform"), a.text("element")))
TRV_EDIT_CALL(f_set_range, session.f_set_range(a.text("nid"), a.text("cmp"), a.text("lo"), a.text("hi"),
                                               a.text("element")))
TRV_EDIT_CALL(s_add_table, session.s_add_table(a.text("col")))
TRV_EDIT_CALL(s_remove_table, session.s_remove_table(a.text("tid")))
TRV_EDIT_CALL(s_switch_column, session.s_switch_column(a.text("tid"), a.text("col"), truthy(a.value("confirm"))))
TRV_EDIT_CALL(s_set_transform, session.s_set_transform(a.text("tid"), a.value("transform"), truthy(a.value("confirm"))))
TRV_EDIT_CALL(s_set_order, session.s_set_order(a.text("tid"), a.text("order")))
TRV_EDIT_CALL(s_band_add, session.s_band_add(a.text("tid")))
TRV_EDIT_CALL(s_band_remove, session.s_band_remove(a.text("tid"), a.text("rid")))
TRV_EDIT_CALL(s_band_move, session.s_band_move(a.text("tid"), a.text("rid"), a.integer("delta")))
TRV_EDIT_CALL(s_band_set_text,
              session.s_band_set_text(a.text("tid"), a.text("rid"), a.text("field"), a.text("text")))
TRV_EDIT_CALL(s_set_values, session.s_set_values(a.text("tid"), a.text("rid"), a.texts("values")))
TRV_EDIT_CALL(s_set_else, session.s_set_else(a.text("tid"), a.text("text")))
TRV_EDIT_CALL(s_set_missing_zero, session.s_set_missing_zero(a.text("tid"), truthy(a.value("flag"))))
TRV_EDIT_CALL(s_set_threshold, session.s_set_threshold(a.opt_text("text")))
TRV_EDIT_CALL(p_set, session.p_set(a.text("field"), a.value("value")))
TRV_EDIT_CALL(s_apply_preset,
              session.s_apply_preset(a.text("tid"), a.value("token"), a.value("bands"), a.value("else_points")))
TRV_EDIT_CALL(remain_request, session.remain_request())
TRV_EDIT_CALL(s_apply_remain, session.s_apply_remain(a.value("token"), a.value("count")))

#undef TRV_EDIT_CALL

}  // namespace

// Null, false, zero, empty text and an empty list or object are false and the rest is true, so the
// texts "false" and "0" both count as true.
bool truthy(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // An unsigned value above the signed range changes sign in this conversion but cannot become 0,
  // so the result still holds.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// The defaults are the session methods' own: parent_id null (the root),
// element "filter", confirm false, threshold text null, else_points null,
// count null. The ids of nodes, tables and bands are texts (parent_id null
// for the root), a move's delta a whole number and a band's values a list;
// every other value is read in its text form or as it is, and judged by the
// session.
const EditTable& edit_table() {
  using op_table::Shape;
  // A key given a default may be left out by the page, and this null serves as that default for
  // the parent, the threshold text, the else points and the count. A key without one, such as nid,
  // has nothing to fall back on.
  const json root = nullptr;
  const op_table::Key element("element", json(edit_session::ELEMENT));
  const op_table::Key parent("parent_id", Shape::text_or_null, root);
  const op_table::Key nid("nid", Shape::text), tid("tid", Shape::text), rid("rid", Shape::text);
  const op_table::Key delta("delta", Shape::integer);
  // Built on the first call and kept for the whole run, so the rows that find_op points to stay
  // valid. An omitted confirm becomes false, while the flag of score_set_missing_zero has no
  // default. Both are left without a shape because their handlers pass them through truthy.
  static const EditTable table{
      op_table::Gaps::positional,
      {
          {"add_condition", {parent, element}, f_add_condition},
          {"add_group", {parent, element}, f_add_group},
          {"remove", {nid, element}, f_remove},
          {"move", {nid, delta, element}, f_move},
          {"set_column", {nid, "col", element}, f_set_column},
          {"set_cmp", {nid, "cmp", element}, f_set_cmp},
          {"set_text", {nid, "field", "text", element}, f_set_text},
          {"ungroup", {nid, element}, f_ungroup},
          {"set_transform", {nid, "transform", element}, f_set_transform},
          {"set_range", {nid, "cmp", "lo", "hi", element}, f_set_range},
          {"score_add_table", {"col"}, s_add_table},
          {"score_remove_table", {tid}, s_remove_table},
          {"score_switch_column", {tid, "col", {"confirm", false}}, s_switch_column},
          {"score_set_transform", {tid, "transform", {"confirm", false}}, s_set_transform},
          {"score_set_order", {tid, "order"}, s_set_order},
          {"score_band_add", {tid}, s_band_add},
          {"score_band_remove", {tid, rid}, s_band_remove},
          {"score_band_move", {tid, rid, delta}, s_band_move},
          {"score_band_set_text", {tid, rid, "field", "text"}, s_band_set_text},
          {"score_set_values", {tid, rid, {"values", Shape::list}}, s_set_values},
          {"score_set_else", {tid, "text"}, s_set_else},
          {"score_set_missing_zero", {tid, "flag"}, s_set_missing_zero},
          {"score_set_threshold", {{"text", root}}, s_set_threshold},
          {"score_apply_preset", {tid, "token", "bands", {"else_points", root}}, s_apply_preset},
          {"race_remain", {}, remain_request},
          {"race_apply_remain", {"token", {"count", root}}, s_apply_remain},
          {"priority_set", {"field", "value"}, p_set},
      }};
  return table;
}

const EditOp* find_op(const json& op) {
  // get_ref throws on a value that is not a string, so the type is tested first and such an op is
  // simply not found.
  return op.is_string() ? edit_table().find(op.get_ref<const std::string&>()) : nullptr;
}

// Text is put in single quotes and other values are written as JSON: abc gives 'abc', 12 gives 12
// and null gives null.
std::string quoted_literal(const json& value) {
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  return value.dump();
}

ordered_json unknown_op(const json& op) {
  // The op is quoted as the page sent it, so one that is not even a string still shows up in the
  // message.
  return Refusal(BRIDGE_OP_UNKNOWN, std::string(BRIDGE_OP_UNKNOWN) + ": " + quoted_literal(op)).with_hint();
}

namespace {

std::string_view shape_word(op_table::Shape shape) {
  // There is no default case, so a compiler that checks enum switches can point out a shape added
  // later; `any` leaves the switch for the general word below it.
  switch (shape) {
    case op_table::Shape::text: return "テキスト";
    case op_table::Shape::text_or_null: return "テキストかnull";
    case op_table::Shape::integer: return "整数";
    case op_table::Shape::list: return "リスト";
    case op_table::Shape::any: break;
  }
  return "値";
}

}  // namespace

ordered_json bad_args(std::string_view op, const Args& args) {
  std::string message = std::string(BRIDGE_OP_BAD_ARGS) + ": " + quoted_literal(std::string(op));
  // Missing keys come first: when there are any, malformed ones are not mentioned. The other
  // branch therefore expects at least one malformed key.
  if (!args.missing().empty()) {
    message += " に " + common::literal_list(args.missing()) + " がありません";
  } else {
    std::string shapes;
    for (const std::string& key : args.malformed()) {
      if (!shapes.empty()) shapes += "、";
      // Each malformed key is paired with the shape it should have had. For move with a text as
      // delta the list reads delta＝整数; a second key would follow after 、.
      shapes += key + "＝" + std::string(shape_word(args.shape(key)));
    }
    message += " の " + common::literal_list(args.malformed()) + " の形が違います（" + shapes + "）";
  }
  return Refusal(BRIDGE_OP_BAD_ARGS, message).with_hint();
}

ordered_json edit_op(EditSession& session, const json& op, const json& args, bool mask) {
  // The lambda holds the session and the mask by reference, so it has to run before edit_op
  // returns.
  return dispatch(op, args, [&](const EditOp& row, const Args& read) {
    try {
      row.handler(session, read);
    } catch (const builder_core::UIReject& reject) {
      // Converted explicitly because both returns of the lambda must have one type for it to be
      // deduced. Exceptions other than UIReject are not caught here.
      return ordered_json(Refusal(reject.identifier(), reject.what()).with_hint());
    }
    ordered_json out = ordered_json::object();
    out["ok"] = true;
    // Read after the handler has run, so it shows the edit; a refusal carries no snapshot.
    out["snapshot"] = session.snapshot(mask);
    return out;
  });
}

}  // namespace trv::screens::edit_ops
