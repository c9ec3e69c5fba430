#pragma once
// The eight disclosure items on the limits of a back-test, filled with the
// values of one result or, in the generic form, with the dash for every
// value. Both forms come from one builder so that they never drift apart.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"

namespace trv::screens::results_model {

inline constexpr std::array<std::string_view, 8> DISCLOSURE_HEADINGS{
    "手法と出典", "前提", "確立していないこと", "データ側の限界", "返還・見送りの扱い", "探索回数", "試行数の注意", "免責・年齢"};
inline constexpr std::string_view ODDS_GAP_MEDIAN_PCT = "+14%";
inline constexpr std::string_view ODDS_GAP_WITHIN10_PCT = "28%";
inline constexpr std::string_view ODDS_GAP_LONGSHOT_MEDIAN_PCT = "+54%";

struct DisclosureItem {
  int number = 0;
  std::string heading;
  std::string text;
  friend bool operator==(const DisclosureItem&, const DisclosureItem&) = default;
};

// The five inserted values, as text, and whether the odds were those of
// the purchase time (a run on the time-series archive).
struct DisclosureValues {
  std::string b_text, level, n_layer1, trial_text, t_asof;
  bool purchase_time_odds = false;
};
namespace detail {
std::vector<DisclosureItem> disclosure_items(const DisclosureValues& values);
}  // namespace detail

// Of one result: `trial_count` is the number of trial runs of its rule, or
// absent. UI_MODE_REQUIRED and UI_SETTLE_STATUS_DOMAIN as the settlement
// summary refuses.
std::vector<DisclosureItem> disclosure_texts(const results_doc::ResultsDoc& doc,
                                             std::optional<std::int64_t> trial_count);
std::vector<DisclosureItem> disclosure_texts_generic();

// [[number, heading, text], ...].
common::ordered_json disclosure_json(const std::vector<DisclosureItem>& items);

}  // namespace trv::screens::results_model
