/*
 * Sums the query's rows into a table by value and year, and derives from it the figures the popup
 * shows. Cells add and subtract field by field, so years, bins, picks and prefix sums are built
 * first and a rate is worked out last, from the summed cell. Rows with a null value are kept
 * apart: they count in the total but in no bin, threshold row or pick.
 */
#include "screens/popup/factor_freq.hpp"

#include <algorithm>
#include <set>

#include "common/dates.hpp"
#include "common/text.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/popup/factor_columns.hpp"

namespace trv::screens::factor {

namespace sq = common::sqlite;

Cell& Cell::operator+=(const Cell& o) {
  for (std::size_t k = 0; k < v.size(); ++k) v[k] += o.v[k];
  return *this;
}

Cell operator-(Cell a, const Cell& b) {
  for (std::size_t k = 0; k < a.v.size(); ++k) a.v[k] -= b.v[k];
  return a;
}

namespace {

[[noreturn]] void not_integer(std::string_view what, const sq::Value& value) {
  std::string shown;
  if (const auto* d = std::get_if<double>(&value)) {
    shown = std::to_string(*d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    shown = "'" + *s + "'";
  } else {
    shown = "blob";
  }
  throw FactorStatsError("FACTOR_NOT_INTEGER", std::string(what) + ": " + shown);
}

// A sum or year: null counts as 0.
std::int64_t integer_of(const sq::Value& value) {
  if (std::holds_alternative<sq::Null>(value)) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  not_integer("整数でない", value);
}

std::optional<std::string> date_of(const sq::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::nullopt;
}

template <class Key, class KeyOf>
BasicFreqTable<Key> table_from(const std::vector<QueryRow>& rows, KeyOf key_of) {
  BasicFreqTable<Key> out;
  for (const QueryRow& row : rows) {
    // The row is read by position up to index 10, so a shorter one is refused before the first
    // access; extra columns are ignored.
    if (row.size() < 11) throw FactorStatsError("FACTOR_NOT_INTEGER", "列の数が足りない");
    Cell cell;
    for (std::size_t k = 0; k < 7; ++k) cell.v[k] = integer_of(row[2 + k]);
    const std::int64_t year = integer_of(row[1]);
    if (std::holds_alternative<sq::Null>(row[0])) {
      out.missing[year] += cell;
    } else {
      // Adding instead of assigning merges rows that share key and year; in the category form the
      // integer 1 and the text "1" both become the key "1".
      out.values[key_of(row[0])][year] += cell;
    }
    // Dates are compared as text, which agrees with calendar order for the ISO form that
    // period_days parses. A null or non-text date is passed over.
    if (const auto least = date_of(row[9]); least && (!out.first_date || *least < *out.first_date)) {
      out.first_date = least;
    }
    if (const auto greatest = date_of(row[10]); greatest && (!out.last_date || *greatest > *out.last_date)) {
      out.last_date = greatest;
    }
  }
  return out;
}

// The two plain recoveries divide by 100 for each horse, while payout_equal divides one weighted
// sum by the other and needs no such factor. With n = 200 and win_pay = 15000, stake_equal is
// 15000 * 10000 / 20000 = 7500, or 75.0%.
Bp rate_key(const Cell& c, RateKey key) {
  switch (key) {
    case RateKey::win: return rate_bp(c.v[1], c.v[0]);
    case RateKey::place: return rate_bp(c.v[2], c.v[0]);
    case RateKey::stake_equal: return rate_bp(c.v[3], c.v[0] * 100);
    case RateKey::payout_equal: return rate_bp(c.v[6], c.v[5]);
    case RateKey::place_recovery: return rate_bp(c.v[4], c.v[0] * 100);
  }
  return std::nullopt;
}

}  // namespace

FreqTable freq_from_rows(const std::vector<QueryRow>& rows) {
  return table_from<std::int64_t>(rows, [](const sq::Value& v) { return integer_of(v); });
}

CatFreqTable cat_freq_from_rows(const std::vector<QueryRow>& rows) {
  return table_from<std::string>(rows, [](const sq::Value& v) -> std::string {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    not_integer("文字でない", v);
  });
}

Bp rate_bp(std::int64_t num, std::int64_t den) {
  // No denominator means no rate, which is kept distinct from a rate of 0 all the way to the
  // display.
  if (den == 0) return std::nullopt;
  // Weighted sums reach 10^17: the product needs more than 64 bits.
  const __int128 q = static_cast<__int128>(num) * BP / den;
  return static_cast<std::int64_t>(q);
}

Bp permille(Bp bp) {
  if (!bp) return std::nullopt;
  // Adding 5 before the division rounds half up for rates of zero or more: 1234 becomes 123, and
  // 1235 becomes 124.
  return (*bp + 5) / 10;
}

std::string pct_text(Bp bp) {
  const Bp q = permille(bp);
  if (!q) return "";
  // The sign is split off first because / and % both keep it: -123 would otherwise print as
  // "-12.-3%".
  const std::int64_t a = *q < 0 ? -*q : *q;
  return std::string(*q < 0 ? "-" : "") + std::to_string(a / 10) + "." + std::to_string(a % 10) + "%";
}

Rates rates_of(const Cell& cell) {
  Rates out;
  // The cast relies on RateKey listing its values in the order of RATE_KEYS; a change to one order
  // must be made in the other.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = rate_key(cell, static_cast<RateKey>(k));
  return out;
}

std::string arrow_of(Bp bp, Bp avg) {
  if (!bp || !avg) return "";
  const std::int64_t d = *bp - *avg;
  // The band includes its ends: against an average of 7500, 7550 is still "same" and 7551 is "up".
  if (d > SAME_BAND_BP) return "up";
  if (d < -SAME_BAND_BP) return "down";
  return "same";
}

std::optional<std::int64_t> period_days(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  if (!first || !last) return std::nullopt;
  const auto a = common::parse_iso_date(*first);
  const auto b = common::parse_iso_date(*last);
  if (!a || !b) return std::nullopt;
  return common::days_from_civil(*b) - common::days_from_civil(*a) + 1;
}

std::optional<std::int64_t> per_year(std::int64_t n, std::optional<std::int64_t> days) {
  if (!days || *days == 0) return std::nullopt;
  // The days are multiplied by 100 to cancel the scale of the year length: 1000 horses in 730 days
  // give 36525000 / 73000 = 500, the fraction dropped.
  return static_cast<std::int64_t>(static_cast<__int128>(n) * DAYS_PER_YEAR_X100 / (*days * 100));
}

std::optional<std::pair<std::int64_t, std::int64_t>> year_range(const YearCells& years, RateKey key) {
  std::vector<std::int64_t> rates;
  for (const auto& [year, cell] : years) {
    if (cell.n() < YEAR_MIN_HEADS) continue;
    // A year with enough horses still drops out when its denominator is 0, so the payout spread
    // can be absent where the stake spread is present.
    if (const Bp r = rate_key(cell, key)) rates.push_back(*r);
  }
  if (rates.size() < 2) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
  return std::pair{*lo, *hi};
}

std::vector<BinCell> bin_cells(const FreqTable& table, const Bins& bins) {
  std::vector<BinCell> out(bins.n);
  for (const auto& [value, years] : table.values) {
    // index_of returns at most the number of cuts, so bins.n must be greater than that number for
    // the index to stay inside the vector.
    BinCell& bin = out[bins.index_of(value)];
    for (const auto& [year, cell] : years) {
      bin.cell += cell;
      bin.years[year] += cell;
    }
  }
  return out;
}

std::vector<BinNumbers> bin_numbers(const FreqTable& table, const Bins& bins) {
  const std::vector<BinCell> cells = bin_cells(table, bins);
  std::vector<BinNumbers> out;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    BinNumbers b;
    b.lo = bins.lowers[k];
    b.hi = bins.uppers[k];
    b.cell = cells[k].cell;
    b.rates = rates_of(b.cell);
    b.years_stake = year_range(cells[k].years, RateKey::stake_equal);
    b.years_payout = year_range(cells[k].years, RateKey::payout_equal);
    // An empty bin is marked as reference too, unlike an empty category in the category payload.
    b.reference = b.cell.n() < REFERENCE_MIN_HEADS;
    out.push_back(std::move(b));
  }
  return out;
}

ThresholdRows state_numbers(const FreqTable& table, const Bins& bins) {
  const std::vector<BinCell> cells = bin_cells(table, bins);
  const auto n = static_cast<std::int64_t>(cells.size());
  std::vector<Cell> prefix(cells.size() + 1);
  // prefix[k] holds the sum of the bins before k. Bins of 10, 20 and 30 horses give 0, 10, 30, 60,
  // so at k = 1 the "le" row has 30 and the "ge" row 60 - 10 = 50.
  for (std::size_t k = 0; k < cells.size(); ++k) prefix[k + 1] = prefix[k] + cells[k].cell;
  ThresholdRows out;
  const std::int64_t last = n - 1;
  for (std::int64_t k = 0; k < n; ++k) {
    StateNumbers le;
    le.mode = "le";
    le.i = 0;
    le.j = k;
    // The outer ends are the column's written limits, though the sums also take in values beyond
    // them, which index_of puts in the end bins.
    le.lo = bins.write_lo;
    le.hi = bins.uppers[static_cast<std::size_t>(k)];
    le.shade = {0, k};
    le.cell = prefix[static_cast<std::size_t>(k + 1)];
    // The flags tell whether a row exists one step down or up; with a single bin both are false.
    le.flags = {{"minus_ok", k > 0}, {"plus_ok", k < last}};
    out.le.push_back(std::move(le));
    StateNumbers ge;
    ge.mode = "ge";
    ge.i = k;
    ge.j = last;
    ge.lo = bins.lowers[static_cast<std::size_t>(k)];
    ge.hi = bins.write_hi;
    ge.shade = {k, last};
    ge.cell = prefix[static_cast<std::size_t>(n)] - prefix[static_cast<std::size_t>(k)];
    ge.flags = {{"minus_ok", k > 0}, {"plus_ok", k < last}};
    out.ge.push_back(std::move(ge));
  }
  return out;
}

ValueSums::ValueSums(const FreqTable& table) {
  pre_.push_back(Cell{});
  // The map yields its keys in ascending order, so values_ is sorted as the binary searches in
  // between() require, and pre_ ends up one longer than values_.
  for (const auto& [value, years] : table.values) {
    Cell sum = pre_.back();
    for (const auto& [year, cell] : years) sum += cell;
    values_.push_back(value);
    pre_.push_back(sum);
  }
}

Cell ValueSums::between(std::int64_t lo, std::int64_t hi) const {
  const auto a = std::lower_bound(values_.begin(), values_.end(), lo);
  // When lo is above hi the upper position can fall before the lower one; max turns that into an
  // empty range. For values 1, 5, 9, between(6, 2) gives zero and between(2, 9) gives pre_[3] -
  // pre_[1].
  const auto b = std::max(a, std::upper_bound(values_.begin(), values_.end(), hi));
  return pre_[static_cast<std::size_t>(b - values_.begin())] - pre_[static_cast<std::size_t>(a - values_.begin())];
}

bool cat_bad_key(const std::optional<std::string>& code) {
  if (!code) return false;
  if (!common::is_valid_utf8(*code)) return false;
  for (const char32_t cp : common::utf8_to_u32(*code)) {
    if (builder_core::is_list_separator(cp)) return true;
  }
  return false;
}

std::vector<std::string> cat_codes(const CatFreqTable& table, const std::vector<std::string>& candidates,
                                   const std::vector<std::optional<std::string>>& row_codes) {
  // Candidates go in without the separator check. The row's own codes are added even if the table
  // lacks them, so an existing choice stays listed with a count of zero.
  std::vector<std::optional<std::string>> codes(candidates.begin(), candidates.end());
  for (const auto& [key, years] : table.values) {
    if (!cat_bad_key(key)) codes.emplace_back(key);
  }
  for (const auto& code : row_codes) {
    if (code && !cat_bad_key(code)) codes.push_back(code);
  }
  return cat_order(codes, candidates);
}

CatPreview cat_preview(const CatFreqTable& table, const std::vector<std::optional<std::string>>& picks) {
  CatPreview out;
  std::set<std::string> seen;
  YearCells years;
  for (const auto& pick : picks) {
    // A category picked twice is counted once.
    if (!pick || !seen.insert(*pick).second) continue;
    const auto it = table.values.find(*pick);
    if (it == table.values.end()) continue;
    for (const auto& [year, cell] : it->second) {
      out.cell += cell;
      // Years are merged over all picks before the spread is taken, so the minimum applies to the
      // picks together: two categories with 20 horses each in one year make 40, and that year
      // counts.
      years[year] += cell;
    }
  }
  out.rates = rates_of(out.cell);
  out.years_stake = year_range(years, RateKey::stake_equal);
  out.years_payout = year_range(years, RateKey::payout_equal);
  return out;
}

}  // namespace trv::screens::factor
