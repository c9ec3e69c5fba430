#pragma once
// The words of the editor screen's own controls: its head, the stage titles,
// the condition-tree, transform, score-table and ranking controls. The page
// asks for them once (edit_words) and holds none of its own. They stand
// here, beside the one screen that shows them, rather than in the shared
// dictionary, which every screen model includes.

#include <string_view>

#include "common/json.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::edit_session {

namespace editor_words {

using wording::labels;

inline constexpr std::string_view TITLE = "ルール作成";
inline constexpr std::string_view NEW_BUTTON = "新しいルール";
inline constexpr std::string_view UNNAMED_LABEL = "（名前のないルール）";
inline constexpr std::string_view UNSAVED_MARK = "未保存の変更あり";
inline constexpr std::string_view RECOUNT_BUTTON = "数え直す";
inline constexpr std::string_view COMPILE_OK_TEXT = "検査を通りました";
inline constexpr auto STAGE_LABELS = labels({
    {"race", "① レース条件"}, {"filter", "② 馬の絞り込み"}, {"score", "③ 得点表"}, {"priority", "④ 順位と買い方"}});
inline constexpr std::string_view CHOOSE_LABEL = "（選んでください）";
inline constexpr std::string_view VALUE_LABEL = "値";
// Words shared by the condition rows and the band rows (their bounds are
// named as the statistics popup names them).
inline constexpr auto ROW_WORDS = labels({
    {"column", "項目"}, {"transform", "変換"}, {"lo", wording::FS_LOWER_LABEL}, {"hi", wording::FS_UPPER_LABEL},
    {"range_dash", "〜"}, {"up", "↑"}, {"down", "↓"}, {"up_title", "上へ"}, {"down_title", "下へ"},
    {"remove", "削除"}, {"choose", CHOOSE_LABEL}});
inline constexpr auto TREE_WORDS = labels({
    {"cmp", "比較"}, {"value", VALUE_LABEL}, {"values", "値（カンマ区切り）"}, {"add_cond", "条件を足す"},
    {"add_group", "「または」の枠を足す"}, {"add_in_group", "枠に条件を足す"}, {"ungroup", "枠を外す"},
    {"remove_title", "削除する"}, {"group_and", "すべてを満たす"}, {"group_or", "いずれかを満たす（または）"}});
// The transforms a row or a table may choose, by the page's choice value.
inline constexpr auto TRANSFORM_LABELS = labels({
    {"", "そのままの値"}, {"rank:desc", "順位（大きい順に1位）"}, {"rank:asc", "順位（小さい順に1位）"},
    {"zscore", "偏差値"}});
inline constexpr auto SCORE_WORDS = labels({
    {"add_table", "得点表を足す"}, {"add_table_choice", "得点表を足す…"}, {"points", "点"}, {"values", VALUE_LABEL},
    {"else_points", "どの帯にも入らない値の点"}, {"missing_zero", "値がない馬は0点にする"},
    {"threshold", "合計得点のしきい値（空欄＝なし）"}, {"add_band", "帯を足す"}, {"remove_table", "表を削除"},
    {"remove_title", "帯を削除する"}, {"band_arrow", "→"}});
inline constexpr auto PRIORITY_WORDS = labels({
    {"bet_type", "券種"}, {"construction", "買い方"}, {"form", "選び方"}, {"n_top", "頭数 N"},
    {"m_partners", "相手の頭数 M"}, {"key", "順位を決めるキー"}, {"key_col", "キーの項目"}, {"invert", "順位を逆にする"},
    {"tiebreak", "同点のときのキー"}, {"tiebreak_col", "同点のときの項目"}, {"mode", "資金配分"},
    {"payout_on", "払戻額をそろえる（オフ: 1レース投入額を按分）"}, {"budget", "1レース投入額 B"},
    {"alloc_direction", "按分の向き"}, {"choose", CHOOSE_LABEL}, {"yen", "円"}});

}  // namespace editor_words

// All of the above as the page reads it: head, stages, tree (row and tree
// words), transforms [{name, label}], score (row and score words), priority.
common::ordered_json editor_words_view();

}  // namespace trv::screens::edit_session
