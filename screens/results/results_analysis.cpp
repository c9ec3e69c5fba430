/*
 * Builds the JSON payloads of the histogram, the axis cards and the cross table from a stored
 * result. Each payload function follows one path: require the result, validate the requested
 * views, let the results model do the counting for the document's mode, then add labels, mask
 * flags and cells. An axis or cross table that the model cannot give still yields a full heading
 * with its reason in words and an empty cell list. Nothing is kept between calls.
 */
#include "screens/results/results_analysis.hpp"

#include <algorithm>

#include "screens/results/results_axes.hpp"
#include "screens/results/results_cross.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/results/results_series.hpp"
#include "screens/results/results_view.hpp"

namespace trv::screens::results_view {

using common::ordered_json;
namespace model = results_model;

namespace {

// Copies the keys of `more` into `out`; a key that both have takes the value from `more`, so the
// order of merges matters if names ever overlap.
void merge(ordered_json& out, const ordered_json& more) {
  for (const auto& [key, value] : more.items()) out[key] = value;
}

// A cell of a card or a cross table: the model's cell with its rates
// masked (its raw sums stay, the page masks them).
ordered_json masked_cell(ordered_json cell, bool mask) {
  if (!mask) return cell;
  cell["recovery"] = wording::MASK_TEXT;
  // Replaced only where the cell already has it, so masking never adds a key to a cell.
  if (cell.contains("recovery_short")) cell["recovery_short"] = wording::MASK_TEXT;
  return cell;
}

// The reason keys of a card or cross table.
void reason_keys(ordered_json& out, bool available, const std::optional<std::string>& reason) {
  // The three text keys are written in both cases, null when the table is available, so a reader
  // need not test for their presence. A missing reason gives a null code and the words for an
  // empty one.
  out["available"] = available;
  if (available) {
    out["reason"] = nullptr;
    out["reason_text"] = nullptr;
    out["unavailable_text"] = nullptr;
  } else {
    out["reason"] = reason ? ordered_json(*reason) : ordered_json(nullptr);
    out["reason_text"] = axis_reason_text(reason.value_or(""));
    out["unavailable_text"] = unavailable_text(reason.value_or(""));
  }
}

}  // namespace

std::string cross_title(std::string_view v_label, std::string_view h_label) {
  constexpr std::string_view by = "別";
  // Only the horizontal label is trimmed, because the format puts its own "別" after it. A vertical
  // "年別" with a horizontal "クラス" keeps its ending and gives "年別×クラス別の回収率". The suffix length is in
  // bytes, as string_view counts them.
  if (h_label.ends_with(by)) h_label.remove_suffix(by.size());
  return wording::fill(CROSS_TITLE_FMT, {{"v", v_label}, {"h", h_label}});
}

std::string axis_reason_text(std::string_view reason) {
  return std::string(wording::AXIS_REASON_TEXT.find(reason).value_or(reason));
}

std::string unavailable_text(std::string_view reason) {
  return wording::fill(UNAVAILABLE_FMT, {{"reason", axis_reason_text(reason)}});
}

// Leaving out the view chosen on the other side keeps a pair of equal views, which
// axes_cross_payload refuses, from being offered. Each entry of CROSS_AXES needs a label in
// CROSS_AXIS_LABEL.
ordered_json cross_options(std::string_view other) {
  ordered_json out = ordered_json::array();
  for (std::string_view view : model::CROSS_AXES) {
    if (view != other) out.push_back({{"value", view}, {"label", CROSS_AXIS_LABEL.at(view)}});
  }
  return out;
}

ordered_json axes_list() {
  ordered_json out = ordered_json::array();
  for (std::string_view axis : model::AXES) {
    out.push_back({{"key", axis}, {"label", AXIS_LABEL.at(axis)}, {"label_short", AXIS_LABEL_SHORT.at(axis)}});
  }
  return out;
}

ordered_json histogram_payload(const ResultsDoc* out, bool mask) {
  // Has to stay first, since the pointer is dereferenced on the next line.
  require_result(out);
  const model::Histogram h = model::profit_histogram(*out, out->mode());
  ordered_json payload = ordered_json::object();
  ordered_json bins = ordered_json::array();
  for (const model::HistBin& b : h.bins) {
    // Each bin is a bare triple of lower edge, upper edge and count, so its meaning lies in the
    // order.
    bins.push_back(ordered_json::array({b.lo, b.hi, b.count}));
  }
  payload["bins"] = std::move(bins);
  payload["n"] = h.n;
  payload["bin_width"] = h.bin_width;
  payload["n_bins"] = model::HIST_BINS;
  // A width of 0 is shown as a dash instead of an amount. Only this text passes through the mask
  // here; the numeric width and the bin edges are sent as they are, with the mask flags beside
  // them.
  payload["bin_width_text"] =
      masked(h.bin_width == 0 ? std::string(wording::DASH) : model::yen(h.bin_width), mask);
  // What the outer bins hold: their edges are multiples of the width, and
  // without these the page would label the losses by an edge far below them.
  payload["profit_min"] = h.n == 0 ? ordered_json(nullptr) : ordered_json(h.least);
  payload["profit_max"] = h.n == 0 ? ordered_json(nullptr) : ordered_json(h.most);
  merge(payload, mask_flags(mask));
  return payload;
}

ordered_json axes_payload(const ResultsDoc* out, std::string_view axis, bool mask) {
  require_result(out);
  // Comes before the label lookups, so an unknown axis gets its own error rather than a failed
  // lookup.
  model::require_axis(axis);
  ordered_json card = ordered_json::object();
  card["axis"] = axis;
  card["label"] = AXIS_LABEL.at(axis);
  card["label_short"] = AXIS_LABEL_SHORT.at(axis);
  card["warning"] = model::AXES_BIAS_WARNING;
  card["columns"] = columns_json(AXES_COLUMNS);
  merge(card, mask_flags(mask));
  const std::string mode = out->mode();
  const model::AxisTable table = model::axes_table(*out, axis, mode);
  reason_keys(card, table.available, table.reason);
  // Set before the early return, so an unavailable card still has an empty cell list.
  card["cells"] = ordered_json::array();
  if (!table.available) return card;
  for (const model::AxisCell& c : table.cells) card["cells"].push_back(masked_cell(c.to_json(), mask));
  // This one card also carries the column heads of the default cross table. Its cells still come
  // from the single-axis table above; the cross table is computed only for the heads.
  if (axis == CROSS_GATE_AXIS) {
    const model::CrossTable cross =
        model::axes_cross_table(*out, model::CROSS_DEFAULT.first, model::CROSS_DEFAULT.second, mode);
    ordered_json keys = ordered_json::array(), labels = ordered_json::array();
    for (std::size_t i = 0; i < cross.cols.keys.size(); ++i) {
      // Skips the column for races without a value in both lists at once, so keys and labels stay
      // aligned by index: keys A, none, B with their labels leave A and B with theirs.
      if (cross.cols.keys[i] == model::VALUE_NONE_KEY) continue;
      keys.push_back(cross.cols.keys[i]);
      labels.push_back(cross.cols.labels[i]);
    }
    card["col_keys"] = std::move(keys);
    card["col_labels"] = std::move(labels);
  }
  return card;
}

ordered_json axes_cross_payload(const ResultsDoc* out, std::string_view v_axis, std::string_view h_axis, bool mask) {
  require_result(out);
  model::require_cross_pair(v_axis, h_axis);
  const std::string_view v_label = CROSS_AXIS_LABEL.at(v_axis), h_label = CROSS_AXIS_LABEL.at(h_axis);
  ordered_json table = ordered_json::object();
  table["v_axis"] = v_axis;
  table["h_axis"] = h_axis;
  table["label"] = cross_title(v_label, h_label);
  table["label_short"] = wording::fill(CROSS_SHORT_FMT, {{"v", v_label}, {"h", h_label}});
  table["v_title"] = wording::CROSS_V_LABEL;
  table["h_title"] = wording::CROSS_H_LABEL;
  // Crossed on purpose: the vertical choices exclude the current horizontal view, and the other
  // way round.
  table["options_v"] = cross_options(h_axis);
  table["options_h"] = cross_options(v_axis);
  const model::CrossTable cross = model::axes_cross_table(*out, v_axis, h_axis, out->mode());
  // Nine or more columns make the table narrow, eight do not. The count takes in every column of
  // the table, and an unavailable table is never narrow.
  const bool narrow = cross.available && cross.cols.keys.size() >= CROSS_NARROW_COLS;
  const auto bet_level = [](std::string_view view) {
    return std::find(CROSS_BET_LEVEL_AXES.begin(), CROSS_BET_LEVEL_AXES.end(), view) != CROSS_BET_LEVEL_AXES.end();
  };
  table["value_narrow"] = narrow;
  table["value_unit"] = narrow ? wording::CROSS_VALUE_UNIT_NOTE : "";
  // One bet-level view on either side is enough: year by odds gets the note, year by class does
  // not.
  table["count_note"] =
      cross.available && (bet_level(v_axis) || bet_level(h_axis)) ? wording::CROSS_COUNT_NOTE : "";
  table["warning"] = model::AXES_BIAS_WARNING;
  table["columns"] = columns_json(AXES_COLUMNS);
  merge(table, mask_flags(mask));
  reason_keys(table, cross.available, cross.reason);
  table["cells"] = ordered_json::array();
  // The row and column lists are added only past this point, so a reader must look at `available`
  // before using them.
  if (!cross.available) return table;
  for (const model::CrossCell& c : cross.cells) table["cells"].push_back(masked_cell(c.to_json(), mask));
  table["row_keys"] = cross.rows.keys;
  table["row_labels"] = cross.rows.labels;
  table["col_keys"] = cross.cols.keys;
  table["col_labels"] = cross.cols.labels;
  return table;
}

}  // namespace trv::screens::results_view
