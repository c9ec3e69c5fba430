/*
 * Writes a Refusal as an ordered JSON object, leaving out the optional members that are unset.
 */
#include "screens/shared/refusal.hpp"

#include "screens/shared/builder_core.hpp"

namespace trv::screens {

void to_json(common::ordered_json& out, const Refusal& refusal) {
  out = common::ordered_json::object();
  out["ok"] = false;
  if (refusal.stage) out["stage"] = *refusal.stage;
  out["identifier"] = refusal.identifier;
  if (refusal.message) out["message"] = *refusal.message;
  if (refusal.hinted) out["hint"] = builder_core::explain_identifier(refusal.identifier);
  if (refusal.text) out["text"] = *refusal.text;
  // An extra key equal to one written above replaces that value but keeps its place.
  for (const auto& [key, value] : refusal.extra.items()) out[key] = value;
}

}  // namespace trv::screens
