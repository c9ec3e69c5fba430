#pragma once
// The records bet determination and settlement hand out: one bet row per
// bought combination, one race ledger per race, one settlement row per bet.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "engine/base/shared_text.hpp"

namespace trv::engine {

struct BetRow {
  std::string race_id;
  SharedText rule_hash;  // shared by every record of a run
  SharedText mode;
  std::int64_t construction_no = 1;
  int bet_type = 0;
  std::string combo;
  std::int64_t stake_yen = 0;
  std::int64_t bet_priority = 0;
  std::optional<std::string> asof_time;
  std::optional<std::int64_t> odds_used_x10;
  std::string odds_provenance = "none";
  std::string degrade_flags;
};

// Every key is present on every outcome; the defaults are those of a race
// that was refused before anything was counted.
struct RaceLedger {
  std::string race_id;
  SharedText rule_hash;  // shared by every record of a run
  SharedText mode;
  std::string result;  // not_target_race, no_candidates, insufficient_partners, insufficient_picks_for_box, bets
  std::optional<std::string> no_candidates_stage;  // filter, score or rank
  std::int64_t len_combos = 0;
  common::json U;  // the construction's points cap as given
  std::optional<std::int64_t> units_B;
  std::int64_t n = 0;
  std::string cut_reason = "none";  // none, cap_U, budget
  std::int64_t dropped_by_U = 0;
  std::int64_t dropped_by_budget = 0;
  std::int64_t short_picks = 0;
  std::int64_t short_partners = 0;
  std::int64_t cancel_pre_removed = 0;
  std::int64_t headcount_t8_dependent = 0;
  common::json start_time;  // as stored
  std::int64_t start_time_changed = 0;
  std::map<std::string, std::int64_t> odds_status_counts;
  std::map<std::string, std::int64_t> missing_counts;
  std::int64_t prev_skipped_noncentral = 0;
  std::int64_t prev_out_of_window = 0;
  std::int64_t zero_filled_count = 0;
  std::int64_t stale_count = 0;
  std::string degrade_flags;
  std::optional<std::int64_t> B_eff;  // yen
};

struct SettlementRow {
  std::string race_id;
  SharedText rule_hash;  // shared by every record of a run
  SharedText mode;
  int bet_type = 0;
  std::string combo;
  std::int64_t stake_yen = 0;
  std::string settle_status;  // hit, miss, refunded
  std::int64_t return_yen = 0;
};

// The records as JSON objects under their keys (null for an absent value).
common::json to_json(const BetRow& row);
common::json to_json(const RaceLedger& ledger);
common::json to_json(const SettlementRow& row);

}  // namespace trv::engine
