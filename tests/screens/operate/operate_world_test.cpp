// Operate mode over the simulated source: a master loaded up to the evening
// before a race day holds the day's card and none of its results; the bets
// of an application equal those a back-test determines for the same day
// once its results are in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/bets/bets.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/prev_resolution.hpp"
#include "jvlink/loader.hpp"
#include "screens/operate/operate_apply.hpp"
#include "screens/results/results_model.hpp"
#include "tests/support/sim_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::operate {
namespace {

using common::json;
using common::ordered_json;
namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;

constexpr const char* kFrom = "2023-12-09";
constexpr const char* kTo = "2024-01-14";
const std::string DAY = "2024-01-13";        // a Saturday of the world
const std::string EVE = "20240112200000";    // the evening before: its card is in, its results are not

// A column rank key; a column with a direction of its own has it baked in.
json rank_key(const std::string& col) {
  json key = {{"kind", "column"}, {"col", col}, {"invert", false}};
  if (col == "prev_finish_pos") key["direction"] = "smaller_better";
  return key;
}

json rule_elements(const std::string& rank_col, const std::string& mode) {
  return {{"construction", {{"U", 2}, {"bet_type", "umaren"}, {"construction", "box"}}},
          {"filter", {{"op", "and"}, {"items", json::array({{{"cmp", "between"}, {"col", "age"}, {"lo", 2}, {"hi", 9}}})}}},
          {"rank", {{"form", "top_n"}, {"n_top", 2}, {"key", rank_key(rank_col)}}},
          {"allocation", mode == "equal" ? json{{"mode", mode}, {"B", 1000}} : json{{"mode", mode}, {"payout", 2000}}}};
}

class OperateWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new trv::testing::TempDir();
    const fs::path world = trv::testing::sim_world(kFrom, kTo);
    jvlink::LoadOptions eve;
    eve.until = EVE;
    jvlink::load_source(pre_db(), world, eve);
    jvlink::load_source(full_db(), world);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path pre_db() { return dir_->path() / "pre.db"; }
  static fs::path full_db() { return dir_->path() / "full.db"; }
  static fs::path rules() { return dir_->path() / "rules"; }
  static fs::path save(const json& elements) {
    return engine::save_rule_in_dir(engine::new_rule_document(elements, "world"), rules()).first;
  }

  static trv::testing::TempDir* dir_;
};
trv::testing::TempDir* OperateWorld::dir_ = nullptr;

// The back-test's bets of the day on the settled master, race by race.
std::map<std::string, std::vector<engine::BetRow>> backtest(const fs::path& db, const fs::path& rule,
                                                            const std::vector<std::string>& races) {
  sq::Connection conn = engine::open_snapshot_ro(db);
  engine::apply_read_pragmas(conn);
  engine::create_condition_views(conn);
  engine::build_prev_resolution(conn);
  engine::BacktestEntrySource source(conn);
  engine::FinalOddsProvider odds(conn);
  const json doc = engine::load_rule(rule);
  const auto compiled = engine::compile_rule(json{{"rule_format", doc["rule_format"]}, {"elements", doc["elements"]}});
  engine::BetsOptions options;
  options.ignore_race_cond_cols = {"date"};
  std::map<std::string, std::vector<engine::BetRow>> out;
  for (const std::string& r : races) out[r] = engine::bets_for_race(compiled, r, source, odds, *compiled.catalogue, options).bets;
  return out;
}

std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> by_race(const ordered_json& applied) {
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> out;
  for (const auto& r : applied["rows"]) {
    out[r["race_id"].get<std::string>()].emplace_back(r["combo_disp"].get<std::string>(), r["stake_yen"].get<std::int64_t>());
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> bets_of(const std::vector<engine::BetRow>& bets) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& b : bets) out.emplace_back(results_model::combo_display(b.combo), b.stake_yen);
  return out;
}

std::vector<std::string> jra(const engine::PrevDayEntrySource& s) {
  std::vector<std::string> out;
  for (const std::string& id : s.race_ids()) {
    const int course = std::stoi(id.substr(8, 2));
    if (course >= 1 && course <= 10) out.push_back(id);
  }
  return out;
}

ApplyInputs inputs(const fs::path& rule, engine::DayEntrySource& source, const std::vector<std::string>& races,
                   const RacedayMaterial* material) {
  ApplyInputs in;
  in.path = rule.string();
  in.source = &source;
  in.race_ids = races;
  in.rules_dir = rule.parent_path();
  in.raceday = material;
  return in;
}

// The card the simulated service delivers two days ahead is in the master
// the evening before, its results are not.
TEST_F(OperateWorld, TheEveningBeforeHoldsTheCardWithoutResults) {
  engine::PrevDayEntrySource source(pre_db(), DAY);
  const auto races = jra(source);
  ASSERT_FALSE(races.empty());
  EXPECT_EQ(source.freshness_record().n_synth_hr_jra, static_cast<std::int64_t>(races.size()));
  EXPECT_FALSE(source.freshness_record().confirmed_target);
  EXPECT_LT(*source.freshness_record().coverage.confirmed_last_date, DAY);
}

// Once the results are in: a pre-day rule over the pre-day source and a
// race-day rule over the day's final odds give the back-test's bets.
TEST_F(OperateWorld, ApplicationsEqualTheBacktestOfTheDay) {
  engine::PrevDayEntrySource source(full_db(), DAY);
  ASSERT_TRUE(source.freshness_record().confirmed_target);
  const auto races = jra(source);
  RacedayMaterial final;
  final.basis = "final";
  final.target_date = DAY;
  final.make_odds = [] { return std::make_unique<engine::FinalOddsHandle>(engine::open_master_ro(full_db())); };
  for (const json& elements : {rule_elements("prev_finish_pos", "equal"), rule_elements("tansho_odds_x10", "equal_payout")}) {
    const fs::path rule = save(elements);
    const ordered_json out = apply_rule(inputs(rule, source, races, &final));
    ASSERT_EQ(out["ok"], true) << out.dump();
    EXPECT_GT(out["n_bets"].get<std::int64_t>(), 0);
    const auto got = by_race(out);
    const auto want = backtest(full_db(), rule, races);
    for (const std::string& r : races) EXPECT_EQ(got.count(r) ? got.at(r) : decltype(got.begin()->second){}, bets_of(want.at(r))) << r;
  }
}

// The evening before, a pre-day rule gives the bets the back-test gives the
// day once it is run, for every race whose runners did not change on the day.
TEST_F(OperateWorld, EveningApplicationMatchesTheRunDay) {
  engine::PrevDayEntrySource pre(pre_db(), DAY);
  engine::PrevDayEntrySource full(full_db(), DAY);
  const auto races = jra(pre);
  json elements = rule_elements("prev_finish_pos", "equal");
  elements["construction"]["U"] = 3;  // a rule of its own, beside the other test's
  const fs::path rule = save(elements);
  const ordered_json out = apply_rule(inputs(rule, pre, races, nullptr));
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["record"]["ok"], true);
  const auto got = by_race(out);
  const auto want = backtest(full_db(), rule, races);
  int compared = 0;
  for (const std::string& r : races) {
    auto runners = [&r](engine::PrevDayEntrySource& s) {
      std::vector<std::pair<json, json>> v;
      for (const auto& h : s.entries(r)) v.emplace_back(cell_json(h.values, "umaban"), cell_json(h.values, "ijo_kubun"));
      return v;
    };
    if (runners(pre) != runners(full)) continue;
    ++compared;
    EXPECT_EQ(got.count(r) ? got.at(r) : decltype(got.begin()->second){}, bets_of(want.at(r))) << r;
  }
  EXPECT_GT(compared, static_cast<int>(races.size()) / 2);
}

}  // namespace
}  // namespace trv::screens::operate
