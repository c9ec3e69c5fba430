#pragma once
// Percentile-bootstrap interval of the recovery rate (total return over total
// stake, refunded bets left out), resampling whole races. Reproducible: the
// seed comes from the run's identity, the generator and its use are fixed,
// the statistics are exact fractions and the ends are turned into basis
// points by integer arithmetic. The one floating-point step is the scaling
// of a random double to an index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace trv::engine {

inline constexpr std::string_view STATISTIC = "roi_excl_refund";
inline constexpr std::string_view METHOD = "percentile";
inline constexpr std::string_view RESAMPLE_UNIT = "race";
inline constexpr std::string_view DENOMINATOR = "exclude_refund";
inline constexpr std::string_view LAYER_ASOF = "asof";
inline constexpr std::int64_t ALPHA_X1000 = 50;
inline constexpr std::int64_t B_DEFAULT = 2000;
inline constexpr std::int64_t MIN_UNITS_DEFAULT = 1;
inline constexpr std::int64_t LOW_POWER_UNITS = 30;
inline constexpr std::int64_t BP_SCALE = 10000;
inline constexpr std::int64_t ALPHA_HALF_DEN = 2000;

// {statistic, method, alpha_x1000, B} at their frozen values (a fresh copy).
common::json frozen_spec();

// What the interval reads of one race record.
struct SettlementOutcome {
  std::string mode;
  std::string settle_status;  // hit, miss, refunded
  std::int64_t stake_yen = 0;
  std::int64_t return_yen = 0;
};
struct RaceOutcome {
  std::string race_id;
  std::optional<std::string> ledger_mode;  // nullopt when the ledger gives none
  std::string degrade_flags;               // comma-separated
  std::vector<SettlementOutcome> settlements;
};
// From a race record of a results document ({race_id, ledger, settlements, ...}).
// Throws ValueError when a value has the wrong kind.
RaceOutcome race_outcome_from_json(const common::json& record);

// One race with decided bets: S and R are its decided stakes and returns (yen).
struct Unit {
  std::string race_id;
  std::int64_t S = 0;
  std::int64_t R = 0;
};
struct UnitsSummary {
  std::vector<Unit> units;  // ascending race id, as the records come
  std::string digest;
  std::int64_t n_decided_bets = 0;
  std::int64_t sum_stake_yen = 0;
  std::int64_t sum_return_yen = 0;
};

UnitsSummary build_units(std::span<const RaceOutcome> races, std::string_view mode);
std::string units_digest(std::span<const Unit> units);
// Canonical JSON of the seed's inputs; the statistic and method of `spec`
// default to the frozen ones.
std::string build_seed_material(const common::json& header, const common::json& spec);
// First 8 bytes of the SHA-256 of the material, big-endian.
std::uint64_t derive_seed(std::string_view seed_material);
// The random double times n, the fraction cut off. A double below 1 gives an
// index below n: for n < 2^53, (1 - 2^-53) * n rounds to below n.
inline std::size_t draw_index(double rnd, std::size_t n) {
  // Through int64: the same value for [0, n), cheaper than a direct cast.
  return static_cast<std::size_t>(static_cast<std::int64_t>(rnd * static_cast<double>(n)));
}

// The 27-key block. Raises FailLoud (CI_*) for a broken premise.
common::json confidence_from_units(std::span<const Unit> units, const common::json& spec,
                                   const common::json& header, std::int64_t n_decided_bets,
                                   std::int64_t sum_stake_yen, std::int64_t sum_return_yen,
                                   const std::string& digest);
// The one production entry: the frozen-spec check, the units, the block.
common::json compute_confidence(std::span<const RaceOutcome> races, const common::json& spec,
                                const common::json& header);

}  // namespace trv::engine
