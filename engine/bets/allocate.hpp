#pragma once
// Stake allocation in 100-yen units, exact integers and fractions only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rules/compiled_rule.hpp"

namespace trv::engine {

struct Allocation {
  std::vector<std::int64_t> stakes;  // units, one per combination in kept order
  std::int64_t total = 0;            // units
  std::vector<std::string> flags;    // degrade flags, in their fixed order
};

// The stake that makes the expected return equal `payout` yen at odds
// `odds_x10` tenths: payout / (10 * odds) rounded half up, at least 1.
std::int64_t payout_units(std::int64_t payout, std::int64_t odds_x10);

// Stakes of n combinations. `mode` is fixed_amount (fixed_units each),
// equal (units_B split evenly) or equal_payout (by odds: a target payout
// per combination when `payout` is given, else units_B split by odds weight
// in `direction`). `priorities` gives each
// combination its priority number; lower numbers win every tie.
// Calling errors (missing argument, lengths that differ from n) are
// ValueError; broken premises are FailLoud EQPAY_*.
Allocation allocate(AllocMode mode, std::int64_t n, std::optional<std::int64_t> units_B,
                    std::optional<std::int64_t> fixed_units, const std::vector<std::int64_t>& odds_x10_list,
                    const std::vector<std::int64_t>& priorities, AllocDirection direction = AllocDirection::inverse,
                    std::optional<std::int64_t> payout = std::nullopt);

}  // namespace trv::engine
