#pragma once
// The benchmarks' run of the typical rule (filter, two score tables, top-2
// ranking, quinella box, equal payout) over the last years up to 2024 of
// the ten-year race database, with the cache folders under `caches`.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/backtest/runner_options.hpp"

namespace trv::bench {

inline const std::filesystem::path TYPICAL_RULE =
    std::filesystem::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/typical_umaren_box.json";

// "YYYY-01-01:2024-12-31" of the last `years` years.
inline std::string period_of(int years) { return std::to_string(2025 - years) + "-01-01:2024-12-31"; }

inline engine::RunOptions typical_run(const std::string& db, int years, const std::filesystem::path& out,
                                      const std::optional<std::filesystem::path>& caches) {
  const std::string period = period_of(years);
  engine::RunOptions o;
  o.rule = TYPICAL_RULE;
  o.period = {period.substr(0, 10), period.substr(11)};
  o.mode = "equal_payout";
  o.out = out;
  o.master_db = db;
  if (caches) {
    o.identity_cache_dir = *caches / "identity";
    o.derived_cache_dir = *caches / "derived";
  }
  return o;
}

}  // namespace trv::bench
