#pragma once
// The page's edit operations over the editing session: one table row per
// operation (its page name, the session method, the argument keys in order
// and the call), the argument list built from the page's argument object,
// and the page's answer shapes. The page API and the development tools both
// go through here, so they speak the same contract.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/editor/edit_session.hpp"

namespace trv::screens::edit_ops {

using common::json;
using common::ordered_json;
using edit_session::EditSession;

inline constexpr std::string_view BRIDGE_OP_UNKNOWN = "BRIDGE_OP_UNKNOWN";
inline constexpr std::string_view BRIDGE_OP_BAD_ARGS = "BRIDGE_OP_BAD_ARGS";

// The argument list of an operation from an argument object: the values of
// the keys up to the last one present (a null counts as present), or the keys
// missing before it. A gap is never closed by shifting later values forward;
// the keys left out at the end take the method's own defaults.
struct Positional {
  std::vector<json> values;
  std::vector<std::string> missing;
};
Positional _positional(std::span<const std::string_view> keys, const json& args);

// Calls the session method with the argument list.
using EditCall = void (*)(EditSession& session, const std::vector<json>& args);

// One row of the operation table. A row without a call names a method the
// session does not offer: the page gets BRIDGE_OP_UNKNOWN for it.
struct EditOp {
  std::string_view op;
  std::string_view method;
  std::vector<std::string_view> keys;
  EditCall call = nullptr;
};
// `_EDIT_OPS`, in the page's order.
const std::vector<EditOp>& edit_ops();
// The row of a page operation; nullptr for an unknown one or a value that is no text.
const EditOp* find_op(const json& op);
// The row of a session method; nullptr when no row names it.
const EditOp* find_method(std::string_view method);

// The truth value of a page argument: null, false, 0, the empty text and
// empty containers are false.
bool truthy(const json& value);

// A value as a quoted literal: a text in single quotes, anything else as JSON.
std::string quoted_literal(const json& value);

// The answer shapes: a refusal {ok false, identifier, message, hint} with the
// identifier's hint, and the page API's own two refusals.
ordered_json refusal(std::string_view identifier, std::string message);
ordered_json unknown_op(const json& op);
ordered_json bad_args(std::string_view op, const std::vector<std::string>& missing);

// One page operation on the session: {ok true, snapshot} with the snapshot
// under `mask`, or a refusal (an unknown or unavailable operation, missing
// arguments, a UIReject of the session). Any other failure propagates, for
// the caller to fold.
ordered_json edit_op(EditSession& session, const json& op, const json& args, bool mask = false);

}  // namespace trv::screens::edit_ops
