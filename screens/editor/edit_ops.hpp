#pragma once
// The page's edit operations over the editing session: one table row per
// operation (its page name, its argument keys with their defaults, the call
// of the session method), read by the one argument reader of the page's
// tables, and the page's answer shapes. The page API and the development
// tools both go through here, so they speak the same contract.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/shared/op_table.hpp"

namespace trv::screens::edit_ops {

using common::json;
using common::ordered_json;
using edit_session::EditSession;

inline constexpr std::string_view BRIDGE_OP_UNKNOWN = "BRIDGE_OP_UNKNOWN";
inline constexpr std::string_view BRIDGE_OP_BAD_ARGS = "BRIDGE_OP_BAD_ARGS";

// One row of the operation table: the page's name, the argument keys with
// the defaults of the session method's trailing parameters, and the call of
// the method. The table reads the positional rule (see op_table::Gaps).
using EditOp = op_table::Row<EditSession, void>;
using EditTable = op_table::Table<EditSession, void>;
using op_table::Args;
// The table, its rows in the page's order.
const EditTable& edit_table();
// The row of a page operation; nullptr for an unknown one or a value that is no text.
const EditOp* find_op(const json& op);

// The truth value of a page argument: null, false, 0, the empty text and
// empty containers are false.
bool truthy(const json& value);

// A value as a quoted literal: a text in single quotes, anything else as JSON.
std::string quoted_literal(const json& value);

// The page API's own two refusals, with the identifier's hint: an unknown
// operation, and arguments that the operation's row refuses (the keys left
// out, else the keys of the wrong shape, each with the shape it takes).
ordered_json unknown_op(const json& op);
ordered_json bad_args(std::string_view op, const Args& args);

// Finds a page operation and reads its arguments: the refusal of an unknown
// operation or of arguments left out or of the wrong shape, else
// `run(row, args)`'s answer.
template <class Run>
ordered_json dispatch(const json& op, const json& args, Run&& run) {
  const EditOp* row = find_op(op);
  if (row == nullptr) return unknown_op(op);
  const Args read = edit_table().read(*row, args);
  if (read.refused()) return bad_args(row->name, read);
  return run(*row, read);
}

// One page operation on the session: {ok true, snapshot} with the snapshot
// under `mask`, or a refusal (an unknown operation, arguments left out or of
// the wrong shape, a UIReject of the session). Any other failure propagates, for the caller to
// fold.
ordered_json edit_op(EditSession& session, const json& op, const json& args, bool mask = false);

}  // namespace trv::screens::edit_ops
