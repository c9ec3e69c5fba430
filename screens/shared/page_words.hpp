#pragma once
// The words of the page's own controls that no payload carries: the frame
// (the navigation and the share mask), the shared pieces (the pager, the
// progress bar's cancel, the dialog's answers), the joiners the page puts
// between host texts, and the control words of the screens that are drawn
// before any payload of theirs arrives. The page asks for them once at
// start-up (page_words) and holds no words of its own. They stand apart
// from the shared dictionary, which every screen model includes, because
// only the page's start-up reads them.

#include <string_view>

#include "common/json.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::page_words {

using wording::labels;

// The frame around every screen.
inline constexpr std::string_view NAV_LABEL = "画面";
inline constexpr auto NAV = labels({
    {"home", "ホーム"}, {"editor", "ルール作成"}, {"results", "検証結果"}, {"operate", "当日運用"},
    {"rules", "ルール管理"}, {"index", "指数取込"}, {"settings", "設定"}});
inline constexpr std::string_view MASK_LABEL = "共有マスク";

// The shared pieces.
inline constexpr auto PAGER = labels({{"label", "ページ"}, {"prev", "前へ"}, {"next", "次へ"}});
inline constexpr std::string_view CANCEL = "キャンセル";
inline constexpr std::string_view GO_ON = "続ける";
inline constexpr auto PROGRESS = labels({{"cancel", CANCEL}});
// The dialog's answers: to go on with what was asked, and to a yes-or-no question.
inline constexpr auto CONFIRM = labels({
    {"ok", GO_ON}, {"cancel", CANCEL}, {"yes", wording::BOOL_VALUE_LABELS.items[0].text},
    {"no", wording::BOOL_VALUE_LABELS.items[1].text}});

// What the page puts between the host's texts it shows on one line.
inline constexpr auto JOINERS = labels({
    {"gap", "　"}, {"list", "、"}, {"item", "・"}, {"range", "〜"}, {"colon", "："},
    {"paren_open", "（"}, {"paren_close", "）"}, {"slash", "　／　"}, {"corner", " ＼ "}});

// The results screen: the summary's card and chart titles, the detail
// tab's way back, the run panel's own fields and its cancel question.
inline constexpr auto SUMMARY = labels({
    {"hit_rate_bets", "的中率（買い目）"}, {"hit_rate_races", "的中率（レース）"},
    {"max_drawdown", "最大ドローダウン"}, {"streak", "最大連敗（レース）"}, {"equity", "累積損益"},
    {"histogram", "1レースの損益の分布"}, {"bin_width", "棒1本の幅"},
    {"histogram_scale", "縦軸はレース数の対数目盛です。左右の端は損益の最小と最大です。"},
    {"variants", "資金配分の比較"}, {"honest", "数え漏れのない内訳"}, {"provenance", "集計の素性"}});
inline constexpr auto DETAIL = labels({{"all", "すべての明細に戻す"}});
inline constexpr auto RUN = labels({
    {"start", "検証実行"}, {"database", "使うデータベース"}, {"database_missing", "ファイルがありません"},
    {"period", "期間"}, {"mode", "資金配分"}, {"stop", "中止する"}, {"go_on", GO_ON}});

// The rule management screen and the external index import screen.
inline constexpr std::string_view OPEN = "開く";
inline constexpr auto RULES = labels({
    {"open", OPEN}, {"open_result", OPEN}, {"show_results", "検証結果を見る"}, {"deleted", "「{name}」を削除しました"},
    {"detached", "編集中の内容はルール作成の画面に残っています（まだ保存していません）"}});
inline constexpr auto INDEX = labels({{"overwrite", "上書きする"}, {"cancel", wording::RULE_SAVE_CANCEL}});

// The per-value statistics popup: its close button, the two step buttons
// and the head of its tables' columns of the recoveries' yearly spreads.
inline constexpr auto POPUP = labels({
    {"close", "閉じる"}, {"minus", "－"}, {"plus", "＋"}, {"years", "年ごとの最小〜最大"}});

// All of the above as the page reads it: frame {nav_label, nav, mask}, then
// one object per group (pager, progress, confirm, joiners, summary, detail,
// run, rules, index, popup).
common::ordered_json page_words_view();

}  // namespace trv::screens::page_words
