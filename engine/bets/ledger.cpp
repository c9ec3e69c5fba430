/*
 * Converts bet rows, race ledgers and settlement rows into JSON objects with a fixed set of keys.
 * Optional fields go through opt and count maps through counts, so an absent value or an empty map
 * keeps its key. A field added to one of the structs appears in the output only once it is listed
 * here too.
 */
#include "engine/bets/ledger.hpp"

namespace trv::engine {

namespace {

// Null keeps "no value" apart from a real zero: units_B holding 0 is written as 0, an unset one as
// null.
template <class T>
common::json opt(const std::optional<T>& v) {
  return v ? common::json(*v) : common::json(nullptr);
}

// Starts from an explicit object so that an empty map is written as {} and readers can iterate it
// without a special case.
common::json counts(const std::map<std::string, std::int64_t>& m) {
  common::json out = common::json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

common::json to_json(const BetRow& r) {
  return common::json{{"race_id", r.race_id},
                      {"rule_hash", r.rule_hash.str()},
                      {"mode", r.mode.str()},
                      {"construction_no", r.construction_no},
                      {"bet_type", r.bet_type},
                      {"combo", r.combo},
                      {"stake_yen", r.stake_yen},
                      {"bet_priority", r.bet_priority},
                      {"asof_time", opt(r.asof_time)},
                      {"odds_used_x10", opt(r.odds_used_x10)},
                      {"odds_provenance", r.odds_provenance},
                      {"degrade_flags", r.degrade_flags}};
}

// U and start_time are held as JSON already and pass through unchanged, whatever type they carry.
common::json to_json(const RaceLedger& l) {
  return common::json{{"race_id", l.race_id},
                      {"rule_hash", l.rule_hash.str()},
                      {"mode", l.mode.str()},
                      {"result", l.result},
                      {"no_candidates_stage", opt(l.no_candidates_stage)},
                      {"len_combos", l.len_combos},
                      {"U", l.U},
                      {"units_B", opt(l.units_B)},
                      {"n", l.n},
                      {"cut_reason", l.cut_reason},
                      {"dropped_by_U", l.dropped_by_U},
                      {"dropped_by_budget", l.dropped_by_budget},
                      {"short_picks", l.short_picks},
                      {"short_partners", l.short_partners},
                      {"cancel_pre_removed", l.cancel_pre_removed},
                      {"headcount_t8_dependent", l.headcount_t8_dependent},
                      {"start_time", l.start_time},
                      {"start_time_changed", l.start_time_changed},
                      {"odds_status_counts", counts(l.odds_status_counts)},
                      {"missing_counts", counts(l.missing_counts)},
                      {"prev_skipped_noncentral", l.prev_skipped_noncentral},
                      {"prev_out_of_window", l.prev_out_of_window},
                      {"zero_filled_count", l.zero_filled_count},
                      {"stale_count", l.stale_count},
                      {"degrade_flags", l.degrade_flags},
                      {"B_eff", opt(l.B_eff)}};
}

// No field is optional here: a miss carries a return_yen of 0. The bet's construction_no and
// bet_priority are not carried over.
common::json to_json(const SettlementRow& r) {
  return common::json{{"race_id", r.race_id},   {"rule_hash", r.rule_hash.str()},
                      {"mode", r.mode.str()},         {"bet_type", r.bet_type},
                      {"combo", r.combo},       {"stake_yen", r.stake_yen},
                      {"settle_status", r.settle_status}, {"return_yen", r.return_yen}};
}

}  // namespace trv::engine
