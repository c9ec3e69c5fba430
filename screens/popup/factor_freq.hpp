#pragma once
// The numbers of the per-value statistics: the frequency table summed from
// the frequency query's rows (per value and race year, seven integer sums),
// the five rates in basis points with their display text and arrow, the
// horses per year, the year spread, the per-bin figures, the rows of the
// threshold graph and the prefix sums that serve any position exactly.
// Integers only; a rate is one floor division, rounded once for display.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "screens/popup/factor_bins.hpp"

namespace trv::screens::factor {

inline constexpr std::int64_t BP = 10000;
inline constexpr std::int64_t REFERENCE_MIN_HEADS = 300;
inline constexpr std::int64_t YEAR_MIN_HEADS = 30;
inline constexpr std::int64_t SAME_BAND_BP = 50;
inline constexpr std::int64_t DAYS_PER_YEAR_X100 = 36525;
inline const std::array<std::string_view, 7> CELL_KEYS = {"n", "wins", "places", "win_pay", "place_pay", "w", "wpay"};
inline const std::array<std::string_view, 5> RATE_KEYS = {"win", "place", "stake_equal", "payout_equal",
                                                          "place_recovery"};
enum class RateKey { win, place, stake_equal, payout_equal, place_recovery };

struct Cell {
  std::array<std::int64_t, 7> v{};  // in CELL_KEYS order
  std::int64_t n() const { return v[0]; }
  Cell& operator+=(const Cell& o);
  friend Cell operator+(Cell a, const Cell& b) { return a += b; }
  friend Cell operator-(Cell a, const Cell& b);
  friend bool operator==(const Cell&, const Cell&) = default;
};
using YearCells = std::map<std::int64_t, Cell>;
using Bp = std::optional<std::int64_t>;
using Rates = std::array<Bp, 5>;  // in RATE_KEYS order

template <class Key>
struct BasicFreqTable {
  std::map<Key, YearCells> values;
  YearCells missing;
  std::optional<std::string> first_date, last_date;

  Cell missing_total() const {
    Cell out;
    for (const auto& [year, cell] : missing) out += cell;
    return out;
  }
  Cell total() const {
    Cell out = missing_total();
    for (const auto& [value, years] : values) {
      for (const auto& [year, cell] : years) out += cell;
    }
    return out;
  }
};
using FreqTable = BasicFreqTable<std::int64_t>;
using CatFreqTable = BasicFreqTable<std::string>;

using QueryRow = std::vector<common::sqlite::Value>;

// From the frequency query's rows (value, year, seven sums, least date,
// greatest date). FactorStatsError FACTOR_NOT_INTEGER for a sum, year or
// (numeric form) value that is no integer; a null sum counts as 0.
FreqTable freq_from_rows(const std::vector<QueryRow>& rows);
CatFreqTable cat_freq_from_rows(const std::vector<QueryRow>& rows);

Bp rate_bp(std::int64_t num, std::int64_t den);
Bp permille(Bp bp);
// "12.3%" (tenths of a percent, half up once); "" for an absent rate.
std::string pct_text(Bp bp);
Rates rates_of(const Cell& cell);
// "up", "down", "same", or "" when either is absent.
std::string arrow_of(Bp bp, Bp avg);
// Days from first to last, both included; absent unless both are dates.
std::optional<std::int64_t> period_days(const std::optional<std::string>& first, const std::optional<std::string>& last);
std::optional<std::int64_t> per_year(std::int64_t n, std::optional<std::int64_t> days);
// (least, greatest) of one recovery rate over the years of 30 horses or more;
// absent with fewer than two such years.
std::optional<std::pair<std::int64_t, std::int64_t>> year_range(const YearCells& years, RateKey key);

struct BinCell {
  Cell cell;
  YearCells years;
};
std::vector<BinCell> bin_cells(const FreqTable& table, const Bins& bins);

struct BinNumbers {
  std::int64_t lo = 0, hi = 0;
  Cell cell;
  Rates rates;
  std::optional<std::pair<std::int64_t, std::int64_t>> years_stake, years_payout;
  bool reference = false;
};
std::vector<BinNumbers> bin_numbers(const FreqTable& table, const Bins& bins);

// A row of the threshold graph (whole bins) or of a position.
struct StateNumbers {
  std::string mode;  // le, ge, range
  std::int64_t i = 0, j = 0;
  std::int64_t lo = 0, hi = 0;
  std::pair<std::int64_t, std::int64_t> shade{0, 0};
  std::pair<std::int64_t, std::int64_t> span{0, 0};  // per-mille positions (positions only)
  Cell cell;
  // le/ge: minus_ok, plus_ok; range: lo_minus, lo_plus, hi_minus, hi_plus.
  std::vector<std::pair<std::string, bool>> flags;
};
struct ThresholdRows {
  std::vector<StateNumbers> le, ge;
};
ThresholdRows state_numbers(const FreqTable& table, const Bins& bins);

// Prefix sums over the distinct values (missing excluded).
class ValueSums {
 public:
  ValueSums() = default;
  explicit ValueSums(const FreqTable& table);
  // The horses whose value v has lo <= v <= hi.
  Cell between(std::int64_t lo, std::int64_t hi) const;
  const std::vector<std::int64_t>& values() const { return values_; }

 private:
  std::vector<std::int64_t> values_;
  std::vector<Cell> pre_;  // pre_[m]: the first m values
};

// A category code with a list separator (comma, "、", white space).
bool cat_bad_key(const std::optional<std::string>& code);
// The listed categories: candidates, table keys and the row's own codes
// (those without a separator), in cat_order.
std::vector<std::string> cat_codes(const CatFreqTable& table, const std::vector<std::string>& candidates,
                                   const std::vector<std::optional<std::string>>& row_codes);
struct CatPreview {
  Cell cell;
  Rates rates;
  std::optional<std::pair<std::int64_t, std::int64_t>> years_stake, years_payout;
};
CatPreview cat_preview(const CatFreqTable& table, const std::vector<std::optional<std::string>>& picks);

}  // namespace trv::screens::factor
