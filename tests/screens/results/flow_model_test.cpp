// The flow diagram: stage counts from the ledgers, the header's population
// checked against them, the three refusals, the terminal card's interval
// line and mask, and the pending form.

#include "screens/results/flow_model.hpp"

#include <gtest/gtest.h>

#include "tests/screens/results/results_fixture.hpp"

namespace flow = trv::screens::flow_model;
using namespace trv::testing::results;
using trv::common::json;

namespace {

// Ledgers of the given (result, stage) counts; a "bets" race has one hit.
json ledger_doc(const std::vector<std::tuple<std::string, json, int>>& groups, json header) {
  json races = json::array();
  // Runs on across the groups, so every race gets an id of its own.
  int n = 0;
  for (const auto& [result, stage, count] : groups) {
    for (int i = 0; i < count; ++i) {
      // Each "bets" race stakes 100 and gets 200 back, which makes the recovery 200.00% however
      // many there are.
      json settlements = result == "bets" ? json::array({settle("hit", 100, 200)}) : json::array();
      races.push_back(race(rid("20240105", ++n), settlements, {{"result", result}, {"no_candidates_stage", stage}}));
    }
  }
  // Set here for all ledgers; the header is taken by value, so the caller's object is not changed.
  header["mode"] = "equal";
  return doc(races, header);
}

// The counts add up to 100 races, 61 of which drop out on the way to the 39 with bets.
const std::vector<std::tuple<std::string, json, int>> kExample = {
    {"not_target_race", nullptr, 40}, {"no_candidates", "filter", 10}, {"no_candidates", "score", 5},
    {"no_candidates", "rank", 3},     {"insufficient_partners", nullptr, 2},
    {"insufficient_picks_for_box", nullptr, 1}, {"bets", nullptr, 39}};

// Gives the identifier of the refusal, or an empty string when the diagram is drawn.
std::string refusal(const json& d) {
  try {
    flow::flow_view(parsed(d));
  } catch (const flow::FlowError& e) {
    return e.identifier();
  }
  return "";
}

TEST(FlowModel, StageCountsOfTheExample) {
  const json view = json::parse(flow::flow_view(parsed(ledger_doc(kExample, {{"n_races", 100}}))).dump());
  std::vector<int> stages;
  for (const json& s : view["stages"]) stages.push_back(s["count"].get<int>());
  // From 100 races: less 40 is 60, less 10 is 50, less 5 is 45. The fourth stage drops nothing,
  // and the fifth loses 3 + 2 + 1, which leaves 39.
  EXPECT_EQ(stages, (std::vector<int>{60, 50, 45, 45, 39}));
  ASSERT_EQ(view["drops"].size(), 7u);
  std::vector<std::string> drops;
  // A drop without a count shows as "-", whose dump has quotes; this tells a missing key from a
  // count of zero.
  for (const json& d : view["drops"]) drops.push_back(d["between"].get<std::string>() + "=" + d.value("count", json("-")).dump());
  EXPECT_EQ(drops, (std::vector<std::string>{"population-s1=40", "s1-s2=10", "s2-s3=5", "s3-s4=\"-\"", "s4-s5=3",
                                             "s4-s5=2", "s4-s5=1"}));
  EXPECT_EQ(view["drops"][3], json({{"between", "s3-s4"}, {"enum", nullptr}, {"label", "絞らない"}}));
  EXPECT_EQ(view["stages"][0], json({{"no", 1}, {"name", "レース条件"}, {"desc", "どのレースを対象にするか"}, {"kind", "tree"},
                                     {"element", "race_cond"}, {"between", "population-s1"}, {"count", 60}}));
  EXPECT_EQ(view["population"]["count"], 100);
  EXPECT_EQ(view["terminal"]["n_decided"], 39);
  EXPECT_EQ(view["terminal"]["recovery"], "200.00%");
  // Null means that the document has no gate report; a report without warnings gives 0, as
  // TerminalIntervalAndMask checks.
  EXPECT_TRUE(view["gate_warning_count"].is_null());
  EXPECT_TRUE(view["rule_hash16"].is_null());
  EXPECT_EQ(view["terminal"]["interval"], "信頼区間なし（この実行は区間を計算していません）");
  // The counts are keyed by result and stage together, so the three "no_candidates" groups stay
  // separate.
  const auto counts = flow::count_results(parsed(ledger_doc(kExample, {{"n_races", 100}})));
  EXPECT_EQ(counts.size(), 7u);
  EXPECT_EQ(counts.at({"no_candidates", "score"}), 5);
}

TEST(FlowModel, PopulationAndRefusals) {
  struct Case {
    std::vector<std::tuple<std::string, json, int>> groups;
    json header;
    std::string refusal;
  };
  // Adds one group to the example, so n_races in the cases has to grow by the same number to keep
  // the sums equal.
  auto with = [](std::tuple<std::string, json, int> extra) {
    auto groups = kExample;
    groups.push_back(std::move(extra));
    return groups;
  };
  // An n_races that is missing or not a number is not compared at all. A null stage is refused for
  // "no_candidates", and a stage on "bets" is as unknown as a new result, since the pair is what
  // counts. An empty ledger is fine as long as the header says zero races.
  const std::vector<Case> cases = {
      {kExample, {{"n_races", 100}}, ""},
      {kExample, {{"n_races", 101}}, "FLOW_COUNTS_MISMATCH"},
      {kExample, json::object(), ""},
      {kExample, {{"n_races", true}}, ""},
      {with({"no_candidates", ABSENT, 2}), {{"n_races", 102}}, ""},
      {with({"no_candidates", nullptr, 1}), {{"n_races", 101}}, "FLOW_STAGE_MISSING"},
      {with({"cancelled", nullptr, 1}), {{"n_races", 101}}, "FLOW_RESULT_UNKNOWN"},
      {with({"bets", "filter", 1}), {{"n_races", 101}}, "FLOW_RESULT_UNKNOWN"},
      {with({"no_candidates", "odds", 1}), {{"n_races", 101}}, "FLOW_RESULT_UNKNOWN"},
      {{}, {{"n_races", 3}}, "FLOW_COUNTS_MISMATCH"},
      {{}, {{"n_races", 0}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(ledger_doc(c.groups, c.header)), c.refusal) << c.header;

  // A missing stage key is reported before unknown results.
  auto both = with({"no_candidates", nullptr, 1});
  both.push_back({"cancelled", nullptr, 1});
  // The ledger has both faults, and the header gives no population, so the counts cannot be the
  // reason for the refusal.
  EXPECT_EQ(refusal(ledger_doc(both, json::object())), "FLOW_STAGE_MISSING");
  try {
    flow::flow_view(parsed(ledger_doc(with({"cancelled", nullptr, 1}), json::object())));
  } catch (const flow::FlowError& e) {
    // The detail names the offending race: the example fills the first 100 ids, so the added one
    // is number 101.
    EXPECT_EQ(std::string(e.what()),
              "FLOW_RESULT_UNKNOWN: 台帳に未知の result／段があります（result の値域=('bets', 'not_target_race', "
              "'no_candidates', 'insufficient_partners', 'insufficient_picks_for_box')・鍵の値域=(('bets', None), "
              "('not_target_race', None), ('no_candidates', 'filter'), ('no_candidates', 'score'), ('no_candidates', "
              "'rank'), ('insufficient_partners', None), ('insufficient_picks_for_box', None))・1レース: "
              "(2024010500000101 'cancelled')）");
  }
  // A population at the end of the int64 range: the remainder is exact, so
  // the counts do not add up (never an overflow).
  try {
    // The remainder at the fifth stage is the population less the 61 dropped races. From
    // -9223372036854775808 that gives -9223372036854775869, which does not fit in 64 bits and must
    // still be printed exactly.
    flow::flow_view(parsed(ledger_doc(kExample, {{"n_races", INT64_MIN}})));
    ADD_FAILURE() << "drawn";
  } catch (const flow::FlowError& e) {
    EXPECT_EQ(e.identifier(), "FLOW_COUNTS_MISMATCH");
    EXPECT_NE(e.detail().find("母集団=-9223372036854775808・"), std::string::npos) << e.detail();
    EXPECT_NE(e.detail().find("5段目の残り=-9223372036854775869・"), std::string::npos) << e.detail();
  }
  // A document without races: zero counts against the header's population.
  const json bare = {{"header", {{"mode", "equal"}, {"n_races", 0}}}};
  // The document has no "races" key at all, which counts as an empty ledger and agrees with
  // n_races 0.
  EXPECT_EQ(json::parse(flow::flow_view(parsed(bare)).dump())["stages"][4]["count"], 0);
}

TEST(FlowModel, TerminalIntervalAndMask) {
  json d = ledger_doc(kExample, {{"n_races", 100}, {"rule_hash", std::string(64, 'a')}, {"period", {"2024-01-05", "2024-01-05"}}});
  // In basis points, 9500 is 95.00% and 11020 is 110.20%; an alpha of 50 in thousandths gives the
  // 95% in the label.
  d["confidence"] = {{"available", true}, {"point_bp", 20000}, {"low_bp", 9500}, {"high_bp", 11020}, {"alpha_x1000", 50},
                     {"n_units", 39},     {"n_decided_bets", 39}, {"significant", false}, {"B", 2000}};
  d["gate_report"] = {{"warnings", json::array()}};
  json view = json::parse(flow::flow_view(parsed(d)).dump());
  EXPECT_EQ(view["terminal"]["interval"], "95%区間 [95.00%, 110.20%]／n=39");
  EXPECT_EQ(view["rule_hash16"], std::string(16, 'a'));
  EXPECT_EQ(view["population"]["period"], "2024-01-05〜2024-01-05");
  // An empty list of warnings is a count of zero, not null.
  EXPECT_EQ(view["gate_warning_count"], 0);
  // The third argument turns the mask on; the document is the same as before.
  view = json::parse(flow::flow_view(parsed(d), nullptr, true).dump());
  EXPECT_EQ(view["terminal"]["interval"], "95%区間 [＊＊＊, ＊＊＊]／n=39");
  EXPECT_EQ(view["terminal"]["recovery"], "＊＊＊");
  EXPECT_EQ(view["rule_hash16"], "＊＊＊");
  EXPECT_EQ(view["population"]["period"], "＊＊＊");
  // The mask covers the rates, the hash and the period. Race counts, n in the interval line and
  // the judgment stay readable.
  EXPECT_EQ(view["population"]["count"], 100);
  EXPECT_EQ(view["terminal"]["judgment"], "有意でない（信頼区間の下限が100%を下回る）");
  d["confidence"] = {{"available", false}, {"reason", "no_decided_races"}, {"n_units", 0}, {"n_decided_bets", 0}};
  // Without an interval there are no bounds to mask, so the line is written in full although the
  // mask is on.
  EXPECT_EQ(json::parse(flow::flow_view(parsed(d), nullptr, true).dump())["terminal"]["interval"],
            "区間 —  レース数 n=0（勝負のついた買い目 0点）");
  // No confidence block at all is a different case from one that is not available, and it has its
  // own text.
  d.erase("confidence");
  EXPECT_EQ(json::parse(flow::flow_view(parsed(d), nullptr, true).dump())["terminal"]["interval"],
            "信頼区間なし（この実行は区間を計算していません）");
}

TEST(FlowModel, PendingForm) {
  const json view = json::parse(flow::pending_flow_view().dump());
  EXPECT_EQ(view["population"], json({{"count", nullptr}, {"period", nullptr}}));
  // The drop between stages 3 and 4 may lack the key altogether, so a missing count passes as
  // null.
  for (const json& d : view["drops"]) EXPECT_TRUE(d.value("count", json(nullptr)).is_null()) << d;
  for (const json& s : view["stages"]) EXPECT_TRUE(s["count"].is_null());
  EXPECT_EQ(view["terminal"]["recovery_label"], "回収率（検証結果）");
  EXPECT_TRUE(view["terminal"]["recovery"].is_null());
  // The same seven drops as in a drawn diagram, so the layout does not change when the result
  // arrives.
  EXPECT_EQ(view["drops"].size(), 7u);
  EXPECT_EQ(view["labels"], json({{"btn_compile", "検査"}, {"btn_save", "保存"}, {"date_from", "（開始）"}, {"date_to", "（終了）"}}));
  EXPECT_TRUE(view["gate_warning_count"].is_null());
}

}  // namespace
