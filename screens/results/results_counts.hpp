#pragma once
// The honest-display counts of the summary tab: why races were not bet,
// horses cancelled after the candidates were taken, scores filled with 0,
// cut combinations, gatekeeper warnings, lit self-vote badges and the
// warm-up line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screens/results/results_doc.hpp"
#include "screens/results/results_model.hpp"

namespace trv::screens::results_model {

inline constexpr std::array<std::string_view, 3> SKIP_RESULTS{"no_candidates", "insufficient_partners",
                                                              "insufficient_picks_for_box"};
inline constexpr std::array<std::string_view, 4> CUT_KEYS{"dropped_by_U", "dropped_by_budget", "short_picks",
                                                          "short_partners"};

struct SkipSplit {
  std::int64_t rule = 0, data = 0;
};

namespace detail {

// Results other than "bets", in order of first occurrence.
std::vector<std::pair<std::string, std::int64_t>> skip_breakdown(const ResultsDoc& doc, std::string_view mode);
SkipSplit skip_split(const ResultsDoc& doc, std::string_view mode);
std::int64_t cancel_post_count(const ResultsDoc& doc, std::string_view mode);
std::int64_t zero_filled_count(const ResultsDoc& doc, std::string_view mode);
std::vector<std::pair<std::string_view, std::int64_t>> cut_breakdown(const ResultsDoc& doc, std::string_view mode);
std::optional<std::int64_t> gate_warning_count(const ResultsDoc& doc);
std::optional<std::int64_t> lit_badge_count(const ResultsDoc& doc, std::string_view mode);
std::optional<std::string> warmup_note(const results_doc::HeaderFields& header);

}  // namespace detail

}  // namespace trv::screens::results_model
