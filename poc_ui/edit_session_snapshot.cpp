// The session's screen record after an operation.

#include "poc_ui/edit_session.hpp"

namespace trv::poc_ui::edit_session {

// The saved state of the edit: the rule's shortened hash, name, file and dirty flag.
ordered_json EditSession::snapshot() const {
  const Lock lock = hold();
  ordered_json out = ordered_json::object();
  const std::optional<std::string> hash16 = rule_hash16();
  out["rule_hash16"] = hash16 ? ordered_json(*hash16) : ordered_json(nullptr);
  out["name"] = _name_of(current_.doc);
  out["path"] = current_.path ? ordered_json(current_.path->string()) : ordered_json(nullptr);
  out["dirty"] = current_.dirty;
  return out;
}

}  // namespace trv::poc_ui::edit_session
