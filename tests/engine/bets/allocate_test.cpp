// Stake allocation: the modes with worked examples, odds weights against
// exact fractions, payout units, a budget below the count, calling errors.
#include "engine/bets/allocate.hpp"

#include <gtest/gtest.h>

#include "engine/base/fail_loud.hpp"
#include "tests/common/vectors.hpp"

namespace trv::engine {
namespace {

using Units = std::vector<std::int64_t>;
using Flags = std::vector<std::string>;

// Default priorities, counting up from 1 in bet order: n = 3 gives {1, 2, 3} and n = 0 gives an
// empty list.
Units ranks(std::size_t n) {
  Units p;
  for (std::size_t i = 1; i <= n; ++i) p.push_back(static_cast<std::int64_t>(i));
  return p;
}

// One call to allocate with the result it must give. units_B, fixed and the stakes count units of
// 100 yen, while payout is in yen. n is a field of its own because the equal and fixed rows carry
// no odds to count the bets from.
struct Case {
  const char* name;
  AllocMode mode;
  std::optional<std::int64_t> units_B;
  std::optional<std::int64_t> fixed;
  Units odds;
  AllocDirection direction;
  std::optional<std::int64_t> payout;
  std::size_t n;
  Units priorities;  // empty: 1..n
  Units stakes;
  std::int64_t total;
  Flags flags;
};

TEST(Allocate, ModesAndWorkedExamples) {
  // Ten units at odds 20, 50, 100 weigh 5:2:1 when inverted, so the shares are 6.25, 2.5 and 1.25;
  // the whole parts make 9 and the unit left goes to the largest fraction, giving 6, 3, 1. In the
  // two-round clamp, 5 units first come out as 3, 2, 0, 0; each zero is raised to 1 at the cost of
  // the largest stake, and when 2 and 2 tie the later priority gives. eqpay_not_leveled marks a
  // largest return of more than twice the smallest.
  const std::vector<Case> cases = {
      {"inverse 10 units", AllocMode::equal_payout, 10, {}, {20, 50, 100}, AllocDirection::inverse, {}, 3, {}, {6, 3, 1}, 10, {}},
      {"proportional 10 units", AllocMode::equal_payout, 10, {}, {20, 50, 100}, AllocDirection::proportional, {}, 3, {}, {1, 3, 6}, 10,
       {"eqpay_not_leveled"}},
      {"degenerate with clamp", AllocMode::equal_payout, 3, {}, {20, 20, 1000}, AllocDirection::inverse, {}, 3, {}, {1, 1, 1}, 3,
       {"eqpay_degenerate", "eqpay_clamped:1", "eqpay_not_leveled"}},
      {"two clamp rounds, donor tie", AllocMode::equal_payout, 5, {}, {15, 15, 900, 900}, AllocDirection::inverse, {}, 4, {},
       {2, 1, 1, 1}, 5, {"eqpay_clamped:2", "eqpay_not_leveled"}},
      {"target payout", AllocMode::equal_payout, {}, {}, {25, 35, 300}, AllocDirection::inverse, 1000, 3, {}, {4, 3, 1}, 8,
       {"eqpay_clamped:1", "eqpay_not_leveled"}},
      {"target payout exact half rounds up", AllocMode::equal_payout, {}, {}, {60}, AllocDirection::inverse, 1500, 1, {}, {3}, 3, {}},
      {"returns exactly twice apart", AllocMode::equal_payout, {}, {}, {10, 20}, AllocDirection::inverse, 100, 2, {}, {1, 1}, 2, {}},
      {"returns just over twice apart", AllocMode::equal_payout, {}, {}, {10, 21}, AllocDirection::inverse, 100, 2, {}, {1, 1}, 2,
       {"eqpay_clamped:1", "eqpay_not_leveled"}},
      {"whole shares, no remainder", AllocMode::equal_payout, 6, {}, {10, 20}, AllocDirection::inverse, {}, 2, {}, {4, 2}, 6, {}},
      {"remainder tie to the lower priority number", AllocMode::equal_payout, 3, {}, {20, 20}, AllocDirection::inverse, {}, 2, {2, 1},
       {1, 2}, 3, {}},
      {"equal split", AllocMode::equal, 10, {}, {}, AllocDirection::inverse, {}, 3, {}, {4, 3, 3}, 10, {}},
      {"equal split extra by priority", AllocMode::equal, 10, {}, {}, AllocDirection::inverse, {}, 3, {3, 1, 2}, {3, 4, 3}, 10, {}},
      {"fixed amount", AllocMode::fixed_amount, {}, 2, {}, AllocDirection::inverse, {}, 3, {}, {2, 2, 2}, 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Units prio = c.priorities.empty() ? ranks(c.n) : c.priorities;
    const Allocation a = allocate(c.mode, static_cast<std::int64_t>(c.n), c.units_B, c.fixed, c.odds, prio,
                                  c.direction, c.payout);
    EXPECT_EQ(a.stakes, c.stakes);
    EXPECT_EQ(a.total, c.total);
    EXPECT_EQ(a.flags, c.flags);
  }
}

// Splits a table cell at its commas. A lone "-" stands for the empty list, which keeps it apart
// from an empty cell: that one gives a single empty string.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  if (s == "-") return out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = s.find(',', start);
    // On the last piece comma is npos, so the length is huge and substr stops at the end of the
    // text.
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

Units numbers(const std::string& s) {
  Units out;
  for (const auto& x : split(s)) out.push_back(std::stoll(x));
  return out;
}

// Random odds-weighted allocations against exact fractions.
TEST(Allocate, MatchesExactFractions) {
  // Columns in order: kind of amount, amount, direction, odds, priorities, then the expected
  // stakes, total and flags.
  for (const auto& row : trv::test::read_vectors("allocate.tsv")) {
    SCOPED_TRACE(row[0] + " " + row[1] + " " + row[3] + " " + row[4]);
    const Units odds = numbers(row[3]);
    const Units prio = numbers(row[4]);
    const auto n = static_cast<std::int64_t>(odds.size());
    const std::int64_t amount = std::stoll(row[1]);
    // The amount means yen to be paid back in a "payout" row and a budget in units otherwise.
    // Payout rows are run with inverse weights whatever their direction column holds.
    const Allocation a = row[0] == "payout"
                             ? allocate(AllocMode::equal_payout, n, {}, {}, odds, prio, AllocDirection::inverse, amount)
                             : allocate(AllocMode::equal_payout, n, amount, {}, odds, prio,
                                        row[2] == "proportional" ? AllocDirection::proportional
                                                                 : AllocDirection::inverse);
    EXPECT_EQ(a.stakes, numbers(row[5]));
    EXPECT_EQ(a.total, std::stoll(row[6]));
    EXPECT_EQ(a.flags, split(row[7]));
  }
}

TEST(Allocate, PayoutUnits) {
  // Odds of 25 return 250 yen per 100 yen unit, so 1000 yen takes exactly 4 units.
  EXPECT_EQ(payout_units(1000, 25), 4);
  EXPECT_EQ(payout_units(1000, 35), 3);   // 2.86
  EXPECT_EQ(payout_units(1000, 300), 1);  // 0.33 raised to 1
  EXPECT_EQ(payout_units(1500, 60), 3);   // 2.5 rounds up
  EXPECT_EQ(payout_units(1400, 60), 2);   // 2.33
}

TEST(Allocate, BudgetBelowCountStops) {
  try {
    // Three bets need at least one unit apiece, so two units cannot be shared out by clamping.
    allocate(AllocMode::equal_payout, 3, 2, {}, {20, 30, 40}, ranks(3));
    FAIL() << "no stop";
  } catch (const FailLoud& e) {
    EXPECT_EQ(e.identifier(), "EQPAY_BUDGET_LT_N");
    EXPECT_STREQ(e.what(), "EQPAY_BUDGET_LT_N: units_B=2 < n=3＝引き上げ不能（RB-06）");
  }
}

TEST(Allocate, CallingErrorsAreValueErrors) {
  // The budget covers both bets in these calls; what is wrong is the length of a list, first one
  // priority for two bets, then one odds value for two bets.
  EXPECT_THROW(allocate(AllocMode::equal, 2, 4, {}, {}, {1}), common::ValueError);
  EXPECT_THROW(allocate(AllocMode::equal_payout, 2, 4, {}, {10}, {1, 2}), common::ValueError);
}

}  // namespace
}  // namespace trv::engine
