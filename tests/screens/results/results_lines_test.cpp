// Results lines of one run over a small fixture: the settlement summary
// (refund-only races, layer filtering, other modes, an unknown status), the
// percentages rounded half up, the verdict and interval lines, the counts,
// conditions and database lines, the gatekeeper summary and the bundle.

#include "screens/results/results_lines.hpp"

#include <gtest/gtest.h>

#include "tests/screens/results/results_fixture.hpp"

namespace lines = trv::screens::results_lines;
using namespace trv::testing::results;
using trv::common::json;
using trv::common::parse_json;

namespace {

// Four races: a hit and a miss; refunds only; optimistic final odds; a
// ledger of another mode. One settlement of another mode rides along.
json fixture(json header = {{"mode", "equal"}}) {
  // The other mode is planted in two places: in race 1 on a single settlement, in race 4 on the
  // ledger of the race. A filter that looked at only one of them would change the counts below.
  // The amounts are picked so that a wrong inclusion shows: 900 or 1200 added to the return of 350
  // could not pass unnoticed.
  return doc({race(rid("20240106", 1), {settle("hit", 100, 350), settle("miss", 100, 0),
                                        settle("hit", 100, 900, "02", 1, "fixed_amount")}),
              race(rid("20240106", 2), {settle("refunded", 200, 200)}, {{"degrade_flags", "weight_missing"}}),
              race(rid("20240106", 3), {settle("hit", 100, 1200)}, {{"degrade_flags", "optimistic_final_odds"}}),
              race(rid("20240106", 4), {settle("miss", 100, 0)}, {{"mode", "equal_payout"}})},
             header);
}

// Turns an expected UIReject into its text, so that a refusal can be compared with EXPECT_EQ. A
// call that goes through gives "ok", which no expected refusal text equals, so a missing refusal
// fails too. Other exception types are not caught here and fail the test by themselves.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const trv::screens::UIReject& e) {
    return e.what();
  }
  return "ok";
}

}  // namespace

TEST(ResultsLines, SummaryByLayer) {
  const auto d = parsed(fixture());
  // With no layer given, the asof layer is used. Races 1 and 2 supply the three bets: a hit, a
  // miss and a refund. Race 3 has optimistic final odds and appears only in n_layer1_races, and
  // race 4 is dropped by its ledger mode. The refund stays out of the decided sums, so profit is
  // 350 - 200 = 150.
  const lines::Summary asof = lines::summarize_settlements(d, "equal");
  EXPECT_EQ(json::parse(asof.to_json().dump()), parse_json(R"({"mode":"equal","layer":"asof","n_bets":3,
      "n_decided":2,"n_hit":1,"n_miss":1,"n_refunded":1,"n_races_with_bets":2,"n_races_with_decided":1,
      "n_hit_races":1,"sum_stake_decided":200,"sum_return_decided":350,"sum_stake_refunded":200,
      "n_layer1_races":1,"n_layer2_races":1,"profit_decided":150})"));
  // The first figure leaves refunds out, 350 / 200 = 175.00%. The second counts the refunded stake
  // on both sides, (350 + 200) / (200 + 200) = 137.50%.
  EXPECT_EQ(lines::format_recovery(asof), std::make_pair(std::string("175.00%"), std::string("137.50%")));

  // The same document seen from the other layer: only race 3 remains, with its one hit returning
  // 1200.
  const lines::Summary layer1 = lines::summarize_settlements(d, "equal", "layer1");
  EXPECT_EQ(layer1.n_bets, 1);
  EXPECT_EQ(layer1.sum_return_decided, 1200);
  EXPECT_EQ(layer1.n_layer1_races, 1);

  // The unknown status is put into race 2, and the refusal must carry both the offending value and
  // that race's id. An unknown status stops the summary instead of being skipped, as skipping
  // would quietly change the totals.
  json broken = fixture();
  broken["races"][1]["settlements"][0]["settle_status"] = "void";
  EXPECT_EQ(refusal([&] { lines::summarize_settlements(parsed(broken), "equal"); }),
            "UI_SETTLE_STATUS_DOMAIN: 未知のsettle_status: 'void' @ 2024010600000002");
  // A mode of blanks counts as no mode. Only the code and its colon, 17 characters, are compared,
  // so the wording after them may change.
  EXPECT_EQ(refusal([&] { lines::summarize_settlements(d, " "); }).substr(0, 17), "UI_MODE_REQUIRED:");
  EXPECT_EQ(refusal([&] { lines::summarize_settlements(d, "equal", "layer2"); }),
            "UI_LAYER_INVALID: 未知のlayer: 'layer2'（値域=('asof', 'layer1')・05_§0.8）");
}

TEST(ResultsLines, Percentages) {
  // Halves round away from zero, by magnitude: 1/800 is 0.125% and gives 0.13%, -1/32 is -3.125%
  // and gives -3.13%, and 5/1000 with no places is 0.5% and gives 1%. A missing or zero
  // denominator gives the dash, whatever the numerator.
  const std::vector<std::tuple<std::int64_t, std::optional<std::int64_t>, int, std::string>> ratios = {
      {1, 3, 2, "33.33%"}, {1, 800, 2, "0.13%"}, {1, 8, 2, "12.50%"}, {2, 3, 2, "66.67%"},
      {1, 0, 2, "—"},      {1, std::nullopt, 2, "—"}, {-1, 8, 1, "-12.5%"}, {-1, 16, 2, "-6.25%"},
      {-1, 32, 2, "-3.13%"}, {5, 1000, 0, "1%"},
      // Negative and zero denominators (negative stakes or votes): what the figures give.
      {1000, -1000, 2, "-100.00%"}, {-1, -3, 2, "33.33%"}, {1, -8, 1, "-12.5%"}, {0, -5, 2, "0.00%"},
      {-7, 0, 2, "—"}, {0, 0, 2, "—"}};
  for (const auto& [numer, denom, places, want] : ratios) {
    EXPECT_EQ(lines::format_percent_ratio(numer, denom, places), want) << numer << "/" << denom.value_or(0);
  }
  EXPECT_EQ(lines::format_bp(std::nullopt), "—");
  EXPECT_EQ(lines::format_bp(10000), "100.00%");
  EXPECT_EQ(lines::format_bp(8765), "87.65%");
  // Basis points follow the same rounding when places are cut: 87.65% becomes 87.7%, and the
  // negative value mirrors it.
  EXPECT_EQ(lines::format_bp(8765, 1), "87.7%");
  EXPECT_EQ(lines::format_bp(-8765, 1), "-87.7%");
  // The level is what alpha leaves of 1000, in tenths of a percent: 1000 - 25 = 975 gives 97.5%. A
  // zero decimal is dropped, so 950 reads 95% and not 95.0%.
  for (const auto& [alpha, want] : std::vector<std::pair<int, std::string>>{{50, "95%"}, {25, "97.5%"}, {0, "100%"}}) {
    EXPECT_EQ(lines::confidence_level_text(confidence_of(json{{"alpha_x1000", alpha}})), want);
  }
  EXPECT_EQ(lines::confidence_level_text(confidence_of(json::object())), "");
  // A default Summary has no stakes, so both ratios have a zero denominator and both come out as
  // the dash.
  lines::Summary none;
  EXPECT_EQ(lines::format_recovery(none), std::make_pair(std::string("—"), std::string("—")));
}

TEST(ResultsLines, VerdictAndInterval) {
  const json available = parse_json(R"({"available":true,"significant":false,"alpha_x1000":50,"low_bp":9500,
      "high_bp":11020,"n_units":240,"n_decided_bets":1310,"low_power":false})");
  EXPECT_EQ(lines::interval_line(confidence_of(available)), "95%区間 [95.00%, 110.20%]  レース数 n=240（勝負のついた買い目 1310点）");
  json low = available;
  low["low_power"] = true;
  EXPECT_EQ(lines::interval_line(confidence_of(low)), "95%区間 [95.00%, 110.20%]  レース数 n=240（勝負のついた買い目 1310点）  ／ "
                                       "検出力が低い（補助表示＝主判定には使いません）");
  EXPECT_EQ(lines::judgment_line(confidence_of(available)),
            std::make_pair(std::string("有意でない（信頼区間の下限が100%を下回る）"), std::string("warn")));
  // Only the flag is flipped, and low_bp stays at 9500. The severity still turns to info, so the
  // verdict follows the stored flag and is not worked out again from the bound.
  json significant = available;
  significant["significant"] = true;
  EXPECT_EQ(lines::judgment_line(confidence_of(significant)).second, "info");

  const json unavailable =
      parse_json(R"({"available":false,"reason":"no_decided_races","n_units":12,"n_decided_bets":0})");
  EXPECT_EQ(lines::judgment_line(confidence_of(unavailable)),
            std::make_pair(std::string("—（区間を出せません: 勝負のついた買い目が0件）"), std::string("warn")));
  EXPECT_EQ(lines::interval_line(confidence_of(unavailable)), "区間 —  レース数 n=12（勝負のついた買い目 0点）");
  // A reason without a wording of its own is shown as it stands, and an absent one gets a fixed
  // text, so the line never loses its explanation.
  EXPECT_EQ(lines::judgment_line(confidence_of(parse_json(R"({"available":false,"reason":"odd"})"))).first,
            "—（区間を出せません: odd）");
  EXPECT_EQ(lines::judgment_line(confidence_of(parse_json(R"({"available":false})"))).first, "—（区間を出せません: 理由不明）");
  // A null confidence and an empty object both count as no interval at all, which is worded
  // differently from an interval that is present but unavailable.
  EXPECT_EQ(lines::judgment_line(confidence_of(nullptr)),
            std::make_pair(std::string(lines::RUN_WORDING.at("ci_missing")), std::string("warn")));
  EXPECT_EQ(lines::interval_line(confidence_of(json::object())), lines::RUN_WORDING.at("ci_missing"));
}

TEST(ResultsLines, CountsConditionsAndDatabase) {
  const json header = parse_json(R"({"mode":"equal","n_races":4,"period":["2024-01-01","2024-12-31"],"t_asof":10,
      "rule_hash":"0123456789abcdef0123456789abcdef","master_db":{"name":"trv_master.db","size":1234567,
      "sha256":"ff"},"ts_source":{"kind":"none"}})");
  // Filled by hand, so the formatting is tested apart from the counting. The fields have to agree
  // with each other by hand as well: 34500 - 1234500 = -1200000.
  lines::Summary s;
  s.n_races_with_bets = 3;
  s.n_bets = 5;
  s.n_decided = 4;
  s.n_hit = 1;
  s.n_hit_races = 1;
  s.n_refunded = 1;
  s.sum_stake_refunded = 1000;
  s.sum_stake_decided = 1234500;
  s.sum_return_decided = 34500;
  s.profit_decided = -1200000;
  EXPECT_EQ(lines::counts_lines(s, header_of(header)),
            (std::vector<std::string>{"対象レース数 4／賭けたレース数 3／買い目 5点",
                                      "勝負がついた買い目 4点（的中 1点・的中レース 1）／返還 1点（1,000円）",
                                      "Σ投入 1,234,500円／Σ払戻 34,500円／損益 -1,200,000円（いずれも返還除外）"}));
  // The number of target races comes from the header and the other figures from the Summary, so an
  // empty header puts a dash in that one place only.
  EXPECT_EQ(lines::counts_lines(s, header_of(json::object()))[0], "対象レース数 —／賭けたレース数 3／買い目 5点");

  // The hash in the header has 32 characters and the line shows the first 16.
  EXPECT_EQ(lines::condition_line(header_of(header), cli_of(json{{"odds", "final"}})),
            "期間 2024-01-01〜2024-12-31／オッズ供給 final（確定オッズ供給＝締切後に確定した値（購入時点のオッズでは"
            "ありません））／資金配分 equal／T_asof 10分前／rule_hash 0123456789abcdef");
  // Missing values leave their labels standing with nothing behind them. This line uses no dash,
  // unlike the counts and database lines.
  EXPECT_EQ(lines::condition_line(header_of(json::object()), cli_of(nullptr)), "期間 〜／オッズ供給 ／資金配分 ／T_asof 分前／rule_hash ");

  EXPECT_EQ(lines::db_identity_line(header_of(header)), "DB trv_master.db 1,234,567バイト／時系列オッズ none");
  json named = header;
  // Once the source has a name, the name is shown in place of the kind. Above, with no name, the
  // kind "none" was shown.
  named["ts_source"] = {{"name", "trv_odds_ts.db"}, {"kind", "file"}};
  EXPECT_EQ(lines::db_identity_line(header_of(named)), "DB trv_master.db 1,234,567バイト／時系列オッズ trv_odds_ts.db");
  EXPECT_EQ(lines::db_identity_line(header_of(json::object())), "DB — 0バイト／時系列オッズ —");
}

TEST(ResultsLines, GateSummary) {
  json warnings = json::array();
  // Seven warnings are two more than the default limit of five. Only the first has a detail, with
  // trailing blanks that must be trimmed away.
  for (int i = 1; i <= 7; ++i) {
    json w = {{"code", "GATE_MISSING"}, {"target", "col" + std::to_string(i)}, {"count", i}};
    if (i == 1) w["detail"] = "欠け  ";
    warnings.push_back(w);
  }
  // The count is that of all warnings, not of the lines shown. Five warnings and the closing line
  // for the remaining two make six lines. With a limit of 7 everything fits and no closing line is
  // added.
  const auto [count, shown] = lines::gate_summary(gate_of(json{{"warnings", warnings}}));
  EXPECT_EQ(count, 7);
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[0], "[GATE_MISSING] col1 件数=1 欠け");
  EXPECT_EQ(shown[1], "[GATE_MISSING] col2 件数=2");
  EXPECT_EQ(shown[5], "…ほか 2件");
  EXPECT_EQ(lines::gate_summary(gate_of(json{{"warnings", warnings}}), 7).second.size(), 7u);
  EXPECT_EQ(lines::gate_summary(gate_of(nullptr)),
            std::make_pair(std::int64_t{0}, std::vector<std::string>{std::string(lines::RUN_WORDING.at("gate_none"))}));
}

TEST(ResultsLines, RunBundle) {
  json with_cli = fixture();
  with_cli["cli"] = {{"odds", "ts"}};
  // Without a mode argument the header's mode applies, here "equal".
  const auto bundle = lines::summarize_run_output(parsed(with_cli));
  const json out = json::parse(bundle.dump());
  std::vector<std::string> keys;
  // The keys are taken from the bundle in its own order and compared as a vector, so moving an
  // entry fails the test just as dropping one does.
  for (const auto& [k, v] : bundle.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "judgment", "judgment_severity", "recovery_main", "recovery_ref",
                                            "recovery_note", "interval", "counts", "condition", "db_identity",
                                            "gate_count", "gate_lines", "summary"}));
  EXPECT_EQ(out["mode"], "equal");
  EXPECT_EQ(out["recovery_main"], "175.00%");
  EXPECT_EQ(out["recovery_note"], lines::RUN_WORDING.at("recovery_note"));
  EXPECT_EQ(out["judgment"], lines::RUN_WORDING.at("ci_missing"));
  EXPECT_EQ(out["condition"], "期間 〜／オッズ供給 ts／資金配分 equal／T_asof 分前／rule_hash ");
  EXPECT_EQ(out["gate_count"], 0);
  EXPECT_EQ(out["summary"]["n_bets"], 3);

  const json other = json::parse(lines::summarize_run_output(parsed(with_cli), "fixed_amount").dump());
  // Every race's ledger names another mode, so the other mode's row is never counted.
  EXPECT_EQ(other["summary"]["n_bets"], 0);
  EXPECT_EQ(other["recovery_main"], "—");

  // A run without races has no stakes to divide by. Both rates become dashes and the note changes
  // to the one that explains the dash.
  const json dashes = json::parse(lines::summarize_run_output(parsed(doc(json::array()))).dump());
  EXPECT_EQ(dashes["recovery_main"], "—");
  EXPECT_EQ(dashes["recovery_ref"], "—");
  EXPECT_EQ(dashes["recovery_note"], lines::RUN_WORDING.at("recovery_dash_note"));
}
