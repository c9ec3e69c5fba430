// The analysis and results-screen payloads over small hand-built documents:
// refusals before counting, cards and cross tables with their reasons in
// words, narrow tables and count notes, the share mask on cells and the
// histogram, the gate disclosure with and without a report, composition
// cards with their count and share texts, and the whole-screen frame.

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <set>

#include "screens/results/csv_export.hpp"
#include "screens/results/flow_model.hpp"
#include "screens/results/results_analysis.hpp"
#include "screens/results/results_axes.hpp"
#include "screens/results/results_detail.hpp"
#include "screens/results/results_overview.hpp"
#include "screens/results/results_overview_model.hpp"
#include "screens/results/results_screen.hpp"
#include "tests/screens/results/results_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace view = trv::screens::results_view;
namespace rd = trv::screens::results_doc;
using namespace trv::testing::results;
using trv::common::json;

namespace {

// Payloads keep their key order; this drops it by way of text, so that comparisons look at content
// alone. Tests that care about the order walk the ordered value itself.
json plain(const trv::common::ordered_json& value) { return json::parse(value.dump()); }

// Races of 2024 with one decided win bet each, head counts 5 .. 5+n−1,
// class 005 and a distance, and votes unless asked otherwise.
json screen_doc(int n, bool votes = true) {
  // Even indexes win 300 on a stake of 100 and odd ones lose, so three races give profits of 200,
  // -100 and 200: 600 returned on 300 staked. Many expected figures below follow from this
  // pattern, so changing it means working them out again.
  json races = json::array(), axes = json::object(), vote = json::object(), final_ref = json::object();
  for (int i = 0; i < n; ++i) {
    const std::string id = rid("20240106", i + 1);
    races.push_back(race(id, json::array({settle(i % 2 == 0 ? "hit" : "miss", 100, i % 2 == 0 ? 300 : 0)}), {},
                         json::array({bet("01", 100)})));
    // Distances rise by 150 from 1200. With three races they are 1200, 1350 and 1500, which puts
    // two races in the band up to 1400 and one in the next. Class, going and track are the same
    // for all, so those axes have a single value.
    axes[id] = {{"class_code", "005"}, {"baba_code", "1"}, {"headcount", 5 + i}, {"distance", 1200 + 150 * i},
                {"track_kind", "shiba"}};
    vote[id] = {{"1", {{"01", {{"popularity", i + 1}}}}}};
    final_ref[id] = {{"01", {{"final_x10", 25}}}};
  }
  json d = doc(races);
  // Added on top of what doc() builds. The refusal test uses a bare doc() without it as its
  // incomplete document, so tests that expect a payload set it.
  d["run_digest"] = "0000";
  d["race_axes"] = axes;
  // Leaving the votes out is how tests reach the state where the popularity axis has nothing to
  // work from; the rest of the document stays the same.
  if (votes) d["votes"] = vote;
  d["odds_final_ref"] = final_ref;
  return d;
}

// Each refusal must name its own identifier. The lambdas hold references to the two documents,
// which therefore have to outlive the list of cases.
TEST(AnalysisPayloads, RefusalsBeforeCounting) {
  const rd::ResultsDoc d = parsed(screen_doc(3));
  struct Case {
    std::function<void()> call;
    std::string identifier;
  };
  const rd::ResultsDoc incomplete = parsed(doc(json::array()));
  // The order of the checks shows in these cases: foo against foo is reported as unknown, not as
  // the same axis twice, so names are checked before the pair. class_distance is a valid card but
  // no valid side of a cross table.
  const std::vector<Case> cases = {
      {[&] { view::axes_payload(&d, "jockey"); }, "UI_AXIS_UNKNOWN"},
      {[&] { view::axes_cross_payload(&d, "distance", "distance"); }, "UI_CROSS_AXIS_SAME"},
      {[&] { view::axes_cross_payload(&d, "foo", "foo"); }, "UI_CROSS_AXIS_UNKNOWN"},
      {[&] { view::axes_cross_payload(&d, "class_distance", "year"); }, "UI_CROSS_AXIS_UNKNOWN"},
      {[&] { view::axes_payload(&incomplete, "year"); }, "UI_RESULT_INCOMPLETE"},
      {[&] { view::histogram_payload(nullptr); }, "UI_RESULT_INCOMPLETE"},
      {[&] { view::results_payload(&incomplete); }, "UI_RESULT_INCOMPLETE"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(refused_with(cases[i].call), cases[i].identifier) << i;
}

TEST(AnalysisPayloads, CardsInBothStates) {
  const rd::ResultsDoc d = parsed(screen_doc(3));
  const json card = plain(view::axes_payload(&d, "class_distance"));
  const auto ordered = view::axes_payload(&d, "class_distance");
  // The key order is part of what the payload promises, so it is read from the ordered value; the
  // plain copy would list the keys alphabetically.
  std::vector<std::string> order;
  for (const auto& [k, v] : ordered.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"axis", "label", "label_short", "warning", "columns", "mask", "mask_text",
                                             "available", "reason", "reason_text", "unavailable_text", "cells",
                                             "col_keys", "col_labels"}));
  EXPECT_EQ(card["label"], "クラス×距離帯別の回収率");
  EXPECT_EQ(card["columns"][4], json({{"key", "sum_stake"}, {"label", "Σ投入"}}));
  // Races 1 and 2 run over 1200 and 1350 and share the first band; race 3 over 1500 has the
  // second. Hence the first cell holds exactly the first two race ids.
  EXPECT_EQ(card["col_keys"], json({"-1400", "1401-1800"}));
  EXPECT_EQ(card["cells"][0]["race_ids"], json({rid("20240106", 1), rid("20240106", 2)}));
  EXPECT_TRUE(card["reason"].is_null() && card["unavailable_text"].is_null());

  json lacking = screen_doc(3);
  // Race 2 loses its distance while race 1 keeps the first band filled, so both columns stay and
  // the only possible change would be an extra column for the missing value.
  lacking["race_axes"][rid("20240106", 2)]["distance"] = nullptr;
  const rd::ResultsDoc with_none = parsed(lacking);
  const json none_col = plain(view::axes_payload(&with_none, "class_distance"));
  EXPECT_EQ(none_col["col_keys"], json({"-1400", "1401-1800"})) << "never the none column";

  // An axis that lacks its data is not refused with an error: the card still comes, marked
  // unavailable, with a reason code, the reason in words and an empty cell list.
  const rd::ResultsDoc no_votes = parsed(screen_doc(3, false));
  const json ninki = plain(view::axes_payload(&no_votes, "ninki"));
  EXPECT_FALSE(ninki["available"]);
  EXPECT_EQ(ninki["reason"], "no_votes");
  EXPECT_EQ(ninki["reason_text"], "この結果には確定票数が入っていません（実行し直すと出せます）。");
  EXPECT_EQ(ninki["unavailable_text"], "この見方は出せません： この結果には確定票数が入っていません（実行し直すと出せます）。");
  EXPECT_EQ(ninki["cells"], json::array());
  EXPECT_EQ(plain(view::axes_list())[7], json({{"key", "class_distance"}, {"label", "クラス×距離帯別の回収率"},
                                               {"label_short", "クラス×距離帯"}}));
}

TEST(AnalysisPayloads, CrossTablesNarrowNotesAndOptions) {
  // Fourteen races have head counts 5 to 18, one column each, which is enough to make the table
  // narrow. The percent sign then leaves the cells and is stated once as the unit of the table.
  const rd::ResultsDoc wide = parsed(screen_doc(14));
  const json narrow = plain(view::axes_cross_payload(&wide, "class", "headcount"));
  EXPECT_TRUE(narrow["value_narrow"]);
  EXPECT_EQ(narrow["value_unit"], "（単位：%）");
  EXPECT_EQ(narrow["col_keys"].size(), 14u);
  EXPECT_EQ(narrow["count_note"], "");
  EXPECT_EQ(narrow["label"], "クラス×頭数別の回収率");
  // The first cell is the race with 5 runners: 300 back on 100 is 300 percent, written without its
  // sign.
  EXPECT_EQ(narrow["cells"][0]["recovery_short"], "300");

  const rd::ResultsDoc d = parsed(screen_doc(3));
  const json year = plain(view::axes_cross_payload(&d, "class", "year"));
  EXPECT_FALSE(year["value_narrow"]);
  EXPECT_EQ(year["value_unit"], "");
  const json odds = plain(view::axes_cross_payload(&d, "odds", "class"));
  // Bets of one race can have different odds and so fall in different cells, which makes the race
  // counts of the cells add up to more than the races. Pairs made of race attributes have no such
  // note.
  EXPECT_EQ(odds["count_note"], "この組では、同じレースが複数のマス目に数えられます（マス目の「レース数」はのべの数え方です）");

  // One unavailable side is enough to make the whole table unavailable. The keys for its rows are
  // then absent rather than empty, while cells stays an empty list.
  const rd::ResultsDoc no_votes = parsed(screen_doc(3, false));
  const json refused = plain(view::axes_cross_payload(&no_votes, "ninki", "class"));
  EXPECT_FALSE(refused["available"]);
  EXPECT_EQ(refused["reason"], "no_votes");
  EXPECT_EQ(refused["count_note"], "");
  EXPECT_FALSE(refused.contains("row_keys"));
  EXPECT_EQ(refused["cells"], json::array());

  // Each selector leaves out the axis chosen on the other side: with class against distance, the
  // first list has no distance and the second no class. The user therefore cannot pick the same
  // axis twice.
  const json pair = plain(view::axes_cross_payload(&d, "class", "distance"));
  std::vector<std::string> v, h;
  for (const json& o : pair["options_v"]) v.push_back(o["value"]);
  for (const json& o : pair["options_h"]) h.push_back(o["value"]);
  EXPECT_EQ(v, (std::vector<std::string>{"year", "course", "odds", "ninki", "class", "baba", "headcount"}));
  EXPECT_EQ(h, (std::vector<std::string>{"year", "course", "odds", "ninki", "baba", "headcount", "distance"}));
  EXPECT_EQ(pair["options_h"][6], json({{"value", "distance"}, {"label", "距離帯"}}));
}

TEST(AnalysisPayloads, CrossTitlesSayByOnce) {
  const rd::ResultsDoc d = parsed(screen_doc(3));
  // The label of the year already ends in the suffix that the title adds, so as second axis it
  // must not get it again; a label such as that of the class does get it.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"class", "year", "クラス×年別の回収率"},
      {"course", "year", "競馬場×年別の回収率"},
      {"year", "class", "年別×クラス別の回収率"},
      {"class", "distance", "クラス×距離帯別の回収率"},
  };
  for (const auto& [v, h, title] : cases) {
    EXPECT_EQ(plain(view::axes_cross_payload(&d, v, h))["label"], title) << v << "×" << h;
  }
  EXPECT_EQ(plain(view::axes_payload(&d, "class_distance"))["label"], view::cross_title("クラス", "距離帯"))
      << "the gate card's title is the default pair's";
}

TEST(AnalysisPayloads, ShareMask) {
  // Masking hides ratios and leaves the figures they come from, so the masked table is compared
  // cell by cell with the open one.
  const rd::ResultsDoc d = parsed(screen_doc(3));
  const json open = plain(view::axes_cross_payload(&d, "class", "year"));
  const json masked = plain(view::axes_cross_payload(&d, "class", "year", true));
  EXPECT_TRUE(masked["mask"]);
  EXPECT_EQ(masked["mask_text"], "＊＊＊");
  ASSERT_EQ(masked["cells"].size(), open["cells"].size());
  for (std::size_t i = 0; i < open["cells"].size(); ++i) {
    const json& m = masked["cells"][i];
    EXPECT_EQ(m["recovery"], "＊＊＊");
    EXPECT_EQ(m["recovery_short"], "＊＊＊");
    // These stay readable under the mask: counts, sums, race ids and the cell's own key and label.
    for (const char* key : {"n_races", "n_bets", "n_hit", "sum_stake", "sum_return", "race_ids", "key", "label"}) {
      EXPECT_EQ(m[key], open["cells"][i][key]) << key;
    }
  }
  EXPECT_EQ(plain(view::axes_payload(&d, "year", true))["cells"][0]["recovery"], "＊＊＊");

  const json hist = plain(view::histogram_payload(&d, true));
  EXPECT_EQ(hist["bin_width_text"], "＊＊＊");
  // A bin is a list of lower edge, upper edge and count, so index 2 is the count.
  EXPECT_EQ(hist["bins"][0][2], plain(view::histogram_payload(&d))["bins"][0][2]) << "counts are never masked";
  json none = screen_doc(3);
  // With no settlements no race has a profit. The histogram then has no bins, a width of 0 shown
  // as a dash, and null for both ends of the profits, while n_bins keeps its usual 21.
  for (json& r : none["races"]) r["settlements"] = json::array();
  const rd::ResultsDoc empty = parsed(none);
  EXPECT_EQ(plain(view::histogram_payload(&empty)),
            json::parse(R"({"bins":[],"n":0,"bin_width":0,"n_bins":21,"bin_width_text":"—","profit_min":null,
                "profit_max":null,"mask":false,"mask_text":"＊＊＊"})"));
  // The mask wins over the dash, so a masked empty histogram looks the same as a masked full one
  // in this text.
  EXPECT_EQ(plain(view::histogram_payload(&empty, true))["bin_width_text"], "＊＊＊");
}

// Losses of one size and a long tail of wins: the first bin reaches down to
// a multiple of the width far below every loss, so the payload says where
// the profits end on both sides.
TEST(AnalysisPayloads, HistogramSaysWhereTheProfitsEnd) {
  json races = json::array();
  // With a stake of 1000 the profits are -1000 four times, 500 and 40000. At a width of 2000 the
  // four losses fall in the bin from -2000 to 0, whose lower edge is twice the real loss.
  const std::vector<std::int64_t> returns = {0, 0, 0, 0, 1500, 41000};
  for (std::size_t i = 0; i < returns.size(); ++i) {
    races.push_back(race(rid("20240106", static_cast<int>(i) + 1),
                         json::array({settle(returns[i] ? "hit" : "miss", 1000, returns[i])})));
  }
  json losses = doc(races);
  losses["run_digest"] = "0000";
  const rd::ResultsDoc d = parsed(losses);
  // Both ends are given as raw amounts, so they are the same with and without the mask.
  for (const bool mask : {false, true}) {
    const json hist = plain(view::histogram_payload(&d, mask));
    EXPECT_EQ(hist["bin_width"], 2000);
    EXPECT_EQ(hist["bins"][0], json::array({-2000, 0, 4})) << "the edges are multiples of the width";
    EXPECT_EQ(hist["profit_min"], -1000) << mask;
    EXPECT_EQ(hist["profit_max"], 40000) << mask;
  }
}

TEST(ScreenPayloads, GateDisclosure) {
  struct Case {
    json report;  // null: no gate report
    json count;
    std::string summary;
    json rows;
  };
  // A missing report and an empty one both mean that nothing was checked, and give a null count. A
  // report with an empty warning list means checked and clean, and gives 0. A warning without a
  // count shows a dash, and one without a detail an empty text.
  const std::vector<Case> cases = {
      {nullptr, nullptr, "データの欠けのチェックをしていない結果です。", json::array()},
      {json::object(), nullptr, "データの欠けのチェックをしていない結果です。", json::array()},
      {{{"warnings", json::array()}, {"n_races", 540}, {"sample_races", 120}}, 0, "警告 0件（対象レース 540／サンプル 120）",
       json::array()},
      {{{"warnings", json::array({{{"code", "GATE_X"}, {"target", "filter.items[0]"}, {"count", 3}, {"detail", "d"}},
                                  {{"code", "GATE_Y"}, {"target", "score"}}})},
        {"n_races", 10},
        {"sample_races", 10}},
       2,
       "警告 2件（対象レース 10／サンプル 10）",
       json::array({{{"code", "GATE_X"}, {"target", "filter.items[0]"}, {"count", 3}, {"detail", "d"}},
                    {{"code", "GATE_Y"}, {"target", "score"}, {"count", "—"}, {"detail", ""}}})},
  };
  for (const Case& c : cases) {
    json d = screen_doc(1);
    if (!c.report.is_null()) d["gate_report"] = c.report;
    const rd::ResultsDoc p = parsed(d);
    const json gate = plain(view::disclosure_payload(&p))["gate"];
    EXPECT_EQ(gate["count"], c.count) << c.report;
    EXPECT_EQ(gate["summary"], c.summary);
    EXPECT_EQ(gate["none_text"], "データの欠けのチェックをしていない結果です。");
    EXPECT_EQ(gate["columns"].size(), 4u);
    EXPECT_EQ(gate["rows"], c.rows);
    json masked = plain(view::disclosure_payload(&p, true));
    EXPECT_TRUE(masked["mask"]);
    // The flag is set back so that the whole payloads can be compared: nothing but the flag may
    // differ, since the disclosure holds no ratio to hide.
    masked["mask"] = false;
    EXPECT_EQ(masked, plain(view::disclosure_payload(&p)));
  }
}

TEST(ScreenPayloads, CompositionTexts) {
  struct Share {
    std::int64_t bp;
    std::string text;
  };
  // Shares come in hundredths of a percent and are rounded half up to one decimal: 3175 is 31.75
  // percent and shows as 31.8, 5 rounds up to 0.1 and 4 down to 0.0.
  for (const Share& s : std::vector<Share>{{3175, "31.8%"}, {4, "0.0%"}, {5, "0.1%"}, {6865, "68.7%"}, {10000, "100.0%"}}) {
    EXPECT_EQ(view::share_text(s.bp), s.text);
  }
  EXPECT_EQ(view::count_text(1200), "1,200");

  const rd::ResultsDoc d = parsed(screen_doc(4));
  const json section = plain(view::composition_payload(&d));
  ASSERT_EQ(section["cards"].size(), 6u);
  const json& track = section["cards"][1];
  EXPECT_EQ(track["label"], "芝・ダート・障害別");
  EXPECT_EQ(track["basis_text"], "分母＝母集団のレース 4");
  EXPECT_EQ(track["buckets"][0]["legend_text"], "芝 4件（100.0%）");
  EXPECT_EQ(track["buckets"][0]["hue"], 1);
  EXPECT_EQ(track["details_rows"][0], json({"芝", "4件", "100.0%"}));
  EXPECT_EQ(section["cards"][5]["label"], "芝・ダート・障害別") << "the pair takes the title of the track card";
  // All four races have the same track and going, yet twelve buckets are listed: combinations
  // without a race are kept with the rest.
  EXPECT_EQ(section["cards"][5]["buckets"].size(), 12u);
  // This card counts decided bets, not races. Both come to 4 here because each race has one bet.
  EXPECT_EQ(section["cards"][4]["basis_text"], "分母＝買い目（決着したもの） 4");
  EXPECT_EQ(section["layout"]["slots"][1],
            json::parse(R"({"kind":"split","axis":"track","split_axis":"track_baba","toggle_label":"馬場状態別",
                "default_on":false})"));
  EXPECT_EQ(section["layout"]["slots"][2]["options"][1], json({{"value", "class"}, {"label", "クラス別"}}));
  json masked = plain(view::composition_payload(&d, true));
  masked["mask"] = false;
  EXPECT_EQ(masked, section);

  json none = screen_doc(2);
  none["races"] = json::array();
  const rd::ResultsDoc empty = parsed(none);
  const json empty_section = plain(view::composition_payload(&empty));
  // With no races the cards are still delivered, each unavailable and with empty buckets, so the
  // layout keeps its places. The basis text states a denominator of 0 instead of vanishing.
  for (const json& card : empty_section["cards"]) {
    EXPECT_FALSE(card["available"]);
    EXPECT_EQ(card["total_text"], "—");
    EXPECT_EQ(card["buckets"], json::array());
    if (card["basis"] == "population") {
      EXPECT_EQ(card["basis_text"], "分母＝母集団のレース 0");
      EXPECT_EQ(card["reason_text"], "対象レースが0件です。");
    }
  }
  json skipped = screen_doc(2);
  // Races without settlements remain part of the population, so just the card based on decided
  // bets loses its data, and it gives a reason of its own.
  for (json& r : skipped["races"]) r["settlements"] = json::array();
  const rd::ResultsDoc all_skipped = parsed(skipped);
  const json cards = plain(view::composition_payload(&all_skipped))["cards"];
  EXPECT_EQ(cards[4]["reason_text"], "決着した買い目が0点です。");
  EXPECT_TRUE(cards[0]["available"]) << "the population still counts every race";
  json no_axes = screen_doc(2);
  // Missing attributes are a different state from having no races: the reason here opens with the
  // sentence that the view cannot be shown, which the text for zero races does not have.
  no_axes.erase("race_axes");
  const rd::ResultsDoc bare = parsed(no_axes);
  EXPECT_EQ(plain(view::composition_payload(&bare))["cards"][0]["reason_text"],
            "この見方は出せません： この結果にはレースの属性が入っていません（実行し直すと出せます）。");
}

// Every whole number of the open payload stands unchanged at its place in
// the masked one (raw amounts are the page's to mask), but for the paths
// that the mask empties on purpose.
void expect_numbers_kept(const json& open, const json& masked, const std::string& at,
                         const std::set<std::string>& emptied) {
  // The path is tested before anything else, so a listed path exempts its whole subtree, whatever
  // type the masked side has there. Paths start with a slash, as the walk begins with an empty
  // string.
  if (emptied.contains(at)) return;
  // Signed and unsigned whole numbers both count. Texts, booleans, nulls and fractions pass
  // unchecked, because the mask flag and the masked texts differ on purpose.
  if (open.is_number_integer()) {
    EXPECT_EQ(masked, open) << at;
  } else if (open.is_object()) {
    for (const auto& [key, value] : open.items()) {
      // Key and size are asserted before the lookup, because indexing constant JSON with an absent
      // key or past its end is undefined. A failed assertion leaves this level of the walk only.
      ASSERT_TRUE(masked.contains(key)) << at << "/" << key;
      expect_numbers_kept(value, masked[key], at + "/" + key, emptied);
    }
  } else if (open.is_array()) {
    ASSERT_TRUE(masked.is_array() && masked.size() == open.size()) << at;
    for (std::size_t i = 0; i < open.size(); ++i) expect_numbers_kept(open[i], masked[i], at + "/" + std::to_string(i), emptied);
  }
}

TEST(ScreenPayloads, MaskKeepsEveryRawAmount) {
  json with_refund = screen_doc(4);
  // The four races become: 200 won, 700 lost, 200 won, and one refund of 300. The refund must
  // appear in the refund figure and in no other sum.
  with_refund["races"][3]["settlements"] = json::array({settle("refunded", 300, 300)});
  // The settlement's stake is changed and the bet row keeps its 100, so the total of 900 below
  // also shows that the sums are taken from the settlements.
  with_refund["races"][1]["settlements"][0]["stake_yen"] = 700;
  const rd::ResultsDoc d = parsed(with_refund);
  struct Case {
    std::string name;
    std::function<trv::common::ordered_json(bool)> payload;
  };
  std::vector<Case> cases = {
      {"results", [&](bool mask) { return view::results_payload(&d, std::nullopt, mask); }},
      {"histogram", [&](bool mask) { return view::histogram_payload(&d, mask); }},
      {"cross class×year", [&](bool mask) { return view::axes_cross_payload(&d, "class", "year", mask); }},
      {"cross odds×ninki", [&](bool mask) { return view::axes_cross_payload(&d, "odds", "ninki", mask); }},
  };
  for (std::string_view axis : trv::screens::results_model::AXES) {
    // The axis is captured by value because the loop variable is gone when the lambdas are called;
    // the document outlives them and is held by reference.
    cases.push_back({"axes " + std::string(axis), [&d, axis](bool mask) { return view::axes_payload(&d, axis, mask); }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json open = plain(c.payload(false)), masked = plain(c.payload(true));
    // One path is exempt: the mask empties the interval point of the overview. In the other
    // payloads that path does not occur, so the exemption has no effect there.
    expect_numbers_kept(open, masked, "", {"/overview/interval_point"});
  }
  // The amounts themselves: the cards, the refund, the curve, the months,
  // the histogram's edges and width, the cells' sums.
  const json masked = plain(view::results_payload(&d, std::nullopt, true));
  const json& cards = masked["overview"]["cards"];
  // 100 + 700 + 100 staked and 300 + 0 + 300 returned give 900, 600 and a profit of -300. The
  // curve runs 200, -500, -300, so the largest fall is from 200 to -500, which is 700.
  EXPECT_EQ(cards["sum_stake"], 900);
  EXPECT_EQ(cards["sum_return"], 600);
  EXPECT_EQ(cards["profit"], -300);
  EXPECT_EQ(cards["max_drawdown"], 700);
  EXPECT_EQ(cards["recovery_main"], "＊＊＊");
  EXPECT_EQ(masked["overview"]["honest"]["refund"], json({{"count", 1}, {"amount", 300}}));
  EXPECT_EQ(masked["overview"]["equity"]["final"], -300);
  EXPECT_EQ(masked["overview"]["equity"]["points"][1][1], -500);
  EXPECT_EQ(masked["overview"]["monthly"][0]["profit"], -300);
  EXPECT_EQ(masked["histogram"]["bin_width"], 100);
  // The worst race lost 700, which is a multiple of the width of 100, so the first bin starts
  // exactly there and holds that one race.
  EXPECT_EQ(masked["histogram"]["bins"][0], json({-700, -600, 1}));
  EXPECT_EQ(masked["histogram"]["bin_width_text"], "＊＊＊");
  const json cell = plain(view::axes_payload(&d, "year", true))["cells"][0];
  EXPECT_EQ(cell["sum_stake"], 900);
  EXPECT_EQ(cell["sum_return"], 600);
  EXPECT_EQ(cell["recovery"], "＊＊＊");
}

// Every view over documents whose stakes or votes are negative: each
// percentage shows what the figures give (GMP once got a negative
// denominator here and corrupted the heap). The reader refuses a negative
// stake: those are put into the parsed form.
TEST(ScreenPayloads, NegativeStakesAndVotesAreShownAsTheFiguresGive) {
  rd::ResultsDoc stakes = parsed(screen_doc(3));
  // Settlements and bets are both changed, since the views draw on both. The returns stay 300, 0
  // and 300.
  for (rd::Settlement& s : stakes.settlements) s.stake_yen = -1000;
  for (rd::Bet& b : stakes.bets) b.stake_yen = -1000;
  json negative_votes = screen_doc(3);
  negative_votes["votes"][rid("20240106", 1)]["1"]["01"]["votes_x100"] = -1;
  // The two bad values sit in different races: race 1 has the negative votes for its own
  // selection, race 2 the negative total of the pool. The detail rows can then be checked one by
  // one.
  negative_votes["votes"][rid("20240106", 2)]["1"]["_pool"] = {{"total_votes_x100", -5}};
  const rd::ResultsDoc votes = parsed(negative_votes);
  trv::testing::TempDir dir;
  // The cast gives both pointers one type; the list could not be deduced from a pointer to a
  // mutable document and one to a constant document.
  for (const rd::ResultsDoc* spoiled : {static_cast<const rd::ResultsDoc*>(&stakes), &votes}) {
    const rd::ResultsDoc& d = *spoiled;
    EXPECT_NO_THROW(trv::screens::results_model::overview_model(d));
    EXPECT_NO_THROW(view::results_payload(&d));
    EXPECT_NO_THROW(view::detail_payload(&d, 1));
    for (std::string_view axis : trv::screens::results_model::AXES) EXPECT_NO_THROW(view::axes_payload(&d, axis));
    EXPECT_NO_THROW(view::axes_cross_payload(&d, "odds", "ninki"));
    EXPECT_NO_THROW(trv::screens::flow_model::flow_view(d));
    EXPECT_TRUE(plain(trv::screens::csv_export::export_bets(&d, dir / "b.csv", true, true))["ok"]);
    EXPECT_TRUE(plain(trv::screens::csv_export::export_results(&d, dir / "r.csv", nullptr, true, nullptr, true))["ok"]);
  }
  const json overview = plain(view::overview_payload(&stakes));
  EXPECT_EQ(overview["cards"]["recovery_main"], "-20.00%") << "600 returned on a stake of -3000";
  // All three races share one class and one year, so the single cell repeats the overall ratio:
  // 600 on -3000 is -20 percent.
  EXPECT_EQ(plain(view::axes_cross_payload(&stakes, "class", "year"))["cells"][0]["recovery_short"], "-20");
  const json rows = plain(view::detail_payload(&votes, 1))["rows"];
  EXPECT_EQ(rows[0]["sv_ratio"], "-100.00%") << "a stake of 100 on votes of -1 (in units of 100 yen)";
  // The pool total is also kept in units of 100 yen, so -5 is shown as -500 yen.
  EXPECT_EQ(rows[1]["sv_pool"], "-500円");
}

TEST(ScreenPayloads, WholeScreenFrame) {
  const rd::ResultsDoc d = parsed(screen_doc(3));
  const auto payload = view::results_payload(&d, std::nullopt, true);
  std::vector<std::string> keys;
  // The order of the sections is read from the ordered payload, before the conversion that would
  // lose it.
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tabs", "overview", "axes", "histogram", "disclosure", "population", "mask",
                                            "mask_text"}));
  const json p = plain(payload);
  EXPECT_EQ(p["tabs"], json({"概要", "分析", "明細"}));
  EXPECT_EQ(p["axes"]["layout"]["rows"],
            json::parse(R"([{"cards":["odds","class_distance"]},{"cards":["year","headcount"]},
                {"cards":["ninki","class"]},{"cards":["baba","course"]}])"));
  EXPECT_EQ(p["axes"]["cross"]["axis"], "class_distance");
  // Seven of the eight axes, because the one chosen on the other side is left out.
  EXPECT_EQ(p["axes"]["cross"]["options_v"].size(), 7u);
  EXPECT_EQ(p["axes"]["numbers_label"], "詳しい数字");
  EXPECT_TRUE(p["mask"]);
  // The flag given to the whole screen has to reach each section that carries one of its own; a
  // section that missed it would show open ratios on a masked screen.
  EXPECT_TRUE(p["histogram"]["mask"] && p["population"]["mask"] && p["disclosure"]["mask"]);
  // The overview section is the same as the overview payload asked for alone with the same
  // arguments, so the two ways of getting it cannot drift apart.
  EXPECT_EQ(p["overview"], plain(trv::screens::results_view::overview_payload(&d, std::nullopt, true)));
}

}  // namespace
