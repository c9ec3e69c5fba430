/*
 * Builds the eight numbered disclosure items shown with a back-test result. Data runs one way: a
 * result's document is reduced to a handful of ready-made texts plus one flag, a shared builder
 * puts them into fixed Japanese sentences, and a last step turns the items into JSON. The generic
 * form skips the document and hands the builder dashes, so both forms share wording, order and
 * numbering.
 */
#include "screens/results/disclosure.hpp"

#include "screens/results/results_lines.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_model {

using common::ordered_json;

namespace {

constexpr std::string_view kItem1 =
    "信頼区間はブートストラップ法（percentile法・リサンプルB={b_text}回・{level}両側）で推定しています。リサンプルの単位はレースです。的中数などの目安表示は補助情報であり、判定には使っていません。";
constexpr std::string_view kItem2 =
    "この推定はレース間の独立を仮定しています。同一レース内の買い目は互いに相関するため、買い目単位ではなくレース単位でリサンプルしています。";
constexpr std::string_view kItem3 =
    "金融分野由来の多重検定補正（DSR等）の競馬への適用は、査読研究で確立していません。本ソフトは補正値を出さず、探索回数の表示にとどめています。percentile法は分布の歪みにより名目の信頼水準をやや下回ることがあります。分析期間／シミュレーション期間の乖離の判定（§1.6）は経験的な目安であり統計的検定ではないため、画面には出さず、保存した結果と成績CSVにだけ記録しています。";
constexpr std::string_view kItem4Layer1 = "確定オッズで代用した検証（該当{n_layer1}件）は主表示の集計から除外しています。";
constexpr std::string_view kItem4Final = "本ソフトの検証は確定オッズで計算しています（購入時点のオッズは使っていません）。";
constexpr std::string_view kItem4PurchaseTime =
    "本ソフトの検証は購入時点（発走{t_asof}分前）の時系列オッズで計算しています（確定オッズは使っていません）。";
// Follows whichever opening sentence the builder picks, so it must read correctly after all three.
// It reuses {t_asof}, which therefore has to be set even when the opening does not mention it.
constexpr std::string_view kItem4Rest =
    "複勝・ワイドのオッズは範囲値の最低側を使用しています。ワイドの時系列オッズはデータ提供元に存在しません。設定払戻額（オッズに応じて資金配分）では、複勝・ワイドは範囲オッズの最低側で払戻を揃えます（実際の払戻は上振れることがあります）。確定オッズは締切直前の板と一致しません。当方実測（中央10年・3,300レースの標本・発走{t_asof}分前の板との比較）では、単勝の乖離は中央値{median}・±10%以内は{within10}にとどまりました。乖離は帯で向きが変わり、50倍以上の人気薄では中央値{longshot}と確定側が高く（中位人気ではわずかに低く）出ます。人気薄を拾うルールほど、確定オッズで代用した成績は実態より高く出やすいと考えてください。";
constexpr std::string_view kItem5 =
    "回収率（主表示）は、勝負がついた買い目だけで計算しています（返還は除外・参考値で併記）。買わなかったレースは分母に入れていません（件数は内訳として表示）。";
constexpr std::string_view kItem6 =
    "このルールでの検証実行は累計{trial_text}回です。実行を重ねて良い結果だけを選ぶと、偶然の好成績を拾いやすくなります（回数はルールに記録され、リセットできません）。";
constexpr std::string_view kItem7 =
    "母数（レース数・買い目数）が小さい成績は偶然に大きく揺れます。数値は必ず対象期間・母数とあわせて読んでください。";
constexpr std::string_view kItem8Head =
    "本ソフトは過去データの検証ツールであり、投資助言・的中の保証・自動投票は行いません。過去の成績は将来の結果を保証しません。";
constexpr std::string_view kItem8Tail = "データの精度と、ご利用の投票サービスの約定については、使い方マニュアル §13.2 をご覧ください。";

}  // namespace

namespace detail {

std::vector<DisclosureItem> disclosure_items(const DisclosureValues& v) {
  using wording::fill;
  // The count is compared as text, so "0" is the one value that means no such races. A count of
  // "3" picks the first sentence even when purchase_time_odds is true; the flag matters only at
  // "0". The generic form's dash also differs from "0" and lands on the first sentence.
  const std::string first = v.n_layer1 != "0"      ? fill(kItem4Layer1, {{"n_layer1", v.n_layer1}})
                            : v.purchase_time_odds ? fill(kItem4PurchaseTime, {{"t_asof", v.t_asof}})
                                                   : std::string(kItem4Final);
  const std::string item4 = first +
      fill(kItem4Rest, {{"t_asof", v.t_asof},
                        {"median", ODDS_GAP_MEDIAN_PCT},
                        {"within10", ODDS_GAP_WITHIN10_PCT},
                        {"longshot", ODDS_GAP_LONGSHOT_MEDIAN_PCT}});
  // Position ties each text to DISCLOSURE_HEADINGS, so an entry moved here must move there too.
  // Texts copied without fill would show a placeholder literally if one were added to them.
  const std::array<std::string, 8> texts{
      fill(kItem1, {{"b_text", v.b_text}, {"level", v.level}}),
      std::string(kItem2),
      std::string(kItem3),
      item4,
      std::string(kItem5),
      fill(kItem6, {{"trial_text", v.trial_text}}),
      std::string(kItem7),
      std::string(kItem8Head) + std::string(app_settings::AGE_NOTE) + std::string(kItem8Tail)};
  std::vector<DisclosureItem> items;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Numbers start at 1: index 0 becomes item 1 with the first heading.
    items.push_back({static_cast<int>(i + 1), std::string(DISCLOSURE_HEADINGS[i]), texts[i]});
  }
  return items;
}

}  // namespace detail

std::vector<DisclosureItem> disclosure_texts(const results_doc::ResultsDoc& doc,
                                             std::optional<std::int64_t> trial_count) {
  const results_lines::Summary summary = results_lines::summarize_settlements(doc, doc.mode());
  DisclosureValues v;
  v.b_text = results_lines::number_or_dash(doc.confidence.B);
  v.level = results_lines::confidence_level_text(doc.confidence);
  // An empty level would leave a gap in the middle of item 1's sentence.
  if (v.level.empty()) v.level = std::string(wording::DASH);
  v.n_layer1 = std::to_string(summary.n_layer1_races);
  // An absent count differs from zero: zero prints "0", absent prints the not-recorded wording.
  v.trial_text = trial_count ? std::to_string(*trial_count) : std::string(wording::NOT_RECORDED);
  v.t_asof = results_lines::t_asof_text(doc.header_fields);
  v.purchase_time_odds = doc.header_fields.purchase_time_odds();
  return detail::disclosure_items(v);
}

std::vector<DisclosureItem> disclosure_texts_generic() {
  const std::string dash(wording::DASH);
  // Positional, in the member order of DisclosureValues: five texts, then the flag.
  return detail::disclosure_items({dash, dash, dash, dash, dash, false});
}

ordered_json disclosure_json(const std::vector<DisclosureItem>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  ordered_json out = ordered_json::array();
  for (const DisclosureItem& item : items) out.push_back(ordered_json::array({item.number, item.heading, item.text}));
  return out;
}

}  // namespace trv::screens::results_model
