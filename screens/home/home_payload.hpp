#pragma once
// The home screen's payload: everything the page draws, from one facts
// record. The key set is the same in every state; every value is final text
// or a flag, the page only places it.

#include "common/json.hpp"

namespace trv::screens::home {

// Any facts record (normalised first) to the payload. Pure.
common::ordered_json view_payload(const common::json& facts);
// The last JV-Link detection as the first set-up step shows it: badge,
// badge_key, result_note, result_level and the check button. Takes
// normalised facts. The settings screen's JV-Link box shows the same
// without `steps`: there the found and not-found lines, which point to the
// set-up steps of the home screen, are left out (the badge says it); a
// failed detection's message stays.
common::ordered_json jvlink_detection(const common::json& facts, bool steps = true);
// The fixed labels of the screen.
common::ordered_json labels();
// The data-source offer band of a finished import (or none).
common::ordered_json jv_source_dialog_offer(const common::json& result);
// A button record.
common::ordered_json make_button(std::string_view key, std::string_view label, std::string_view kind, bool enabled,
                                 std::string_view reason = {});

}  // namespace trv::screens::home
