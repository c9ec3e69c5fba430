// The results model over documents that trv_backtest writes from the sample
// race database, for a few rules (one with a hold-out, two also on the
// purchase-time odds of the sample archive): the model's decided bets,
// equity curve, monthly rows, histogram, hold-out split, detail rows, flow
// diagram, one-axis cells, cross tables and population composition add up
// to the document's own rows; trv_resultsctl prints the same figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "screens/results/composition.hpp"
#include "screens/results/flow_model.hpp"
#include "screens/results/results_analysis.hpp"
#include "screens/results/results_cross.hpp"
#include "screens/results/results_detail_rows.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_overview_model.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/results/results_series.hpp"
#include "tests/support/child.hpp"
#include "tests/support/sample_results.hpp"

namespace model = trv::screens::results_model;
namespace fs = std::filesystem;
using trv::common::json;

namespace {

// One case of the suite. The rule file and period must name a run the sample fixture really made:
// SetUp checks both against the document, so changing a case without its fixture fails there and
// not in the sums.
struct RuleRun {
  std::string rule;  // relative to the tests folder
  // Two dates joined by a colon. SetUp cuts by position, not by searching for the colon:
  // characters 0 to 9 are the first day and 11 onward the last, so both must be ten characters
  // long.
  std::string period;
  bool odds_ts = false;  // purchase-time odds from the sample archive
};

// Sums over the document's own rows, by the filters of the figures.
struct Raw {
  std::int64_t stake = 0, ret = 0, decided_bets = 0, decided_races = 0, bet_rows = 0, skip_races = 0, bets_races = 0;
};

// Counts the figures a second time from the raw JSON, without the model, so that the tests compare
// two independent computations. Races, bets and settlements are filtered by mode separately.
Raw raw_sums(const json& doc, const std::string& mode) {
  Raw raw;
  for (const json& race : doc["races"]) {
    const json& ledger = race["ledger"];
    // A ledger that carries no mode is counted whatever mode is asked for; a race is left out just
    // when its ledger names a different one.
    if (ledger.contains("mode") && ledger["mode"] != mode) continue;
    if (ledger["result"] == "bets") ++raw.bets_races;
    std::int64_t bets = 0;
    for (const json& b : race["bets"]) bets += b["mode"] == mode ? 1 : 0;
    raw.bet_rows += bets;
    // A race without a bet in this mode counts as one skipped race, which is what the skip rows of
    // the detail table are compared with. This looks at the bet rows, not at the ledger's result.
    raw.skip_races += bets == 0 ? 1 : 0;
    bool decided = false;
    for (const json& s : race["settlements"]) {
      // Refunds add to neither stake nor return, and a race whose settlements were all refunded
      // stays undecided, so it must be absent from the equity points and the histogram as well.
      if (s["mode"] != mode || s["settle_status"] == "refunded") continue;
      decided = true;
      ++raw.decided_bets;
      raw.stake += s["stake_yen"].get<std::int64_t>();
      raw.ret += s["return_yen"].get<std::int64_t>();
    }
    // Counted once per race however many bets settled: a race with three decided bets adds 3 to
    // decided_bets and 1 here.
    raw.decided_races += decided ? 1 : 0;
  }
  return raw;
}

class RealDocuments : public ::testing::TestWithParam<RuleRun> {
 protected:
  // Prepares the document for both tests. A skip or a failed ASSERT in here keeps googletest from
  // running the test body, so the bodies can use doc_ without checking it.
  void SetUp() override {
    TRV_SAMPLE_DB_OR_SKIP(sample);
    if (GetParam().odds_ts && !fs::exists(sample.parent_path() / "trv_odds_ts.db"))
      GTEST_SKIP() << "no time-series archive beside " << sample;
    const fs::path rule = fs::path(TRV_SOURCE_DIR) / "tests" / GetParam().rule;
    // The suffix keeps apart the two runs of typical_umaren_box, which share a rule file and
    // differ in period and odds source.
    TRV_SAMPLE_RESULTS_OR_SKIP(doc, "real-" + rule.stem().string() + (GetParam().odds_ts ? "_ts" : ""));
    out_ = doc;
    raw_doc_ = trv::common::parse_json(trv::common::read_file(out_));
    // The fixture's run is the one this case names.
    const std::string& period = GetParam().period;
    // The hash ties the document to the rule file as it stands now: editing the rule without
    // producing a matching document fails here.
    ASSERT_EQ(raw_doc_["cli"]["rule_file_sha256"], trv::common::sha256_hex(trv::common::read_file(rule)));
    ASSERT_EQ(raw_doc_["header"]["period"], json::array({period.substr(0, 10), period.substr(11)}));
    ASSERT_EQ(raw_doc_["cli"]["odds"], GetParam().odds_ts ? "ts" : "final");
    doc_ = trv::screens::results_doc::load_results_doc(out_);
    mode_ = doc_->mode();
    raw_ = raw_sums(raw_doc_, mode_);
    // Without a decided bet most sums below would compare 0 with 0 and prove nothing.
    ASSERT_GT(raw_.decided_bets, 0);
  }
  fs::path out_;
  json raw_doc_;
  std::shared_ptr<const trv::screens::results_doc::ResultsDoc> doc_;
  std::string mode_;
  Raw raw_;
};

TEST_P(RealDocuments, FiguresAddUpToTheDocument) {
  const json& raw_doc = raw_doc_;
  const auto& doc = doc_;
  const std::string& mode = mode_;
  const Raw& raw = raw_;

  std::int64_t stake = 0, ret = 0;
  const auto rows = model::detail::decided_bet_rows(*doc, mode);
  for (const auto& r : rows) {
    stake += r.stake;
    ret += r.ret;
    EXPECT_NE(r.bet, nullptr);
  }
  EXPECT_EQ(static_cast<std::int64_t>(rows.size()), raw.decided_bets);
  EXPECT_EQ(stake, raw.stake);
  EXPECT_EQ(ret, raw.ret);

  const model::Equity eq = model::equity_curve(*doc, mode);
  ASSERT_FALSE(eq.points.empty());
  // The curve ends at the total profit, return minus stake. It has one point per decided race, so
  // a race with several decided bets moves it once.
  EXPECT_EQ(eq.points.back().cum, raw.ret - raw.stake);
  EXPECT_EQ(eq.order, "time");
  EXPECT_EQ(static_cast<std::int64_t>(eq.points.size()), raw.decided_races);

  std::int64_t month_races = 0, month_profit = 0;
  for (const auto& m : model::monthly_profit(*doc, mode)) {
    month_races += m.n;
    month_profit += m.profit;
  }
  EXPECT_EQ(month_races, raw.decided_races);
  // Compared with the curve's own final value, so months and curve must agree with each other; the
  // race count above is checked against the raw rows.
  EXPECT_EQ(month_profit, eq.final);
  std::int64_t binned = 0;
  for (const auto& b : model::profit_histogram(*doc, mode).bins) binned += b.count;
  EXPECT_EQ(binned, raw.decided_races);

  std::int64_t bet_rows = 0, skip_rows = 0;
  // Whatever is not a bet row is counted as a skip row, so a row of some further kind would show
  // up as a wrong skip count.
  for (const auto& r : model::detail_rows(*doc, mode)) ++(r.kind == model::ROW_KIND_BET ? bet_rows : skip_rows);
  EXPECT_EQ(bet_rows, raw.bet_rows);
  EXPECT_EQ(skip_rows, raw.skip_races);

  // Going through text gives plain JSON, which compares without regard to key order and can be set
  // against the parsed output of the tool further down.
  const json overview = json::parse(model::overview_model(*doc).dump());
  EXPECT_EQ(overview["summary"]["n_decided"], raw.decided_bets);
  EXPECT_EQ(overview["profit"], raw.ret - raw.stake);
  EXPECT_FALSE(overview["self_vote_badge_count"].is_null());
  // Null for a rule without a hold-out. Where it is present, the two sides must share out the
  // decided bets with none lost or counted twice, and the held-out side must not be empty.
  if (!overview["sim_period"].is_null()) {
    EXPECT_EQ(overview["sim_period"]["n_in"].get<std::int64_t>() + overview["sim_period"]["n_out"].get<std::int64_t>(),
              raw.decided_bets);
    EXPECT_GT(overview["sim_period"]["n_out"].get<std::int64_t>(), 0);
  }

  const json flow = json::parse(trv::screens::flow_model::flow_view(*doc).dump());
  EXPECT_EQ(flow["population"]["count"], raw_doc["header"]["n_races"]);
  EXPECT_EQ(flow["population"]["count"], raw_doc["races"].size());
  EXPECT_EQ(flow["stages"][4]["count"], raw.bets_races);
  std::int64_t dropped = 0;
  for (const json& d : flow["drops"]) dropped += d.value("count", 0);
  // Every race of the population either reaches the stage with bets or is taken out by exactly one
  // drop; a race dropped twice would make the sum too large.
  EXPECT_EQ(dropped + raw.bets_races, flow["population"]["count"].get<std::int64_t>());

  // The tool prints the same overview, and the flow diagram with its mask.
  const auto printed = trv::testing::run_child(TRV_RESULTSCTL, {"overview", out_.string()}, {});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(json::parse(printed.out), overview);
  const auto masked = trv::testing::run_child(TRV_RESULTSCTL, {"flow", out_.string(), "--mask"}, {});
  ASSERT_EQ(masked.exit_code, 0) << masked.err;
  EXPECT_EQ(json::parse(masked.out)["terminal"]["recovery"], "＊＊＊");
  // The equity command does not take the mask option, and says so with exit code 2.
  EXPECT_EQ(trv::testing::run_child(TRV_RESULTSCTL, {"equity", out_.string(), "--mask"}, {}).exit_code, 2);
}

// Sums of cells that must equal the decided bets.
struct CellTotals {
  std::int64_t bets = 0, stake = 0, ret = 0;
};

// A template because cells of one-axis tables and the inner cells of cross tables are both passed
// in; all it needs is a sums member with these fields.
template <class Cell>
void add_cell(CellTotals& t, const Cell& c) {
  t.bets += c.sums.n_bets;
  t.stake += c.sums.sum_stake;
  t.ret += c.sums.sum_return;
  // The order is checked first because adjacent_find sees equal neighbours only: in a sorted list
  // that is enough to find a race listed twice in one cell.
  EXPECT_TRUE(std::is_sorted(c.sums.race_ids.begin(), c.sums.race_ids.end()));
  EXPECT_EQ(std::adjacent_find(c.sums.race_ids.begin(), c.sums.race_ids.end()), c.sums.race_ids.end());
}

TEST_P(RealDocuments, AnalysisAddsUpToTheDocument) {
  const json& raw_doc = raw_doc_;
  const auto& doc = doc_;
  const std::string& mode = mode_;
  const Raw& raw = raw_;
  const auto expect_totals = [&](const CellTotals& t, const std::string& what) {
    EXPECT_EQ(t.bets, raw.decided_bets) << what;
    EXPECT_EQ(t.stake, raw.stake) << what;
    EXPECT_EQ(t.ret, raw.ret) << what;
  };
  // Each axis must place each decided bet in exactly one cell, so the cells of any axis add up to
  // the same three totals.
  for (std::string_view axis : model::AXES) {
    const model::AxisTable table = model::axes_table(*doc, axis, mode);
    ASSERT_TRUE(table.available) << axis << ": " << table.reason.value_or("");
    CellTotals t;
    for (const auto& c : table.cells) add_cell(t, c);
    expect_totals(t, std::string(axis));
  }
  // Both orders of a pair are tried, since rows and columns are built from different arguments. An
  // axis crossed with itself is left out, as it is not a valid pair.
  for (std::string_view v : model::CROSS_AXES) {
    for (std::string_view h : model::CROSS_AXES) {
      if (v == h) continue;
      const model::CrossTable table = model::axes_cross_table(*doc, v, h, mode);
      ASSERT_TRUE(table.available) << v << "×" << h;
      CellTotals t;
      for (const auto& c : table.cells) add_cell(t, c.cell);
      expect_totals(t, std::string(v) + "×" + std::string(h));
    }
  }
  const std::int64_t population = static_cast<std::int64_t>(raw_doc["races"].size());
  for (std::string_view axis : {"class", "track", "baba", "distance", "ninki", "track_baba"}) {
    const model::Composition c = model::population_composition(*doc, axis);
    ASSERT_TRUE(c.available) << axis;
    // Compositions count different things: those on the population count races, the others decided
    // bets. The stated total and the sum of the buckets are both held to that basis.
    const std::int64_t basis = c.basis == "population" ? population : raw.decided_bets;
    std::int64_t n = 0;
    for (const auto& b : c.buckets) n += b.n;
    EXPECT_EQ(c.n_total, basis) << axis;
    EXPECT_EQ(n, basis) << axis;
  }

  // The tool prints the payloads as the screen gets them.
  namespace view = trv::screens::results_view;
  // A fatal assertion cannot stand in a lambda that returns a value, so a failed run is recorded
  // with EXPECT and yields null JSON.
  const auto printed = [&](const std::vector<std::string>& args) {
    const auto run = trv::testing::run_child(TRV_RESULTSCTL, args, {});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.exit_code == 0 ? json::parse(run.out) : json();
  };
  const json screen = printed({"results", out_.string()});
  EXPECT_EQ(screen["population"]["cards"][0]["basis_text"],
            "分母＝母集団のレース " + view::count_text(population));
  EXPECT_EQ(screen["histogram"]["n"], raw.decided_races);
  const json card = printed({"axes", out_.string(), "ninki"});
  std::int64_t bets = 0;
  for (const json& cell : card["cells"]) bets += cell["n_bets"].get<std::int64_t>();
  EXPECT_EQ(bets, raw.decided_bets);
  EXPECT_EQ(card, json::parse(view::axes_payload(doc.get(), "ninki").dump()));
  const json cross = printed({"cross", out_.string(), "odds", "year", "--mask"});
  EXPECT_EQ(cross, json::parse(view::axes_cross_payload(doc.get(), "odds", "year", true).dump()));
  EXPECT_EQ(printed({"disclosure-texts", out_.string(), "-"})["items"].size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    SampleRules, RealDocuments,
    ::testing::Values(RuleRun{"screens/results/data/rules/tansho_holdout.json", "2023-07-01:2024-06-30"},
                      RuleRun{"cli/data/rules/typical_umaren_box.json", "2024-01-01:2024-02-29"},
                      RuleRun{"cli/data/rules/fukusho_class.json", "2024-01-01:2024-02-29"},
                      RuleRun{"cli/data/rules/wide_nagashi_prev.json", "2024-01-01:2024-02-29"},
                      RuleRun{"cli/data/rules/tansho_favourite.json", "2024-03-01:2024-03-31", true},
                      RuleRun{"cli/data/rules/typical_umaren_box.json", "2024-03-01:2024-03-31", true}),
    [](const ::testing::TestParamInfo<RuleRun>& info) {
      // Test names must be unique within the suite and made of letters, digits and underscores.
      // The suffix tells typical_umaren_box from typical_umaren_box_ts, in the same way as the
      // document names in SetUp.
      return fs::path(info.param.rule).stem().string() + (info.param.odds_ts ? "_ts" : "");
    });

}  // namespace
