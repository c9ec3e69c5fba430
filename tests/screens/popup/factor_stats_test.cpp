// Per-value statistics numbers: the frequency table from query rows, rates
// and their texts, year spreads, whole-bin threshold rows against the exact
// value sums, the ticks (computed, never listed), typed bounds and the
// opening position, index bins and the category helpers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "screens/popup/factor_bins.hpp"
#include "screens/popup/factor_freq.hpp"
#include "screens/popup/factor_ticks.hpp"

namespace f = trv::screens::factor;
namespace sq = trv::common::sqlite;
using trv::common::json;

namespace {

// One query row: value, year, the seven sums, least and greatest date.
f::QueryRow qrow(sq::Value v, std::int64_t year, std::vector<std::int64_t> sums, std::string lo = "2024-01-06",
                 std::string hi = "2024-12-28") {
  // Value and year take slots 0 and 1, the seven sums slots 2 to 8 and the dates slots 9 and 10,
  // so sums must hold exactly seven numbers for the dates to land in their places.
  f::QueryRow row{std::move(v), year};
  for (std::int64_t s : sums) row.emplace_back(s);
  row.emplace_back(std::move(lo));
  row.emplace_back(std::move(hi));
  return row;
}

f::Cell cell(std::vector<std::int64_t> sums) {
  f::Cell c;
  for (std::size_t k = 0; k < sums.size(); ++k) c.v[k] = sums[k];
  return c;
}

const f::Bins& bins(const std::string& col) {
  const f::Bins* b = f::bins_for(col);
  if (b == nullptr) throw std::runtime_error("no bins for " + col);
  return *b;
}

}  // namespace

TEST(FactorFreq, TableFromRowsKeepsMissingApartAndRefusesNonIntegers) {
  const f::FreqTable t = f::freq_from_rows({
      qrow(sq::Null{}, 2020, {5, 1, 2, 300, 400, 10, 20}, "2020-01-05", "2020-02-01"),
      qrow(std::int64_t{3}, 2020, {10, 2, 4, 900, 600, 30, 40}),
      qrow(std::int64_t{3}, 2020, {1, 0, 0, 0, 0, 1, 0}),  // equal (value, year) pairs add up
      qrow(std::int64_t{7}, 2021, {4, 1, 1, 100, 100, 4, 4}, "2021-03-01", "2021-12-30"),
  });
  EXPECT_EQ(t.missing_total(), cell({5, 1, 2, 300, 400, 10, 20}));
  EXPECT_EQ(t.total().n(), 20);
  EXPECT_EQ(t.values.at(3).at(2020).n(), 11);
  // This date comes from the row without a value, so missing runners widen the period too.
  EXPECT_EQ(t.first_date, "2020-01-05");
  EXPECT_EQ(t.last_date, "2024-12-28");
  const f::ValueSums sums(t);
  EXPECT_EQ(sums.between(INT64_MIN, INT64_MAX).n(), 15);  // missing never in a value sum
  EXPECT_EQ(sums.between(4, 7).n(), 4);
  EXPECT_EQ(sums.between(8, 3).n(), 0);  // lo above hi

  for (const sq::Value& bad : std::vector<sq::Value>{2.5, std::string("x")}) {
    EXPECT_THROW(f::freq_from_rows({qrow(bad, 2020, {1, 0, 0, 0, 0, 1, 0})}), f::FactorStatsError);
    f::QueryRow row = qrow(std::int64_t{1}, 2020, {1, 0, 0, 0, 0, 1, 0});
    row[5] = bad;  // a sum
    EXPECT_THROW(f::freq_from_rows({row}), f::FactorStatsError);
  }
  // The category form keys by the text as it is; its sums stay integers.
  const f::CatFreqTable c = f::cat_freq_from_rows({qrow(std::string("1,2"), 2020, {3, 0, 0, 0, 0, 3, 0})});
  EXPECT_EQ(c.values.count("1,2"), 1u);
}

TEST(FactorFreq, RatesTextsArrowsAndPerYear) {
  // With no horses there is nothing to divide by, so each rate is absent rather than zero.
  const f::Rates none = f::rates_of(f::Cell{});
  for (const f::Bp& r : none) EXPECT_FALSE(r);
  // Rates are in basis points. Over 200 horses, 20 gives 1000 and 60 gives 3000; payouts are set
  // against a stake of 100 per horse, so 16000 / 20000 gives 8000.
  const f::Rates r = f::rates_of(cell({200, 20, 60, 16000, 18000, 0, 0}));
  EXPECT_EQ(r[0], 1000);
  EXPECT_EQ(r[1], 3000);
  EXPECT_EQ(r[2], 8000);
  EXPECT_FALSE(r[3]);  // w 0 with horses: only payout_equal is absent
  EXPECT_EQ(r[4], 9000);
  // Weighted sums of ten years pass 64 bits once multiplied by 10000.
  EXPECT_EQ(f::rate_bp(std::int64_t{900000000000000000}, std::int64_t{1000000000000000000}), 9000);

  EXPECT_EQ(f::pct_text(0), "0.0%");
  // The input is in basis points and halves round up: 5 is 0.05%, shown as 0.1%, while 4 drops to
  // 0.0%.
  EXPECT_EQ(f::pct_text(5), "0.1%");
  EXPECT_EQ(f::pct_text(4), "0.0%");
  EXPECT_EQ(f::pct_text(1234), "12.3%");
  EXPECT_EQ(f::pct_text(std::nullopt), "");
  // A difference of up to 50 basis points still counts as the same, the bound included; 51 tips it
  // either way.
  EXPECT_EQ(f::arrow_of(1050, 1000), "same");
  EXPECT_EQ(f::arrow_of(1051, 1000), "up");
  EXPECT_EQ(f::arrow_of(949, 1000), "down");
  EXPECT_EQ(f::arrow_of(std::nullopt, 1000), "");
  EXPECT_EQ(f::period_days("2024-01-01", "2024-01-01"), 1);
  EXPECT_EQ(f::period_days("2024-01-01", "2024-12-31"), 366);
  EXPECT_FALSE(f::period_days(std::nullopt, "2024-01-01"));
  EXPECT_EQ(f::per_year(100, 365), 100);
  EXPECT_FALSE(f::per_year(100, 0));

  // The stake rates are 2400 / 3000 = 8000 and 9000 / 2900, about 31034. The second year has 29
  // horses, one too few, so it must not widen the range even after 2022 adds 6000 / 4000 = 15000.
  f::YearCells years = {{2020, cell({30, 0, 0, 2400, 0, 30, 0})}, {2021, cell({29, 0, 0, 9000, 0, 29, 0})}};
  EXPECT_FALSE(f::year_range(years, f::RateKey::stake_equal));  // one year of 30 horses or more
  years[2022] = cell({40, 0, 0, 6000, 0, 40, 0});
  EXPECT_EQ(f::year_range(years, f::RateKey::stake_equal), (std::pair<std::int64_t, std::int64_t>{8000, 15000}));
}

TEST(FactorFreq, ThresholdRowsAgreeWithValueSums) {
  const f::Bins& odds = bins("tansho_odds_x10");
  std::vector<f::QueryRow> rows;
  for (std::int64_t v : {5, 10, 19, 20, 55, 150, 999, 1000, 12000}) {
    rows.push_back(qrow(v, 2024, {v % 7 + 1, 1, 1, 100, 100, 10, 10}));
  }
  rows.push_back(qrow(sq::Null{}, 2024, {3, 0, 0, 0, 0, 3, 0}));
  const f::FreqTable t = f::freq_from_rows(rows);
  const f::ThresholdRows states = f::state_numbers(t, odds);
  const f::ValueSums sums(t);
  ASSERT_EQ(states.le.size(), odds.n);
  const f::Cell all = t.total() - t.missing_total();
  EXPECT_EQ(states.le.back().cell, all);
  EXPECT_EQ(states.ge.front().cell, all);
  for (std::size_t k = 0; k < odds.n; ++k) {
    // Inside the ends the whole-bin rows equal the exact sums; the values
    // beyond the ends (5, 12000) fall in the end bins by index_of.
    const std::int64_t lo = k == 0 ? INT64_MIN : odds.lowers[k];
    const std::int64_t hi = k + 1 == odds.n ? INT64_MAX : odds.uppers[k];
    // Row k of le covers bins 0 to k and row k of ge covers bins k to the last, so each is
    // compared with an exact sum open on one side.
    EXPECT_EQ(states.le[k].cell, sums.between(INT64_MIN, hi)) << k;
    EXPECT_EQ(states.ge[k].cell, sums.between(lo, INT64_MAX)) << k;
    EXPECT_EQ(states.le[k].shade, (std::pair<std::int64_t, std::int64_t>{0, static_cast<std::int64_t>(k)}));
  }
  EXPECT_FALSE(states.le.front().flags[0].second);  // minus_ok at bin 0
  const std::vector<f::BinNumbers> numbers = f::bin_numbers(t, odds);
  EXPECT_EQ(numbers[0].lo, 10);
  EXPECT_EQ(numbers[0].hi, 19);
  // 6 + 4 + 6 = 16 horses: the value 5 is counted here although the bin shows 10 as its lower
  // edge.
  EXPECT_EQ(numbers[0].cell.n(), (5 % 7 + 1) + (10 % 7 + 1) + (19 % 7 + 1));
  EXPECT_TRUE(numbers[0].reference);
}

TEST(FactorTicks, TicksAreComputedPerBin) {
  const f::Ticks waku = f::ticks_of(nullptr, "waku", bins("waku"), 1, nullptr, std::nullopt);
  EXPECT_EQ(waku.n(), 8);
  for (std::int64_t t = 0; t < 8; ++t) EXPECT_EQ(waku.value_at(t), t + 1);

  const f::Ticks odds = f::ticks_of(nullptr, "tansho_odds_x10", bins("tansho_odds_x10"), 10, nullptr, std::nullopt);
  EXPECT_EQ(odds.step(), 1);
  EXPECT_EQ(odds.n(), 9999 - 10 + 1);
  EXPECT_EQ(odds.bin_of(0), 0u);
  // bin_of takes a tick position, not a value. Position 9 is the value 19, the last of bin 0, and
  // position 10 is the value 20, the first of bin 1.
  EXPECT_EQ(odds.bin_of(9), 0u);
  EXPECT_EQ(odds.bin_of(10), 1u);
  for (std::int64_t t : {0L, 9L, 10L, 4321L, odds.n() - 1}) {
    EXPECT_EQ(odds.find(odds.value_at(t)), t);
    EXPECT_LE(odds.left_pm(t), odds.right_pm(t));
  }
  EXPECT_EQ(odds.value_at(odds.n() - 1), 9999);
  EXPECT_THROW(odds.value_at(odds.n()), f::FactorStatsError);
  EXPECT_THROW(odds.value_at(-1), f::FactorStatsError);
  EXPECT_EQ(f::step_text(odds.step(), 10), "0.1");

  // prev_gap_days: one tick per day up to 99999, nothing listed.
  const f::Ticks gap = f::ticks_of(nullptr, "prev_gap_days", bins("prev_gap_days"), 1, nullptr, std::nullopt);
  EXPECT_EQ(gap.n(), 100000);
  EXPECT_EQ(gap.find(mpz_class(50000)), 50000);

  // Too many ticks are refused.
  f::Bins wide = f::index_bins("index_x", {});
  EXPECT_THROW(f::Ticks(wide, 1, f::Window{INT64_MIN, INT64_MAX}), f::FactorStatsError);
  EXPECT_THROW(f::Ticks(bins("waku"), 0, std::nullopt), f::FactorStatsError);
}

TEST(FactorTicks, TypedBoundsSettle) {
  const f::Ticks odds = f::ticks_of(nullptr, "tansho_odds_x10", bins("tansho_odds_x10"), 10, nullptr, std::nullopt);
  // Turns a stored value into its tick position, 124 into 114 as the axis starts at 10. The result
  // is dereferenced, so v must lie on the axis.
  const auto at = [&](std::int64_t v) { return *odds.find(mpz_class(static_cast<long>(v))); };
  // cur is the position held before the typing, kept when the text is not a number; other is the
  // opposite bound of a range.
  struct Case {
    std::string text, which;
    std::int64_t cur;
    std::optional<std::int64_t> other;
    std::int64_t want;
    std::string note;
  };
  // Typed text is in display units: 12.35 times the scale 10 is 123.5. In the lo case 50 becomes
  // 500, past the upper bound at 300, so it stops there.
  const std::vector<Case> cases = {
      {"12.35", "le", 0, std::nullopt, at(124), "fine"},   // the tie 123.5 goes up
      {"12.4", "le", 0, std::nullopt, at(124), "none"},
      {"１２．４", "ge", 0, std::nullopt, at(124), "none"},  // full-width digits and point
      {"0.5", "le", 5, std::nullopt, 0, "snapped"},
      {"100000", "ge", 5, std::nullopt, odds.n() - 1, "snapped"},
      {"50", "lo", 0, at(300), at(300), "clamped"},
      {"abc", "hi", 7, 3, 7, "reverted"},
  };
  for (const Case& c : cases) {
    const f::Snapped s = f::snap_text(c.text, c.which, c.cur, c.other, odds, 10);
    EXPECT_EQ(s.index, c.want) << c.text;
    EXPECT_EQ(s.note, c.note) << c.text;
  }
  // lo and hi need the other bound, le and ge must not be given one, and a name such as up is
  // refused.
  EXPECT_THROW(f::snap_text("1", "lo", 0, std::nullopt, odds, 10), f::FactorStatsError);
  EXPECT_THROW(f::snap_text("1", "le", 0, 3, odds, 10), f::FactorStatsError);
  EXPECT_THROW(f::snap_text("1", "up", 0, std::nullopt, odds, 10), f::FactorStatsError);

  // A lower text equal to the first value limits nothing, so the mode is le, and the empty upper
  // text leaves j at the last tick.
  const f::InitialState le = f::initial_state("1.0", "", odds, 10);  // lower = write_lo
  EXPECT_EQ(le.mode, "le");
  EXPECT_EQ(le.j, odds.n() - 1);
  EXPECT_FALSE(le.snapped);
  // The lower value 500 lies above the upper 200, so both ends settle on one tick.
  const f::InitialState crossed = f::initial_state("50", "20", odds, 10);
  EXPECT_EQ(crossed.mode, "range");
  EXPECT_EQ(crossed.i, crossed.j);
  EXPECT_EQ(crossed.note, "clamped");
  const f::InitialState open = f::initial_state("", " ", odds, 10);
  EXPECT_EQ(open.mode, "range");
  EXPECT_EQ(open.j, odds.n() - 1);
}

TEST(FactorTicks, PositionRows) {
  const f::Ticks waku = f::ticks_of(nullptr, "waku", bins("waku"), 1, nullptr, std::nullopt);
  std::vector<f::QueryRow> rows;
  // Value v has v horses, so a total tells which values went in.
  for (std::int64_t v = 1; v <= 8; ++v) rows.push_back(qrow(v, 2024, {v, 0, 0, 0, 0, 1, 0}));
  const f::ValueSums sums(f::freq_from_rows(rows));
  // le must start at position 0 and ge must end at the last one, 7; a range may not have its ends
  // crossed, and eq is no mode.
  EXPECT_THROW(f::row_numbers(sums, waku, "le", 1, 3), f::FactorStatsError);
  EXPECT_THROW(f::row_numbers(sums, waku, "ge", 1, 3), f::FactorStatsError);
  EXPECT_THROW(f::row_numbers(sums, waku, "range", 4, 3), f::FactorStatsError);
  EXPECT_THROW(f::row_numbers(sums, waku, "eq", 0, 3), f::FactorStatsError);
  const f::StateNumbers one = f::row_numbers(sums, waku, "range", 2, 2);
  EXPECT_EQ(one.cell.n(), 3);
  // A bin is 1000 wide on this scale and waku has one value in each, so position 2 spans 2000 to
  // 3000.
  EXPECT_EQ(one.span, (std::pair<std::int64_t, std::int64_t>{2000, 3000}));
  // With both ends on position 2, the lower may only go down and the upper only up, since either
  // other step would cross them.
  const std::vector<std::pair<std::string, bool>> flags = {
      {"lo_minus_ok", true}, {"lo_plus_ok", false}, {"hi_minus_ok", false}, {"hi_plus_ok", true}};
  EXPECT_EQ(one.flags, flags);
  EXPECT_EQ(f::row_numbers(sums, waku, "ge", 5, 7).cell.n(), 6 + 7 + 8);
}

TEST(FactorTicks, IndexBinsAndWindows) {
  // All equal: one bin over the 64-bit range; the window around the value.
  const f::Bins same = f::index_bins("index_a", {1234, 1234});
  EXPECT_EQ(same.n, 1u);
  const f::Ticks t = f::ticks_of(nullptr, "index_a", same, 1000, nullptr, f::Window{1234, 1234});
  EXPECT_EQ(t.n(), 2 + 2);  // the two ends and the grid values 1200 and 1300
  EXPECT_EQ(t.value_at(0), INT64_MIN);
  EXPECT_EQ(t.value_at(1), 1200);
  // 1200 is already a multiple of the grid step of 100, so the grid values below and above it
  // coincide and one tick fewer is needed.
  const f::Ticks on_grid = f::ticks_of(nullptr, "index_a", same, 1000, nullptr, f::Window{1200, 1200});
  EXPECT_EQ(on_grid.n(), 3);
  // No values: only the two ends, a typed value going to the nearer one.
  const f::Ticks empty = f::ticks_of(nullptr, "index_a", f::index_bins("index_a", {}), 1000, nullptr, std::nullopt);
  EXPECT_EQ(empty.n(), 2);
  EXPECT_EQ(f::snap_text("-5", "le", 1, std::nullopt, empty, 1000).index, 0);  // nearer the lower end
  EXPECT_EQ(f::snap_text("5", "le", 0, std::nullopt, empty, 1000).index, 1);
  EXPECT_EQ(f::snap_text("5", "le", 0, std::nullopt, empty, 1000).note, "snapped");

  const f::Bins spread = f::index_bins("index_a", {0, 1000, 2000, 3000, 10000});
  EXPECT_EQ(spread.cuts, (std::vector<std::int64_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}));
  // A value past the window settles on the window's end.
  const f::Ticks w = f::ticks_of(nullptr, "index_a", spread, 1000, nullptr, f::Window{0, 10000});
  EXPECT_EQ(w.value_at(f::snap_text("20", "ge", 0, std::nullopt, w, 1000).index), 10000);
}

TEST(FactorCategory, CodesPreviewAndSeparators) {
  const f::CatFreqTable t = f::cat_freq_from_rows({
      qrow(std::string("2"), 2024, {10, 1, 2, 500, 300, 10, 5}),
      qrow(std::string("9"), 2024, {4, 0, 1, 0, 100, 4, 0}),
      qrow(std::string("10"), 2024, {3, 0, 0, 0, 0, 3, 0}),
      qrow(std::string("1,2"), 2024, {2, 0, 0, 0, 0, 2, 0}),
      qrow(sq::Null{}, 2024, {7, 0, 0, 0, 0, 7, 0}),
  });
  // Listed codes come first in their order, even 1 and 3, which have no rows; the rest follow in
  // text order, so 10 comes before 9. The key with a comma is left out.
  EXPECT_EQ(f::cat_codes(t, {"1", "2", "3"}, {}), (std::vector<std::string>{"1", "2", "3", "10", "9"}));
  // Selected codes join the list without having rows, as 7 does, unless they hold a separator like
  // the blank in the second one.
  EXPECT_EQ(f::cat_codes(t, {}, {std::string("7"), std::string("a b")}),
            (std::vector<std::string>{"10", "2", "7", "9"}));
  EXPECT_EQ(t.total().n(), 26);  // the comma key counts in the whole
  EXPECT_EQ(f::cat_preview(t, {std::string("2"), std::string("2")}).cell.n(), 10);
  // The null selection does not bring in the 7 horses without a value: the result is 10 + 4 = 14,
  // not 21.
  EXPECT_EQ(f::cat_preview(t, {std::string("2"), std::string("9"), std::nullopt}).cell.n(), 14);
  const f::CatPreview none = f::cat_preview(t, {std::string("x")});
  EXPECT_EQ(none.cell, f::Cell{});
  EXPECT_FALSE(none.rates[0]);
  for (const char* bad : {"a,b", "a、b", "a b", "a\u3000b", "a\tb"}) EXPECT_TRUE(f::cat_bad_key(std::string(bad))) << bad;
  EXPECT_FALSE(f::cat_bad_key(std::string("ab")));
  EXPECT_FALSE(f::cat_bad_key(std::nullopt));
}
