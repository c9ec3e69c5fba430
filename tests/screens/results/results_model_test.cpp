// The results model over small hand-built documents: decided races and
// bets, the equity curve with drawdown and thinning, the losing streak,
// monthly rows and histogram; detail rows, paging, the self-vote badge,
// header differences and the summary counts; the hold-out split, the
// divergence judgement, the takeout reference and the overview record.


#include <gtest/gtest.h>

#include "engine/catalog/takeout.hpp"
#include "screens/results/disclosure.hpp"
#include "screens/results/results_counts.hpp"
#include "screens/results/results_detail_rows.hpp"
#include "screens/results/results_holdout.hpp"
#include "screens/results/results_overview.hpp"
#include "screens/results/results_overview_model.hpp"
#include "screens/results/results_provenance.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/results/results_series.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/screens/results/results_fixture.hpp"

namespace model = trv::screens::results_model;
namespace lines = trv::screens::results_lines;
using namespace trv::testing::results;
using trv::common::json;
using trv::screens::UIReject;

namespace {

// Returns the message of the refusal, or an empty string when the call goes through. The empty
// string differs from every text expected below, so a call that should have been refused fails its
// comparison.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const UIReject& e) {
    return e.message();
  }
  return "";
}

// Races of 2024-01-05 with one decided bet each of the given profit (a
// stake of 1000), in time order.
json profits_doc(const std::vector<std::int64_t>& profits) {
  json races = json::array();
  for (std::size_t i = 0; i < profits.size(); ++i) {
    const std::int64_t p = profits[i];
    // A profit p is written as a return of 1000 + p, so p must not go below -1000. Only a total
    // loss is a miss: -500 becomes a hit that returned 500. That lets the curve fall on hits as
    // well, which the drawdown cases use.
    races.push_back(race(rid("20240105", static_cast<int>(i) + 1),
                         json::array({settle(p > -1000 ? "hit" : "miss", 1000, 1000 + p)})));
  }
  return doc(races);
}

TEST(ResultsModel, RowHelpers) {
  // A race id needs eight leading digits to give a date. One that is too short, or has a letter
  // among them, gives an empty string and no refusal.
  EXPECT_EQ(model::iso_date("2018010"), "");
  EXPECT_EQ(model::iso_date("2018010a12345678"), "");
  EXPECT_EQ(model::iso_date("2018010512345678"), "2018-01-05");
  // The first two characters are the first number and the rest is the second, so a one-digit
  // second number is kept without padding.
  EXPECT_EQ(model::combo_display("051"), "05-1");
  EXPECT_EQ(model::combo_display("0512"), "05-12");
  EXPECT_EQ(model::combo_display(""), "");
  EXPECT_EQ(model::yen(0), "0円");
  EXPECT_EQ(model::yen(-1200), "-1,200円");
  EXPECT_EQ(model::yen(1234567), "1,234,567円");
  // Lengths whose first group is not full (5 and 8 digits).
  EXPECT_EQ(model::yen(34500), "34,500円");
  EXPECT_EQ(model::yen(-12345678), "-12,345,678円");
  EXPECT_EQ(model::yen(100), "100円");
  EXPECT_EQ(model::yen(std::nullopt), "—");
  EXPECT_EQ(model::self_vote_threshold_text(), "1.0%");
  // ratio_bp rounds down, towards minus infinity, where the percent texts round half away from
  // zero. -1/3 is -3333.33 basis points and gives -3334, while 1/3 gives 3333. The two must not be
  // swapped: 2/3 reads 66.67% as text, but rounding down would give 6666.
  EXPECT_EQ(model::detail::ratio_bp(1, 3), 3333);
  EXPECT_EQ(model::detail::ratio_bp(-1, 3), -3334);
  EXPECT_EQ(model::detail::ratio_bp(5, 0), std::nullopt);
  EXPECT_EQ(model::detail::ratio_bp(1, -3), -3334) << "rounded down, whatever the signs";
  EXPECT_EQ(model::detail::ratio_bp(-1, -3), 3333);
  EXPECT_EQ(model::detail::ratio_bp(0, -3), 0);
  EXPECT_EQ(lines::format_percent_ratio(1, 800), "0.13%");
  EXPECT_EQ(lines::format_percent_ratio(2, 3), "66.67%");
  EXPECT_EQ(lines::format_percent_ratio(1, 0), "—");
  EXPECT_EQ(lines::format_bp(10000), "100.00%");
  EXPECT_EQ(lines::format_bp(8765, 1), "87.7%");
}

TEST(ResultsModel, EmptyResult) {
  // The only race was skipped and has no settlements, so nothing is decided. Each figure must come
  // back empty or zero without a refusal, and the dumped strings also pin the field names, their
  // order and the null in dd_at.
  const auto d = parsed(doc(json::array({race(rid("20240105", 1), json::array(), {{"result", "not_target_race"}})})));
  const model::Equity eq = model::equity_curve(d, "equal");
  EXPECT_EQ(eq.to_json().dump(), R"({"points":[],"final":0,"max_drawdown":0,"dd_at":null,"order":"time"})");
  EXPECT_EQ(model::max_losing_streak(d, "equal"), 0);
  EXPECT_TRUE(model::monthly_profit(d, "equal").empty());
  EXPECT_EQ(model::profit_histogram(d, "equal").to_json().dump(), R"({"bins":[],"n":0,"bin_width":0})");
}

TEST(ResultsModel, DrawdownExamples) {
  struct Case {
    std::vector<std::int64_t> profits;
    std::vector<std::int64_t> cum;
    std::int64_t max_dd;
    std::optional<std::int64_t> dd_at;
  };
  // The drawdown is measured from a peak that starts at 0, before the first bet. In the first case
  // the curve runs -500, -200, -900 and the drawdown is 900; starting from the first point it
  // would be only 700. In the second case a fall of 300 is reached at points 2 and 4, and the
  // first one is reported. A curve that only rises has drawdown 0 and no position.
  const std::vector<Case> cases = {
      {{-500, 300, -700}, {-500, -200, -900}, 900, 3},
      {{100, -300, 300, -300}, {100, -200, 100, -200}, 300, 2},
      {{200, 300}, {200, 500}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto d = parsed(profits_doc(c.profits));
    const model::Equity eq = model::equity_curve(d, "equal");
    std::vector<std::int64_t> cum;
    for (const auto& p : eq.points) cum.push_back(p.cum);
    EXPECT_EQ(cum, c.cum);
    EXPECT_EQ(eq.max_drawdown, c.max_dd);
    EXPECT_EQ(eq.dd_at, c.dd_at);
    EXPECT_EQ(eq.final, c.cum.back());
    EXPECT_EQ(eq.points.front().date, "2024-01-05");
  }
}

TEST(ResultsModel, RefundedRaceSitsInsideALosingStreak) {
  // Race 2 has only a refund, so it is no decided race: it neither breaks the streak nor lengthens
  // it. Race 3 holds a refund next to a miss and counts as a loss of 100. The streak is therefore
  // races 1 and 3.
  const auto d = parsed(doc(json::array({
      race(rid("20240105", 1), json::array({settle("miss", 100, 0)})),
      race(rid("20240105", 2), json::array({settle("refunded", 100, 100)})),
      race(rid("20240105", 3), json::array({settle("miss", 100, 0), settle("refunded", 100, 100, "02")})),
      race(rid("20240106", 1), json::array({settle("hit", 100, 300)})),
  })));
  EXPECT_EQ(model::max_losing_streak(d, "equal"), 2);
  // Curve, histogram and monthly rows must agree on the same three decided races. The month adds
  // up to -100 - 100 + 200 = 0.
  EXPECT_EQ(model::equity_curve(d, "equal").points.size(), 3u);
  EXPECT_EQ(model::profit_histogram(d, "equal").n, 3);
  const auto months = model::monthly_profit(d, "equal");
  ASSERT_EQ(months.size(), 1u);
  EXPECT_EQ(months[0].n, 3);
  EXPECT_EQ(months[0].profit, 0);
}

TEST(ResultsModel, MissingStartTimeSwitchesToRaceIdOrder) {
  // By time the hit comes first and the two misses run together; by race id
  // the hit stands between them.
  json races = json::array({
      race(rid("20240105", 1), json::array({settle("miss", 100, 0)}), {{"start_time", "1500"}}),
      race(rid("20240105", 2), json::array({settle("hit", 100, 500)}), {{"start_time", "1000"}}),
      race(rid("20240105", 3), json::array({settle("miss", 100, 0)}), {{"start_time", "1200"}}),
  });
  // Start times put race 2 first, then 3, then 1. The curve opens at 500 - 100 = 400 and the two
  // misses stand side by side.
  auto d = parsed(doc(races));
  EXPECT_EQ(model::equity_curve(d, "equal").order, "time");
  EXPECT_EQ(model::equity_curve(d, "equal").points[0].cum, 400);
  EXPECT_EQ(model::max_losing_streak(d, "equal"), 2);
  // An empty text, an absent key and a null all count as missing. One such race is enough to move
  // the whole run to race id order, since a mix of the two orders would have no clear meaning. The
  // curve then opens with the miss of race 1, at -100, and the hit of race 2 splits the streak.
  for (const json& missing : {json(""), ABSENT, json(nullptr)}) {
    races[2]["ledger"]["start_time"] = missing;
    // ABSENT is only a marker, and the line above has just written it into the document. The key
    // must be erased here for the case to be a real absence; the next round's assignment creates
    // it again.
    if (missing == ABSENT) races[2]["ledger"].erase("start_time");
    d = parsed(doc(races));
    EXPECT_EQ(model::equity_curve(d, "equal").order, "race_id_fallback");
    EXPECT_EQ(model::equity_curve(d, "equal").points[0].cum, -100);
    EXPECT_EQ(model::max_losing_streak(d, "equal"), 1);
  }
}

TEST(ResultsModel, ModeFilterAndStatusDomain) {
  // When the ledger has no mode, each settlement's own mode decides, so races 1 and 3 count under
  // "equal". Race 2 is left out by its ledger. Race 3 also hides an unknown status in a row of the
  // other mode.
  const json races = json::array({
      race(rid("20240105", 1), json::array({settle("hit", 100, 300)}), {{"mode", ABSENT}}),
      race(rid("20240105", 2), json::array({settle("hit", 100, 300)}), {{"mode", "fixed_amount"}}),
      race(rid("20240105", 3), json::array({settle("miss", 100, 0), settle("void", 100, 0, "02", 1, "fixed_amount")}),
           {{"mode", ABSENT}}),
  });
  const auto d = parsed(doc(races));
  // The "void" row is not met here: rows of another mode are dropped before their status is
  // checked. Asking for "fixed_amount" below reaches that row and is refused.
  const auto seq = model::detail::decided_races(d, "equal");
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0].race_id, rid("20240105", 1));
  EXPECT_EQ(seq[1].race_id, rid("20240105", 3));
  EXPECT_EQ(refusal([&] { model::detail::decided_races(d, ""); }),
            "UI_MODE_REQUIRED: 集計にはmodeが要ります（05_§0.7＝方式で絞ってから集計）");
  // The full-width space counts as blank too, so a mode made only of such characters is refused
  // like an empty one.
  EXPECT_EQ(refusal([&] { model::detail::decided_races(d, " \u3000"); }).substr(0, 16), "UI_MODE_REQUIRED");
  const std::string void_refusal = "UI_SETTLE_STATUS_DOMAIN: 未知のsettle_status: 'void' @ " + rid("20240105", 3);
  EXPECT_EQ(refusal([&] { model::equity_curve(d, "fixed_amount"); }), void_refusal);
  EXPECT_EQ(refusal([&] { model::detail::decided_bet_rows(d, "fixed_amount"); }), void_refusal);
  // The overview takes its mode from the header, so changing the header alone is enough to reach
  // the unknown status.
  EXPECT_EQ(refusal([&] { model::overview_model(parsed(doc(races, {{"mode", "fixed_amount"}}))); }), void_refusal);
}

TEST(ResultsModel, LayerOneRacesAreLeftOut) {
  // Race 1 carries the optimistic flag as the second entry of a comma-separated list, so comparing
  // the whole string with the flag would miss it. Race 2 has a flag of another kind and stays in
  // the main figures.
  const auto d = parsed(doc(json::array({
      race(rid("20240105", 1), json::array({settle("hit", 100, 300)}), {{"degrade_flags", "x,optimistic_final_odds"}}),
      race(rid("20240105", 2), json::array({settle("miss", 100, 0)}), {{"degrade_flags", "odds_null:cap"}}),
  })));
  EXPECT_EQ(model::detail::decided_races(d, "equal").size(), 1u);
  EXPECT_EQ(model::detail::decided_bet_rows(d, "equal").size(), 1u);
  EXPECT_EQ(model::detail_rows(d, "equal").size(), 2u) << "detail rows show layer-1 races";
  // The layer-1 race is left out of the main summary but not lost: it is counted under layers, and
  // its hit appears in layer1_summary.
  const json ov = json::parse(model::overview_model(d).dump());
  EXPECT_EQ(ov["layers"], json({{"n_layer1", 1}, {"n_layer2", 1}}));
  EXPECT_EQ(ov["layer1_summary"]["n_hit"], 1);
  EXPECT_EQ(ov["summary"]["n_decided"], 1);
}

TEST(ResultsModel, Thinning) {
  std::vector<model::EquityPoint> five;
  for (std::int64_t i = 1; i <= 5; ++i) five.push_back({i, i * 10, ""});
  EXPECT_EQ(model::envelope(five, 5), five);
  EXPECT_EQ(refusal([&] { model::envelope(five, 0); }), "UI_ENVELOPE_WIDTH: 間引き幅は1以上の整数です: 0");
  // Ten points in two slices: each keeps its trough and its peak.
  std::vector<model::EquityPoint> ten;
  // The slices are points 1 to 5 and 6 to 10. In the first the trough is -5 at point 2 and the
  // peak 3 stands at points 3 and 4; in the second the peak 9 stands at points 6 and 7 and the
  // trough is -2 at point 8. On a tie the first point is kept, and the kept points stay in time
  // order whichever extreme comes first.
  const std::vector<std::int64_t> cum = {0, -5, 3, 3, 1, 9, 9, -2, 4, 4};
  for (std::size_t i = 0; i < cum.size(); ++i) ten.push_back({static_cast<std::int64_t>(i) + 1, cum[i], ""});
  std::vector<std::int64_t> kept;
  for (const auto& p : model::envelope(ten, 2)) kept.push_back(p.seq);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{2, 3, 6, 8}));
  kept.clear();
  // As a single slice, the ten points keep only the overall trough at 2 and the overall peak at 6.
  for (const auto& p : model::envelope(ten, 1)) kept.push_back(p.seq);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{2, 6}));

  struct Case {
    json dd_at;
    std::optional<std::size_t> index;
    std::vector<std::int64_t> seqs;
  };
  // The drawdown point must survive thinning, so it is added at its place when the envelope
  // dropped it, and the index tells where it stands. Point 6 is already kept and is not doubled; 8
  // goes to the end and 1 to the front. Positions outside 1 to 10 are ignored, and so are values
  // that are not integers: true is not read as 1, nor 2.0 as 2.
  const std::vector<Case> cases = {
      {true, std::nullopt, {2, 6}},  {0, std::nullopt, {2, 6}}, {11, std::nullopt, {2, 6}},
      {json(2.0), std::nullopt, {2, 6}}, {6, 1, {2, 6}},        {8, 2, {2, 6, 8}},
      {1, 0, {1, 2, 6}},
  };
  for (const Case& c : cases) {
    const auto [points, index] = model::envelope_dd(ten, 1, c.dd_at);
    std::vector<std::int64_t> seqs;
    for (const auto& p : points) seqs.push_back(p.seq);
    EXPECT_EQ(index, c.index) << c.dd_at;
    EXPECT_EQ(seqs, c.seqs) << c.dd_at;
  }
}

TEST(ResultsModel, HistogramExamples) {
  struct Case {
    std::vector<std::int64_t> profits;
    std::int64_t width, lower;
    std::vector<std::pair<std::size_t, std::int64_t>> counts;  // bin index, count
  };
  // Bins start at a multiple of the width at or below the smallest profit. For -99 and 4100 a
  // width of 200 would start at -200 and end at -200 + 21 * 200 = 4000, short of 4100. With 300
  // the bins start at -300, and 4100 falls into bin 14, since 4400 / 300 is 14.67.
  const std::vector<Case> cases = {
      {{0, 2100}, 100, 0, {{0, 1}, {20, 1}}},
      {{-99, 4100}, 300, -300, {{0, 1}, {14, 1}}},
      {{-50}, 100, -100, {{0, 1}}},
      {{-1000, -1000, 500}, 100, -1000, {{0, 2}, {15, 1}}},
  };
  for (const Case& c : cases) {
    const model::Histogram h = model::histogram_of(c.profits);
    ASSERT_EQ(h.bins.size(), 21u);
    EXPECT_EQ(h.bin_width, c.width);
    EXPECT_EQ(h.bins[0].lo, c.lower);
    EXPECT_EQ(h.bins[20].hi, c.lower + 21 * c.width);
    // Each profit must land in exactly one bin, so the bin counts have to add up to n.
    std::int64_t total = 0;
    for (const auto& b : h.bins) total += b.count;
    EXPECT_EQ(total, h.n);
    for (const auto& [bin, n] : c.counts) EXPECT_EQ(h.bins[bin].count, n) << bin;
  }
  // The last bin runs from 2000 to 2100 and includes its upper end. Without that, a profit of 2100
  // would fall outside the 21 bins.
  EXPECT_EQ(model::histogram_of({0, 2100}).bins[20].lo, 2000);
}

TEST(ResultsModel, DetailRowsAndPaging) {
  // Votes are nested by race id, bet type and combination, with the pool totals under "_pool"
  // beside the combinations. The entries 999 and 1000 stand just on either side of the badge
  // threshold for a stake of 1000 yen.
  json votes = {{rid("20240105", 2),
                 {{"1",
                   {{"01", {{"votes_x100", 999}, {"popularity", 1}}},
                    {"02", {{"votes_x100", 1000}, {"popularity", 2}}},
                    {"_pool", {{"total_votes_x100", 50000}, {"refund_votes_x100", 1200}}}}}}}};
  // One race of each kind: skipped as no target, bet on, refunded, and without candidates. Race 2
  // lists its bets with priority 2 first, so the rows show whether they are put into priority
  // order.
  json d = doc(json::array({
      race(rid("20240105", 1), json::array(), {{"result", "not_target_race"}, {"degrade_flags", ""}}),
      race(rid("20240105", 2), json::array({settle("hit", 1000, 3000, "01"), settle("miss", 1000, 0, "02")}), {},
           json::array({bet("02", 1000, 2), bet("01", 1000, 1)})),
      race(rid("20240105", 3), json::array({settle("refunded", 100, 100, "03")}), {{"degrade_flags", "odds_null:cap"}},
           json::array({bet("03", 100, 1)})),
      race(rid("20240105", 4), json::array(), {{"result", "no_candidates"}, {"no_candidates_stage", "score"}}),
  }));
  d["votes"] = votes;
  const auto rows = model::detail_rows(parsed(d), "equal");
  ASSERT_EQ(rows.size(), 5u);
  // A skipped race gives one row in which the bet fields are null and result is set. A bet row is
  // the reverse, with result null. Both carry the same keys in the same order.
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"kind":"skip","race_id":"2024010500000001","date":"2024-01-05","bet_type":null,"combo_disp":null,)"
            R"("bet_priority":null,"stake_yen":null,"settle_status":null,"return_yen":null,"odds_used_x10":null,)"
            R"("degrade_flags":"","self_vote":null,"result":"not_target_race","no_candidates_stage":null})");
  // The pool is the total less the refunded votes, (50000 - 1200) * 100 = 4,880,000 yen. The stake
  // against the combination is 1000 / 99900, slightly above 1%, so the badge is lit although the
  // text reads 1.00%.
  EXPECT_EQ(rows[1].to_json().dump(),
            R"({"kind":"bet","race_id":"2024010500000002","date":"2024-01-05","bet_type":1,"combo_disp":"01",)"
            R"("bet_priority":1,"stake_yen":1000,"settle_status":"hit","return_yen":3000,"odds_used_x10":null,)"
            R"("degrade_flags":"","self_vote":{"ratio_str":"1.00%","badge":true,"pool_str":"4,880,000円"},)"
            R"("result":null,"no_candidates_stage":null})");
  EXPECT_EQ(rows[2].self_vote->ratio_str, "1.00%");
  // The same text with the badge off: 1000 / 100000 is exactly 1%, and the threshold has to be
  // exceeded. The badge must therefore come from the exact numbers and not from the rounded text.
  EXPECT_FALSE(rows[2].self_vote->badge);
  EXPECT_EQ(rows[3].settle_status, "refunded");
  EXPECT_EQ(rows[3].degrade_flags, "odds_null:cap");
  EXPECT_FALSE(rows[3].self_vote.has_value()) << "no votes entry for the race";
  EXPECT_EQ(rows[4].no_candidates_stage, "score");
  EXPECT_TRUE(model::self_vote_badge(1000, 999));
  EXPECT_FALSE(model::self_vote_badge(1000, 1000));
  EXPECT_FALSE(model::self_vote_badge(1000, std::nullopt));
  EXPECT_EQ(model::detail::lit_badge_count(parsed(d), "equal"), 1);
  // Without any votes the count is unknown, which must stay apart from a count of 0.
  d.erase("votes");
  EXPECT_EQ(model::detail::lit_badge_count(parsed(d), "equal"), std::nullopt);

  const std::vector<model::DetailRow> many(2500, rows[1]);
  struct Case {
    std::int64_t asked;
    std::size_t n;
    std::int64_t total;
  };
  // 2500 rows make three pages of at most 1000. A page number out of range is moved to the nearest
  // page: 0 and -4 show the first, 9 shows the last with its 500 rows.
  for (const Case& c : std::vector<Case>{{0, 1000, 3}, {1, 1000, 3}, {3, 500, 3}, {9, 500, 3}, {-4, 1000, 3}}) {
    const auto [shown, total] = model::page(many, c.asked);
    EXPECT_EQ(shown.size(), c.n) << c.asked;
    EXPECT_EQ(total, c.total);
  }
  // Even an empty list has one page, so a caller can always show a page number out of a total of
  // at least 1.
  const auto [none, total] = model::page({}, 5);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(total, 1);
}

TEST(ResultsModel, HeaderFlatteningAndDifferences) {
  const json header = {{"mode", "equal"},   {"n_races", 12},          {"master_db", {{"name", "a.db"}, {"size", 5}}},
                       {"flag", true},      {"none", nullptr},        {"period", {"2024-01-01", "2024-02-01"}},
                       {"population", {{"warmup_applied", false}, {"oos", {{"exclude", "one_year"}}}}}};
  const model::FlatHeader flat = model::detail::flatten_header(header);
  // Nested keys are joined with dots, list items with a comma and a blank, and null becomes an
  // empty text. Booleans are spelled "True" and "False", and since two headers are compared as
  // texts, the spelling must be the same on both sides.
  EXPECT_EQ(flat, (model::FlatHeader{{"flag", "True"},
                                     {"master_db.name", "a.db"},
                                     {"master_db.size", "5"},
                                     {"mode", "equal"},
                                     {"n_races", "12"},
                                     {"none", ""},
                                     {"period", "2024-01-01, 2024-02-01"},
                                     {"population.oos.exclude", "one_year"},
                                     {"population.warmup_applied", "False"}}));
  json before = header;
  before.erase("population");
  before["mode"] = "fixed_amount";
  before["gone"] = 1;
  std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> diff;
  // The current header comes first and the earlier one second. A key on one side only has no value
  // on the other, which differs from the empty text that a null gives. Equal entries such as
  // n_races are left out.
  for (const auto& c : model::header_diff(header, before)) diff.emplace_back(c.key, c.before, c.after);
  EXPECT_EQ(diff, (decltype(diff){{"gone", "1", std::nullopt},
                                  {"mode", "fixed_amount", "equal"},
                                  {"population.oos.exclude", std::nullopt, "one_year"},
                                  {"population.warmup_applied", std::nullopt, "False"}}));
  EXPECT_TRUE(model::detail::flatten_header(nullptr).empty());
}

TEST(ResultsModel, SummaryCounts) {
  // Races 2 and 3 carry the same odds_status_counts and differ only in the stage, which lets
  // skip_split tell them apart. Race 8 has large counters under another mode; a 7 or a 9 in a
  // result would mean that the mode filter was passed by.
  const json races = json::array({
      race(rid("20240105", 1), json::array(), {{"result", "not_target_race"}}),
      race(rid("20240105", 2), json::array(),
           {{"result", "no_candidates"}, {"no_candidates_stage", "score"}, {"odds_status_counts", {{"cap", 1}}}}),
      race(rid("20240105", 3), json::array(),
           {{"result", "no_candidates"}, {"no_candidates_stage", "filter"}, {"odds_status_counts", {{"cap", 1}}}}),
      race(rid("20240105", 4), json::array(), {{"result", "no_candidates"}, {"no_candidates_stage", ABSENT}}),
      race(rid("20240105", 5), json::array(), {{"result", "no_candidates"}, {"no_candidates_stage", "rank"}}),
      race(rid("20240105", 6), json::array(), {{"result", "insufficient_partners"}, {"dropped_by_U", 2}}),
      race(rid("20240105", 7), json::array({settle("hit", 100, 200)}),
           {{"odds_status_counts", {{"cancel_post", 2}}}, {"zero_filled_count", 3}, {"short_picks", 1}}),
      race(rid("20240105", 8), json::array({settle("miss", 100, 0)}),
           {{"mode", "fixed_amount"}, {"odds_status_counts", {{"cancel_post", 7}}}, {"zero_filled_count", 9}}),
  });
  const auto d = parsed(doc(races));
  std::vector<std::pair<std::string, std::int64_t>> skips = {
      {"not_target_race", 1}, {"no_candidates", 4}, {"insufficient_partners", 1}};
  EXPECT_EQ(model::detail::skip_breakdown(d, "equal"), skips);
  // The two sides add up to 5 while the breakdown above holds 6 skips, so the split does not cover
  // every skipped race. Don't derive one from the other.
  const model::SkipSplit split = model::detail::skip_split(d, "equal");
  EXPECT_EQ(split.data, 1);
  EXPECT_EQ(split.rule, 4);
  EXPECT_EQ(model::detail::cancel_post_count(d, "equal"), 2);
  EXPECT_EQ(model::detail::zero_filled_count(d, "equal"), 3);
  // All four cuts are listed in a fixed order, including those that are 0.
  const std::vector<std::pair<std::string_view, std::int64_t>> cuts = {
      {"dropped_by_U", 2}, {"dropped_by_budget", 0}, {"short_picks", 1}, {"short_partners", 0}};
  EXPECT_EQ(model::detail::cut_breakdown(d, "equal"), cuts);

  json with_gate = doc(races);
  // No report, or a report without a warnings list, gives no value; an empty list gives 0. A
  // reader can then tell a run that was not checked from one that was checked without warnings.
  EXPECT_EQ(model::detail::gate_warning_count(parsed(with_gate)), std::nullopt);
  with_gate["gate_report"] = {{"warnings", json::array()}, {"n_races", 8}};
  EXPECT_EQ(model::detail::gate_warning_count(parsed(with_gate)), 0);
  with_gate["gate_report"]["warnings"] = json::array({{{"code", "X"}}, {{"code", "Y"}}});
  EXPECT_EQ(model::detail::gate_warning_count(parsed(with_gate)), 2);
  with_gate["gate_report"] = json::object();
  EXPECT_EQ(model::detail::gate_warning_count(parsed(with_gate)), std::nullopt);
}

TEST(ResultsModel, WarmupLine) {
  const json population = {{"warmup_applied", true}, {"warmup_months", 12}, {"excluded_races", 1234}};
  struct Case {
    json population;
    std::optional<std::string> line;
  };
  // Each case starts from a fresh copy with one key replaced, so a case differs from the plain one
  // in a single point.
  auto with = [&](const char* key, json value) {
    json p = population;
    p[key] = std::move(value);
    return p;
  };
  // The line needs warm-up applied and a positive integer of excluded races; true is not taken for
  // 1. A segment in oos suppresses the line, while an oos block that has only an exclude setting
  // leaves it in place.
  const std::vector<Case> cases = {
      {population, "先頭12か月（1,234レース）は前走をそろえるために除いています"},
      {with("warmup_applied", false), std::nullopt},
      {with("excluded_races", 0), std::nullopt},
      {with("excluded_races", true), std::nullopt},
      {with("oos", {{"segment", "in"}}), std::nullopt},
      {with("oos", {{"exclude", "half_year"}}), "先頭12か月（1,234レース）は前走をそろえるために除いています"},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model::detail::warmup_note(header_of({{"population", c.population}})), c.line) << c.population;
  }
}

// Analysis period before 2020-07-01, simulation period from it on.
json holdout_doc(std::int64_t in_return, std::int64_t out_return, int out_bets) {
  json races = json::array();
  races.push_back(race(rid("20200630", 1), json::array({settle("hit", 10000, in_return)})));
  for (int i = 0; i < out_bets; ++i) {
    // Only the first simulation bet hits, so out_return alone sets the recovery of the period:
    // 4750 over 50 stakes of 100 is 95.00%. The single analysis bet has a stake of 10000, which
    // makes in_return read directly as basis points.
    races.push_back(race(rid("20200701", i + 1), json::array({settle(i == 0 ? "hit" : "miss", 100,
                                                                      i == 0 ? out_return : 0)})));
  }
  const json oos = {{"basis", "racedays"}, {"exclude", "half_year"}, {"boundary_date", "2020-07-01"},
                    {"in_races", 1},       {"out_races", out_bets}};
  return doc(races, {{"mode", "equal"}, {"population", {{"warmup_applied", false}, {"oos", oos}}}});
}

TEST(ResultsModel, HoldOutSplitAndDivergence) {
  struct Case {
    std::int64_t in_return, out_return;
    int out_bets;
    std::string code;
  };
  // Analysis 115.00% against simulation 95.00%, and the other way round.
  const std::vector<Case> cases = {
      {11500, 4750, 50, "divergence"},
      {11500, 4655, 49, "insufficient"},
      {9500, 5750, 50, "consistent"},
      {11499, 4750, 50, "consistent"},
  };
  for (const Case& c : cases) {
    const auto d = parsed(holdout_doc(c.in_return, c.out_return, c.out_bets));
    const json ov = json::parse(model::overview_model(d).dump());
    const json& sp = ov["sim_period"];
    EXPECT_EQ(sp["divergence"]["code"], c.code) << c.in_return << "/" << c.out_return;
    // The split must lose no bet and count none twice, so both sides add up to the decided bets of
    // the summary.
    EXPECT_EQ(sp["n_in"].get<int>() + sp["n_out"].get<int>(), ov["summary"]["n_decided"].get<int>());
    EXPECT_EQ(sp["n_in"], 1);
    // The index is the position of the first simulation race in the curve, counted from 0. The
    // boundary date itself belongs to the simulation period, so only the race of 2020-06-30 stands
    // before it.
    EXPECT_EQ(sp["boundary_index"], 1);
    EXPECT_EQ(sp["boundary_date"], "2020-07-01");
    EXPECT_EQ(sp["exclude"], "half_year");
  }
  const auto d = parsed(holdout_doc(11500, 4750, 50));
  const model::SimPeriod sp = model::sim_period_model(d, "equal", d.header["population"]["oos"]);
  EXPECT_EQ(sp.divergence.message,
            "分析期間とシミュレーション期間の乖離が大きく、過剰適合（分析期間への合わせ込み）の可能性があります（分析期間 "
            "115.00% n=1／シミュレーション期間 95.00% n=50）");
  EXPECT_EQ(sp.divergence.mask_values, (std::vector<std::string>{"115.00%", "95.00%"}));
  EXPECT_EQ(sp.recovery_in.first, "115.00%");
  // With the boundary before all races nothing is left for the analysis period, and the index is
  // 0.
  EXPECT_EQ(model::sim_period_model(d, "equal", {{"boundary_date", "2020-06-01"}}).boundary_index, 0);
  const auto insufficient = model::sim_period_model(parsed(holdout_doc(11500, 4655, 49)), "equal",
                                                    d.header["population"]["oos"]);
  EXPECT_EQ(insufficient.divergence.message, "シミュレーション期間の標本が少なく判定できません（n=49）");
  // Two runs of the split form, each judged under its own header's mode.
  json out_races = holdout_doc(11500, 4750, 50)["races"];
  // Dropping the first race leaves only the simulation period. The mode has to be changed both in
  // the ledger and in the settlement, since a mismatch in either would remove the bets from the
  // count.
  out_races.erase(0);
  for (json& r : out_races) {
    r["ledger"]["mode"] = "fixed_amount";
    r["settlements"][0]["mode"] = "fixed_amount";
  }
  const auto in_run = parsed(doc(json::array({race(rid("20200630", 1), json::array({settle("hit", 10000, 11500)}))})));
  EXPECT_EQ(model::divergence_judgment(in_run, parsed(doc(out_races, {{"mode", "fixed_amount"}}))).code, "divergence");

  struct Note {
    json oos;
    bool is_note;
  };
  // A note needs an exclude setting and a boundary date that is not empty, and no segment. With a
  // segment the run is one half of a split and has no second period inside it. A null or a bare
  // text in place of the object gives false and no error.
  for (const Note& n : std::vector<Note>{{{{"exclude", "one_year"}, {"boundary_date", "2020-07-01"}}, true},
                                         {{{"exclude", "one_year"}, {"boundary_date", ""}}, false},
                                         {{{"exclude", "one_year"}, {"boundary_date", "2020-07-01"}, {"segment", "in"}}, false},
                                         {{{"boundary_date", "2020-07-01"}}, false},
                                         {nullptr, false},
                                         {"2020-07-01", false}}) {
    EXPECT_EQ(model::is_sim_period_note(n.oos), n.is_note) << n.oos;
  }
  json split_form = holdout_doc(11500, 4750, 50);
  // The same races as above, but the segment marks the run as one half of a split, so the overview
  // gives null for the simulation period.
  split_form["header"]["population"]["oos"]["segment"] = "out";
  EXPECT_TRUE(json::parse(model::overview_model(parsed(split_form)).dump())["sim_period"].is_null());
}

// Malformed optional material never stops a count: the overview still
// comes, with null or 0 where the material is missing. (A ledger counter of
// the wrong kind is a damaged document, which the reader refuses.)
TEST(ResultsModel, MalformedOptionalMaterialGivesNullOrZero) {
  const std::string r1 = rid("20240106", 1);
  const auto base = [&] {
    json d = doc(json::array({race(r1, json::array({settle("hit", 100, 300)}),
                                   {{"zero_filled_count", 3}, {"odds_status_counts", {{"cancel_post", 2}}}},
                                   json::array({bet("01", 100)}))}));
    // The stake of 100 yen against 50 * 100 = 5000 yen is 2%, above the 1% threshold, so the
    // undamaged document has one lit badge. The cases that follow must differ from this 1 to show
    // anything.
    d["votes"] = {{r1, {{"1", {{"01", {{"votes_x100", 50}}}}}}}};
    return d;
  };
  struct Case {
    std::string name;
    std::function<void(json&)> spoil;
    std::string key;
    json want;
  };
  // Damage at the two levels gives two results. When votes as a whole is no object the count is
  // unknown and becomes null; when only one entry is damaged, that bet just has no badge and the
  // count is 0.
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, "self_vote_badge_count", 1},
      {"votes a list", [](json& d) { d["votes"] = json::array({1}); }, "self_vote_badge_count", nullptr},
      {"a vote entry not an object", [&](json& d) { d["votes"][r1]["1"]["01"] = 5; }, "self_vote_badge_count", 0},
  };
  for (const Case& c : cases) {
    json d = base();
    c.spoil(d);
    // An exception is turned into a failure that names the case, so the cases after it still run.
    try {
      EXPECT_EQ(json::parse(model::overview_model(parsed(d)).dump())[c.key], c.want) << c.name;
    } catch (const trv::common::Error& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// A run on the time-series archive says its odds are those of the purchase
// time; a run on final odds keeps the final-odds texts.
TEST(ResultsModel, PurchaseTimeOddsAreNamedAsSuch) {
  struct Case {
    json ts_source;
    json t_asof;
    std::string odds, disclosure, item4_head;
  };
  const std::string final_item4 = "本ソフトの検証は確定オッズで計算しています（購入時点のオッズは使っていません）。";
  // All three runs have bets with the provenance "ts", and still the first is described as final
  // odds. The wording follows ts_source in the header: a named archive means purchase-time odds,
  // the kind "none" means final odds. The provenance only fills the part on the source. Without
  // t_asof the minutes become a dash.
  const std::vector<Case> cases = {
      {{{"kind", "none"}}, 10, "確定オッズ／オッズ出所 ts", "確定オッズで計算しています（購入時点のオッズではありません）。",
       final_item4},
      {{{"name", "trv_odds_ts.db"}, {"sha256", std::string(64, 'A')}, {"size", 5}}, 10,
       "購入時点オッズ（発走10分前）／オッズ出所 ts",
       "購入時点（発走10分前）の時系列オッズで計算しています（確定オッズではありません）。",
       "本ソフトの検証は購入時点（発走10分前）の時系列オッズで計算しています（確定オッズは使っていません）。"},
      {{{"name", "trv_odds_ts.db"}, {"sha256", std::string(64, 'A')}}, ABSENT, "購入時点オッズ（発走—分前）／オッズ出所 ts",
       "購入時点（発走—分前）の時系列オッズで計算しています（確定オッズではありません）。",
       "本ソフトの検証は購入時点（発走—分前）の時系列オッズで計算しています（確定オッズは使っていません）。"},
  };
  for (const Case& c : cases) {
    json header = {{"mode", "equal"}, {"ts_source", c.ts_source}};
    if (c.t_asof != ABSENT) header["t_asof"] = c.t_asof;
    json b = bet("01", 100);
    b["odds_provenance"] = "ts";
    json d = doc(json::array({race(rid("20240106", 1), json::array({settle("hit", 100, 300)}), {}, json::array({b}))}),
                 header);
    d["run_digest"] = "0";
    const auto p = parsed(d);
    EXPECT_EQ(json::parse(model::overview_model(p).dump())["conditions"]["odds"], c.odds);
    EXPECT_EQ(json::parse(trv::screens::results_view::overview_payload(&p).dump())["ts_disclosure"], c.disclosure);
    const std::string item4 = model::disclosure_texts(p, std::nullopt)[3].text;
    // Only the head of the fourth disclosure item is compared, as the item may go on after it.
    EXPECT_EQ(item4.substr(0, c.item4_head.size()), c.item4_head);
  }
  EXPECT_EQ(model::disclosure_texts_generic()[3].text.rfind("確定オッズで代用した検証（該当—件）", 0), 0u)
      << "the generic form names no odds of a run";
}

TEST(ResultsModel, TakeoutReference) {
  // The table version is the one currently in use, so the reference carries no remark on a changed
  // table.
  const json covered = {{"bet_type", "tansho"}, {"period", {"2024-01-06", "2024-12-28"}},
                        {"takeout_table_version", trv::engine::takeout::version()}};
  const model::Takeout t = model::takeout_reference(header_of(covered));
  // The rate of 2000 basis points gives 20.00%, and the theoretical return is the rest, 100% - 20%
  // = 80.00%. From and to are equal, which is what uniform states.
  EXPECT_EQ(t.to_json().dump(),
            R"({"available":true,"reason":null,"text":"この期間・この券種（tansho）の理論的な控除率は 20.00%（回収率の理論参照値＝80.00%）。実測回収率の補正には使いません。","rate_bp_from":2000,"rate_bp_to":2000,"uniform":true,"version_mismatch":false})");
  EXPECT_EQ(model::takeout_line(t), "計算上の目安（控除率を引いた戻り）： " + *t.text);
  json stale = covered;
  // A header without a table version is treated like one with another version: the same text with
  // the remark added, and still available.
  stale.erase("takeout_table_version");
  EXPECT_EQ(model::takeout_reference(header_of(stale)).text, *t.text + "保存したときと今とで控除率の表が違います。");
  struct Case {
    json header;
    std::string reason;
  };
  // A missing bet type, a missing or half-empty period and a rate outside the table each have
  // their own reason. The 2010 start shows that the whole period has to be covered, not only its
  // end.
  const std::vector<Case> cases = {
      {{{"bet_type", "tansho"}, {"period", {"2010-01-01", "2024-12-28"}}}, "rate_not_covered"},
      {{{"bet_type", "sanrentan"}, {"period", {"2024-01-06", "2024-12-28"}}}, "rate_not_covered"},
      {{{"period", {"2024-01-06", "2024-12-28"}}}, "no_bet_type"},
      {{{"bet_type", "tansho"}, {"period", {"2024-01-06", ""}}}, "no_period"},
      {{{"bet_type", "tansho"}}, "no_period"},
  };
  for (const Case& c : cases) {
    const model::Takeout none = model::takeout_reference(header_of(c.header));
    EXPECT_FALSE(none.available);
    EXPECT_EQ(none.reason, c.reason);
    EXPECT_FALSE(none.text.has_value());
  }
  EXPECT_EQ(model::takeout_line(model::takeout_reference(header_of(cases[0].header))),
            "計算上の目安（控除率を引いた戻り）： —（この期間の控除率が表にありません（TAKEOUT_NO_RATE）。）");
  // An empty date is a reason, but a date with month 13 is an error and throws. It must not pass
  // as a period without a rate.
  EXPECT_THROW(model::takeout_reference(header_of({{"bet_type", "tansho"}, {"period", {"2024-13-01", "2024-12-28"}}})),
               trv::engine::takeout::TakeoutError);
}

TEST(ResultsModel, OverviewRuleDocumentAndOddsLine) {
  json b1 = bet("01", 100), b2 = bet("02", 100, 2);
  // A second kind of provenance, so that the odds line has two distinct values to join.
  b2["odds_provenance"] = "final_ref+range_low";
  const json races = json::array({race(rid("20240105", 1),
                                       json::array({settle("hit", 100, 250, "01"), settle("miss", 100, 0, "02")}), {},
                                       json::array({b1, b2}))});
  const auto d = parsed(doc(races));
  json ov = json::parse(model::overview_model(d).dump());
  EXPECT_TRUE(ov["trial_count"].is_null());
  EXPECT_TRUE(ov["conditions"]["bet_type"].is_null());
  EXPECT_EQ(ov["conditions"]["period"], "〜");
  EXPECT_EQ(ov["conditions"]["odds"], "確定オッズ／オッズ出所 final_ref・final_ref+range_low");
  // The return is 250 on a stake of 200, or 125.00%. There are no refunds, so both recovery
  // figures agree. By bets one of two hits, by races one of one.
  EXPECT_EQ(ov["recovery"], json({"125.00%", "125.00%"}));
  EXPECT_EQ(ov["hit_rate_bets"], "50.00%");
  EXPECT_EQ(ov["hit_rate_races"], "100.00%");
  EXPECT_TRUE(ov["header_diff"].is_null());
  const json rule = {{"elements", {{"construction", {{"bet_type", "umaren"}}}}},
                     {"trial_ledger", json::array({{{"kind", "operate"}}, {{"kind", "operate"}}})}};
  // Comparing the document with itself gives an empty list, while no earlier document gave null
  // above. The header has no bet type, so it now comes from the rule. The trial ledger exists but
  // holds only "operate" entries, hence 0 and not null.
  ov = json::parse(model::overview_model(d, &d, rule).dump());
  EXPECT_EQ(ov["trial_count"], 0);
  EXPECT_EQ(ov["conditions"]["bet_type"], "umaren");
  EXPECT_EQ(ov["header_diff"], json::array());
  // Only entries of the kind "run" count as trials, so two of the three remain.
  const json counted = {{"trial_ledger", json::array({{{"kind", "run"}}, {{"kind", "operate"}}, {{"kind", "run"}}})}};
  EXPECT_EQ(json::parse(model::overview_model(d, &d, counted).dump())["trial_count"], 2);

  // The remark about a rule that uses no odds appears when the bets have the provenance "none".
  // With no bets at all there is nothing to name, and the source is a dash.
  json none = races;
  none[0]["bets"][0]["odds_provenance"] = "none";
  none[0]["bets"][1]["odds_provenance"] = "none";
  EXPECT_EQ(model::detail::odds_condition_text(parsed(doc(none)), "equal"), "確定オッズ／オッズ出所 none（オッズ不使用のルール）");
  none[0]["bets"] = json::array();
  EXPECT_EQ(model::detail::odds_condition_text(parsed(doc(none)), "equal"), "確定オッズ／オッズ出所 —");
  // An empty header is refused even though the bets themselves could be counted: the overview
  // doesn't guess a mode from the races.
  EXPECT_EQ(refusal([&] { model::overview_model(parsed(doc(races, json::object()))); }).substr(0, 16),
            "UI_MODE_REQUIRED");
}

}  // namespace
