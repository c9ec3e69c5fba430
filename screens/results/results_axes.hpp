#pragma once
// Analysis by one axis: the decided bets grouped by one value of an axis
// (year, racecourse, odds band, popularity band, class, track and going,
// head count, class with distance band), each cell with its races, bets,
// hits, stakes, returns, recovery and the ids of its races. Also the
// bucketing that the cross tables and the population composition share:
// band tables, category labels and positions, the track-and-going key.
// Integers only; missing material gives a reason, never an empty table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "engine/catalog/category_labels.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_rows.hpp"

namespace trv::screens::results_model {

using results_doc::AxisField;
using results_doc::RaceAxes;

inline constexpr std::array<std::string_view, 8> AXES{"year",  "course", "odds",      "ninki",
                                                      "class", "baba",   "headcount", "class_distance"};
inline constexpr std::string_view VALUE_NONE_KEY = "none";
inline constexpr std::string_view VALUE_NONE_LABEL = "値なし";
inline constexpr std::array<std::int64_t, 7> ODDS_BANDS_X10{10, 20, 30, 50, 100, 200, 500};
// Popularity bands (lowest, highest; 0 for the open band).
struct NinkiBand {
  std::int64_t lo, hi;
};
inline constexpr std::array<NinkiBand, 6> NINKI_BANDS{{{1, 1}, {2, 2}, {3, 3}, {4, 6}, {7, 9}, {10, 0}}};
inline constexpr std::int64_t HEADCOUNT_MIN = 5;
inline constexpr std::int64_t HEADCOUNT_MAX = 18;
inline constexpr std::array<std::int64_t, 3> DIST_BANDS{1401, 1801, 2201};
inline constexpr std::array<std::string_view, 3> BAND_GRID_AXES{"odds", "ninki", "headcount"};
inline constexpr std::array<std::string_view, 3> CATEGORY_ORDER_AXES{"class", "baba", "class_distance"};
inline constexpr std::string_view COMPOSITION_CROSS_KEY_SEP = "|";
inline constexpr std::string_view COMPOSITION_CROSS_LABEL_SEP = "・";
inline constexpr std::int64_t COMPOSITION_HUE_MAX = 3;
inline constexpr std::int64_t COMPOSITION_STEP_MAX = 4;
inline constexpr std::array<std::string_view, 4> COMPOSITION_KEY_AXES{"class", "track", "baba", "distance"};
inline constexpr std::array<std::string_view, 1> COMPOSITION_CROSS_AXES{"track_baba"};
inline constexpr std::string_view AXES_BIAS_WARNING =
    "細かく分けるほどマス目は増えます。一番良いマス目だけを見れば、どんなルールでも良く見えます（マス目ごとの信頼区間は出していません）。";

// The race_axes fields an axis needs (empty for the others).
std::vector<AxisField> axis_axes_keys(std::string_view axis);
// The category column whose names label an axis ("" for none).
std::string_view axis_category_column(std::string_view axis);
// The category column of a composition axis: class, track, baba ("" else).
std::string_view composition_column(std::string_view axis);

// A sort position: compared element by element.
using SortPart = std::variant<std::int64_t, std::string>;
using SortPos = std::vector<SortPart>;

// One bucket: stable key, display label, sort position, and for the
// composition the muted flag and colour positions.
struct Bucket {
  std::string key;
  std::string label;
  SortPos pos;
  bool none = false;  // the cell of a missing value
  bool mute = false;
  std::optional<std::int64_t> hue, step;
};

Bucket none_bucket(SortPos pos);

namespace detail {

// --- Bands ----------------------------------------------------------------
Bucket odds_band(std::int64_t odds_x10);
Bucket ninki_band(std::int64_t popularity);
Bucket headcount_cell(const results_doc::AxisValue& value);
Bucket dist_band(std::int64_t metres);
// The empty buckets of a fixed grid: odds, ninki, headcount (empty else).
std::vector<Bucket> band_grid(std::string_view axis);

// --- Category labels ------------------------------------------------------
const engine::LabelList& category_labels(std::string_view axis);
const engine::LabelList& composition_labels(std::string_view column);
// The table's name for a code (then for the code without leading zeros),
// else the code itself.
std::string code_label(std::string_view code, const engine::LabelList& labels);
// The code's table position (exact first, then without leading zeros); the
// number of table rows for a code the table does not list.
std::int64_t category_rank(std::string_view code, const engine::LabelList& labels);

// --- Composition keys -----------------------------------------------------
// Series position: 0 when muted or outside 0 .. limit−1, else position + 1.
std::int64_t composition_series_pos(std::int64_t rank, bool mute, std::int64_t limit);
// The bucket of a race for class, track, baba or distance (normalised code,
// label, table position, muted); UI_COMPOSITION_AXIS_UNKNOWN otherwise.
Bucket composition_key(const ResultsDoc& doc, std::string_view axis, const RaceAxes* axes_row);
// The track-and-going key of a race (track_baba only), with hue and step.
Bucket composition_cross_key(const ResultsDoc& doc, std::string_view axis, const RaceAxes* axes_row);

}  // namespace detail

// --- One-axis table -------------------------------------------------------

// Counts of one cell; race ids point into the document.
struct CellSums {
  std::int64_t n_bets = 0, n_hit = 0, sum_stake = 0, sum_return = 0;
  std::vector<std::string_view> race_ids;  // distinct, ascending
  void add(const DecidedBetRow& row, std::string_view race_id);
  std::string recovery() const;
};

struct AxisCell {
  Bucket bucket;
  CellSums sums;
  // key, label, n_races, n_bets, n_hit, sum_stake, sum_return, race_ids, recovery.
  common::ordered_json to_json() const;
};

struct AxisTable {
  bool available = false;
  std::optional<std::string> reason;
  std::vector<AxisCell> cells;
  // available, reason, cells, warning.
  common::ordered_json to_json() const;
};

// The quoted list of refusal details: "('a', 'b')".
template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& items);
std::string quoted_list(const std::vector<std::string_view>& items);

// UI_AXIS_UNKNOWN unless the axis is one of AXES.
void require_axis(std::string_view axis);

// Side tables of the document that bucketing reads, fetched once per table.
struct AxisContext {
  const ResultsDoc& doc;
  const engine::LabelList& code_labels;   // the axis's category column
  const engine::LabelList& track_labels;  // for the track-and-going key
  const engine::LabelList& baba_labels;
  const engine::LabelList& class_labels;  // class with distance band
  explicit AxisContext(const ResultsDoc& doc, std::string_view axis);
};
namespace detail {

// The bucket of one decided bet on one axis; UI_AXIS_UNKNOWN otherwise.
Bucket axis_key(std::string_view axis, const DecidedBetRow& row, const AxisContext& ctx);

// The reason an axis cannot be built from the document, or null; decided
// bet rows are read (through `rows`, filled on first need) only for odds.
std::optional<std::string> axis_gate(const ResultsDoc& doc, std::string_view axis, std::string_view mode,
                                     std::optional<std::vector<DecidedBetRow>>& rows);

// Orders cells by (sort position, key), the cell of a missing value last.
void sort_by_rank(std::vector<AxisCell>& cells);

}  // namespace detail

AxisTable axes_table(const ResultsDoc& doc, std::string_view axis, std::string_view mode);

// Template definition.
template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& items) {
  return quoted_list(std::vector<std::string_view>(items.begin(), items.end()));
}

}  // namespace trv::screens::results_model
