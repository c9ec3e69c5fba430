// The core over a race database from the simulated source, race by race:
// four rules run without a stop, and an equal-payout win bet on every horse
// returns close to the official payout rate.
//
// The database is TRV_SCENARIO_DB when set (point it at the ten-year
// database of `scripts/sample-db --bench`), else TRV_SAMPLE_DB, else the
// two-year sample under build/sample (its last twelve months); without one
// the test is skipped.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "engine/bets/bets.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/backtest/population.hpp"
#include "engine/source/prev_resolution.hpp"
#include "engine/bets/settle.hpp"
#include "engine/catalog/takeout.hpp"
#include "tests/engine/fakes.hpp"
#include "tests/support/sample_db.hpp"

namespace trv::engine {
namespace {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
using namespace trv::engine::testing;
using common::json;
using common::parse_json;

// The full period for TRV_SCENARIO_DB; the last twelve months of the sample
// otherwise (the regular suite runs under the sanitizers).
bool full_period() { return std::getenv("TRV_SCENARIO_DB") != nullptr; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Totals {
  std::int64_t races = 0, with_bets = 0, bets = 0, hits = 0, refunds = 0;
  std::int64_t stake = 0, ret = 0;  // yen, refunded bets left out
};

TEST(CoreScenario, RulesRaceByRaceOverTheSimulatedDatabase) {
  fs::path db;
  if (const char* p = std::getenv("TRV_SCENARIO_DB")) {
    db = p;
  } else {
    TRV_SAMPLE_DB_OR_SKIP(sample);
    db = sample;
  }
  auto t0 = std::chrono::steady_clock::now();
  sq::Connection conn = open_snapshot_ro(db);
  apply_read_pragmas(conn);
  create_condition_views(conn);
  build_prev_resolution(conn);
  const ColumnMeta meta = load();
  BacktestEntrySource source(conn, false);
  FinalOddsProvider odds(conn);
  PayoutReader payouts(conn);
  std::cout << "[SCENARIO] " << db.filename().string() << ": views and previous races in " << seconds_since(t0)
            << " s\n";

  struct Named {
    const char* name;
    json rule;
  };
  const std::vector<Named> rules = {
      {"win point, equal stakes",
       rule_of(R"({"bet_type":"tansho","construction":"point","U":3})",
            R"({"form":"top_n","n_top":3,"key":{"kind":"column","col":"tansho_odds_x10"}})",
            R"({"mode":"equal","B":1000})")},
      {"place point, fixed amount",
       rule_of(R"({"bet_type":"fukusho","construction":"point","U":2})",
            R"({"form":"top_n","n_top":2,"key":{"kind":"column","col":"popularity_at_sale"}})",
            R"({"mode":"fixed_amount","fixed":200})")},
      {"quinella box, equal payout",
       rule_of(R"({"bet_type":"umaren","construction":"box","U":6})",
            R"({"form":"top_n","n_top":4,"key":{"kind":"column","col":"tansho_odds_x10"}})",
            R"({"mode":"equal_payout","B":3000})")},
      {"quinella place wheel, payout target",
       rule_of(R"({"bet_type":"wide","construction":"nagashi","U":3})",
            R"({"form":"axis_partners","m_partners":3,"key":{"kind":"column","col":"tansho_odds_x10"}})",
            R"({"mode":"equal_payout","payout":2000})")},
      // Every horse with readable odds (a payout target cannot be met on a
      // capped or missing cell).
      {"win on every horse, equal payout",
       rule_of(R"({"bet_type":"tansho","construction":"point","U":18})",
            R"({"form":"top_n","n_top":18,"key":{"kind":"score"}})",
            R"({"mode":"equal_payout","payout":1000000})",
            R"({"op":"and","items":[{"col":"tansho_odds_x10","cmp":"between","lo":1,"hi":1000000}]})")},
  };

  std::optional<std::string> first_date, last_date;
  for (const auto& r : rules) {
    SCOPED_TRACE(r.name);
    t0 = std::chrono::steady_clock::now();
    const CompiledRule compiled = compile_rule(r.rule, {}, &meta);
    if (!first_date) {
      last_date = std::get<std::string>(*sq::query_scalar(conn, "SELECT MAX(date) FROM races"));
      first_date = full_period() ? db_left_edge(conn) : add_months(*last_date, -12);
    }
    const Population population = select_population(conn, compiled, meta, {*first_date, *last_date});
    ASSERT_FALSE(population.race_ids.empty());
    Totals t;
    std::map<std::string, std::int64_t> outcomes;
    for (const std::string& race_id : population.race_ids) {
      BetsResult br;
      std::vector<SettlementRow> rows;
      try {
        br = bets_for_race(compiled, race_id, source, odds, meta);
        if (!br.bets.empty()) rows = payouts.settle(br.bets);
      } catch (const FailLoud& e) {
        FAIL() << race_id << " " << e.what();
      }
      ++t.races;
      outcomes[br.ledger.result] += 1;
      if (!br.bets.empty()) ++t.with_bets;
      for (const auto& s : rows) {
        ++t.bets;
        if (s.settle_status == "refunded") {
          ++t.refunds;
          continue;
        }
        t.hits += s.settle_status == "hit";
        t.stake += s.stake_yen;
        t.ret += s.return_yen;
      }
    }
    std::cout << "[SCENARIO] " << r.name << ": races=" << t.races << " with_bets=" << t.with_bets
              << " bets=" << t.bets << " hits=" << t.hits << " refunds=" << t.refunds << " stake=" << t.stake
              << " return=" << t.ret << " recovery_bp=" << (t.stake ? t.ret * 10000 / t.stake : 0)
              << " seconds=" << seconds_since(t0) << " from=" << *first_date << " to=" << *last_date;
    for (const auto& [k, v] : outcomes) std::cout << " result:" << k << "=" << v;
    std::cout << "\n";
    EXPECT_GT(t.with_bets, t.races / 2);
    EXPECT_GT(t.hits, 0);
    if (std::string_view(r.name).rfind("win on every horse", 0) == 0) {
      // Each horse is staked to return one million yen, so the return of a
      // race is about that and its stake about the sum over the horses of
      // 1/odds: the recovery is the payout rate less the breakage of the
      // odds and payouts to 10 yen and the rounding of stakes to 100 yen.
      const std::int64_t rate = takeout::rate_for("2020-01-01", "tansho");
      const std::int64_t bp = t.ret * 10000 / t.stake;
      EXPECT_LE(bp, rate + 50);
      EXPECT_GE(bp, rate - 300);
      EXPECT_EQ(t.with_bets, t.races);
    }
  }
}

}  // namespace
}  // namespace trv::engine
