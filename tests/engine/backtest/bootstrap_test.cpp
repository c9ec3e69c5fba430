// The bootstrap interval against an independent python3 reading: basis-point
// rounding, the low-power case, the seed from the run identity, refusals.
#include "engine/backtest/bootstrap.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/base/fail_loud.hpp"

namespace trv::engine {
namespace {

using common::json;

// A complete run header for the seed and interval functions. It also holds fields that must not
// influence the seed, such as n_races and notes, which the seed test changes on purpose.
json header(std::string mode = "equal") {
  return json{{"engine_version", "0.1.0"},
              {"master_db", {{"name", "race.db"}, {"sha256", std::string(64, 'A')}, {"size", 1}, {"ingested_at", nullptr}}},
              {"ts_source", {{"kind", "none"}}},
              {"column_meta_version", std::string(64, 'c')},
              {"rule_hash", std::string(64, 'd')},
              {"mode", mode},
              {"bet_type", "umaren"},
              {"takeout_table_version", std::string(64, 'e')},
              {"t_asof", 10},
              {"period", {"2019-01-01", "2021-12-31"}},
              {"n_races", 0},
              {"asof_approx_columns", json::array()},
              {"notes", ""}};
}

// Blocks computed by the independent python3 reading (ref/gen_runner_vectors.py).
TEST(Bootstrap, ReproducesPythonReading) {
  std::ifstream in(std::string(TRV_TEST_DATA) + "/bootstrap_cases.jsonl", std::ios::binary);
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    const json c = common::parse_json(line);
    std::vector<RaceOutcome> races;
    for (const json& r : c.at("races")) races.push_back(race_outcome_from_json(r));
    // Each line brings its own races, header and expected block, while the settings are the frozen
    // ones, the only ones this entry accepts.
    const json got = compute_confidence(races, frozen_spec(), c.at("header"));
    EXPECT_EQ(common::canonical_json(got), common::canonical_json(c.at("expected"))) << c.at("name");
    // The exact field count pins the size of the block, so adding or dropping a field has to be a
    // deliberate change.
    EXPECT_EQ(got.size(), 27u);
    ++cases;
  }
  // Guards against a shortened or empty file, with which the loop would pass without checking
  // enough.
  EXPECT_EQ(cases, 6);
}

// With a single unit every resample draws that same unit, so all replicates equal the point
// estimate and only the rounding can separate the bounds.
std::vector<Unit> one_unit(std::int64_t S, std::int64_t R) { return {Unit{"2020010105010101", S, R}}; }

TEST(Bootstrap, BasisPointsRoundTowardsAWiderInterval) {
  struct Case {
    std::int64_t S, R, point_bp, low_bp, high_bp;
    bool significant;
  };
  // 19999/20000 is 9999.5 basis points: point and low round down to 9999, high rounds up to 10000.
  // 50001/50000 is 10000.2, giving 10000, 10000 and 10001. That case is significant although
  // low_bp shows 10000, so the decision rests on the exact ratio being above one, not on the
  // rounded bound.
  for (const Case& c : {Case{1000, 1234, 12340, 12340, 12340, true}, Case{20000, 19999, 9999, 9999, 10000, false},
                        Case{50000, 50001, 10000, 10000, 10001, true}}) {
    const auto units = one_unit(c.S, c.R);
    const json b = confidence_from_units(units, frozen_spec(), header(), 1, c.S, c.R, units_digest(units));
    EXPECT_EQ(b["point_bp"], c.point_bp) << c.S << "/" << c.R;
    EXPECT_EQ(b["low_bp"], c.low_bp);
    EXPECT_EQ(b["high_bp"], c.high_bp);
    EXPECT_EQ(b["significant"], c.significant);
    EXPECT_EQ(b["low_exact"], b["point_exact"]);
  }
}

TEST(Bootstrap, LowPowerBelowThirtyUnits) {
  // The limit is sharp: 29 units are flagged as low power and 30 are not, but the interval is
  // available in both cases.
  for (int n : {29, 30}) {
    std::vector<Unit> units;
    // The suffix 10 + i stays at two digits, which keeps the ids unique and ascending as the unit
    // list requires. Every third unit returns 500 on 100, ten of them for either n, so R is 5000
    // both times.
    for (int i = 0; i < n; ++i) units.push_back(Unit{"20200101050101" + std::to_string(10 + i), 100, i % 3 ? 0 : 500});
    std::int64_t R = 0;
    for (const Unit& u : units) R += u.R;
    const json b = confidence_from_units(units, frozen_spec(), header(), n, 100LL * n, R, units_digest(units));
    EXPECT_EQ(b["low_power"], n < 30);
    EXPECT_EQ(b["available"], true);
  }
}

TEST(Bootstrap, SeedFollowsRunIdentityOnly) {
  const json base = header();
  const std::string m0 = build_seed_material(base, frozen_spec());
  // None of these three fields is part of the run identity, so changing them must leave the seed
  // material identical to the byte.
  json same = base;
  same["n_races"] = 77;
  same["notes"] = "x";
  same["engine_version"] = "9";
  EXPECT_EQ(build_seed_material(same, frozen_spec()), m0);
  EXPECT_EQ(m0.rfind("{\"B\":2000,", 0), 0u);
  for (const auto& change : {json{{"rule_hash", "f"}}, json{{"period", {"2019-01-01", "2021-12-30"}}},
                             json{{"master_db", {{"sha256", "B"}}}}, json{{"training", {{"wood_window_days", 7}}}},
                             json{{"ts_source", {{"sha256", "C"}}}}}) {
    json h = base;
    // merge_patch changes only the named keys: the master entry keeps its name and size while its
    // hash changes, and the period array is replaced whole. Each single change must lead to
    // another seed.
    h.merge_patch(change);
    EXPECT_NE(derive_seed(build_seed_material(h, frozen_spec())), derive_seed(m0)) << change;
  }
}

TEST(Bootstrap, Refusals) {
  const auto units = one_unit(100, 200);
  const std::string digest = units_digest(units);
  // Returns the message of the FailLoud that fn raises. The fixed text for a normal return matches
  // no expected message, so a missing refusal fails the comparison.
  const auto failure = [](const auto& fn) -> std::string {
    try {
      fn();
    } catch (const FailLoud& e) {
      return e.message();
    }
    return "no failure";
  };
  // Starts from the frozen settings and replaces only the named keys, so the other settings cannot
  // be the cause of a refusal.
  const auto with = [](json patch) {
    json spec = frozen_spec();
    spec.merge_patch(patch);
    return spec;
  };
  struct Case {
    json spec;
    std::vector<Unit> units;
    std::string digest;
    std::int64_t sum_s, sum_r;
    std::string message;
  };
  // The resample limit follows from half of alpha times B: 0.025 * 39 is 0.975, which floors to 0,
  // while 40 would just reach 1. Units need a positive stake and strictly ascending ids, so a
  // repeated "A" is an order error. In the last case the unit gives 200/100, or 2/1, but the
  // totals passed in give 200/300, or 2/3, and the two must agree.
  const std::vector<Case> cases = {
      {with({{"statistic", "roi"}}), units, digest, 100, 200, "CI_STATISTIC_UNKNOWN: 未知の統計量: 'roi'（§3.1-2）"},
      {with({{"method", "bca"}}), units, digest, 100, 200, "CI_METHOD_UNKNOWN: 未知の手法: 'bca'（§3.3-1）"},
      {with({{"alpha_x1000", 1000}}), units, digest, 100, 200,
       "CI_ALPHA_DOMAIN: alpha_x1000=1000 は 1<=alpha_x1000<1000 の域外（§3.3-2）"},
      {with({{"B", 39}}), units, digest, 100, 200,
       "CI_B_DOMAIN: B=39 は floor(alpha/2*B)>=1 を満たさない（alpha_x1000=50・§3.3-3のBの下限ガード）"},
      {frozen_spec(), {Unit{"A", 0, 0}, Unit{"B", 100, 0}}, "", 100, 0,
       "CI_UNIT_STAKE_POSITIVE: S_r<=0 の単位が U に混入: ['A']（§3.2-2/§3.2-4）"},
      {frozen_spec(), {Unit{"A", 100, 0}, Unit{"A", 100, 0}}, "", 200, 0,
       "CI_UNITS_ORDER: Uの並びがrace_id昇順の一意列でない（§3.2-7＝消費順の一部）"},
      {frozen_spec(), units, std::string(64, '0'), 100, 200,
       "CI_UNITS_DIGEST_MISMATCH: units_digest不一致: 保存0000000000000000 vs 再計算" + digest.substr(0, 16) +
           "（§3.5c-3）"},
      {frozen_spec(), units, digest, 300, 200,
       "CI_POINT_MISMATCH: 点推定が概要指標の回収率と不一致: 2/1 vs 2/3（§3.3-5）"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { confidence_from_units(c.units, c.spec, header(), 1, c.sum_s, c.sum_r, c.digest); }),
              c.message);
  }
  // The production entry takes the frozen settings only, and names every difference.
  EXPECT_EQ(failure([&] { compute_confidence({}, with({{"B", 1000}, {"min_units", 2}}), header()); }),
            "CI_SPEC_FROZEN: 本番経路の区間設定は凍結値のみ: B='1000'（凍結値'2000'） / min_units='2'（凍結値1）"
            "（§3.4-2・§3.3-2）");
  // Values are written as the message texts write any value (True, 50.0).
  EXPECT_EQ(failure([&] { compute_confidence({}, with({{"alpha_x1000", 50.0}, {"B", true}}), header()); }),
            "CI_SPEC_FROZEN: 本番経路の区間設定は凍結値のみ: "
            "alpha_x1000='50.0'（凍結値'50'） / B='True'（凍結値'2000'）（§3.4-2・§3.3-2）");
  // A settlement status outside hit, miss and refunded stops the computation, and the message
  // names the race; the outcome is not skipped or counted as a miss.
  const std::vector<RaceOutcome> odd = {RaceOutcome{"R1", std::nullopt, "", {{"equal", "void", 100, 0}}}};
  EXPECT_EQ(failure([&] { compute_confidence(odd, frozen_spec(), header()); }),
            "CI_SETTLE_STATUS_DOMAIN: 未知のsettle_status: 'void' @ R1（値域=['hit', 'miss', 'refunded']・§3.2-4）");
}

}  // namespace
}  // namespace trv::engine
