#pragma once
// The side keys of a results document: per-race and per-horse axes, final
// votes and pools, final odds and as-of odds of the bought combinations.
// Each table is read by a few statements over the whole race list.
// Read-only material added after the run digest: nothing here changes
// header, races or run_digest.

#include <cstddef>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/backtest/backtest.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/odds/odds_board.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "jvlink/bet_types.hpp"

namespace trv::engine {

inline constexpr const char* VOTES_POOL_KEY = "_pool";
// The bet types whose as-of and final odds are set side by side.
inline constexpr int ODDS_GAP_BET_TYPES[] = {jvlink::TANSHO, jvlink::UMAREN};

// True when a referenced column of the rule is a workout column.
bool rule_uses_training(const CompiledRule& compiled, const ColumnMeta& meta);

// The two axes tables of a run, read with one pass over the entries:
//   race_axes:  race id -> {class_code, baba_code, distance, track_kind,
//               headcount}; every race asked. CLI_AXES_JOIN_MISMATCH when
//               races_v lacks one.
//   horse_axes: race id -> horse number -> {jockey_id, trainer_id[,
//               jockey_name, trainer_name]} for the bought horses of
//               `races` (races of `race_ids`). CLI_HORSE_AXES_JOIN_MISMATCH
//               when the entries do not give each wanted horse exactly once.
struct AxesTables {
  common::json race_axes, horse_axes;
};
AxesTables collect_axes(common::sqlite::Connection& conn, const std::vector<std::string>& race_ids,
                        const std::vector<RaceRecord>& races);
// race id -> bet type -> combination -> {votes_x100, popularity}, and "_pool".
common::json collect_votes(common::sqlite::Connection& conn, const std::vector<RaceRecord>& races);
// race id -> combination -> {final_x10, final_status} of every bet row: the
// provider's cells of the bought combinations where it gives them, else its
// whole board.
common::json collect_final_odds(OddsProvider& final_provider, const std::vector<RaceRecord>& races);
// race id -> combination -> {asof_x10, final_x10, asof_status, final_status}
// of the win and quinella bet rows.
common::json collect_odds_gap(OddsProvider& asof_provider, OddsProvider& final_provider,
                              const std::vector<RaceRecord>& races);

}  // namespace trv::engine
