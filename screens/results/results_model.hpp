#pragma once
// Figures of one parsed results document: the decided races and decided
// bets every figure is counted from (the same filters, in the same order, as
// the settlement summary), the equity curve with its drawdown and thinning,
// the losing streak, monthly profit and the profit histogram; the detail
// rows with paging and the self-vote measure, the flattened header and its
// differences, the honest-display counts and the warm-up line; the hold-out
// split; the overview record with the divergence judgement and the takeout
// reference. Integers only (yen, basis points); pure functions: no window,
// no database, no thread, no clock.
//
// One file per concern: results_rows (row helpers, decided races and bets),
// results_series, results_detail_rows, results_counts, results_holdout,
// results_provenance (flattened header, takeout) and results_overview_model.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_model {

using results_doc::ResultsDoc;
using results_lines::Summary;

inline constexpr std::array<std::string_view, 13> DETAIL_KEYS{
    "kind",         "race_id",    "date",          "bet_type",  "combo_disp", "bet_priority", "stake_yen",
    "settle_status", "return_yen", "odds_used_x10", "degrade_flags", "self_vote", "result"};
inline constexpr std::string_view ROW_KIND_BET = "bet";
inline constexpr std::string_view ROW_KIND_SKIP = "skip";
inline constexpr std::int64_t SELF_VOTE_T_PERCENT_X10 = 10;
inline constexpr std::int64_t HIST_BINS = 21;
inline constexpr std::int64_t HIST_BIN_UNIT = 100;
inline constexpr std::string_view DASH = wording::DASH;
inline constexpr std::int64_t PAGE_SIZE = 1000;
inline constexpr std::array<std::string_view, 3> SKIP_RESULTS{"no_candidates", "insufficient_partners",
                                                              "insufficient_picks_for_box"};
inline constexpr std::array<std::string_view, 4> CUT_KEYS{"dropped_by_U", "dropped_by_budget", "short_picks",
                                                          "short_partners"};
inline constexpr std::int64_t OOS_MIN_OUT_DECIDED = 50;
inline constexpr std::int64_t OOS_DIVERGENCE_PT_BP = 2000;

// --- Row helpers ---------------------------------------------------------------

// "YYYY-MM-DD" of the race id's first eight characters; "" unless they are
// eight digits.
std::string iso_date(std::string_view race_id);
// Pieces of two characters joined by "-" ("0512" → "05-12"); "" for none.
std::string combo_display(std::string_view combo);
// "-1,200円"; DASH for an absent value.
std::string yen(std::optional<std::int64_t> value);
// "1.0%".
std::string self_vote_threshold_text();
namespace detail {
// numer × 10000 ÷ denom rounded down; null for a denominator of 0 or absent.
std::optional<std::int64_t> ratio_bp(std::int64_t numer, std::optional<std::int64_t> denom);
}  // namespace detail

// --- Decided races and bets -----------------------------------------------------

namespace detail {
// Indexes of the mode's races, ascending race id (a ledger without mode is
// kept; another mode is skipped). UI_MODE_REQUIRED for a blank mode.
std::vector<std::uint32_t> races_in_mode(const ResultsDoc& doc, std::string_view mode);
}  // namespace detail

// The views below point into the document, which must outlive them.
struct DecidedRace {
  std::uint32_t race = 0;  // index into doc.races
  std::string_view race_id;
  std::optional<std::string_view> start_time;
  std::int64_t sum_stake = 0, sum_return = 0, n_hit = 0, profit = 0;
};
namespace detail {
// Races with at least one decided row of the mode (layer-1 races and
// refunded rows left out); UI_SETTLE_STATUS_DOMAIN for an unknown status.
std::vector<DecidedRace> decided_races(const ResultsDoc& doc, std::string_view mode);
}  // namespace detail

struct DecidedBetRow {
  std::uint32_t race = 0;
  std::int32_t bet_type = 0;
  std::string_view combo;
  std::int64_t stake = 0, ret = 0;
  int hit = 0;
  const results_doc::Bet* bet = nullptr;  // the race's bet row of the mode, or null
};
namespace detail {
std::vector<DecidedBetRow> decided_bet_rows(const ResultsDoc& doc, std::string_view mode);
}  // namespace detail

// --- Series -----------------------------------------------------------------------

struct EquityPoint {
  std::int64_t seq = 0;
  std::int64_t cum = 0;
  std::string date;
  friend bool operator==(const EquityPoint&, const EquityPoint&) = default;
};
struct Equity {
  std::vector<EquityPoint> points;
  std::int64_t final = 0;
  std::int64_t max_drawdown = 0;
  std::optional<std::int64_t> dd_at;
  std::string order;  // "time" or "race_id_fallback"
  common::ordered_json to_json() const;
};
Equity equity_curve(const ResultsDoc& doc, std::string_view mode);
std::int64_t max_losing_streak(const ResultsDoc& doc, std::string_view mode);
// Keeps the lowest and highest point of each of `width` slices;
// UI_ENVELOPE_WIDTH for a width below 1.
std::vector<EquityPoint> envelope(const std::vector<EquityPoint>& points, std::int64_t width);
// The thinned points and the index of the drawdown point (put back when
// thinning dropped it), or null when `dd_at` is not a whole number in range.
std::pair<std::vector<EquityPoint>, std::optional<std::size_t>> envelope_dd(const std::vector<EquityPoint>& points,
                                                                            std::int64_t width,
                                                                            const common::json& dd_at);
common::ordered_json points_json(const std::vector<EquityPoint>& points);

struct MonthlyRow {
  std::string month;
  std::int64_t profit = 0;
  std::int64_t n = 0;
};
std::vector<MonthlyRow> monthly_profit(const ResultsDoc& doc, std::string_view mode);
common::ordered_json monthly_json(const std::vector<MonthlyRow>& rows);

struct HistBin {
  std::int64_t lo = 0, hi = 0, count = 0;
};
struct Histogram {
  std::vector<HistBin> bins;
  std::int64_t n = 0;
  std::int64_t bin_width = 0;
  common::ordered_json to_json() const;
};
// Of a list of per-race profits, and of the display sequence.
Histogram histogram_of(const std::vector<std::int64_t>& profits);
Histogram profit_histogram(const ResultsDoc& doc, std::string_view mode);

// --- Detail rows ---------------------------------------------------------------------

bool self_vote_badge(std::int64_t stake_yen, std::optional<std::int64_t> votes_x100);

struct SelfVote {
  std::string ratio_str;
  bool badge = false;
  std::string pool_str;
};
namespace detail {
// Null without votes in the document or without an entry for the combination.
std::optional<SelfVote> self_vote(const ResultsDoc& doc, const results_doc::Race& race, std::int32_t bet_type,
                                  std::string_view combo, std::int64_t stake_yen);
}  // namespace detail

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

using FlatHeader = std::vector<std::pair<std::string, std::string>>;
struct HeaderChange {
  std::string key;
  std::optional<std::string> before, after;
};
namespace detail {
FlatHeader flatten_header(const common::json& header);
}  // namespace detail
std::vector<HeaderChange> header_diff(const common::json& header, const common::json& prev_header);

// --- Counts of the summary tab ------------------------------------------------------------

namespace detail {
// Results other than "bets", in order of first occurrence.
std::vector<std::pair<std::string, std::int64_t>> skip_breakdown(const ResultsDoc& doc, std::string_view mode);
}  // namespace detail
struct SkipSplit {
  std::int64_t rule = 0, data = 0;
};
namespace detail {
SkipSplit skip_split(const ResultsDoc& doc, std::string_view mode);
std::int64_t cancel_post_count(const ResultsDoc& doc, std::string_view mode);
std::int64_t zero_filled_count(const ResultsDoc& doc, std::string_view mode);
std::vector<std::pair<std::string_view, std::int64_t>> cut_breakdown(const ResultsDoc& doc, std::string_view mode);
std::optional<std::int64_t> gate_warning_count(const ResultsDoc& doc);
std::optional<std::int64_t> lit_badge_count(const ResultsDoc& doc, std::string_view mode);
std::optional<std::string> warmup_note(const results_doc::HeaderFields& header);
}  // namespace detail

// --- Hold-out split -------------------------------------------------------------------------

struct Divergence {
  std::string code;  // insufficient, divergence, consistent
  std::string message;
  std::vector<std::string> mask_values;
  common::ordered_json to_json() const;
};
namespace detail {
Divergence divergence_from_summaries(const Summary& in, const Summary& out);
}  // namespace detail
// Two results of the split form, each summarised under its own header's mode.
Divergence divergence_judgment(const ResultsDoc& in_doc, const ResultsDoc& out_doc);

bool is_sim_period_note(const common::json& oos);
std::pair<Summary, Summary> sim_period_split(const ResultsDoc& doc, std::string_view mode,
                                             std::string_view boundary_date);
struct SimPeriod {
  std::int64_t boundary_index = 0;
  std::string boundary_date;
  common::json exclude;
  std::pair<std::string, std::string> recovery_in, recovery_out;
  std::int64_t n_in = 0, n_out = 0;
  common::json in_races, out_races, basis;
  Divergence divergence;
  common::ordered_json to_json() const;
};
SimPeriod sim_period_model(const ResultsDoc& doc, std::string_view mode, const common::json& oos);

// --- Takeout reference and overview ------------------------------------------------------------

struct Takeout {
  bool available = false;
  std::optional<std::string> reason;
  std::optional<std::string> text;
  std::optional<std::int64_t> rate_bp_from, rate_bp_to;
  bool uniform = false;
  bool version_mismatch = false;
  common::ordered_json to_json() const;
};
Takeout takeout_reference(const results_doc::HeaderFields& header);
std::string takeout_line(const Takeout& takeout);

namespace detail {
std::string odds_condition_text(const ResultsDoc& doc, std::string_view mode);
}  // namespace detail

// Every number of a result's overview, keys in the fixed order.
// `prev` is the previous result of the same rule, `rule_doc` the rule
// document (null when absent).
common::ordered_json overview_model(const ResultsDoc& doc, const ResultsDoc* prev = nullptr,
                                    const common::json& rule_doc = nullptr);

}  // namespace trv::screens::results_model
