// The popup payloads with numbers: the numeric form opened on a row's
// bounds, its reference bins, the position rows over the held figures, the
// population line with the other conditions, and the category form with
// and without a pick.

#include <gtest/gtest.h>

#include "screens/popup/factor_payload.hpp"
#include "screens/popup/factor_popup.hpp"

namespace f = trv::screens::factor;
namespace sq = trv::common::sqlite;
using trv::common::json;
using trv::common::ordered_json;

namespace {

// Builds one row for a value and a year. The wins and the payout each fill two neighbouring
// fields, and the two sums are ten times the horses and the payout. The fixed dates are the ones
// the period and the yearly rate below come from.
f::QueryRow qrow(sq::Value v, std::int64_t year, std::int64_t n, std::int64_t wins, std::int64_t win_pay) {
  return {std::move(v), year, n, wins, wins, win_pay, win_pay, n * 10, win_pay * 10, std::string("2024-01-06"),
          std::string("2024-12-28")};
}

}  // namespace

TEST(FactorPayload, NumericFormOverTheHeldFigures) {
  // waku 1 has 299 horses, waku 2 has 300; 5 horses without a value.
  const f::FreqTable table = f::freq_from_rows({qrow(std::int64_t{1}, 2024, 299, 30, 4000),
                                                qrow(std::int64_t{2}, 2024, 300, 20, 1500), qrow(sq::Null{}, 2024, 5, 0, 0)});
  const f::Bins& bins = *f::bins_for("waku");
  // The eight waku values give eight ticks, with indexes 0 to 7; the rows below are addressed by
  // these indexes and not by the waku number.
  const f::Ticks ticks = f::ticks_of(nullptr, "waku", bins, 1, nullptr, std::nullopt);
  // Holds the figures once under the token and node id, so that factor_row can answer for other
  // positions without the table.
  const auto held = f::factor_held(7, "c3", "waku", "枠番", table, ticks, 1, "枠", nullptr);
  f::NumericInputs in;
  in.token = 7;
  in.nid = "c3";
  in.col = "waku";
  in.col_label = "枠番";
  in.lo_text = "1";  // write_lo with an empty upper: "le" at the last tick
  in.others = f::others_view({"applied", 2, "", true});
  const ordered_json p = f::factor_payload(in, table, *held);
  EXPECT_EQ(p["type"], "factor");
  EXPECT_EQ(p["missing"], 5);
  // The limit lies at 300 horses: 299 marks the bin as reference, 300 does not.
  EXPECT_EQ(p["bins"][0]["reference"], true);
  EXPECT_EQ(p["bins"][1]["reference"], false);
  EXPECT_EQ(p["initial"]["mode"], "le");
  EXPECT_EQ(p["initial"]["j"], 7);
  EXPECT_EQ(p["row"]["num"]["n"], 599);  // every value, the missing ones left out
  // The average covers the 5 horses without a value as well: 299 + 300 + 5 = 604.
  EXPECT_EQ(p["average"]["n"], 604);
  EXPECT_EQ(p["states"]["le"].size(), 8u);
  // The count of two other conditions in the text comes from the others view passed in above.
  EXPECT_EQ(p["disclosure"]["population"],
            "①と分析期間に当たるレースの出走馬のうち、②のほかの条件2件を通った馬（確定の単勝オッズがある馬・返還を除く・値なしを含む）");
  EXPECT_EQ(p["words"]["note"]["fine"], "この項目は1ずつ選べるので、1きざみのいちばん近い値に寄せました");
  EXPECT_TRUE(p["words"].contains("rate"));
  EXPECT_EQ(p["filters"]["period"], ordered_json::array({"2024-01-06", "2024-12-28"}));

  // Index 1 at both ends picks the second tick alone, so only the 300 horses of waku 2 are
  // counted.
  const ordered_json row = f::factor_row(*held, "range", 1, 1);
  EXPECT_EQ(row["mode"], "range");
  EXPECT_EQ(row["span"], ordered_json::array({1000, 2000}));
  EXPECT_EQ(row["num"]["n"], 300);
  EXPECT_EQ(row["heading"], "2〜2枠");
  EXPECT_EQ(row["write"], "反映すると条件の行は「2以上2以下」");
  // The period from 6 January to 28 December is 358 days with both ends, so 300 horses scale to
  // about 306 a year. The share is 300 of 604, or 49.7%.
  EXPECT_EQ(row["preview"][0][0], "300頭（1年あたり306頭・全体の49.7%）");
  EXPECT_EQ(row["preview"][1][1], "down");  // 20/300 against 50/604
  // The le mode is open below, so it takes 0 as its first index; a first index of 1 is refused.
  EXPECT_THROW(f::factor_row(*held, "le", 1, 3), f::FactorStatsError);
  EXPECT_EQ(f::factor_row(*held, "le", 0, 7)["write"], "反映すると条件の行は「1以上8以下」（下限は最小値を自動）");
}

// Runs one input through three states: nothing picked, two codes picked, and the same pick blocked
// by a notice.
TEST(FactorPayload, CategoryFormWithAndWithoutAPick) {
  std::vector<f::QueryRow> rows;
  // Code k gets 100 times k horses, so the codes 1 to 3 fall below and exactly on the reference
  // limit of 300.
  for (int code = 1; code <= 8; ++code) rows.push_back(qrow(std::to_string(code), 2024, 100 * code, code, 100 * code));
  const f::CatFreqTable table = f::cat_freq_from_rows(rows);
  f::CategoryInputs in;
  in.token = 3;
  in.nid = "c4";
  in.col = "sex";
  in.col_label = "性別";
  in.cmp = "in";
  in.undo = {"values", ""};
  const auto labels = [](const std::vector<std::string>& codes) {
    std::vector<std::string> out;
    for (const auto& c : codes) out.push_back("区分" + c);
    return out;
  };
  ordered_json p = f::category_payload(in, table, std::nullopt, std::nullopt, {"1", "2"}, labels);
  EXPECT_EQ(p["form"], "category");
  EXPECT_EQ(p["cats"].size(), 8u);
  // Eight categories stay without numbers; the ninth one added below switches them on.
  EXPECT_EQ(p["numbered"], false);
  EXPECT_EQ(p["preview"]["head"], "");
  EXPECT_EQ(p["preview"]["cond"][0], ordered_json::array({"", nullptr}));
  EXPECT_EQ(p["write"], "1つ以上選ぶと反映できます");
  EXPECT_EQ(p["can_apply"], false);
  // With no edit to apply, the key is still present and holds null.
  EXPECT_EQ(p["apply"], nullptr);
  EXPECT_EQ(p["cats"][0]["reference"], true);  // 100 horses
  EXPECT_EQ(p["cats"][2]["reference"], false);  // 300

  in.token = 4;
  in.pick = {"2", "3"};
  in.apply = f::FieldEdit{"values", "2,3"};
  // A ninth listed category (the row's own code) numbers the list.
  in.initial = {"9"};
  // Code 9 has no row in the table, yet it is listed last and marked as zero. The picked codes 2
  // and 3 add up to 200 + 300 = 500 horses.
  p = f::category_payload(in, table, std::nullopt, std::nullopt, {"1", "2"}, labels);
  EXPECT_EQ(p["numbered"], true);
  EXPECT_EQ(p["cats"][8]["zero"], true);
  EXPECT_EQ(p["pick"], ordered_json::array({"2", "3"}));
  EXPECT_EQ(p["preview"]["num"]["n"], 500);
  EXPECT_EQ(p["preview"]["head"], "性別を区分2・区分3にすると");
  EXPECT_EQ(p["write"], "反映すると条件の行は「区分2・区分3のいずれか」");
  EXPECT_EQ(p["apply"]["text"], "2,3");
  // Without workout tables nothing can be applied.
  in.token = 5;
  // The pick and the edit are still set from the step before, so it is the notice that turns
  // can_apply off.
  p = f::category_payload(in, table, std::nullopt, std::string("この DB には調教のデータがありません"), {}, labels);
  EXPECT_EQ(p["can_apply"], false);
  EXPECT_EQ(p["notice"], "この DB には調教のデータがありません");
}
