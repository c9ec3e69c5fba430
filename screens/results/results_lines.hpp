#pragma once
// The settlement summary of one allocation mode and the shared results
// texts made from a parsed results document: percentages from integers and
// basis points in exact decimal arithmetic, the two recovery rates, the
// confidence verdict and interval lines, the counts, conditions, database
// and gatekeeper lines, and the bundle of one finished run. The interval is only copied from
// the document, never recomputed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_lines {

inline constexpr std::string_view LAYER_ASOF = "asof";
inline constexpr std::string_view LAYER_LAYER1 = "layer1";
// The degrade flag of a race verified with final odds in place of
// purchase-time odds (a layer-1 race).
inline constexpr std::string_view OPTIMISTIC_FINAL_ODDS = "optimistic_final_odds";
// The odds of a run on the time-series archive, those of the purchase time
// ({t_asof}: minutes before the start, the dash when the header has none).
inline constexpr std::string_view TS_ON_ODDS_FMT = "購入時点オッズ（発走{t_asof}分前）";
inline constexpr std::string_view TS_ON_DISCLOSURE_FMT =
    "購入時点（発走{t_asof}分前）の時系列オッズで計算しています（確定オッズではありません）。";

inline constexpr auto RUN_WORDING = wording::labels({
    {"significant", "有意（信頼区間の下限が100%以上）"},
    {"not_significant", "有意でない（信頼区間の下限が100%を下回る）"},
    {"ci_missing", "信頼区間なし（この実行は区間を計算していません）"},
    {"reason_no_decided_races", "勝負のついた買い目が0件"},
    {"reason_below_min_units", "レース数が下限に満たない"},
    {"low_power", "検出力が低い（補助表示＝主判定には使いません）"},
    {"recovery_main", "回収率"},
    {"recovery_ref", "回収率（参考・返還込み）"},
    {"recovery_note", "返還込みは分子・分母に同額が入るため100%との差が必ず縮みます（一致は返還0件を意味しません＝返還件数・返還額で確認）。"},
    {"recovery_dash_note", "勝負のついた買い目が0件のため回収率は出しません（0%・100%とも表示しない）。"},
    {"optimistic_final", "確定オッズ供給＝締切後に確定した値（購入時点のオッズではありません）"},
    {"gate_none", "データの欠けのチェックをしていない結果です。"}});

struct Summary {
  std::string mode;
  std::string layer;
  std::int64_t n_bets = 0, n_decided = 0, n_hit = 0, n_miss = 0, n_refunded = 0;
  std::int64_t n_races_with_bets = 0, n_races_with_decided = 0, n_hit_races = 0;
  std::int64_t sum_stake_decided = 0, sum_return_decided = 0, sum_stake_refunded = 0;
  std::int64_t n_layer1_races = 0, n_layer2_races = 0;
  std::int64_t profit_decided = 0;
  // The keys in the fixed order.
  common::ordered_json to_json() const;
};

// The mode's integer totals over the races for which `keep` (given the
// race's index) holds, all races when it is empty. Refuses with UIReject:
// UI_MODE_REQUIRED for a blank mode, UI_LAYER_INVALID for another layer,
// UI_SETTLE_STATUS_DOMAIN for a status outside hit, miss, refunded.
Summary summarize_settlements(const results_doc::ResultsDoc& doc, std::string_view mode,
                              std::string_view layer = LAYER_ASOF,
                              const std::function<bool(std::size_t)>& keep = {});

// The mode's refusal, shared by every figure: UI_MODE_REQUIRED for a blank mode.
void require_mode(std::string_view mode);
// UI_SETTLE_STATUS_DOMAIN for a row outside hit, miss, refunded.
void check_status(const results_doc::ResultsDoc& doc, const results_doc::Settlement& row,
                  const results_doc::Race& race);
// Whether the race's flag words hold OPTIMISTIC_FINAL_ODDS.
bool is_layer1(const results_doc::ResultsDoc& doc, const results_doc::Race& race);

// numer × 100 ÷ denom rounded half up to `decimals` places and "%"; DASH
// when the denominator is 0 or absent.
std::string format_percent_ratio(std::int64_t numer, std::optional<std::int64_t> denom, int decimals = 2);
// bp ÷ 100 rounded half up to `decimals` places and "%"; DASH for null.
std::string format_bp(std::optional<std::int64_t> bp, int decimals = 2);

// (main, reference): DASH for both when nothing was decided or the decided
// stake is 0; the reference counts refunded stakes on both sides.
std::pair<std::string, std::string> format_recovery(const Summary& summary);

// (1000 − alpha_x1000) ÷ 10 without trailing zeros and "%"; "" without alpha.
std::string confidence_level_text(const results_doc::ConfidenceFields& confidence);
// (verdict, "info" or "warn").
std::pair<std::string, std::string> judgment_line(const results_doc::ConfidenceFields& confidence);
std::string interval_line(const results_doc::ConfidenceFields& confidence);

using wording::grouped;
// A whole number in decimal; the dash for none.
std::string number_or_dash(const std::optional<std::int64_t>& n);
// The header's purchase time in minutes before the start; the dash without one.
std::string t_asof_text(const results_doc::HeaderFields& header);
// The odds a result was computed with, for the odds line: "確定オッズ", or
// the purchase-time odds of a run on the time-series archive.
std::string odds_kind_text(const results_doc::HeaderFields& header);
// The summary's one line on the odds: final odds, or purchase-time odds.
std::string odds_disclosure(const results_doc::HeaderFields& header);

// "DB " name (DASH when absent), " ", the size with "," grouping (0 when
// absent), "バイト／時系列オッズ " and the time-series source's name, else
// its kind, else DASH. The database's hash is never shown.
std::string db_identity_line(const results_doc::HeaderFields& header);
// The three counts lines: target and bet counts, decided and refunded bets,
// the decided sums in yen (refunds left out); the header's n_races is DASH
// when absent.
std::vector<std::string> counts_lines(const Summary& summary, const results_doc::HeaderFields& header);
// Period, odds source (with the final-odds warning), allocation mode,
// purchase time and the shortened rule hash; missing values are empty.
std::string condition_line(const results_doc::HeaderFields& header, const results_doc::CliFields& cli);
// (number of warnings, the first `limit` lines and a line for the rest);
// without a report (0, the gate_none wording).
std::pair<std::int64_t, std::vector<std::string>> gate_summary(const results_doc::GateFields& gate,
                                                               std::int64_t limit = 5);
// The results texts of one finished run, keys in the fixed order, for the
// given mode (the header's mode when empty), layer asof. Refuses as
// summarize_settlements.
common::ordered_json summarize_run_output(const results_doc::ResultsDoc& doc, std::string_view mode = {});

}  // namespace trv::screens::results_lines
