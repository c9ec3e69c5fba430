/*
 * Turns the results model into the JSON payloads of the results screen: the page as a whole, the
 * gate disclosure and the composition cards. The model supplies numbers, axis names and reason
 * codes, and the code here adds labels, formatted texts and layout. results_payload nests the
 * separate payloads under one key each and passes the result and the mask down to those that need
 * them. The payload builders check the result pointer first, since what follows dereferences it,
 * and merge the mask flags in last.
 */
#include "screens/results/results_screen.hpp"

#include "screens/results/composition.hpp"
#include "screens/results/results_analysis.hpp"
#include "screens/results/results_counts.hpp"
#include "screens/results/results_cross.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/results/results_overview.hpp"
#include "screens/results/results_view.hpp"

namespace trv::screens::results_view {

using common::json;
using common::ordered_json;
namespace model = results_model;

namespace {

// A key that already exists is overwritten in place and a new one goes to the end, so the later
// source wins.
void merge(ordered_json& out, const ordered_json& more) {
  for (const auto& [key, value] : more.items()) out[key] = value;
}

ordered_json gate_row(const results_doc::GateWarning& warning) {
  ordered_json row = ordered_json::object();
  row["code"] = warning.code.value_or("");
  row["target"] = warning.target.value_or("");
  // Missing texts become blank, but a missing count is shown as a dash so that it cannot be taken
  // for zero. A stored count is passed on as the JSON value it is.
  row["count"] = warning.count_stored.is_null() ? ordered_json(wording::DASH) : common::to_ordered_json(warning.count_stored);
  row["detail"] = warning.detail.value_or("");
  return row;
}

// Builds one card for an axis. An unavailable composition still yields a card with the same keys,
// and its reason_text says why there is nothing to show.
ordered_json composition_card(const ResultsDoc& doc, std::string_view axis) {
  const model::Composition c = model::population_composition(doc, axis);
  // The cross axis borrows the label of the axis it splits. The card's key keeps the real axis
  // name, so the two cards can still be told apart.
  const std::string_view label_axis = axis == model::COMPOSITION_CROSS_AXES[0] ? COMPOSITION_SLOT_SPLIT_AXIS : axis;
  ordered_json card = ordered_json::object();
  card["key"] = axis;
  card["label"] = wording::COMPOSITION_AXIS_LABEL.at(label_axis);
  card["basis"] = c.basis;
  card["basis_text"] = wording::fill(wording::COMPOSITION_BASIS_FMT,
                                     {{"basis_text", wording::COMPOSITION_BASIS_TEXT.at(c.basis)},
                                      {"total_text", count_text(c.n_total)}});
  // A total of zero is shown as a dash here, while basis_text above prints the count itself.
  card["total_text"] = c.n_total == 0 ? std::string(wording::DASH) : count_text(c.n_total);
  card["unit_text"] = wording::COMPOSITION_UNIT_LABEL.at(c.basis);
  card["available"] = c.available;
  // The two empty cases have sentences of their own, and other reason codes go through the general
  // wording. Null is kept for a card that is available.
  if (c.available) {
    card["reason_text"] = nullptr;
  } else if (c.reason == model::COMPOSITION_EMPTY_REASON) {
    card["reason_text"] = wording::COMPOSITION_EMPTY_TEXT;
  } else if (c.reason == model::COMPOSITION_EMPTY_BETS_REASON) {
    card["reason_text"] = wording::COMPOSITION_EMPTY_BETS_TEXT;
  } else {
    card["reason_text"] = unavailable_text(c.reason.value_or(""));
  }
  ordered_json buckets = ordered_json::array(), rows = ordered_json::array();
  for (const model::CompositionBucket& b : c.buckets) {
    // Starts from the bucket's own record and adds the texts to it, so the raw figures stay next
    // to their formatted forms.
    ordered_json out = b.to_json();
    const std::string n_text = wording::fill(wording::COMPOSITION_N_FMT, {{"n", count_text(b.n)}});
    // The count and share texts are made once and used in the bucket, the legend and the details
    // row, so the three cannot disagree.
    const std::string share = share_text(b.share_bp);
    out["n_text"] = n_text;
    out["share_text"] = share;
    out["legend_text"] = wording::fill(wording::COMPOSITION_LEGEND_FMT,
                                       {{"label", b.bucket.label}, {"n_text", n_text}, {"share_text", share}});
    buckets.push_back(std::move(out));
    // The cells are positional: label, count, share. They are read against COMPOSITION_COLUMNS, so
    // the order must change in both places together.
    rows.push_back(ordered_json::array({b.bucket.label, n_text, share}));
  }
  card["buckets"] = std::move(buckets);
  card["details_columns"] = columns_json(wording::COMPOSITION_COLUMNS);
  card["details_label"] = wording::COMPOSITION_DETAILS_LABEL;
  card["details_rows"] = std::move(rows);
  return card;
}

// Describes three slots by axis name only and holds no figures. The names correspond to the "key"
// of the cards, and the layout does not depend on the result.
ordered_json composition_layout() {
  ordered_json slots = ordered_json::array();
  slots.push_back({{"kind", "single"}, {"axis", COMPOSITION_SLOT_SINGLE_AXIS}});
  // This slot shows one axis and can switch to its cross axis, with the toggle off at first. The
  // toggle's label comes from a separate axis constant, not from split_axis.
  slots.push_back({{"kind", "split"},
                   {"axis", COMPOSITION_SLOT_SPLIT_AXIS},
                   {"split_axis", model::COMPOSITION_CROSS_AXES[0]},
                   {"toggle_label", wording::COMPOSITION_AXIS_LABEL.at(COMPOSITION_SLOT_SPLIT_TOGGLE_AXIS)},
                   {"default_on", false}});
  ordered_json options = ordered_json::array();
  for (std::string_view axis : COMPOSITION_SWITCH_AXES) {
    options.push_back({{"value", axis}, {"label", wording::COMPOSITION_AXIS_LABEL.at(axis)}});
  }
  // The first entry of the switch axes is also the default, so reordering that list changes which
  // card is shown first.
  slots.push_back({{"kind", "switch"},
                   {"axes", COMPOSITION_SWITCH_AXES},
                   {"default", COMPOSITION_SWITCH_AXES[0]},
                   {"options", std::move(options)}});
  return {{"slots", std::move(slots)}};
}

// The analysis tab's frame: axis list, layout and the default cross pair.
ordered_json analysis_frame() {
  // Built without a document, so the frame is the same for each result and carries no figures from
  // it.
  ordered_json axes = ordered_json::object();
  axes["axes"] = axes_list();
  axes["warning"] = model::AXES_BIAS_WARNING;
  axes["numbers_label"] = NUMBERS_LABEL;
  axes["disclaimer"] = DISCLAIMER;
  ordered_json rows = ordered_json::array();
  for (const auto& [left, right] : AXES_LAYOUT_ROWS) rows.push_back({{"cards", {left, right}}});
  axes["layout"] = {{"rows", std::move(rows)}};
  ordered_json cross = ordered_json::object();
  cross["axis"] = CROSS_GATE_AXIS;
  cross["v"] = model::CROSS_DEFAULT.first;
  cross["h"] = model::CROSS_DEFAULT.second;
  cross["v_title"] = wording::CROSS_V_LABEL;
  cross["h_title"] = wording::CROSS_H_LABEL;
  // Each list is built from the default of the opposite side: the vertical options take the
  // horizontal default and the horizontal options the vertical one. Swapping the arguments would
  // pair each list with its own axis.
  cross["options_v"] = cross_options(model::CROSS_DEFAULT.second);
  cross["options_h"] = cross_options(model::CROSS_DEFAULT.first);
  axes["cross"] = std::move(cross);
  return axes;
}

}  // namespace

std::string count_text(std::int64_t n) { return results_lines::grouped(n); }

std::string share_text(std::int64_t share_bp) { return results_lines::format_bp(share_bp, 1); }

ordered_json disclosure_payload(const ResultsDoc* out, bool mask) {
  // Must come before the dereference on the next line.
  require_result(out);
  const results_doc::GateFields& report = out->gate;
  const std::optional<std::int64_t> count = model::detail::gate_warning_count(*out);
  ordered_json gate = ordered_json::object();
  // An absent count gives null, the "none" wording as summary and no rows. A count of 0 is still a
  // count and gets the full summary sentence with its 0.
  gate["count"] = count ? ordered_json(*count) : ordered_json(nullptr);
  const std::string none_text(results_lines::RUN_WORDING.at("gate_none"));
  gate["summary"] = count ? wording::fill(GATE_SUMMARY_FMT, {{"n", *count},
                                                             {"n_races", results_lines::number_or_dash(report.n_races)},
                                                             {"sample_races", results_lines::number_or_dash(report.sample_races)}})
                          : none_text;
  gate["none_text"] = none_text;
  gate["columns"] = columns_json(GATE_COLUMNS);
  ordered_json rows = ordered_json::array();
  // The rows follow the count, not the warnings list, so the table stays empty whenever the count
  // is absent.
  if (count) {
    for (const results_doc::GateWarning& warning : report.warnings) rows.push_back(gate_row(warning));
  }
  gate["rows"] = std::move(rows);
  ordered_json payload = ordered_json::object();
  payload["gate"] = std::move(gate);
  merge(payload, mask_flags(mask));
  return payload;
}

ordered_json composition_payload(const ResultsDoc* out, bool mask) {
  require_result(out);
  ordered_json payload = ordered_json::object();
  payload["heading"] = wording::COMPOSITION_SECTION_HEADING;
  payload["note"] = wording::COMPOSITION_SECTION_NOTE;
  // The note is optional, and the key is written as null when the header gives no reason for one.
  const std::optional<std::string> warmup = model::detail::warmup_note(out->header_fields);
  payload["warmup_note"] = warmup ? ordered_json(*warmup) : ordered_json(nullptr);
  ordered_json cards = ordered_json::array();
  // The cards come in the order of COMPOSITION_CARD_AXES. Their place on the screen is set by the
  // layout below, which refers to axes by name.
  for (std::string_view axis : COMPOSITION_CARD_AXES) cards.push_back(composition_card(*out, axis));
  payload["cards"] = std::move(cards);
  payload["layout"] = composition_layout();
  merge(payload, mask_flags(mask));
  return payload;
}

ordered_json results_payload(const ResultsDoc* out, const std::optional<std::filesystem::path>& out_path, bool mask) {
  // Checked before any part is built. The disclosure and composition builders repeat the check
  // because they can also be called on their own.
  require_result(out);
  ordered_json payload = ordered_json::object();
  payload["tabs"] = TAB_TEXTS;
  // Only the overview receives the path; the other parts work from the loaded document alone.
  payload["overview"] = overview_payload(out, out_path, mask);
  payload["axes"] = analysis_frame();
  payload["histogram"] = histogram_payload(out, mask);
  payload["disclosure"] = disclosure_payload(out, mask);
  payload["population"] = composition_payload(out, mask);
  // The flags are set on the outer payload as well, in addition to those that the disclosure and
  // composition parts carry themselves.
  merge(payload, mask_flags(mask));
  return payload;
}

}  // namespace trv::screens::results_view
