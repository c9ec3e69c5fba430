#pragma once
// The helpers every results payload shares: the document guard, the
// share-mask helpers, the skip-reason words, the label tables, and the
// lookups of the rule behind a result and of its related saved results.
// The summary tab's payload is in results_overview, the detail tab's in
// results_detail.
//
// Pure screen-model code: no window, no thread, no database, no clock. The
// only files read are one rule file and a bounded number of saved results.
// Payloads are JSON objects in a fixed key order; texts are final and
// amounts travel as raw integers in yen. While the share mask is set, every
// formatted value that the mask covers is "＊＊＊"; raw amounts stay as they
// are, and the page shows the payload's mask_text in their place.

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/shared/label_json.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/results_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_view {

using results_doc::ResultsDoc;

inline constexpr std::array<std::string_view, 3> RESULT_REQUIRED_KEYS{"run_digest", "header", "races"};

// --- Label tables ------------------------------------------------------------

inline constexpr auto& MODE_LABEL = wording::ALLOC_MODE_LABEL;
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
inline constexpr std::size_t SCAN_LIMIT = 8;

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
// {mask, mask_text}, merged into every results payload.
common::ordered_json mask_flags(bool mask);

namespace detail {
// While masked, the line with every occurrence of each value's text hidden
// (wording::mask_values); else the line unchanged.
std::string mask_line(std::string_view line, const std::vector<common::json>& values, bool mask);
}  // namespace detail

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

}  // namespace trv::screens::results_view
