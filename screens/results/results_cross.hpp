#pragma once
// Cross tables: the decided bets laid out on two views at once (rows by the
// vertical view, columns by the horizontal one), every bet in exactly one
// cell. The views are the one-axis buckets plus the distance band; each side
// is gated by the same material rules as its one-axis table.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_axes.hpp"

namespace trv::screens::results_model {

inline constexpr std::array<std::string_view, 8> CROSS_AXES{"year",  "course", "odds",      "ninki",
                                                            "class", "baba",   "headcount", "distance"};
inline constexpr std::pair<std::string_view, std::string_view> CROSS_DEFAULT{"class", "distance"};
inline constexpr std::string_view CROSS_LABEL_SEP = "×";

struct CrossCell {
  AxisCell cell;
  std::string v_key, h_key, v_label, h_label;
  // The recovery rounded half up to a whole percent, without "%"; the dash
  // for a stake sum of 0.
  std::string recovery_short() const;
  // The one-axis cell's keys, then v_key, h_key, v_label, h_label, recovery_short.
  common::ordered_json to_json() const;
};

// Keys and labels of the rows or columns, in order.
struct CrossNames {
  std::vector<std::string> keys, labels;
};

struct CrossTable {
  bool available = false;
  std::optional<std::string> reason;
  std::vector<CrossCell> cells;
  std::string v_axis, h_axis;
  CrossNames rows, cols;
  // available, reason, cells, warning, v_axis, h_axis, row_keys, row_labels,
  // col_keys, col_labels.
  common::ordered_json to_json() const;
};

// UI_CROSS_AXIS_UNKNOWN for a view outside CROSS_AXES (vertical first),
// UI_CROSS_AXIS_SAME for the same view on both sides.
void require_cross_pair(std::string_view v_axis, std::string_view h_axis);

CrossTable axes_cross_table(const ResultsDoc& doc, std::string_view v_axis, std::string_view h_axis,
                            std::string_view mode);

}  // namespace trv::screens::results_model
