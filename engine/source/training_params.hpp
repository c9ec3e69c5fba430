#pragma once
// The workout parameters: for each of the two workout courses (the hill
// and the wood course) the days before a race in which a workout counts and
// the last-furlong limit in tenths of a second. One typed value, checked
// once where it is read (the settings file, the settings screen's form, the
// runner's command line), and its normal JSON form for the places that store
// or compare it as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <array>
#include <vector>

#include "common/json.hpp"

namespace trv::engine {

inline constexpr int TRAINING_WINDOW_DAYS = 5;
inline constexpr int TRAINING_MAX_LAP1_TENTHS = 135;
inline constexpr std::array<std::string_view, 2> TRAINING_SOURCE_TABLES = {"training_hanro",
                                                                           "training_wood"};
struct TrainingParamLimits {
  int window_days_min = 1, window_days_max = 30;
  int max_lap1_tenths_min = 1, max_lap1_tenths_max = 300;
};
inline constexpr TrainingParamLimits TRAINING_PARAM_LIMITS{};

// One course's candidate window.
struct WorkoutWindow {
  std::int64_t days = TRAINING_WINDOW_DAYS;
  std::int64_t tenths = TRAINING_MAX_LAP1_TENTHS;  // last furlong, at most
  bool operator==(const WorkoutWindow&) const = default;
};

// Both courses, in the order of TRAINING_SOURCE_TABLES. Default-made: the
// engine's defaults.
struct TrainingParams {
  WorkoutWindow hanro;
  WorkoutWindow wood;
  bool operator==(const TrainingParams&) const = default;
  bool is_default() const { return *this == TrainingParams{}; }
  // The course of TRAINING_SOURCE_TABLES[i].
  const WorkoutWindow& course(std::size_t i) const { return i == 0 ? hanro : wood; }
  WorkoutWindow& course(std::size_t i) { return i == 0 ? hanro : wood; }
};

// The normal JSON form: {"training_hanro": {"window_days": 5,
// "max_lap1_tenths": 135}, "training_wood": {...}}.
common::json to_json(const TrainingParams& params);
// Its canonical JSON text, the form a cache stamp compares.
std::string canonical_text(const TrainingParams& params);

// Raw workout settings read into the type, with the identifiers of the
// items dropped (TRAINING_DAYS_RANGE, TRAINING_TENTHS_RANGE,
// TRAINING_TABLE_UNKNOWN); a dropped item keeps its default and never
// discards another. Anything but an object gives the defaults.
struct TrainingParamsRead {
  TrainingParams params;
  std::vector<std::string> dropped;
};
TrainingParamsRead read_training_params(const common::json& raw);

// Seconds as decimal text to whole tenths ("13.5" -> 135); nullopt for
// anything else, including values that are not multiples of 0.1.
std::optional<std::int64_t> tenths_from_seconds_text(std::string_view text);
// The same for a settings value: null, a boolean or a container give
// nullopt; a number is read as its decimal text.
std::optional<std::int64_t> tenths_from_seconds_value(const common::json& value);
// Tenths to text with one decimal (135 -> "13.5", 5 -> "0.5").
std::string seconds_text_from_tenths(std::int64_t tenths);
// A course's window as the runner's option takes it: "DAYS,SEC" ("5,13.5").
std::string window_argument_text(const WorkoutWindow& window);

// The flat four-key note of non-default parameters for the run header
// (hanro_window_days, hanro_max_lap1_tenths, wood_...); nullopt for the
// defaults.
std::optional<common::json> training_header_note(const TrainingParams& params);

}  // namespace trv::engine
