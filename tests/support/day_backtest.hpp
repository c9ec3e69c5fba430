#pragma once
// The back-test's bets of one race day on a settled race database, race by
// race, beside an operate application's rows in the same form: what the
// operate tests compare.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "engine/bets/bets.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/prev_resolution.hpp"
#include "screens/results/results_rows.hpp"

namespace trv::testing {

// Per race: each bet's combination as shown and its stake.
using DayBets = std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>>;

inline std::vector<std::pair<std::string, std::int64_t>> bets_of(const std::vector<engine::BetRow>& bets) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& b : bets) out.emplace_back(screens::results_model::combo_display(b.combo), b.stake_yen);
  return out;
}

// The back-test of the rule file over `races` of the settled database `db`.
inline DayBets backtest_day(const std::filesystem::path& db, const std::filesystem::path& rule,
                            const std::vector<std::string>& races) {
  common::sqlite::Connection conn = engine::open_snapshot_ro(db);
  engine::apply_read_pragmas(conn);
  engine::create_condition_views(conn);
  engine::build_prev_resolution(conn);
  engine::BacktestEntrySource source(conn);
  engine::FinalOddsProvider odds(conn);
  const common::json doc = engine::load_rule(rule);
  const auto compiled = engine::compile_rule(common::json{{"rule_format", doc["rule_format"]}, {"elements", doc["elements"]}});
  engine::BetsOptions options;
  options.ignore_race_cond_cols = {"date"};
  DayBets out;
  for (const std::string& r : races) {
    out[r] = bets_of(engine::bets_for_race(compiled, r, source, odds, *compiled.catalogue, options).bets);
  }
  return out;
}

// An application's rows by race (a race without bets is absent).
inline DayBets applied_by_race(const common::ordered_json& applied) {
  DayBets out;
  for (const auto& r : applied["rows"]) {
    out[r["race_id"].get<std::string>()].emplace_back(r["combo_disp"].get<std::string>(), r["stake_yen"].get<std::int64_t>());
  }
  return out;
}

inline std::vector<std::pair<std::string, std::int64_t>> bets_in(const DayBets& day, const std::string& race) {
  const auto it = day.find(race);
  return it == day.end() ? std::vector<std::pair<std::string, std::int64_t>>{} : it->second;
}

}  // namespace trv::testing
