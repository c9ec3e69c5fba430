#pragma once
// Screen material of the per-value statistics popup that needs no numbers:
// the other-conditions switch and the unavailable form, which the editor
// sends at once when the popup opens (with the computing line while the
// numbers are on their way, or the one line saying why there are none).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "screens/popup/factor_tree.hpp"

namespace trv::screens::factor {

inline constexpr std::string_view TYPE_UNAVAILABLE = "factor_unavailable";

// How a running application of the other conditions ended.
enum class ApplyEnd { cancelled, stopped, index };
struct ApplyOutcome {
  ApplyEnd end;
  std::string identifier;  // the engine's or the index check's, when one stopped it
};

// The editor's judgement of the other stage-2 conditions of a popup's row,
// as the other-conditions switch shows it: a state of factor_tree.hpp, the
// number of conditions, the reason of an unavailable state, and whether
// they may be applied.
struct OthersJudged {
  std::string state{STATE_NONE};
  std::int64_t n = 0;
  std::string reason;
  bool can_apply = false;
};

// {state, can_apply, n, reason, text} of the other-conditions switch, from
// the editor's judgement and the end of the last application. A state
// outside the known ones becomes "none".
common::ordered_json others_view(const OthersJudged& judged = {},
                                 const std::optional<ApplyOutcome>& outcome = std::nullopt);

// The editor's filter lines in their fixed order (missing lists empty, a
// missing count 0), with the analysis period when both dates are known and
// the line for further race conditions.
common::ordered_json filters_view(const common::json& filters, const std::optional<std::string>& first_date = std::nullopt,
                                  const std::optional<std::string>& last_date = std::nullopt);
// The fixed words; `numbers` adds the rate and remain labels, a step label
// the `fine` note, `category` the category form's words.
common::ordered_json words(bool numbers, const std::optional<std::string>& step_label = std::nullopt,
                           bool category = false);
// The calculation basis: the analysis period when both dates are known, and
// the population with the other conditions when they were applied.
common::ordered_json disclosure(const std::optional<std::string>& first_date,
                                const std::optional<std::string>& last_date,
                                const std::optional<common::ordered_json>& others = std::nullopt);

// The popup's title: the label, with the transform's name in full-width
// parentheses for a rank or z-score row.
std::string title(std::string_view col_label, const common::json& transform = nullptr);

// The popup payload that shows one line and no numbers: type, token, nid,
// col, title, filters (the filter lines with `other_text` when further race
// conditions apply), text, reason, words (no rate words), disclosure (no
// period, no other conditions), and `others` only when given.
common::ordered_json unavailable_payload(const common::json& token, std::string_view nid, std::string_view col,
                                         std::string_view col_label, std::string_view text,
                                         const common::json& filters = nullptr, std::string_view reason = {},
                                         const std::optional<common::ordered_json>& others = std::nullopt,
                                         const common::json& transform = nullptr);

}  // namespace trv::screens::factor
