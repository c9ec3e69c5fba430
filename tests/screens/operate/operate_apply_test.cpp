// Applying a saved rule to a race day: the bets a back-test would determine
// for the day, all or nothing, and the record in the rule file's ledger.
#include "screens/operate/operate_apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/files.hpp"
#include "engine/bets/bets.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/prev_resolution.hpp"
#include "screens/results/results_rows.hpp"
#include "tests/support/race_db.hpp"

namespace trv::screens::operate {
namespace {

using common::json;
using common::ordered_json;
using engine::testing::RaceDb;
using ::testing::HasSubstr;
namespace sq = trv::common::sqlite;
namespace fs = std::filesystem;

// Gives integer columns one spelling as a database value; an int argument widens to 64 bits at the
// call.
sq::Value I(std::int64_t v) { return v; }

const std::string DAY = "2024-03-16";
// Each id opens with the digits of DAY and ends in a two-digit race number, 01 to 03. Bets are
// compared by position in this order, so applied rows have to come out race by race in the same
// order.
const std::vector<std::string> RACES = {"2024031606010101", "2024031606010102", "2024031606010103"};

// Pads so that ids stay ten characters long for n from 1 to 999: 7 gives 2019100007, 12 gives
// 2019100012 and 100 gives 2019100100.
std::string horse(int n) { return "2019" + std::string(n < 100 ? "1000" : "100") + (n < 10 ? "0" : "") + std::to_string(n); }

// Two settled days, then three races of the target day with six horses
// each (the last one only four when `short_race`), results only when
// `settled`; win odds for every runner of the target day.
void world(RaceDb& db, bool settled = false, bool short_race = false) {
  // Horses 1 to 18 run on both past days, so every runner of the target day has earlier results to
  // rank on.
  for (int d = 0; d < 2; ++d) {
    const std::string race = d == 0 ? "2024030206010101" : "2024030906010101";
    db.race(race);
    // Both formulas give each horse a place of its own, so a rank on the place has no ties. They
    // order the horses differently: among horses 1 to 6 the best is horse 6 on the first day (19 -
    // 6 = 13th) but horse 3 on the second (21 % 18 + 1 = 4th), so reading the wrong day would
    // change the pick.
    for (int h = 1; h <= 18; ++h) db.entry(race, horse(h), h, {{"finish_pos", I(d == 0 ? 19 - h : (h * 7) % 18 + 1)}});
  }
  for (std::size_t r = 0; r < RACES.size(); ++r) {
    // Only the third race is shortened, so a failure caused by its size comes after two races that
    // can be bet on.
    const int n = short_race && r == 2 ? 4 : 6;
    db.race(RACES[r], {{"n_starters", I(settled ? n : 0)}}, settled);
    db.put("race_bet_status_h1", {{"race_id", RACES[r]}, {"bet_type", I(1)}, {"hatsubai_flag", std::string("7")}});
    for (int h = 1; h <= n; ++h) {
      // Continues the numbering across races: race 0 takes horses 1 to 6, race 1 takes 7 to 12 and
      // race 2 takes 13 to 18. No horse runs twice on the target day, while h stays the number
      // within the race.
      const int id = static_cast<int>(r) * 6 + h;
      db.entry(RACES[r], horse(id), h, {{"finish_pos", I(settled ? h : 0)}});
      db.put("horses", {{"horse_id", horse(id)}, {"name", "ウマ" + std::to_string(id)}});
      // The odds are distinct within a race: h = 1 to 6 gives 85, 72, 59, 46, 33, 20, so number 6
      // is lowest in a full race. The key is the horse number padded to two digits.
      db.odds(RACES[r], 1, (h < 10 ? "0" : "") + std::to_string(h), I(20 + 13 * ((h * 5) % 6)), "ok");
    }
  }
}

// A column rank key; a column with a direction of its own has it baked in.
json rank_key(const std::string& col) {
  json key = {{"kind", "column"}, {"col", col}, {"invert", false}};
  if (col == "prev_finish_pos") key["direction"] = "smaller_better";
  return key;
}

// The date condition covers 2021 while the races are in 2024. Bets can come out only when that
// condition is left aside, so these rules also check that applying ignores the period the rule was
// saved with.
json elements(const std::string& rank_col, const json& allocation) {
  return {{"construction", {{"U", 1}, {"bet_type", "tansho"}, {"construction", "point"}}},
          {"race_cond", {{"op", "and"}, {"items", json::array({{{"cmp", "between"}, {"col", "date"}, {"lo", "2021-01-01"}, {"hi", "2021-12-31"}}})}}},
          {"rank", {{"form", "top_n"}, {"key", rank_key(rank_col)}, {"n_top", 1}, {"tiebreak_key", nullptr}}},
          {"allocation", allocation}};
}
const json PREV_RULE = elements("prev_finish_pos", {{"mode", "fixed_amount"}, {"fixed", 100}});
const json ODDS_RULE = elements("tansho_odds_x10", {{"mode", "fixed_amount"}, {"fixed", 200}});
// Ranks on a column known the day before, but its stakes are split by odds; this separates needing
// odds for the amounts from needing them for the selection.
const json PAYOUT_RULE = elements("prev_finish_pos", {{"mode", "equal_payout"}, {"payout", 1000}});

// The member order matters: rules is built from dir, so dir has to be declared first. The folder
// and all rule files in it belong to one test.
struct Fixture {
  testing::TempDir dir;
  fs::path rules = dir / "rules";
  fs::path save(const json& elements, const std::string& name = "テスト") {
    return engine::save_rule_in_dir(engine::new_rule_document(elements, name), rules).first;
  }
};

// The source and the material are passed as plain pointers, so the caller's objects must stay
// alive until apply_rule returns. A null material stands for a day with no race-day information
// fetched.
ApplyInputs inputs(const fs::path& rule, engine::DayEntrySource* source, const fs::path& rules,
                   const RacedayMaterial* material = nullptr) {
  ApplyInputs in;
  in.path = rule.string();
  in.source = source;
  in.rules_dir = rules;
  in.raceday = material;
  return in;
}

std::string bytes_of(const fs::path& p) { return common::read_file(p); }

// Loads the file again on each call, so it counts what reached the disk and not what a result
// object claims.
std::size_t ledger_size(const fs::path& p) { return engine::load_rule(p)["trial_ledger"].size(); }

// The final-odds material over a second connection to the database.
RacedayMaterial final_material(const fs::path& db) {
  RacedayMaterial m;
  m.basis = "final";
  m.target_date = DAY;
  // Captures the path by value and opens a new connection at each call, so the material does not
  // depend on the argument's lifetime, but the database file must still exist when the odds are
  // asked for.
  m.make_odds = [db] { return std::make_unique<engine::FinalOddsHandle>(engine::open_master_ro(db)); };
  return m;
}

// The back-test's bets of the same rule over the same races of a settled
// database: the same compiled rule and bets_for_race, the back-test's source.
std::vector<engine::BetRow> backtest_bets(RaceDb& db, const fs::path& rule) {
  auto conn = db.open_views();
  // The previous-race lookup is built on this connection before the source that shares it is
  // created.
  engine::build_prev_resolution(conn);
  engine::BacktestEntrySource source(conn);
  engine::FinalOddsProvider odds(conn);
  const json doc = engine::load_rule(rule);
  // Compiles from the format and the elements alone. The tests call this after apply_rule has
  // added to the file's ledger, and neither the ledger nor the name may influence the bets.
  const engine::CompiledRule compiled = engine::compile_rule(json{{"rule_format", doc["rule_format"]}, {"elements", doc["elements"]}});
  engine::BetsOptions options;
  // Without this the 2021 date range would exclude all three races, and the comparison would be
  // against an empty list.
  options.ignore_race_cond_cols = {"date"};
  std::vector<engine::BetRow> out;
  for (const std::string& r : RACES) {
    auto br = engine::bets_for_race(compiled, r, source, odds, *compiled.catalogue, options);
    out.insert(out.end(), br.bets.begin(), br.bets.end());
  }
  return out;
}

// The ASSERT lines leave this helper but not the calling test. The size check has to come before
// the loop, since the loop indexes the applied rows by the positions of want.
void expect_same_bets(const ordered_json& applied, const std::vector<engine::BetRow>& want) {
  ASSERT_EQ(applied["ok"], true) << applied.dump();
  ASSERT_EQ(applied["rows"].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& row = applied["rows"][i];
    EXPECT_EQ(row["race_id"], want[i].race_id);
    EXPECT_EQ(row["bet_type"], want[i].bet_type);
    EXPECT_EQ(row["combo_disp"], results_model::combo_display(want[i].combo));
    EXPECT_EQ(row["stake_yen"], want[i].stake_yen);
  }
}

// The same day is built twice, unsettled for applying and settled for the back-test, so equal bets
// show that the results of the day play no part. On the later past day the best of each group of
// six are horses 3, 8 and 18, placed 4th, 3rd and 1st, which makes three bets of 100 yen.
TEST(OperateApply, PreDayRuleGivesTheBacktestBetsAndIsRecorded) {
  Fixture f;
  RaceDb pre, settled;
  world(pre);
  world(settled, true);
  const fs::path rule = f.save(PREV_RULE);
  engine::PrevDayEntrySource source(pre.path(), DAY);
  const RacedayMaterial final = final_material(pre.path());
  ApplyInputs in = inputs(rule, &source, f.rules, &final);
  // A fixed time, so that the ledger entry can be compared exactly below.
  in.at = "2024-03-15T20:00:00";
  const ordered_json out = apply_rule(in);
  expect_same_bets(out, backtest_bets(settled, rule));
  EXPECT_EQ(out["n_races"], 3);
  EXPECT_EQ(out["odds_basis"], "none");  // pre-day data whatever material there is
  EXPECT_EQ(out["raceday_at"], nullptr);
  EXPECT_EQ(out["rows"][0]["horse_name"].get<std::string>().rfind("ウマ", 0), 0u);
  ASSERT_EQ(out["record"]["ok"], true) << out["record"].dump();
  const json ledger = engine::load_rule(out["record"]["path"].get<std::string>())["trial_ledger"];
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["kind"], "operate");
  EXPECT_EQ(ledger[0]["target_date"], DAY);
  EXPECT_EQ(ledger[0]["n_bets"], 3);
  // The later of the two past days; the target day has no results in this database and does not
  // count as confirmed.
  EXPECT_EQ(ledger[0]["confirmed_last_date"], "2024-03-09");
  EXPECT_EQ(ledger[0]["odds_basis"], "none");
  EXPECT_EQ(ledger[0]["at"], "2024-03-15T20:00:00");
  apply_rule(in);
  EXPECT_EQ(ledger_size(rule), 2u);  // never de-duplicated
}

TEST(OperateApply, RaceDayRuleOnFinalOddsGivesTheBacktestBets) {
  Fixture f;
  RaceDb settled;
  world(settled, true);
  const fs::path rule = f.save(ODDS_RULE);
  engine::PrevDayEntrySource source(settled.path(), DAY);
  // The target day already has its results in this database, which is what makes the source report
  // it as confirmed.
  EXPECT_TRUE(source.freshness_record().confirmed_target);
  const RacedayMaterial final = final_material(settled.path());
  const ordered_json out = apply_rule(inputs(rule, &source, f.rules, &final));
  expect_same_bets(out, backtest_bets(settled, rule));
  EXPECT_EQ(out["odds_basis"], "final");
  const ordered_json payload = applied_payload(out, false);
  EXPECT_EQ(payload["basis_note"], "確定オッズで抽出しました");
  EXPECT_EQ(payload["started_note"], "");
  EXPECT_THAT(payload["applied_line"].get<std::string>(), HasSubstr("（対象日 2024-03-16）"));
  EXPECT_EQ(payload["rows"][0]["stake_yen"], "200円");
  // Masking replaces the rule name and the stakes, while counts and dates stay readable.
  const ordered_json masked = applied_payload(out, true);
  EXPECT_EQ(masked["rows"][0]["stake_yen"], "＊＊＊");
  EXPECT_EQ(masked["name"], "＊＊＊");
  EXPECT_EQ(masked["n_bets"], 3);
  EXPECT_EQ(masked["rows"][0]["date"], DAY);
}

// Every refusal comes before a record: the rule file is left as it was.
TEST(OperateApply, RefusalsWriteNothing) {
  Fixture f;
  RaceDb db, short_db;
  world(db);
  world(short_db, false, true);
  engine::PrevDayEntrySource source(db.path(), DAY);
  engine::PrevDayEntrySource short_source(short_db.path(), DAY);
  const fs::path prev = f.save(PREV_RULE, "前走");
  const fs::path odds = f.save(ODDS_RULE, "オッズ");
  const fs::path payout = f.save(PAYOUT_RULE, "払戻");
  const fs::path broken = f.rules / "broken.json";
  {
    json doc = engine::load_rule(prev);
    doc["elements"]["construction"]["U"] = 2;  // the integrity hash no longer matches
    common::atomic_write(broken, engine::rule_file_text(doc));
  }
  const fs::path not_json = f.rules / "text.json";
  common::atomic_write(not_json, "not json");
  // The two failures are reported differently: a day without supply keeps its own identifier,
  // while a snapshot that cannot be opened turns into OPERATE_RACEDAY_MISSING.
  const RacedayMaterial no_supply = RacedayMaterial::failed("OPERATE_DAY_NO_SUPPLY", "x");
  const RacedayMaterial torn = RacedayMaterial::failed("RD_SNAPSHOT_OPEN", "x");
  struct Case {
    const char* name;
    fs::path rule;
    engine::PrevDayEntrySource* source;
    const RacedayMaterial* material;
    std::string identifier;
  } cases[] = {
      {"no rule", fs::path(), &source, nullptr, "OPERATE_NO_RULE_PATH"},
      {"race-day rule without material", odds, &source, nullptr, "OPERATE_STAGE_B"},
      {"payout-equal stakes without material", payout, &source, nullptr, "OPERATE_STAKE_NEEDS_RACE_DAY"},
      {"confirmed day without supply", odds, &source, &no_supply, "OPERATE_DAY_NO_SUPPLY"},
      {"torn snapshot", odds, &source, &torn, "OPERATE_RACEDAY_MISSING"},
      {"broken rule file", broken, &source, nullptr, "FILE_INTEGRITY_MISMATCH"},
      {"not a rule file", not_json, &source, nullptr, "OPERATE_RULE_UNREADABLE"},
      {"race that fails mid-way", prev, &short_source, nullptr, "ASSERT_MIN_HEADS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case has no file, so there is nothing to read before or compare after.
    const std::string before = c.rule.empty() ? std::string() : bytes_of(c.rule);
    const ordered_json out = apply_rule(inputs(c.rule, c.source, f.rules, c.material));
    EXPECT_EQ(out["ok"], false);
    // Reads with a default, so a result without an identifier fails the comparison with its dump
    // instead of being an access to an absent key.
    EXPECT_EQ(out.value("identifier", std::string()), c.identifier) << out.dump();
    EXPECT_FALSE(out.contains("rows"));
    if (!c.rule.empty()) {
      EXPECT_EQ(bytes_of(c.rule), before);
    }
  }
  // The refusal names the race that stopped it, here the four-horse third one, and the bets of the
  // first two races are not returned.
  const ordered_json mid = apply_rule(inputs(prev, &short_source, f.rules));
  EXPECT_EQ(mid["race_id"], RACES[2]);
  EXPECT_EQ(applied_payload(mid, true)["mask"], true);
}

TEST(OperateApply, RuleOutsideTheRulesFolderIsShownButNotRecorded) {
  Fixture f;
  RaceDb db;
  world(db);
  engine::PrevDayEntrySource source(db.path(), DAY);
  // A sibling of the rules folder, so the file is a valid rule that differs from the others only
  // in where it lies.
  const fs::path outside = engine::save_rule_in_dir(engine::new_rule_document(PREV_RULE, "外"), f.dir / "elsewhere").first;
  const std::string before = bytes_of(outside);
  const ordered_json out = apply_rule(inputs(outside, &source, f.rules));
  // The application and its record have separate results: the bets stand although the record is
  // refused.
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["record"]["identifier"], "GATE_OUTSIDE_RULES_DIR");
  EXPECT_EQ(applied_payload(out, false)["record"]["message"], "この適用は履歴に記録できませんでした（GATE_OUTSIDE_RULES_DIR）");
  EXPECT_EQ(bytes_of(outside), before);
}

// Records of concurrent applications and editor-style saves of one rule
// (each a load, a change and a save under the folder's lock) are all kept.
TEST(OperateApply, ConcurrentRecordsAndSavesLoseNothing) {
  Fixture f;
  const fs::path rule = f.save(PREV_RULE);
  // Even indexes record and odd ones save, so the two counts must stay equal for kRecords to match
  // the number of recording threads.
  constexpr int kRecords = 20, kSaves = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRecords + kSaves; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        const ordered_json record = operate_record(DAY, 3, 1, 1, "h", "v", std::nullopt, "2024-03-15T20:00:00", std::nullopt,
                                                   "none", "none");
        const ordered_json out = record_operate_for_rule(rule.string(), record, f.rules);
        EXPECT_EQ(out["ok"], true) << out.dump();
      } else {
        // Held from before the load until after the save. Loading first could write back an old
        // ledger and drop a record added in between.
        const engine::RuleFileLock lock(f.rules);
        json doc = engine::load_rule(rule);
        doc["meta"]["name"] = "保存" + std::to_string(i);
        engine::save_rule_in_dir(doc, f.rules);
      }
    });
  }
  for (auto& t : threads) t.join();
  const json ledger = engine::load_rule(rule)["trial_ledger"];
  // The saves add no entries and the records are identical in content, so exactly 20 means that
  // none was overwritten and none merged as a duplicate.
  EXPECT_EQ(ledger.size(), static_cast<std::size_t>(kRecords));
}

}  // namespace
}  // namespace trv::screens::operate
