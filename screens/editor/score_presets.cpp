/*
 * Builds ready-made score bands: from fixed bounds for some scales, from a column's statistics for
 * raw values, and one row per value for categories. Interval presets work on whole numbers in raw
 * units and all end in make_bands, which checks the edges and writes them as display text. Input
 * that cannot give a sound preset yields an absent result that callers must test for.
 */
#include "screens/editor/score_presets.hpp"

#include <gmpxx.h>

#include <algorithm>
#include <set>

#include "common/numeric.hpp"
#include "engine/base/value_text.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::presets {

namespace {

// Points of k monotone bands, best band first: 5 down to 1 (3 for one band).
std::vector<std::int64_t> monotone_points(std::size_t k) {
  // Also keeps the division by kk - 1 below away from zero.
  if (k == 1) return {3};
  std::vector<std::int64_t> out;
  const auto kk = static_cast<std::int64_t>(k);
  for (std::int64_t i = 1; i <= kk; ++i) {
    // Whole-number division drops the fraction, so the steps may be uneven: four bands get 5, 3,
    // 2, 1 and three get 5, 3, 1.
    out.push_back(WORST_POINTS + ((kk - i) * (BEST_POINTS - WORST_POINTS)) / (kk - 1));
  }
  return out;
}

// Rows of edges and points, or absent when they do not make a sound preset.
std::optional<Bands> make_bands(const std::vector<mpz_class>& edges, const std::vector<std::int64_t>& points,
                                std::int64_t scale) {
  // Must come before the subtraction below, which would wrap around for an empty list.
  if (edges.size() < 2) return std::nullopt;
  const std::size_t k = edges.size() - 1;
  if (k > MAX_PRESET_BANDS || k > LIMIT_BANDS || points.size() != k) return std::nullopt;
  for (std::size_t i = 0; i < k; ++i) {
    // Edges have to rise strictly; two equal ones would make an empty band.
    if (!(edges[i] < edges[i + 1])) return std::nullopt;
  }
  const std::int64_t shown = scale == 0 ? 1 : scale;
  Bands out;
  for (std::size_t i = 0; i < k; ++i) {
    // Neighbouring bands share an edge, so there is no gap between them.
    out.push_back({builder_core::format_display_number(edges[i], shown),
                   builder_core::format_display_number(edges[i + 1], shown), std::to_string(points[i])});
  }
  return out;
}

// The number of bounds is not tied to the number of points at compile time; a mismatch shows only
// as an absent result from make_bands.
template <std::size_t N>
std::optional<Bands> fixed_bands(const std::array<std::int64_t, N>& bounds, std::vector<std::int64_t> points,
                                 std::int64_t scale) {
  return make_bands(std::vector<mpz_class>(bounds.begin(), bounds.end()), points, scale);
}

mpz_class down_to(const mpz_class& v, const mpz_class& s) { return common::floor_div(v, s) * s; }
// Strictly above v even when v is a multiple of s: with s = 5, 12 gives 15 and 10 gives 15 too.
// The top edge thus lies beyond the maximum.
mpz_class outside_up(const mpz_class& v, const mpz_class& s) { return (common::floor_div(v, s) + 1) * s; }
mpz_class nearest(const mpz_class& v, const mpz_class& s) {
  // Mirrors negative values so that halves round away from zero on both sides: with s = 10, 5
  // gives 10 and -5 gives -10.
  if (v < 0) return -nearest(-v, s);
  return common::floor_div(2 * v + s, 2 * s) * s;
}

}  // namespace

common::ordered_json Band::to_json() const {
  common::ordered_json out = common::ordered_json::object();
  out["lo"] = lo;
  out["hi"] = hi;
  out["points"] = points;
  return out;
}

std::optional<Bands> rank_bands() { return fixed_bands(RANK_BOUNDS, {5, 4, 3, 2, 1}, RANK_UNIT_SCALE); }
std::optional<Bands> zscore_bands() { return fixed_bands(ZSCORE_BOUNDS, {1, 2, 3, 4, 5}, ZSCORE_UNIT_SCALE); }
std::optional<Bands> popularity_bands() {
  return fixed_bands(POPULARITY_BOUNDS, {5, 4, 3, 2, 1}, POPULARITY_UNIT_SCALE);
}

// Tries round step sizes from coarse to fine and keeps the edges that split the quantiles into the
// most bands. Statistics that are incomplete, not whole numbers, too few or contradictory give no
// preset.
std::optional<Bands> raw_bands(const common::json& stats, std::optional<std::string_view> direction,
                               std::int64_t unit_scale) {
  if (!stats.is_object()) return std::nullopt;
  std::vector<mpz_class> v;
  for (std::string_view key : STATS_KEYS) {
    const auto it = stats.find(std::string(key));
    if (it == stats.end()) return std::nullopt;
    std::optional<mpz_class> value = engine::int_value(*it);
    if (!value) return std::nullopt;
    v.push_back(*value);
  }
  // Relies on the order of STATS_KEYS: count, minimum, maximum, then the quantiles from low to
  // high.
  const mpz_class &n = v[0], &min = v[1], &max = v[2];
  const std::vector<mpz_class> quantiles(v.begin() + 3, v.end());
  if (n < MIN_SAMPLE) return std::nullopt;
  const mpz_class span = max - min;
  if (span <= 0) return std::nullopt;
  for (std::size_t i = 0; i < quantiles.size(); ++i) {
    // Equal neighbouring quantiles are accepted; they fall on one edge later.
    if (quantiles[i] < min || quantiles[i] > max || (i > 0 && quantiles[i] < quantiles[i - 1])) return std::nullopt;
  }
  // At least 1, so that a narrow span still enters the loop below.
  const mpz_class cap = std::max<mpz_class>(common::floor_div(span, mpz_class(SPAN_DIVISOR)), 1);
  std::vector<mpz_class> steps;
  for (mpz_class unit = 1; unit <= cap; unit *= 10) {
    for (std::int64_t m : SERIES_MULTIPLIERS) {
      if (unit * m <= cap) steps.push_back(unit * m);
    }
  }
  std::vector<mpz_class> best;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    std::set<mpz_class> edges{down_to(min, *step), outside_up(max, *step)};
    // The set sorts the edges and merges quantiles that round to the same one, so a coarse step
    // may give fewer bands.
    for (const mpz_class& q : quantiles) edges.insert(nearest(q, *step));
    // Only a strictly larger count replaces the best, so on a tie the coarser, rounder step stays.
    if (edges.size() > best.size()) best.assign(edges.begin(), edges.end());
    if (best.size() == MAX_PRESET_BANDS + 1) break;
  }
  if (best.size() < 2) return std::nullopt;
  const std::size_t k = best.size() - 1;
  std::vector<std::int64_t> points(k, 3);
  if (const auto d = normalize_direction(direction)) {
    points = monotone_points(k);
    // Edges run from low to high while the points start with the best, which already suits
    // smaller-is-better. For larger-is-better, four bands become 1, 2, 3, 5.
    if (*d == LARGER_BETTER) std::reverse(points.begin(), points.end());
  }
  return make_bands(best, points, unit_scale);
}

std::vector<CategoryRow> category_rows(const std::vector<std::string>& candidates) {
  std::vector<CategoryRow> out;
  // Candidates beyond LIMIT_BANDS are left out without notice; the rest keep their order.
  for (std::size_t i = 0; i < candidates.size() && i < LIMIT_BANDS; ++i) {
    out.push_back({{candidates[i]}, std::string(FLAT_POINTS)});
  }
  return out;
}

// An unknown direction counts as none, so raw_bands then gives flat points.
std::optional<std::string> normalize_direction(std::optional<std::string_view> direction) {
  if (direction && std::find(PRESET_DIRECTIONS.begin(), PRESET_DIRECTIONS.end(), *direction) != PRESET_DIRECTIONS.end()) {
    return std::string(*direction);
  }
  return std::nullopt;
}

// Uses the same test as raw_bands, so the points outside the bands match the kind of preset made.
std::string else_points_for(std::optional<std::string_view> direction) {
  return std::string(normalize_direction(direction) ? MONOTONE_ELSE_POINTS : FLAT_POINTS);
}

}  // namespace trv::screens::presets
