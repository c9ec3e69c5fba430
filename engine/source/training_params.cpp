/*
 * Converts the per-course workout windows between JSON, their typed form and text. Reading is
 * lenient: read_training_params starts from default-constructed parameters, overwrites a field
 * only with a valid value and lists an identifier for what it refuses. Lap limits are held as
 * whole tenths of a second, and the conversions from and to seconds go through exact decimals or
 * integers, never through floating-point arithmetic.
 */
#include "engine/source/training_params.hpp"

#include <algorithm>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

using common::json;

namespace {

constexpr std::string_view kDaysKey = "window_days";
constexpr std::string_view kTenthsKey = "max_lap1_tenths";

// A plain JSON integer that fits int64 (a boolean, a float or a big
// integer is not one here).
std::optional<std::int64_t> plain_int(const json& v) {
  // is_number_integer is also true of unsigned values, so those are excluded here and
  // range-checked separately.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

json window_json(const WorkoutWindow& w) { return json{{kDaysKey, w.days}, {kTenthsKey, w.tenths}}; }

}  // namespace

json to_json(const TrainingParams& params) {
  json out = json::object();
  for (std::size_t i = 0; i < TRAINING_SOURCE_TABLES.size(); ++i)
    out[std::string(TRAINING_SOURCE_TABLES[i])] = window_json(params.course(i));
  return out;
}

std::string canonical_text(const TrainingParams& params) { return common::canonical_json(to_json(params)); }

TrainingParamsRead read_training_params(const json& raw) {
  TrainingParamsRead out;
  // Anything but an object gives the starting parameters, with nothing listed as dropped.
  if (!raw.is_object()) return out;
  // json objects iterate in sorted key order.
  for (const auto& [key, value] : raw.items()) {
    if (std::find(TRAINING_SOURCE_TABLES.begin(), TRAINING_SOURCE_TABLES.end(), key) == TRAINING_SOURCE_TABLES.end())
      out.dropped.push_back("TRAINING_TABLE_UNKNOWN");
  }
  const auto& lim = TRAINING_PARAM_LIMITS;
  for (std::size_t i = 0; i < TRAINING_SOURCE_TABLES.size(); ++i) {
    auto it = raw.find(std::string(TRAINING_SOURCE_TABLES[i]));
    if (it == raw.end()) continue;
    // Neither field can be read from a non-object, so both identifiers are listed and the course
    // keeps its starting window.
    if (!it->is_object()) {
      out.dropped.push_back("TRAINING_DAYS_RANGE");
      out.dropped.push_back("TRAINING_TENTHS_RANGE");
      continue;
    }
    struct Item {
      std::string_view key;
      int lo, hi;
      const char* identifier;
      std::int64_t WorkoutWindow::*field;
    };
    for (const Item& item :
         {Item{kDaysKey, lim.window_days_min, lim.window_days_max, "TRAINING_DAYS_RANGE", &WorkoutWindow::days},
          Item{kTenthsKey, lim.max_lap1_tenths_min, lim.max_lap1_tenths_max, "TRAINING_TENTHS_RANGE",
               &WorkoutWindow::tenths}}) {
      auto v = it->find(std::string(item.key));
      // A missing key is not an error: the field keeps its starting value and nothing is listed.
      if (v == it->end()) continue;
      auto n = plain_int(*v);
      // Both limits are inclusive. A value outside them is dropped, not clamped, and the course's
      // other field is still read.
      if (!n || *n < item.lo || *n > item.hi) {
        out.dropped.push_back(item.identifier);
        continue;
      }
      out.params.course(i).*item.field = *n;
    }
  }
  return out;
}

std::optional<std::int64_t> tenths_from_seconds_text(std::string_view text) {
  const std::string s = trv::common::strip(text);
  if (s.empty()) return std::nullopt;
  auto q = trv::common::parse_decimal(s);
  if (!q) return std::nullopt;
  // Exact rational arithmetic decides whether the value is a whole number of tenths. "12.3"
  // becomes 123/1 and gives 123; "12.34" becomes 617/5 and is refused rather than rounded.
  mpq_class t = *q * 10;
  t.canonicalize();
  if (t.get_den() != 1) return std::nullopt;
  return trv::common::to_int64(t.get_num());
}

std::optional<std::int64_t> tenths_from_seconds_value(const json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_unsigned()) {
    text = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    text = std::to_string(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    // A double cannot hold 12.3 exactly, so its own fraction would fail the whole-tenths test; the
    // decimal text is parsed instead.
    text = trv::common::float_repr(value.get<double>());
  } else {
    return std::nullopt;
  }
  return tenths_from_seconds_text(std::string_view(text));
}

std::string seconds_text_from_tenths(std::int64_t tenths) {
  const bool negative = tenths < 0;
  // The magnitude is taken in unsigned arithmetic because negating INT64_MIN would overflow. The
  // sign is written separately, so -5 gives "-0.5", which -5 / 10 alone would lose.
  const std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(tenths) : static_cast<std::uint64_t>(tenths);
  return std::string(negative ? "-" : "") + std::to_string(m / 10) + "." + std::to_string(m % 10);
}

// Days first, then seconds: 14 days and 123 tenths give "14,12.3".
std::string window_argument_text(const WorkoutWindow& window) {
  return std::to_string(window.days) + "," + seconds_text_from_tenths(window.tenths);
}

std::optional<json> training_header_note(const TrainingParams& params) {
  if (params.is_default()) return std::nullopt;
  json flat = json::object();
  for (std::size_t i = 0; i < TRAINING_SOURCE_TABLES.size(); ++i) {
    // Cuts by length without comparing the prefix, so every table name has to begin with
    // "training_".
    const std::string course(TRAINING_SOURCE_TABLES[i].substr(std::string_view("training_").size()));
    flat[course + "_" + std::string(kDaysKey)] = params.course(i).days;
    flat[course + "_" + std::string(kTenthsKey)] = params.course(i).tenths;
  }
  return flat;
}

}  // namespace trv::engine
