#pragma once
// The payloads of the results screen's summary and detail tabs, and the
// helpers every results payload shares: the document guard, the share-mask
// helpers, the skip-reason words, the label tables, and the lookups of the
// rule behind a result and of its related saved results.
//
// Pure screen-model code: no window, no thread, no database, no clock. The
// only files read are one rule file and a bounded number of saved results.
// Payloads are JSON objects in a fixed key order; texts are final and
// amounts travel as raw integers in yen. While the share mask is set, every
// formatted value that the mask covers is "＊＊＊"; raw amounts stay as they
// are, and the page shows the payload's mask_text in their place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/shared/label_json.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_model.hpp"
#include "screens/shared/results_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_view {

using results_doc::ResultsDoc;

inline constexpr std::array<std::string_view, 3> RESULT_REQUIRED_KEYS{"run_digest", "header", "races"};

// --- Label tables ------------------------------------------------------------

inline constexpr auto& MODE_LABEL = wording::ALLOC_MODE_LABEL;
inline constexpr std::array<std::string_view, 3> MODE_ORDER{"equal", "equal_payout", "fixed_amount"};
inline constexpr auto& DIRECTION_LABEL = wording::ALLOC_DIRECTION_LABEL;
inline constexpr auto& BET_LABEL = wording::BET_TYPE_LABEL;

namespace detail {
inline constexpr std::string_view SHORT_PARTNERS_TEXT = "相手の頭数が足りなかった";
}  // namespace detail

inline constexpr auto CUT_LABEL = wording::labels({
    {"dropped_by_U", "上限点数（U）で切った"},
    {"dropped_by_budget", "1レースの予算で切った"},
    {"short_picks", "買える点数が足りなかった"},
    {"short_partners", detail::SHORT_PARTNERS_TEXT}});
inline constexpr auto SKIP_RESULT_LABEL = wording::labels({
    {"no_candidates", "買う馬を決められなかった（条件に残った馬がいない・並べ替えの基準が無い）"},
    {"insufficient_partners", detail::SHORT_PARTNERS_TEXT},
    {"insufficient_picks_for_box", "ボックスの頭数が足りなかった"},
    {"not_target_race", "対象外のレース"},
    {"race_started", "発走済み（当日情報の取得時点で発売が終わっていた）"}});
inline constexpr auto NO_CANDIDATES_STAGE_LABEL = wording::labels({
    {"filter", "条件に残った馬がいない"},
    {"score", "得点の条件で残った馬がいない"},
    {"rank", "並べ替えの基準を引けない馬しか残らなかった"}});
inline constexpr auto HONEST_ROW_LABEL = wording::labels({
    {"races", "対象レース数"},
    {"bet-races", "買い目が出たレース数"},
    {"bets", "買い目の数"},
    {"decided", "勝負がついた買い目"},
    {"hit", "的中した買い目"},
    {"hit-races", "的中したレース数"},
    {"sum-stake", "投入の合計（返還を除く）"},
    {"sum-return", "払戻の合計（返還を除く）"},
    {"profit", "損益（返還を除く）"},
    {"refund", "返還になった買い目"},
    {"cancel-post", "買い目を作る前に取り消された頭数"},
    {"skip-rule", "見送り（ルールの条件に合わなかった）"},
    {"skip-data", "見送り（オッズを引けなかった）"},
    {"skip-breakdown", "見送りの理由ごとの内訳"},
    {"layer1", "確定オッズで代用したレース"},
    {"layer2", "資金配分を単純な形に戻したレース"},
    {"zero-filled", "欠損を0点として数えた馬"}});

inline constexpr std::string_view DISCLAIMER = "過去の検証結果であり将来の的中・回収を保証しません。";
inline constexpr std::string_view MONTHLY_TITLE = "月次損益（決着レース単位・全期間を通し）";
inline constexpr std::string_view SOURCE_PREFIX = "出典 ";
inline constexpr std::string_view NOT_RUN = "未実行";
inline constexpr std::string_view VARIANT_CURRENT_FMT = "（この結果は{label}の1本です）";
inline constexpr std::string_view STATE_CURRENT = "current";
inline constexpr std::string_view STATE_VALUE = "value";
inline constexpr std::string_view STATE_NOT_RUN = "not_run";
inline constexpr std::size_t SCAN_LIMIT = 8;
inline constexpr std::int64_t EQUITY_ENVELOPE_WIDTH = 1520;

using wording::labels_json;

// The table's text for a code, else the code itself.
template <std::size_t N>
std::string label_or_code(const wording::LabelTable<N>& table, std::string_view code) {
  return std::string(table.find(code).value_or(code));
}

// --- Guard and share mask ------------------------------------------------------

// UIReject UI_RESULT_INCOMPLETE naming the missing keys of RESULT_REQUIRED_KEYS
// (all three for a null document). A null value counts as missing.
void require_result(const ResultsDoc* out);

// MASK_TEXT while masked (whatever the value, null and the dash included),
// else the value unchanged.
common::ordered_json masked(const common::ordered_json& value, bool mask);
std::string masked(const std::string& text, bool mask);
namespace detail {
// While masked, the line with every occurrence of each value's text hidden
// (wording::mask_values); else the line unchanged.
std::string mask_line(std::string_view line, const std::vector<common::json>& values, bool mask);
}  // namespace detail
// {mask, mask_text}, merged into every results payload.
common::ordered_json mask_flags(bool mask);

// The words of a skip result: the stage's text for no_candidates with a
// known stage, else SKIP_RESULT_LABEL; an unknown value gives `fallback`
// when given, else the value itself. Never raises.
std::string skip_reason_label(std::string_view value, std::optional<std::string_view> stage = std::nullopt,
                              std::optional<std::string_view> fallback = std::nullopt);

// header.population.oos.segment when it is a text, else null.
std::optional<std::string> segment_of(const ResultsDoc& doc);

// --- Lookups -----------------------------------------------------------------------

// The rule document behind a result: `doc` null and `error` null when the
// header names no rule hash or no such rule file exists; `error` the text
// "IDENT: path（detail）" when the rule file store refuses the file.
struct RuleDocLookup {
  common::json doc;  // null when there is none
  std::optional<std::string> error;
};
// The file is the first 16 characters of header.rule_hash and ".json" in
// the rules folder (the data folder's when none is given). Only a hash whose
// first 16 characters are lower-case hexadecimal names a file, and only a
// regular file directly inside the rules folder is read. Read and parse
// failures other than the store's refusals are raised.
RuleDocLookup load_rule_doc(const ResultsDoc& out, const std::optional<std::filesystem::path>& rules_dir = std::nullopt);

using results_store::result_entries;

// The saved results related to a document: the newest other saved result of
// the same rule-hash prefix and segment (prev_out), and the newest of each
// segment of a split run (in_out, out_out; the document itself for its own
// segment). At most SCAN_LIMIT candidates are opened; unreadable ones are
// skipped. The pointers stay valid while the record lives.
struct Related {
  const ResultsDoc* prev_out = nullptr;
  const ResultsDoc* in_out = nullptr;
  const ResultsDoc* out_out = nullptr;
  std::vector<std::shared_ptr<const ResultsDoc>> held;
};
Related find_related(const std::optional<std::filesystem::path>& out_path, const ResultsDoc& out);

// A saved result for a listed file: the parsed document, or null when the
// file is not a regular ".json" file directly inside `folder`, cannot be
// read or parsed, or does not hold a JSON object.
std::shared_ptr<const ResultsDoc> load_listed_result(const std::filesystem::path& path,
                                                     const std::filesystem::path& folder);

// What the results screen payload of a document reads besides the document,
// as one text that changes whenever any of it may have: the rule file the
// document names (the default rules folder's) and every saved result of the
// results folder, each by path, size and modification time.
std::string related_stamp(const ResultsDoc& out);

// --- Summary tab ------------------------------------------------------------------

// Whether the share mask hides the value of a flattened header key: the
// periods (leaves period, boundary_date, race_date_range), the rule hash,
// and the identity of the data: every master_db. and ts_source. key, the
// database's first date and the warm-up cutoff made from it (leaves
// db_left_edge, warmup_cutoff), the index sources.
bool header_value_masked(std::string_view key);

// The summary tab. The related runs are searched only when `out_path` is given.
common::ordered_json overview_payload(const ResultsDoc* out,
                                      const std::optional<std::filesystem::path>& out_path = std::nullopt,
                                      bool mask = false);

// --- Detail tab ---------------------------------------------------------------------

struct DetailColumn {
  std::string_view key;
  std::string_view title;
  std::string_view source;  // the detail-row key it is drawn from
};
inline constexpr std::array<DetailColumn, 14> DETAIL_COLUMNS{{
    {"kind", "種別", "kind"},
    {"race_id", "レースID", "race_id"},
    {"date", "日付", "date"},
    {"bet_type", "券種", "bet_type"},
    {"combo_disp", "買い目", "combo_disp"},
    {"bet_priority", "優先", "bet_priority"},
    {"stake_yen", "投入", "stake_yen"},
    {"settle_status", "結果", "settle_status"},
    {"return_yen", "払戻", "return_yen"},
    {"odds_used_x10", "使用オッズ", "odds_used_x10"},
    {"degrade_flags", "注意マーク", "degrade_flags"},
    {"result", "見送り理由", "result"},
    {"sv_ratio", "自己投票比率", "self_vote"},
    {"sv_pool", "プール規模", "self_vote"},
}};
inline constexpr auto KIND_LABEL = wording::labels({{"bet", "買"}, {"skip", "見送"}});
inline constexpr std::string_view BADGE_MARK = "（注意）";
inline constexpr std::string_view SELF_VOTE_NOTE_NONE =
    "自己投票の目安（右2列）： この結果には確定票数が入っていないため出せません（実行し直すと出せます）。";
inline constexpr std::string_view SELF_VOTE_NOTE_FMT =
    "自己投票の目安（右2列）： レース後に確定した票数から計算した事後の目安で、締切前の投票のようすを再現したもので"
    "はありません。比率は確定した票数の生値から計算しています（返還のぶんを差し引いた票数ではありません）。バッジ{badge}"
    "は目安の比率が {threshold} を超えたときに点きます（表示だけで、集計値は変わりません）。";

// The words of a stored flag list: each token "name[:argument]" in its
// words (the argument put in), tokens without words as they are, joined by
// "／"; the empty list stays empty.
std::string flag_words(std::string_view flags);
// Odds in tenths with one decimal and "倍" ("12.3倍").
std::string odds_text(std::int64_t odds_x10);

// One page of the detail tab: the rows of the result's mode narrowed to
// `race_ids` (null for all; ids compared as text), page `page_no` (clamped),
// each row as the fourteen display texts.
common::ordered_json detail_payload(const ResultsDoc* out, std::int64_t page_no = 1,
                                    const common::json& race_ids = nullptr, std::string_view drill_note = "",
                                    bool mask = false);
// The same over the document's detail rows made once (results_model::detail_rows
// of its mode), for a caller that shows many pages of one document.
common::ordered_json detail_payload(const ResultsDoc* out, const std::vector<results_model::DetailRow>& all,
                                    std::int64_t page_no, const common::json& race_ids, std::string_view drill_note,
                                    bool mask);

}  // namespace trv::screens::results_view
