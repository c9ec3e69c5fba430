/*
 * Splits stakes among combinations in whole units, using exact arithmetic throughout. allocate
 * checks the arguments and picks a path: a fixed stake each, an even split, stakes aimed at a
 * target payout, or a budget divided by odds weights. The even and budget splits hand out exactly
 * units_B, while in the payout split the total follows from the stakes. Priorities settle who gets
 * leftover units, and flags record where the result departs from the ideal.
 */
#include "engine/bets/allocate.hpp"

#include <algorithm>
#include <numeric>

#include <gmpxx.h>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/base/values.hpp"

namespace trv::engine {

namespace {

using common::ValueError;

std::int64_t small(const mpz_class& v) {
  auto r = common::to_int64(v);
  if (!r) throw ValueError("allocation value outside int64");
  return *r;
}

// The largest expected return is more than twice the smallest. A product
// of two int64 values has a magnitude below 2^126, so the returns and twice
// them are exact in 128 bits.
bool not_leveled(const std::vector<std::int64_t>& odds, const std::vector<std::int64_t>& stakes) {
  // Odds 20 and 50 with one unit each return 20 and 50, and 50 > 40 counts as not leveled; exactly
  // twice would still pass.
  __int128 lo = 0, hi = 0;
  for (std::size_t i = 0; i < stakes.size(); ++i) {
    const __int128 r = static_cast<__int128>(odds[i]) * stakes[i];
    if (i == 0 || r < lo) lo = r;
    if (i == 0 || r > hi) hi = r;
  }
  return !stakes.empty() && hi > lo * 2;
}

// Indices 0..n-1 ordered by priority number (ties by position).
std::vector<std::size_t> by_priority(const std::vector<std::int64_t>& priorities) {
  std::vector<std::size_t> order(priorities.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return priorities[a] < priorities[b]; });
  return order;
}

Allocation equal_split(std::int64_t n, std::int64_t units_B, const std::vector<std::int64_t>& priorities) {
  Allocation out;
  // 7 units over 3 combinations give base 2 and remainder 1, so the lowest priority number gets 3
  // and the others 2. With fewer units than combinations, base is 0 and some stakes stay zero.
  const std::int64_t base = common::floor_div(units_B, n);
  const std::int64_t r = common::floor_mod(units_B, n);
  out.stakes.assign(static_cast<std::size_t>(n), base);
  const auto order = by_priority(priorities);
  for (std::int64_t i = 0; i < r; ++i) out.stakes[order[static_cast<std::size_t>(i)]] += 1;
  out.total = units_B;
  return out;
}

// payout / (10 x odds) rounded half up, before the raise to 1; exact in
// 128 bits (every term is below 2^68 in magnitude).
__int128 rounded_payout_units(std::int64_t payout, std::int64_t odds_x10) {
  if (odds_x10 <= 0) throw ValueError("odds must be positive");
  // b is the yen one unit returns: odds_x10 35 gives 350.
  const __int128 b = static_cast<__int128>(odds_x10) * 10;
  // Adding half of b before dividing, with both sides doubled to stay whole, rounds half up.
  // Payout 1000 at odds_x10 35 gives 2350 / 700 = 3; payout 175 gives 700 / 700 = 1.
  const __int128 a = 2 * static_cast<__int128>(payout) + b, d = 2 * b;
  const __int128 q = a / d;
  // Integer division truncates toward zero, so a negative quotient with a remainder is lowered by
  // one to make it a floor.
  return (a % d != 0 && a < 0) ? q - 1 : q;
}

std::int64_t small(__int128 v) {
  if (v < INT64_MIN || v > INT64_MAX) throw ValueError("allocation value outside int64");
  return static_cast<std::int64_t>(v);
}

Allocation payout_split(std::int64_t payout, const std::vector<std::int64_t>& odds) {
  Allocation out;
  std::int64_t clamped = 0;
  // A sum of int64 stakes, exact in 128 bits for any number of them a race has.
  __int128 total = 0;
  for (std::int64_t o : odds) {
    const __int128 raw = rounded_payout_units(payout, o);
    if (raw < 1) ++clamped;
    // Payout 100 at odds_x10 35 rounds to 0 and is raised to 1, so that combination returns more
    // than the target. The clamp count reports such raises.
    out.stakes.push_back(raw < 1 ? 1 : small(raw));
    total += out.stakes.back();
  }
  if (clamped > 0) out.flags.push_back("eqpay_clamped:" + std::to_string(clamped));
  if (not_leveled(odds, out.stakes)) out.flags.push_back("eqpay_not_leveled");
  out.total = small(total);
  return out;
}

Allocation budget_split(std::int64_t n, std::int64_t units_B, const std::vector<std::int64_t>& odds,
                        const std::vector<std::int64_t>& priorities, AllocDirection direction) {
  // Each combination must end with at least one unit. This check also guarantees that the zero
  // clamp below finds a donor with units to spare.
  if (units_B < n) {
    throw FailLoud("EQPAY_BUDGET_LT_N",
                   "units_B=" + std::to_string(units_B) + " < n=" + std::to_string(n) + "＝引き上げ不能（RB-06）");
  }
  const auto un = static_cast<std::size_t>(n);
  if (n == 1) {
    // One combination takes the whole budget: its share is whole, nothing to clamp.
    if (odds[0] <= 0) throw ValueError("odds must be positive");
    Allocation out;
    out.stakes.push_back(units_B);
    if (units_B == n) out.flags.push_back("eqpay_degenerate");
    if (not_leveled(odds, out.stakes)) out.flags.push_back("eqpay_not_leveled");
    out.total = units_B;
    return out;
  }
  std::vector<mpq_class> weights;
  mpq_class sum = 0;
  for (std::int64_t o : odds) {
    if (o <= 0) throw ValueError("odds must be positive");
    // Inverse weights level the returns, since stake times odds comes out equal before rounding;
    // the other direction favours high odds instead.
    const mpq_class w = direction == AllocDirection::inverse ? common::rational(1, mpz_of(o)) : mpq_class(mpz_of(o));
    sum += w;
    weights.push_back(w);
  }
  Allocation out;
  std::vector<mpq_class> frac(un);
  std::int64_t floor_sum = 0;
  for (std::size_t i = 0; i < un; ++i) {
    // For 10 units at odds 20 and 50, inverse weights give shares 50/7 and 20/7. The floors are 7
    // and 2, and the one unit left goes to the larger fraction, 6/7, for stakes 7 and 3.
    mpq_class share = mpz_of(units_B) * weights[i] / sum;
    const mpz_class whole = common::floor_div(share.get_num(), share.get_den());
    frac[i] = share - whole;
    out.stakes.push_back(small(whole));
    floor_sum += out.stakes.back();
  }
  // Largest remainder: one unit each to the largest fractional parts, the
  // lower priority number first among equal parts.
  std::vector<std::size_t> order(un);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (frac[a] != frac[b]) return frac[a] > frac[b];
    return priorities[a] < priorities[b];
  });
  // The exact shares add up to units_B, so what is left is the sum of n fractions below 1. It is
  // therefore less than n and the index stays inside `order`.
  const std::int64_t left = units_B - floor_sum;
  for (std::int64_t i = 0; i < left; ++i) out.stakes[order[static_cast<std::size_t>(i)]] += 1;

  // Zero clamp: the largest stake (the higher priority number among equals)
  // gives one unit to the zero stake with the lowest priority number.
  std::int64_t clamped = 0;
  // Each round fills one zero, so n rounds suffice. With 4 units at odds 10, 1000 and 1000,
  // inverse weights first give 4, 0, 0; the rounds then give 3, 1, 0 and 2, 1, 1.
  for (std::int64_t round = 0; round < n; ++round) {
    std::optional<std::size_t> zero;
    for (std::size_t i = 0; i < un; ++i) {
      if (out.stakes[i] == 0 && (!zero || priorities[i] < priorities[*zero])) zero = i;
    }
    if (!zero) break;
    std::size_t donor = 0;
    for (std::size_t i = 1; i < un; ++i) {
      if (out.stakes[i] > out.stakes[donor] ||
          (out.stakes[i] == out.stakes[donor] && priorities[i] > priorities[donor])) {
        donor = i;
      }
    }
    // While a zero remains, the other n - 1 stakes add up to at least n, so the largest is 2 or
    // more and the donor never drops to zero. The total is unchanged.
    out.stakes[donor] -= 1;
    out.stakes[*zero] = 1;
    ++clamped;
  }
  if (std::find(out.stakes.begin(), out.stakes.end(), 0) != out.stakes.end()) {
    throw FailLoud("EQPAY_CLAMP_UNRESOLVED", "上限到達で未解消＝設計前提の破れ");
  }
  // With as many units as combinations every stake is now 1, so the odds had no influence on the
  // result.
  if (units_B == n) out.flags.push_back("eqpay_degenerate");
  if (clamped > 0) out.flags.push_back("eqpay_clamped:" + std::to_string(clamped));
  // Tested after the clamp, because moving units changes the returns.
  if (not_leveled(odds, out.stakes)) out.flags.push_back("eqpay_not_leveled");
  out.total = units_B;
  return out;
}

}  // namespace

// Shares its rounding and raise to 1 with payout_split, but gives no sign that the raise took
// place.
std::int64_t payout_units(std::int64_t payout, std::int64_t odds_x10) {
  const __int128 raw = rounded_payout_units(payout, odds_x10);
  return raw < 1 ? 1 : small(raw);
}

Allocation allocate(AllocMode mode, std::int64_t n, std::optional<std::int64_t> units_B,
                    std::optional<std::int64_t> fixed_units, const std::vector<std::int64_t>& odds_x10_list,
                    const std::vector<std::int64_t>& priorities, AllocDirection direction,
                    std::optional<std::int64_t> payout) {
  // Also keeps the splits from dividing by zero or reading the first element of an empty list.
  if (n < 1) throw ValueError("allocation needs at least one combination");
  if (priorities.size() != static_cast<std::size_t>(n)) throw ValueError("one priority per combination");
  switch (mode) {
    case AllocMode::fixed_amount: {
      if (!fixed_units) throw ValueError("fixed_amount needs fixed_units");
      Allocation out;
      out.stakes.assign(static_cast<std::size_t>(n), *fixed_units);
      auto total = common::checked_mul(*fixed_units, n);
      if (!total) throw ValueError("fixed total outside int64");
      out.total = *total;
      return out;
    }
    case AllocMode::equal:
      if (!units_B) throw ValueError("equal needs units_B");
      return equal_split(n, *units_B, priorities);
    case AllocMode::equal_payout:
      if (odds_x10_list.size() != static_cast<std::size_t>(n)) throw ValueError("one odds value per combination");
      // A given payout takes precedence over units_B, and priorities and direction then have no
      // effect.
      if (payout) return payout_split(*payout, odds_x10_list);
      if (!units_B) throw ValueError("equal_payout without payout needs units_B");
      return budget_split(n, *units_B, odds_x10_list, priorities, direction);
  }
  throw ValueError("unknown allocation mode");
}

}  // namespace trv::engine
