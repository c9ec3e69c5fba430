#pragma once
// The popup's payloads with numbers: the numeric form (bins, threshold rows,
// ticks, the opening position's row), the category form (a pick of
// categories), and the position row made on demand from the material the
// query worker keeps per popup (`Held`). Every text is final here; numbers
// are integers or display texts. Equal inputs give equal JSON.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/popup/factor_bins.hpp"
#include "screens/popup/factor_freq.hpp"
#include "screens/popup/factor_ticks.hpp"

namespace trv::screens::factor {

inline constexpr std::string_view TYPE_FACTOR = "factor";
inline const std::vector<std::string> PREVIEW_KEYS = {"remain", "win", "place", "stake_equal", "payout_equal",
                                                      "place_recovery"};
inline constexpr std::size_t CAT_NUMBERED_MIN = 9;

// What a numeric popup keeps for its slider moves and typed bounds; never sent.
struct Held {
  std::int64_t token = 0;
  std::string nid, col, col_label, unit;
  common::json transform;
  Ticks ticks;
  std::int64_t scale = 1;
  ValueSums sums;
  std::int64_t total_n = 0;  // the whole, missing included
  std::optional<std::int64_t> days;
  Rates avg_rates;
};
std::shared_ptr<const Held> factor_held(std::int64_t token, std::string_view nid, std::string_view col,
                                        std::string_view col_label, const FreqTable& table, const Ticks& ticks,
                                        std::int64_t scale, std::string_view unit, const common::json& transform);

// One position row with its mode and span; BRIDGE_OP_BAD_ARGS out of shape.
common::ordered_json factor_row(const Held& held, std::string_view mode, std::int64_t i, std::int64_t j);

struct NumericInputs {
  common::json token;
  std::string nid, col, col_label;
  common::json filters;
  std::string lo_text, hi_text;
  std::optional<common::ordered_json> others;
  common::json transform;
  std::optional<std::string> notice;
  bool rate_column = false;
};
common::ordered_json factor_payload(const NumericInputs& in, const FreqTable& table, const Held& held);

// A text the popup writes into one field of its row ("value" or "values").
struct FieldEdit {
  std::string field, text;
};

// What the category form shows besides the numbers: the row, its
// comparison ("in" or "eq"), its codes now, the pick to open with, and the
// texts that apply the pick (none without one) and undo it.
struct CategoryInputs {
  common::json token;
  std::string nid, col, col_label;
  common::json filters;
  std::string cmp;
  std::vector<std::string> initial, pick;
  std::optional<FieldEdit> apply;
  FieldEdit undo;
};

// The category labels of codes (same length and order).
using Labeller = std::function<std::vector<std::string>(const std::vector<std::string>& codes)>;
// `candidates` is the column's suggestion list.
common::ordered_json category_payload(const CategoryInputs& in, const CatFreqTable& table,
                                      const std::optional<common::ordered_json>& others,
                                      const std::optional<std::string>& notice,
                                      const std::vector<std::string>& candidates, const Labeller& labels);

}  // namespace trv::screens::factor
