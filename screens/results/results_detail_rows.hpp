#pragma once
// The detail rows of the results model: one row per bet of the mode (or one
// skip row for a race without bets), the self-vote measure and paging.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_model.hpp"

namespace trv::screens::results_model {

inline constexpr std::array<std::string_view, 13> DETAIL_KEYS{
    "kind",         "race_id",    "date",          "bet_type",  "combo_disp", "bet_priority", "stake_yen",
    "settle_status", "return_yen", "odds_used_x10", "degrade_flags", "self_vote", "result"};
inline constexpr std::string_view ROW_KIND_BET = "bet";
inline constexpr std::string_view ROW_KIND_SKIP = "skip";
inline constexpr std::int64_t PAGE_SIZE = 1000;

bool self_vote_badge(std::int64_t stake_yen, std::optional<std::int64_t> votes_x100);

struct SelfVote {
  std::string ratio_str;
  bool badge = false;
  std::string pool_str;
};

struct DetailRow {
  std::string kind;
  std::string race_id;
  std::string date;
  std::optional<std::int32_t> bet_type;
  std::optional<std::string> combo_disp;
  std::optional<std::int64_t> bet_priority;
  std::optional<std::int64_t> stake_yen;
  std::optional<std::string> settle_status;
  std::optional<std::int64_t> return_yen;
  std::optional<std::int64_t> odds_used_x10;
  std::optional<std::string> degrade_flags;
  std::optional<SelfVote> self_vote;
  std::optional<std::string> result;
  std::optional<std::string> no_candidates_stage;
  // DETAIL_KEYS and no_candidates_stage, in that order.
  common::ordered_json to_json() const;
};
std::vector<DetailRow> detail_rows(const ResultsDoc& doc, std::string_view mode);
// (rows of the page, total pages); the page is clamped to 1 .. total.
std::pair<std::vector<DetailRow>, std::int64_t> page(const std::vector<DetailRow>& rows, std::int64_t page_no);
// The same page of `n` rows as the index range [from, to) and the total.
struct PageSpan {
  std::size_t from = 0, to = 0;
  std::int64_t total = 1;
};
PageSpan page_span(std::size_t n, std::int64_t page_no);

namespace detail {

// The self-vote measure of one bet: null without votes in the document or
// without an entry for the combination.
std::optional<SelfVote> self_vote(const ResultsDoc& doc, const results_doc::Race& race, std::int32_t bet_type,
                                  std::string_view combo, std::int64_t stake_yen);

}  // namespace detail

}  // namespace trv::screens::results_model
