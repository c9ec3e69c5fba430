#pragma once
// Population composition: what the tested population was made of, by class,
// track kind, going, distance band and track with going (over every race of
// the document, whatever the mode), and the decided bets by popularity band.
// Counts and shares only (basis points, rounded half up with one integer
// division); the denominator of each chart is given with it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_axes.hpp"

namespace trv::screens::results_model {

inline constexpr std::array<std::string_view, 5> COMPOSITION_AXES{"class", "track", "baba", "distance", "ninki"};
inline constexpr std::string_view COMPOSITION_EMPTY_REASON = "empty_population";
inline constexpr std::string_view COMPOSITION_EMPTY_BETS_REASON = "empty_bets";
inline constexpr std::array<std::string_view, 1> COMPOSITION_HUE_AXES{"track"};
inline constexpr std::array<std::string_view, 2> COMPOSITION_COLOR_FIELDS{"hue", "step"};

// "population" or "bet_points"; the pair takes the basis of its first part.
std::string_view composition_basis(std::string_view axis);

struct CompositionBucket {
  Bucket bucket;  // key, label, mute, hue, step
  std::int64_t n = 0;
  std::int64_t share_bp = 0;
  // key, label, n, share_bp, mute, then hue and step where the axis has them.
  common::ordered_json to_json() const;
};

struct Composition {
  std::string axis;
  std::string basis;
  bool available = false;
  std::optional<std::string> reason;
  std::int64_t n_total = 0;
  std::vector<CompositionBucket> buckets;
  // axis, basis, available, reason, n_total, buckets.
  common::ordered_json to_json() const;
};

// n ÷ total in basis points, rounded half up (ties away from zero); a
// total of 0 throws ValueError.
std::int64_t share_bp(std::int64_t n, std::int64_t total);

// UI_COMPOSITION_AXIS_UNKNOWN for an axis outside the six; the ninki chart
// also refuses as the decided bet rows do (under the header's mode).
Composition population_composition(const ResultsDoc& doc, std::string_view axis);

}  // namespace trv::screens::results_model
