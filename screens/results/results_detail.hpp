#pragma once
// The detail tab's payload: one page of the model's detail rows, each row
// turned into its fourteen display texts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_detail_rows.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_view {

using results_doc::ResultsDoc;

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
