#pragma once
// The series of the results model: the equity curve with its drawdown and
// thinning, the losing streak, the monthly profit and the profit histogram.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_model.hpp"

namespace trv::screens::results_model {

inline constexpr std::int64_t HIST_BINS = 21;
inline constexpr std::int64_t HIST_BIN_UNIT = 100;

struct EquityPoint {
  std::int64_t seq = 0;
  std::int64_t cum = 0;
  std::string date;
  friend bool operator==(const EquityPoint&, const EquityPoint&) = default;
};
struct Equity {
  std::vector<EquityPoint> points;
  std::int64_t final = 0;
  std::int64_t max_drawdown = 0;
  std::optional<std::int64_t> dd_at;
  std::string order;  // "time" or "race_id_fallback"
  common::ordered_json to_json() const;
};
Equity equity_curve(const ResultsDoc& doc, std::string_view mode);
std::int64_t max_losing_streak(const ResultsDoc& doc, std::string_view mode);
// Keeps the lowest and highest point of each of `width` slices;
// UI_ENVELOPE_WIDTH for a width below 1.
std::vector<EquityPoint> envelope(const std::vector<EquityPoint>& points, std::int64_t width);
// The thinned points and the index of the drawdown point (put back when
// thinning dropped it), or null when `dd_at` is not a whole number in range.
std::pair<std::vector<EquityPoint>, std::optional<std::size_t>> envelope_dd(const std::vector<EquityPoint>& points,
                                                                            std::int64_t width,
                                                                            const common::json& dd_at);
common::ordered_json points_json(const std::vector<EquityPoint>& points);

struct MonthlyRow {
  std::string month;
  std::int64_t profit = 0;
  std::int64_t n = 0;
};
std::vector<MonthlyRow> monthly_profit(const ResultsDoc& doc, std::string_view mode);
common::ordered_json monthly_json(const std::vector<MonthlyRow>& rows);

struct HistBin {
  std::int64_t lo = 0, hi = 0, count = 0;
};
struct Histogram {
  std::vector<HistBin> bins;
  std::int64_t n = 0;
  std::int64_t bin_width = 0;
  // The smallest and largest profit counted: the outer bins reach past
  // them to the next multiple of the width (0 when there is no race).
  std::int64_t least = 0, most = 0;
  common::ordered_json to_json() const;
};
// Of a list of per-race profits, and of the decided races.
Histogram histogram_of(const std::vector<std::int64_t>& profits);
Histogram profit_histogram(const ResultsDoc& doc, std::string_view mode);

}  // namespace trv::screens::results_model
