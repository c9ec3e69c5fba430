// Bet determination over fake races: conditions, premises of the race data,
// ranking and tie-breaks, combinations, caps and budgets, odds provenance,
// ledger counts and index rank keys.
#include "engine/bets/bets.hpp"

#include <gtest/gtest.h>

#include "engine/base/combos.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/index/index_attach.hpp"
#include "tests/engine/fakes.hpp"

namespace trv::engine {

// The run's index provider plugs straight into determination.
template class IndexValuesOf<ExternalIndexProvider>;

namespace {

using namespace trv::engine::testing;
using common::json;
using common::parse_json;

// The one race of these tests. The fake sources are keyed by it, and the expected stop messages
// are built from it.
const std::string R = "2020010106010101";

// Elements of a plain rule: top 3 by score, win bets, at most 5, equal 1000 yen.
json base_elements() {
  // A new object is returned on each call, so a test can edit its copy freely. Bands take their
  // lower end and leave out the upper: a weight of 450 earns 2 points, not 1. The budget of 1000
  // yen makes 10 units of 100 yen.
  return parse_json(R"({
    "race_cond": {"op": "and", "items": []},
    "filter": {"op": "and", "items": []},
    "score": {"tables": [{"col": "horse_weight", "else_points": 0, "bands": [
        {"lo": 400, "hi": 450, "points": 1}, {"lo": 450, "hi": 500, "points": 2}, {"lo": 500, "hi": 600, "points": 3}]}],
      "threshold": null},
    "rank": {"form": "top_n", "n_top": 3, "key": {"kind": "score"}},
    "construction": {"bet_type": "tansho", "construction": "point", "U": 5},
    "allocation": {"mode": "equal", "B": 1000}})");
}

// Fixture with one race of eight horses and a win board. Tests edit the fakes or the rule's json,
// then go through run or stop, which compile the rule afresh, so an edit to the json takes effect
// on the next call.
class BetsTest : public ::testing::Test {
 protected:
  ColumnMeta meta = load();
  FakeEntrySource es;
  FakeOddsProvider odds;

  // Besides the framework's call before a test, some tests call this themselves to undo their
  // edits. It replaces the race and the cells of the win board; other boards and the list of
  // boards asked for stay as they are.
  void SetUp() override {
    FakeRace race;
    race.row->emplace("distance", std::int64_t{1600});
    race.row->emplace("date", std::string("2020-01-01"));
    // Horse weights 410, 420, ... 480 for horses 1 to 8.
    for (int u = 1; u <= 8; ++u) race.entries.push_back(horse(u, {{"horse_weight", std::int64_t{400 + 10 * u}}}));
    es.races[R] = race;
    OddsCells win;
    // Win odds in tenths rise with the horse number, from 20 for horse 1 to 90 for horse 8, so an
    // order by odds can be told from an order by weight score.
    for (int u = 1; u <= 8; ++u) win[canon1(u)] = OddsCell{10 * (u + 1), "ok"};
    // Key 1 is the win board. Assigning the cells alone keeps the board's other settings.
    odds.boards[{R, 1}].cells = win;
  }

  CompiledRule compile(const json& elements, const CompileContext& context = {}) {
    return compile_rule(json{{"rule_format", 1}, {"elements", elements}}, context, &meta);
  }
  BetsResult run(const json& elements, const BetsOptions& options = {}) {
    return bets_for_race(compile(elements), R, es, odds, meta, options);
  }
  // Gives the full text of the FailLoud raised while compiling or determining, or "no stop" if
  // there was none. Exceptions of other types pass through and fail the test. With filter_only the
  // rule goes through the filter pass instead of the full determination.
  std::string stop(const json& elements, bool filter_only = false) {
    try {
      const CompiledRule c = compile(elements);
      if (filter_only) {
        filter_pass_for_race(c, R, es, odds, meta);
      } else {
        bets_for_race(c, R, es, odds, meta);
      }
    } catch (const FailLoud& e) {
      return e.what();
    }
    return "no stop";
  }
  static std::vector<std::string> combos_of(const BetsResult& r) {
    std::vector<std::string> out;
    for (const auto& b : r.bets) out.push_back(b.combo);
    return out;
  }
  static std::vector<std::int64_t> stakes_of(const BetsResult& r) {
    std::vector<std::int64_t> out;
    for (const auto& b : r.bets) out.push_back(b.stake_yen);
    return out;
  }
};

TEST_F(BetsTest, EqualStakesOnTheTopThree) {
  const BetsResult r = run(base_elements());
  // Weights 410..480: horses 5 to 8 score 2 (450..480), horses 1 to 4 score 1;
  // equal scores go by horse number.
  EXPECT_EQ(combos_of(r), (std::vector<std::string>{"05", "06", "07"}));
  // Ten units over three bets leave one over, which goes to the first priority: 4, 3, 3 units.
  EXPECT_EQ(stakes_of(r), (std::vector<std::int64_t>{400, 300, 300}));
  // A reference into r, so r has to outlive it.
  const RaceLedger& l = r.ledger;
  EXPECT_EQ(l.result, "bets");
  EXPECT_EQ(l.len_combos, 3);
  EXPECT_EQ(l.n, 3);
  EXPECT_EQ(l.units_B, 10);
  EXPECT_EQ(l.B_eff, 1000);
  EXPECT_EQ(l.cut_reason, "none");
  EXPECT_EQ(l.U, 5);
  EXPECT_EQ(l.start_time, "1510");
  EXPECT_EQ(r.bets[0].bet_priority, 1);
  EXPECT_EQ(r.bets[2].bet_priority, 3);
  EXPECT_EQ(r.bets[0].odds_provenance, "none");  // no odds read
  EXPECT_FALSE(r.bets[0].asof_time);
  // Neither the filter, the ranking nor equal stakes need odds here, so no board may be asked for.
  EXPECT_TRUE(odds.asked.empty());
}

TEST_F(BetsTest, RaceConditionPasses) {
  json el = base_elements();
  // False without the headcount: refused before the entries are read.
  el["race_cond"] = parse_json(R"({"op":"and","items":[{"col":"distance","cmp":"eq","value":1200},
      {"col":"headcount_at_sale","cmp":"between","lo":1,"hi":18}]})");
  BetsResult r = run(el);
  // The distance is 1600, so the first leaf is false and the race is refused whatever the
  // headcount would be.
  EXPECT_EQ(r.ledger.result, "not_target_race");
  EXPECT_EQ(es.entries_calls, 0);
  EXPECT_EQ(r.ledger.cancel_pre_removed, 0);
  EXPECT_TRUE(r.ledger.missing_counts.empty());
  // This is set because the condition names the headcount, even though the race was refused before
  // it was known.
  EXPECT_EQ(r.ledger.headcount_t8_dependent, 1);
  EXPECT_TRUE(r.bets.empty());

  // The headcount alone is judged in the second pass, after cancellations.
  es.races[R].entries[2].values["ijo_kubun"] = std::int64_t{1};
  // The list of cancelled horses has to agree with the abnormality code set on horse 3, otherwise
  // the cross-check of the two stops the run.
  es.races[R].cancel_pre = {3};
  // Eight horses were entered, but one is cancelled, so the headcount is 7 and a condition of 8
  // refuses the race.
  el["race_cond"] = parse_json(R"({"op":"and","items":[{"col":"headcount_at_sale","cmp":"eq","value":8}]})");
  r = run(el);
  EXPECT_EQ(r.ledger.result, "not_target_race");
  // This refusal comes after the entries were read, so unlike in the first pass the cancellation
  // is counted.
  EXPECT_EQ(r.ledger.cancel_pre_removed, 1);
  el["race_cond"]["items"][0]["value"] = 7;
  r = run(el);
  EXPECT_EQ(r.ledger.result, "bets");
  EXPECT_EQ(r.ledger.cancel_pre_removed, 1);

  // An ignored column is true in both passes.
  el["race_cond"] = parse_json(R"({"op":"and","items":[{"col":"date","cmp":"between","lo":"2021-01-01","hi":"2021-12-31"}]})");
  EXPECT_EQ(run(el).ledger.result, "not_target_race");
  // The race is dated 2020-01-01, outside the 2021 range; ignoring the column lets it through.
  BetsOptions operate;
  operate.ignore_race_cond_cols = {"date"};
  EXPECT_EQ(run(el, operate).ledger.result, "bets");
  // The filter pass takes the same options. Horse 3 is absent from the kept horses because it was
  // cancelled, not because of the filter, which is empty.
  const FilterPass fp = filter_pass_for_race(compile(el), R, es, odds, meta, operate);
  EXPECT_TRUE(fp.target);
  EXPECT_EQ(fp.kept, (std::vector<int>{1, 2, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(filter_pass_for_race(compile(el), R, es, odds, meta).target);
}

TEST_F(BetsTest, PremisesOfTheRaceData) {
  // edit spoils one premise of a good race; message is the whole text the stop must carry.
  struct Case {
    const char* name;
    std::function<void(FakeRace&)> edit;
    std::string message;
  };
  // Entries are indexed from 0, so entries[1] is horse 2 and entries[7] is horse 8.
  const std::vector<Case> cases = {
      {"outside the population", [](FakeRace& r) { r.in_population = false; },
       "ASSERT_POPULATION: 母集団外レース: " + R},
      {"no race row", [](FakeRace& r) { r.row.reset(); }, "ASSERT_POPULATION: races行なし: " + R},
      {"unknown abnormality code", [](FakeRace& r) { r.entries[1].values["ijo_kubun"] = std::int64_t{2}; },
       "ASSERT_IJO_DOMAIN: 未知の異常区分 2（" + R + "）"},
      {"repeated horse number", [](FakeRace& r) { r.entries[1].values["umaban"] = std::int64_t{1}; },
       "ASSERT_UMABAN: 馬番の一意性/値域の破れ（" + R + "）"},
      {"horse number 19", [](FakeRace& r) { r.entries[7].values["umaban"] = std::int64_t{19}; },
       "ASSERT_UMABAN: 馬番の一意性/値域の破れ（" + R + "）"},
      {"cancellations disagree",
       [](FakeRace& r) {
         // Horses 3 and 7 carry cancellation codes while cancel_pre stays empty, so the two
         // sources disagree and the message lists both sides.
         r.entries[2].values["ijo_kubun"] = std::int64_t{1};
         r.entries[6].values["ijo_kubun"] = std::int64_t{3};
       },
       "ASSERT_CP_CROSSCHECK: cancel_pre検算不一致 status側=[] ijo側=[3, 7]"},
      {"headcount against starters and refunds",
       [](FakeRace& r) {
         // Seven starters and two refunds make 9, against 8 horses on sale.
         r.n_starters = 7;
         r.refunds = {2, 4};
       },
       "ASSERT_O11: 発売時頭数8 != 出走7+返還2（" + R + "）"},
      {"four horses", [](FakeRace& r) { r.entries.resize(4); }, "ASSERT_MIN_HEADS: 発売時4頭＝T-10凍結（10年未観測）"},
      {"not on sale", [](FakeRace& r) { r.selling = {2}; }, "ASSERT_SELLING: tanshoが発売中でない（" + R + "）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a good race again; without this the edits would pile up and an earlier premise
    // would stop first.
    SetUp();
    c.edit(es.races[R]);
    EXPECT_EQ(stop(base_elements()), c.message);
    // The filter pass must check the same premises and stop with the same text as the full
    // determination.
    EXPECT_EQ(stop(base_elements(), true), c.message);
  }
  // Refunded horses are not counted as cancelled before the sale.
  SetUp();
  es.races[R].entries[2].values["ijo_kubun"] = std::int64_t{1};
  es.races[R].refunds = {3};
  // Seven starters and one refund make the 8 on sale, so the headcount check still holds.
  es.races[R].n_starters = 7;
  EXPECT_EQ(run(base_elements()).ledger.cancel_pre_removed, 0);
}

TEST_F(BetsTest, NoCandidatesStages) {
  json el = base_elements();
  // Weights run from 410 to 480, so this range drops the whole field at the filter stage.
  el["filter"] = parse_json(R"({"op":"and","items":[{"col":"horse_weight","cmp":"between","lo":0,"hi":100}]})");
  EXPECT_EQ(run(el).ledger.no_candidates_stage, "filter");
  el = base_elements();
  // The highest score reached is 2, so a threshold of 5 leaves no horse.
  el["score"]["threshold"] = 5;
  BetsResult r = run(el);
  EXPECT_EQ(r.ledger.result, "no_candidates");
  EXPECT_EQ(r.ledger.no_candidates_stage, "score");
  // The run ended before allocation, so there is no unit budget to report.
  EXPECT_EQ(r.ledger.units_B, std::nullopt);
  el = base_elements();
  // No horse has a previous finish, so none can be ranked, and the missing value is counted once
  // per horse: 8.
  el["rank"]["key"] = parse_json(R"({"kind":"column","col":"prev_finish_pos","direction":"smaller_better"})");
  r = run(el);
  EXPECT_EQ(r.ledger.no_candidates_stage, "rank");
  EXPECT_EQ(r.ledger.missing_counts, (std::map<std::string, std::int64_t>{{"prev_finish_pos", 8}}));
  // A horse whose score cannot be had drops out; with missing_as_zero it stays.
  el = base_elements();
  es.races[R].entries[7].values.erase("horse_weight");
  // Horse 8 had the lowest place among the horses scoring 2, so losing it does not change the top
  // three.
  EXPECT_EQ(combos_of(run(el)), (std::vector<std::string>{"05", "06", "07"}));
  el["rank"]["n_top"] = 8;
  EXPECT_EQ(run(el).bets.size(), 5u);  // U = 5 of 7 scored
  // Horse 8 now stays with 0 points for its missing weight. The cap of 8 and the 800 yen below
  // leave room for one unit on each horse, so neither of them cuts the list.
  el["score"]["tables"][0]["missing_as_zero"] = true;
  el["construction"]["U"] = 8;
  el["allocation"]["B"] = 800;
  r = run(el);
  EXPECT_EQ(r.bets.size(), 8u);
  EXPECT_EQ(r.ledger.zero_filled_count, 1);
}

TEST_F(BetsTest, OrderingWithTiebreak) {
  // Every horse scores the same; the tiebreak is the previous finish, horses
  // without one after the others, then the horse number.
  json el = base_elements();
  // With no tables the scores are equal, which leaves the order to the tiebreak.
  el["score"]["tables"] = json::array();
  el["rank"]["n_top"] = 8;
  el["rank"]["tiebreak_key"] = parse_json(R"({"kind":"column","col":"prev_finish_pos","direction":"smaller_better"})");
  el["construction"]["U"] = 8;
  el["allocation"]["B"] = 800;
  auto& e = es.races[R].entries;
  // Horse 1 finished 5th, horses 4 and 6 both 2nd, horse 7 1st. The two 2nd places show the horse
  // number deciding after the tiebreak.
  e[0].prev = Row{{"prev_finish_pos", std::int64_t{5}}};
  e[3].prev = Row{{"prev_finish_pos", std::int64_t{2}}};
  e[5].prev = Row{{"prev_finish_pos", std::int64_t{2}}};
  e[6].prev = Row{{"prev_finish_pos", std::int64_t{1}}};
  EXPECT_EQ(combos_of(run(el)), (std::vector<std::string>{"07", "04", "06", "01", "02", "03", "05", "08"}));
  // invert turns the key's direction round.
  el["rank"]["tiebreak_key"]["invert"] = true;
  // The 5th place now leads and the 1st comes fourth. Horses without a previous finish stay last:
  // inverting applies to values, not to missing ones.
  EXPECT_EQ(combos_of(run(el)), (std::vector<std::string>{"01", "04", "06", "07", "02", "03", "05", "08"}));
  // A column key without a direction ranks smaller values first: win odds.
  el["rank"]["key"] = parse_json(R"({"kind":"column","col":"tansho_odds_x10","invert":true})");
  el["rank"].erase("tiebreak_key");
  // Inverted, the largest odds come first, and horse 8 has the largest, 90.
  EXPECT_EQ(combos_of(run(el)).front(), "08");
}

TEST_F(BetsTest, PicksAndCombinations) {
  json el = base_elements();
  // Keeps horses 2 and 7. A top three then lacks one pick, but two horses still make one pair.
  el["filter"] = parse_json(R"({"op":"and","items":[{"col":"horse_weight","cmp":"in","values":[420,470]}]})");
  el["construction"] = parse_json(R"({"bet_type":"umaren","construction":"box","U":10})");
  BetsResult r = run(el);
  EXPECT_EQ(combos_of(r), (std::vector<std::string>{"0207"}));
  EXPECT_EQ(r.ledger.short_picks, 1);
  EXPECT_EQ(r.bets[0].bet_type, 4);

  // One horse is left, and no pair can be made from it.
  el["filter"]["items"][0]["values"] = json::array({470});
  EXPECT_EQ(run(el).ledger.result, "insufficient_picks_for_box");

  // The filter still keeps horse 7 alone, so it takes the axis and both partners are missing.
  el["rank"] = parse_json(R"({"form":"axis_partners","m_partners":2,"key":{"kind":"score"}})");
  el["construction"]["construction"] = "nagashi";
  r = run(el);
  EXPECT_EQ(r.ledger.result, "insufficient_partners");
  EXPECT_EQ(r.ledger.short_partners, 2);
  // Opening the filter gives the axis its two partners, so the shortage goes back to 0.
  el["filter"] = parse_json(R"({"op":"and","items":[]})");
  r = run(el);
  // Axis horse 5 (score 2, lowest number), partners 6 and 7.
  EXPECT_EQ(combos_of(r), (std::vector<std::string>{"0506", "0507"}));
  EXPECT_EQ(r.ledger.short_partners, 0);
}

TEST_F(BetsTest, CutByCapAndBudget) {
  json el = base_elements();
  // Equal scores make the picks horses 1 to 5, so the order of the pairs follows from the horse
  // numbers.
  el["score"]["tables"] = json::array();
  el["rank"]["n_top"] = 5;
  // Five horses make 10 pairs. The cap of 6 drops 4, and the 400 yen below pay for 4 units, which
  // drops 2 more.
  el["construction"] = parse_json(R"({"bet_type":"umaren","construction":"box","U":6})");
  el["allocation"]["B"] = 400;
  BetsResult r = run(el);
  EXPECT_EQ(r.ledger.len_combos, 10);
  EXPECT_EQ(r.ledger.n, 4);
  EXPECT_EQ(r.ledger.dropped_by_U, 4);
  EXPECT_EQ(r.ledger.dropped_by_budget, 2);
  // Both limits cut here; the reason names the one that set the final count.
  EXPECT_EQ(r.ledger.cut_reason, "budget");
  EXPECT_EQ(combos_of(r), (std::vector<std::string>{"0102", "0103", "0104", "0105"}));
  EXPECT_EQ(stakes_of(r), (std::vector<std::int64_t>{100, 100, 100, 100}));
  // The cap alone now brings the list down to what the budget can pay, so the budget drops nothing
  // and the reason is the cap.
  el["construction"]["U"] = 4;
  r = run(el);
  EXPECT_EQ(r.ledger.n, 4);
  EXPECT_EQ(r.ledger.cut_reason, "cap_U");
  el["allocation"] = parse_json(R"({"mode":"fixed_amount","fixed":300})");
  r = run(el);
  EXPECT_EQ(stakes_of(r), (std::vector<std::int64_t>{300, 300, 300, 300}));
  EXPECT_EQ(r.ledger.units_B, std::nullopt);
  // A fixed amount has no budget; the effective amount is the sum of the stakes, 4 times 300 yen.
  EXPECT_EQ(r.ledger.B_eff, 1200);
}

TEST_F(BetsTest, OddsWeightedStakes) {
  json el = base_elements();
  el["allocation"] = parse_json(R"({"mode":"equal_payout","B":1000})");
  // The odds 20, 50 and 100 weigh 5:2:1, which shares 10 units as 6, 3 and 1.
  odds.boards[{R, 1}].cells["05"] = OddsCell{20, "ok"};
  odds.boards[{R, 1}].cells["06"] = OddsCell{50, "ok"};
  odds.boards[{R, 1}].cells["07"] = OddsCell{100, "ok"};
  BetsResult r = run(el);
  EXPECT_EQ(stakes_of(r), (std::vector<std::int64_t>{600, 300, 100}));
  EXPECT_EQ(r.bets[1].odds_used_x10, 50);
  EXPECT_EQ(r.bets[0].odds_provenance, "final_ref");
  EXPECT_EQ(r.ledger.degrade_flags, "");

  // A target of 1000 yen at odds 25, 35 and 300 takes 4, 2.86 and 0.33 units, which become 4, 3
  // and 1. The effective amount, 800 yen, follows from these stakes.
  el["allocation"] = parse_json(R"({"mode":"equal_payout","payout":1000})");
  odds.boards[{R, 1}].cells["05"] = OddsCell{25, "ok"};
  odds.boards[{R, 1}].cells["06"] = OddsCell{35, "ok"};
  odds.boards[{R, 1}].cells["07"] = OddsCell{300, "ok"};
  r = run(el);
  EXPECT_EQ(stakes_of(r), (std::vector<std::int64_t>{400, 300, 100}));
  EXPECT_EQ(r.ledger.B_eff, 800);
  EXPECT_EQ(r.ledger.units_B, std::nullopt);
  EXPECT_EQ(r.ledger.degrade_flags, "eqpay_clamped:1,eqpay_not_leveled");
  // The bets carry the flags of the whole race, not flags of their own.
  EXPECT_EQ(r.bets[2].degrade_flags, r.ledger.degrade_flags);

  // A cell without odds: the budget split falls back to equal stakes, the
  // target payout stops.
  odds.boards[{R, 1}].cells["06"] = OddsCell{std::nullopt, "no_vote"};
  // There is no budget to split equally, so one unreadable cell among the bets stops the run.
  EXPECT_EQ(stop(el), "EQPAY_PAYOUT_NO_ODDS: 設定払戻額Pの起点オッズが読めない（" + R + "・status=['no_vote']）");
  el["allocation"] = parse_json(R"({"mode":"equal_payout","B":1000})");
  r = run(el);
  EXPECT_EQ(stakes_of(r), (std::vector<std::int64_t>{400, 300, 300}));
  EXPECT_EQ(r.ledger.degrade_flags, "odds_null:no_vote");
  EXPECT_EQ(r.ledger.odds_status_counts, (std::map<std::string, std::int64_t>{{"no_vote", 1}}));
  // Horse 5 has readable odds, but one missing cell turns the whole race to equal stakes, so no
  // bet reports odds as used.
  EXPECT_FALSE(r.bets[0].odds_used_x10);
}

// Amounts the compiler would refuse, put into a compiled rule behind its
// back: the stakes come out in whole units, and the independent recount
// against the rule's own amounts stops.
TEST_F(BetsTest, StakeRecountsStopOnAmountsTheCompilerRefuses) {
  // The rule is compiled once with proper amounts; the cases below replace the allocation alone.
  const CompiledRule c = compile(base_elements());
  struct Case {
    const char* name;
    AllocationSpec allocation;
    std::string message;
  };
  // AllocationSpec is filled in the order mode, budget, payout, fixed amount. A budget of 1050 yen
  // makes 10 whole units, so the stakes add up to 1000 and the recount finds 50 yen missing.
  const std::vector<Case> cases = {
      {"equal", {AllocMode::equal, 1050, {}, {}}, "INV6_SUM: Σstake=1000 != 1050"},
      {"equal_payout", {AllocMode::equal_payout, 1050, {}, {}}, "INV6_SUM: Σstake=1000 != 1050"},
      {"fixed_amount", {AllocMode::fixed_amount, {}, {}, 150}, "INV6_FIXED_INDEPENDENT: fixed_amountの独立検算の破れ"},
      // A target payout beside a budget: no odds were read, so no stake can be recounted from it.
      {"equal with a payout", {AllocMode::equal, 1000, 1000, {}},
       "INV6_PAYOUT_INDEPENDENT: 設定払戻額Pの独立検算の破れ（P=1000 期待=[0, 0, 0] 実際=[400, 300, 300] n=3）"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Works on a copy, so that one case does not leak into the next.
    CompiledRule tampered = c;
    tampered.allocation = k.allocation;
    try {
      bets_for_race(tampered, R, es, odds, meta);
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL would
      // leave the test.
      ADD_FAILURE() << "no stop";
    } catch (const FailLoud& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

TEST_F(BetsTest, ProvenanceAndBoardFlags) {
  json el = base_elements();
  // The stakes are equal, yet the filter reads win odds, and that is enough to give the bets a
  // provenance.
  el["filter"] = parse_json(R"({"op":"and","items":[{"col":"tansho_odds_x10","cmp":"between","lo":1,"hi":9999}]})");
  EXPECT_EQ(run(el).bets[0].odds_provenance, "final_ref");
  // A board with a provenance, time and flag but no cells yet.
  BoardSpec place_board;
  place_board.provenance = "ts";
  place_board.asof_time = "202001011500";
  place_board.value_kind = "range_low";
  place_board.flags = {"stale_odds:7"};
  odds.boards[{R, 2}] = place_board;
  // The filter now needs the win board and the place board for the same horse.
  el["filter"]["items"].push_back(
      parse_json(R"({"col":"fukusho_odds_low_x10","cmp":"between","lo":1,"hi":9999})"));
  // Forgets the boards asked for by the run above, so that the count below belongs to one run.
  odds.asked.clear();
  BetsResult r = run(el);
  // The place board is empty: every horse reads "none" and is dropped.
  EXPECT_EQ(r.ledger.result, "no_candidates");
  EXPECT_EQ(r.ledger.odds_status_counts, (std::map<std::string, std::int64_t>{{"none", 8}}));
  // One flagged board counts as 1; the 7 behind the colon is not added up.
  EXPECT_EQ(r.ledger.stale_count, 1);
  EXPECT_EQ(r.ledger.degrade_flags, "stale_odds:7");
  // Eight horses are judged on two boards, and each board is asked for once.
  EXPECT_EQ(odds.asked.size(), 2u);
  // With odds on the place board, the ts board names the provenance.
  OddsCells place;
  for (int u = 1; u <= 8; ++u) place[canon1(u)] = OddsCell{12, "ok"};
  // Filling in the cells keeps the provenance, time and kind of value set above.
  odds.boards[{R, 2}].cells = place;
  r = run(el);
  // The board's provenance and its kind of value are joined with a plus sign. The ts board wins
  // over the final_ref win board that was read as well.
  EXPECT_EQ(r.bets[0].odds_provenance, "ts+range_low");
  EXPECT_EQ(r.bets[0].asof_time, "202001011500");
}

TEST_F(BetsTest, LedgerCountsOfTheCurrentHorses) {
  auto& e = es.races[R].entries;
  // The skipped races are summed over the horses, 2 + 1 = 3. Horse 3, without a previous race,
  // adds nothing.
  e[0].prev = Row{{"prev_skipped_noncentral", std::int64_t{2}}};
  e[1].prev = Row{{"prev_skipped_noncentral", std::int64_t{1}}, {"prev_missing_reason", std::string("prev_out_of_window")}};
  e[2].prev.reset();
  // The column must already be in the race row, since at() does not add it. An earlier start time
  // held here marks the start as changed.
  es.races[R].row->at("henkomae_hasso_jikoku") = std::string("1500");
  const RaceLedger l = run(base_elements()).ledger;
  EXPECT_EQ(l.prev_skipped_noncentral, 3);
  EXPECT_EQ(l.prev_out_of_window, 1);
  EXPECT_EQ(l.start_time_changed, 1);
  EXPECT_EQ(l.headcount_t8_dependent, 0);
  // "0000" means that there is no earlier start time, so it does not count as a change.
  es.races[R].row->at("henkomae_hasso_jikoku") = std::string("0000");
  EXPECT_EQ(run(base_elements()).ledger.start_time_changed, 0);
}

// An index provider that gives the same values and direction whatever race or column is asked for.
// The tests change its fields between runs.
class FakeIndex : public IndexValues {
 public:
  RaceValues values;
  std::optional<std::string> direction = "larger_better";
  // Hands out a reference to the member, so the fake has to live as long as its values are in use.
  const RaceValues& values_for_race(std::string_view) override { return values; }
  std::optional<std::string> direction_of(std::string_view) const override { return direction; }
};

TEST_F(BetsTest, IndexKeyRanksByItsDeclaredDirectionOnce) {
  json el = base_elements();
  el["score"]["tables"] = json::array();
  el["rank"]["key"] = parse_json(R"({"kind":"column","col":"index_x1000"})");
  // The compiler has to be told of the index column through the context; the values themselves
  // come later, from the provider in the options.
  const CompiledRule c = compile(el, CompileContext(IndexMeta("idx", "index_x1000", "larger_better")));
  FakeIndex index;
  for (int u = 1; u <= 8; ++u) index.values["index_x1000"][u] = 1000 * u;
  // Horse 2 is present without a value, so it has to stay out of the ranking in both directions.
  index.values["index_x1000"][2] = std::nullopt;
  BetsOptions options;
  // The options hold a plain pointer; index stays owned by the test and must outlive the runs.
  options.index_provider = &index;
  // Captures by reference, so a later change of index.direction is seen by the next call without
  // compiling the rule again.
  auto combos = [&](const CompiledRule& rule) { return combos_of(bets_for_race(rule, R, es, odds, meta, options)); };
  EXPECT_EQ(combos(c), (std::vector<std::string>{"08", "07", "06"}));
  index.direction = "smaller_better";
  EXPECT_EQ(combos(c), (std::vector<std::string>{"01", "03", "04"}));  // horse 2 has no value
  // A key that also names the index's own direction ranks the same way, not backwards.
  CompiledRule forced = c;
  // If the direction were applied by the key and again by the index, the two turns would cancel
  // out and horse 8 would come first.
  forced.rank.key.larger_better = false;
  EXPECT_EQ(combos(forced), (std::vector<std::string>{"01", "03", "04"}));
  index.direction = "larger_better";
  forced.rank.key.larger_better = true;
  EXPECT_EQ(combos(forced), (std::vector<std::string>{"08", "07", "06"}));

  // The values are there, but without a declared direction the run must stop instead of assuming
  // one.
  index.direction = std::nullopt;
  try {
    bets_for_race(c, R, es, odds, meta, options);
    FAIL();
  } catch (const FailLoud& e) {
    EXPECT_STREQ(e.what(),
                 "INDEX_DIRECTION_UNREGISTERED: 取込メタの向き宣言が無い/未知: None（index_x1000を④キーに置いている・03_§2.4）");
  }
  // Without the index attached the first read stops.
  try {
    // Called without options, so there is no provider, although the rule still ranks by the index
    // column.
    bets_for_race(c, R, es, odds, meta);
    FAIL();
  } catch (const FailLoud& e) {
    EXPECT_EQ(e.identifier(), "INDEX_PROVIDER_MISSING");
  }
}

}  // namespace
}  // namespace trv::engine
