// Operate mode over the simulated source: a master loaded up to the evening
// before a race day holds the day's card and none of its results; the bets
// of an application equal those a back-test determines for the same day
// once its results are in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/odds/final_odds.hpp"
#include "engine/rules/rule_store.hpp"
#include "jvlink/loader.hpp"
#include "screens/operate/operate_apply.hpp"
#include "tests/support/day_backtest.hpp"
#include "tests/support/sim_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::operate {
namespace {

using common::json;
using common::ordered_json;
namespace fs = std::filesystem;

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
    const auto got = trv::testing::applied_by_race(out);
    const auto want = trv::testing::backtest_day(full_db(), rule, races);
    for (const std::string& r : races) EXPECT_EQ(trv::testing::bets_in(got, r), want.at(r)) << r;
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
  const auto got = trv::testing::applied_by_race(out);
  const auto want = trv::testing::backtest_day(full_db(), rule, races);
  int compared = 0;
  for (const std::string& r : races) {
    auto runners = [&r](engine::PrevDayEntrySource& s) {
      std::vector<std::pair<json, json>> v;
      for (const auto& h : s.entries(r)) v.emplace_back(cell_json(h.values, "umaban"), cell_json(h.values, "ijo_kubun"));
      return v;
    };
    if (runners(pre) != runners(full)) continue;
    ++compared;
    EXPECT_EQ(trv::testing::bets_in(got, r), want.at(r)) << r;
  }
  EXPECT_GT(compared, static_cast<int>(races.size()) / 2);
}

// A settled day whose results are in the master: a horse scratched after
// the sale (11 in the sixth race at Niigata) was refunded, so it stays a
// partner and the wide bet on it is placed and refunded. The application
// bets every race of the day as the back-test does.
TEST(OperateSettledDay, RefundedHorseStaysAPartnerAsInTheBacktest) {
  const std::string day = "2024-05-05", race = "2024050504010406";
  trv::testing::TempDir dir;
  const fs::path db = dir.path() / "master.db";
  jvlink::load_source(db, trv::testing::sim_world("2024-04-06", day));
  // The application records itself in its copy (saved under its hash).
  const fs::path sample = fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/wide_nagashi_prev.json";
  fs::create_directories(dir.path() / "rules");
  const fs::path rule = dir.path() / "rules" / "wide_nagashi_prev.json";
  fs::copy_file(sample, rule);
  engine::PrevDayEntrySource source(db, day);
  ASSERT_TRUE(source.freshness_record().confirmed_target);
  EXPECT_THAT(source.refund_uma_set(race), ::testing::ElementsAre(11));
  RacedayMaterial final;
  final.basis = "final";
  final.target_date = day;
  final.make_odds = [db] { return std::make_unique<engine::FinalOddsHandle>(engine::open_master_ro(db)); };
  const std::vector<std::string> races = jra(source);
  const ordered_json out = apply_rule(inputs(rule, source, races, &final));
  ASSERT_EQ(out["ok"], true) << out.dump();
  const auto got = trv::testing::applied_by_race(out);
  EXPECT_EQ(trv::testing::bets_in(got, race), (std::vector<std::pair<std::string, std::int64_t>>{{"08-11", 600}}));
  const auto want = trv::testing::backtest_day(db, sample, races);
  for (const std::string& r : races) EXPECT_EQ(trv::testing::bets_in(got, r), want.at(r)) << r;
}

}  // namespace
}  // namespace trv::screens::operate
