/*
 * Builds the parts of the popup that carry no statistics: filter lines, fixed words, calculation
 * basis, title and the switch for the other conditions. The functions keep no state, and the JSON
 * objects keep their keys in the order of assignment. unavailable_payload joins the parts into one
 * message without numbers. An object made by others_view can be handed on to disclosure, which
 * reads its state and n to choose the population line.
 */
#include "screens/popup/factor_popup.hpp"

#include <vector>

#include "screens/popup/factor_tree.hpp"
#include "screens/results/results_view.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::factor {

using common::json;
using common::ordered_json;
using results_view::labels_json;
namespace w = wording;

namespace {

using common::member;

}  // namespace

ordered_json filters_view(const json& filters, const std::optional<std::string>& first_date,
                          const std::optional<std::string>& last_date) {
  ordered_json out = ordered_json::object();
  for (const char* key : {"track", "distance", "course", "class"}) {
    const json& lines = member(filters, key);
    // Anything but an array, such as a null or a plain text, becomes an empty list, so these four
    // keys always hold something that can be looped over.
    out[key] = lines.is_array() ? ordered_json(lines) : ordered_json::array();
  }
  const json& other = member(filters, "other");
  const std::int64_t n = other.is_number_integer() ? other.get<std::int64_t>() : 0;
  out["other"] = n;
  if (first_date && last_date) out["period"] = ordered_json::array({*first_date, *last_date});
  if (n > 0) out["other_text"] = w::fill(w::FS_OTHER_RACE_COND_FMT, {{"n", n}});
  return out;
}

ordered_json words(bool numbers, const std::optional<std::string>& step_label, bool category) {
  ordered_json out = ordered_json::object();
  out["open"] = w::FS_OPEN_BUTTON;
  out["view"] = labels_json(w::FS_VIEW_LABEL);
  out["view_note"] = w::FS_VIEW_RANGE_NOTE;
  out["mode"] = labels_json(w::FS_MODE_LABEL);
  out["lower"] = w::FS_LOWER_LABEL;
  out["upper"] = w::FS_UPPER_LABEL;
  out["minus"] = w::FS_STEP_MINUS;
  out["plus"] = w::FS_STEP_PLUS;
  out["field"] = w::FS_STEP_FIELD;
  out["hint"] = w::FS_SLIDER_HINT;
  // This assignment sets the whole note object, so the `fine` entry further down has to be added
  // after it; in the other order it would be lost.
  out["note"] = {{"snapped", w::FS_NOTE_SNAPPED}, {"reverted", w::FS_NOTE_REVERTED}, {"clamped", w::FS_NOTE_CLAMPED}};
  out["preview_cols"] = std::vector<std::string_view>(w::FS_PREVIEW_COLS.begin(), w::FS_PREVIEW_COLS.end());
  out["arrow"] = labels_json(w::FS_ARROW);
  out["arrow_note"] = w::FS_ARROW_NOTE;
  out["reference"] = w::FS_REFERENCE;
  out["reference_note"] = w::FS_REFERENCE_NOTE;
  out["year_range_note"] = w::FS_YEAR_RANGE_NOTE;
  out["count"] = w::FS_COUNT_LABEL;
  out["avg_label"] = w::FS_AVERAGE_LABEL;
  out["apply"] = w::FS_APPLY;
  out["undo"] = w::FS_UNDO;
  out["applied"] = w::FS_APPLIED;
  out["computing"] = w::REMAIN_COMPUTING;
  out["preparing"] = w::FS_PREPARING;
  out["paused"] = w::FS_PAUSED;
  out["busy_run"] = w::FS_BUSY_RUN;
  out["fixed_filter_note"] = w::FS_FIXED_FILTER_NOTE;
  out["cond2_not_applied"] = w::FS_COND2_NOT_APPLIED;
  out["filter"] = labels_json(w::FS_FILTER_LABEL);
  out["period"] = w::LABEL_ANALYSIS_PERIOD;
  out["reason"] = labels_json(w::FS_REASON);
  out["cond2_label"] = w::FS_COND2_LABEL;
  out["cond2_toggle"] = labels_json(w::FS_COND2_TOGGLE);
  out["applying"] = w::FS_APPLYING;
  out["cancel"] = w::FS_CANCEL;
  if (step_label) out["note"]["fine"] = w::fill(w::FS_NOTE_FINE_FMT, {{"step", *step_label}});
  if (numbers) {
    ordered_json rate = ordered_json::object();
    rate["win"] = w::FS_WIN_RATE_LABEL;
    rate["place"] = w::FS_PLACE_RATE_LABEL;
    // Both keys must exist in FS_RECOVERY_LABEL, because the result of find is dereferenced
    // straight away.
    rate["stake_equal"] = *w::FS_RECOVERY_LABEL.find("stake_equal");
    rate["payout_equal"] = *w::FS_RECOVERY_LABEL.find("payout_equal");
    rate["place_recovery"] = w::FS_PLACE_RECOVERY_LABEL;
    out["rate"] = rate;
    out["remain"] = w::FS_ROW_REMAIN;
  }
  if (category) {
    ordered_json cat = ordered_json::object();
    cat["no_threshold"] = w::FS_CAT_NO_THRESHOLD;
    cat["pick_head"] = w::FS_CAT_PICK_HEAD;
    cat["pick_one_head"] = w::FS_CAT_PICK_ONE_HEAD;
    cat["eq_one_only"] = w::FS_EQ_ONE_ONLY;
    cat["reference_note"] = w::FS_CAT_REFERENCE_NOTE;
    cat["none_picked"] = w::FS_CAT_NONE_PICKED;
    out["cat"] = cat;
  }
  return out;
}

ordered_json disclosure(const std::optional<std::string>& first_date, const std::optional<std::string>& last_date,
                        const std::optional<ordered_json>& others) {
  ordered_json out = ordered_json::object();
  out["period_label"] = w::LABEL_ANALYSIS_PERIOD;
  // With one date missing the key stays and holds an empty text, unlike filters_view, which then
  // leaves its period key out.
  out["period"] = first_date && last_date ? *first_date + "〜" + *last_date : std::string();
  out["sim_not_shown"] = w::FS_SIM_PERIOD_NOT_SHOWN;
  out["population_label"] = w::FS_BASIS_LABEL;
  // Only the applied state brings n into the population line. A cancelled or unavailable object
  // gets the plain text whatever its n.
  const bool applied = others && others->value("state", "") == STATE_APPLIED;
  out["population"] = applied ? w::fill(w::FS_BASIS_POPULATION_OTHERS_FMT, {{"n", others->value("n", std::int64_t{0})}})
                              : std::string(w::FS_BASIS_POPULATION);
  out["bet_types_label"] = w::FS_BASIS_BET_TYPES_LABEL;
  out["bet_types"] = w::FS_BASIS_BET_TYPES;
  out["disclaimer"] = results_view::DISCLAIMER;
  out["pledge"] = w::SIM_PERIOD_PLEDGE;
  return out;
}

// The judgement is copied, the end of the last application overrides parts of it, and the text is
// chosen last from the result. For example, a judgement of applied with n 3 and an outcome of
// stopped gives unavailable, REASON_STOPPED, can_apply false, n still 3 and the identifier in the
// text.
ordered_json others_view(const OthersJudged& judged, const std::optional<ApplyOutcome>& outcome) {
  std::string state = judged.state;
  const std::int64_t n = judged.n;
  std::string reason = judged.reason;
  bool can_apply = judged.can_apply;
  std::string identifier;
  if (outcome) {
    identifier = outcome->identifier;
    switch (outcome->end) {
      // A cancelled run leaves can_apply as judged, so the conditions can be offered again; the
      // two other ends switch it off. The reason is cleared because the texts use it only for the
      // unavailable state.
      case ApplyEnd::cancelled:
        state = STATE_CANCELLED;
        reason.clear();
        break;
      case ApplyEnd::stopped:
        state = STATE_UNAVAILABLE;
        reason = REASON_STOPPED;
        can_apply = false;
        break;
      case ApplyEnd::index:
        state = STATE_UNAVAILABLE;
        reason = REASON_INDEX;
        can_apply = false;
        break;
    }
  }
  std::string text;
  if (state == STATE_APPLIED) {
    text = w::fill(w::FS_COND2_APPLIED_FMT, {{"n", n}});
  } else if (state == STATE_NOT_APPLIED) {
    text = w::FS_COND2_NOT_APPLIED;
  } else if (state == STATE_CANCELLED) {
    text = w::FS_COND2_CANCELLED;
  } else if (state == STATE_UNAVAILABLE) {
    // A reason that is none of the three named here falls to the stopped text, whose identifier is
    // empty when there was no outcome.
    text = reason == REASON_OR           ? std::string(w::FS_COND2_OR)
           : reason == REASON_INDEX      ? std::string(w::FS_COND2_INDEX)
           : reason == REASON_INCOMPLETE ? std::string(w::FS_COND2_INCOMPLETE)
                                         : w::fill(w::FS_COND2_STOPPED_FMT, {{"identifier", identifier}});
  } else {
    // STATE_NONE itself also ends here, so can_apply is false for it even if the judgement said
    // true. n and reason pass through unchanged.
    state = STATE_NONE;
    can_apply = false;
    text = w::FS_COND2_NONE;
  }
  ordered_json out = ordered_json::object();
  out["state"] = state;
  out["can_apply"] = can_apply;
  out["n"] = n;
  out["reason"] = reason;
  out["text"] = text;
  return out;
}

// Any kind but rank and zscore leaves the label bare. The two tests exclude each other, so at most
// one suffix is added.
std::string title(std::string_view col_label, const json& transform) {
  const json& kind = member(transform, "kind");
  std::string label(col_label);
  if (kind == "rank") label += "（" + std::string(w::FS_TRANSFORM_RANK) + "）";
  if (kind == "zscore") label += "（" + std::string(w::FS_TRANSFORM_ZSCORE) + "）";
  return w::fill(w::FS_TITLE_FMT, {{"col", label}});
}

ordered_json unavailable_payload(const json& token, std::string_view nid, std::string_view col,
                                 std::string_view col_label, std::string_view text, const json& filters,
                                 std::string_view reason, const std::optional<ordered_json>& others,
                                 const json& transform) {
  ordered_json out = ordered_json::object();
  out["type"] = TYPE_UNAVAILABLE;
  out["token"] = token;
  out["nid"] = nid;
  out["col"] = col;
  out["title"] = title(col_label, transform);
  out["filters"] = filters_view(filters);
  out["text"] = text;
  out["reason"] = reason;
  out["words"] = words(false);
  // The basis is built without `others` even when it was given, so its population line stays the
  // plain one and the conditions show only under the `others` key.
  out["disclosure"] = disclosure(std::nullopt, std::nullopt);
  if (others) out["others"] = *others;
  return out;
}

}  // namespace trv::screens::factor
