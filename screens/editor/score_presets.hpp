#pragma once
// First bands of a new score table: fixed five-level presets for ranks,
// deviation scores and the popularity at sale, flat rows for category
// candidates, and quantile presets for raw numeric columns from statistics
// the preset worker reads. Pure functions of their arguments, integers only.
// Bands come back as display-unit texts, to be put into a table as if typed;
// a preset that cannot be made soundly is absent and the table stays empty.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "engine/rules/rule_elements.hpp"

namespace trv::screens::presets {

inline constexpr std::string_view FLAT_POINTS = "3";
inline constexpr std::string_view MONOTONE_ELSE_POINTS = "0";
inline constexpr std::int64_t BEST_POINTS = 5;
inline constexpr std::int64_t WORST_POINTS = 1;
inline constexpr std::int64_t MIN_SAMPLE = 200;
inline constexpr std::size_t MAX_PRESET_BANDS = 5;
inline constexpr std::size_t LIMIT_BANDS = engine::LIMIT_BANDS_PER_TABLE;
inline constexpr std::string_view SMALLER_BETTER = "smaller_better";
inline constexpr std::string_view LARGER_BETTER = "larger_better";
inline constexpr std::array<std::string_view, 2> PRESET_DIRECTIONS{SMALLER_BETTER, LARGER_BETTER};
inline constexpr std::array<std::int64_t, 6> RANK_BOUNDS{1, 4, 7, 10, 13, 19};
inline constexpr std::array<std::int64_t, 6> POPULARITY_BOUNDS = RANK_BOUNDS;
// Deviation scores in tenths (500 the mean), shown as 0.0 to 100.0.
inline constexpr std::array<std::int64_t, 6> ZSCORE_BOUNDS{0, 350, 450, 550, 650, 1000};
inline constexpr std::int64_t RANK_UNIT_SCALE = 1;
inline constexpr std::int64_t POPULARITY_UNIT_SCALE = 1;
inline constexpr std::int64_t ZSCORE_UNIT_SCALE = 10;
inline constexpr std::array<std::int64_t, 3> SERIES_MULTIPLIERS{1, 2, 5};
inline constexpr std::int64_t SPAN_DIVISOR = 10;
inline constexpr std::array<std::string_view, 7> STATS_KEYS{"n", "min", "max", "q1", "q2", "q3", "q4"};

// A half-open band [lo, hi) in display units with its points, all texts.
struct Band {
  std::string lo, hi, points;
  // {lo, hi, points}.
  common::ordered_json to_json() const;
  friend bool operator==(const Band&, const Band&) = default;
};
using Bands = std::vector<Band>;

// One row of a category table: one code at flat points.
struct CategoryRow {
  std::vector<std::string> values;
  std::string points;
  friend bool operator==(const CategoryRow&, const CategoryRow&) = default;
};

// [1,4) … [13,19) with points 5 to 1: rank 1 is always the best end.
std::optional<Bands> rank_bands();
// 0.0 … 100.0 in five bands with points 1 to 5: the higher the better.
std::optional<Bands> zscore_bands();
// The rank bands, for the popularity at sale.
std::optional<Bands> popularity_bands();

// One to five bands from quantile statistics (STATS_KEYS, canonical
// integers: `q1` to `q4` the least values of the second to fifth of five
// equal-count groups); absent for fewer than MIN_SAMPLE values, no spread,
// quantiles out of order or any statistic that is not an integer. The
// direction is the column's raw one: only smaller_better and larger_better
// give monotone points, anything else flat points.
std::optional<Bands> raw_bands(const common::json& stats, std::optional<std::string_view> direction,
                               std::int64_t unit_scale = 1);

// One flat row per candidate code, in order, at most LIMIT_BANDS.
std::vector<CategoryRow> category_rows(const std::vector<std::string>& candidates);

// The direction when it is one of PRESET_DIRECTIONS, else absent.
std::optional<std::string> normalize_direction(std::optional<std::string_view> direction);
// FLAT_POINTS for a direction that normalises to absent, else MONOTONE_ELSE_POINTS.
std::string else_points_for(std::optional<std::string_view> direction);

}  // namespace trv::screens::presets
