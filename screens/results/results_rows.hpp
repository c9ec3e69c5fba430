#pragma once
// The row helpers of the results model and the decided races and bets that
// every figure is counted from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screens/results/results_doc.hpp"
#include "screens/results/results_model.hpp"

namespace trv::screens::results_model {

inline constexpr std::int64_t SELF_VOTE_T_PERCENT_X10 = 10;

// "YYYY-MM-DD" of the race id's first eight characters; "" unless they are
// eight digits.
std::string iso_date(std::string_view race_id);
// Pieces of two characters joined by "-" ("0512" → "05-12"); "" for none.
std::string combo_display(std::string_view combo);
// "-1,200円"; DASH for an absent value.
std::string yen(std::optional<std::int64_t> value);
// "1.0%".
std::string self_vote_threshold_text();

// The views below point into the document, which must outlive them.
struct DecidedRace {
  std::uint32_t race = 0;  // index into doc.races
  std::string_view race_id;
  std::optional<std::string_view> start_time;
  std::int64_t sum_stake = 0, sum_return = 0, n_hit = 0, profit = 0;
};

struct DecidedBetRow {
  std::uint32_t race = 0;
  std::int32_t bet_type = 0;
  std::string_view combo;
  std::int64_t stake = 0, ret = 0;
  int hit = 0;
  const results_doc::Bet* bet = nullptr;  // the race's bet row of the mode, or null
};

namespace detail {

// numer × 10000 ÷ denom rounded down; null for a denominator of 0 or absent.
std::optional<std::int64_t> ratio_bp(std::int64_t numer, std::optional<std::int64_t> denom);

// Indexes of the mode's races, ascending race id (a ledger without mode is
// kept; another mode is skipped). UI_MODE_REQUIRED for a blank mode.
std::vector<std::uint32_t> races_in_mode(const ResultsDoc& doc, std::string_view mode);

// Races with at least one decided row of the mode (layer-1 races and
// refunded rows left out), in ascending race id; UI_SETTLE_STATUS_DOMAIN for
// an unknown status.
std::vector<DecidedRace> decided_races(const ResultsDoc& doc, std::string_view mode);

// The decided settlement rows of the mode, race by race, with the same
// filters as decided_races.
std::vector<DecidedBetRow> decided_bet_rows(const ResultsDoc& doc, std::string_view mode);

}  // namespace detail

}  // namespace trv::screens::results_model
