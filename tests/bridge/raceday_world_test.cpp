// The real race-day fetch program under the controller, over a simulated
// world with race-day slices: on the morning of a race day whose card is in
// the race database and whose results are not, the snapshot holds the day's
// races, the scratchings and weights the results later confirm, and the
// odds announced so far; faults, a cancel and a day with nothing announced
// leave the previous snapshot as it was. A rule that needs race-day data,
// applied over the snapshot, gives the back-test's bets of the day.
#include <gtest/gtest.h>

#include "bridge/api.hpp"
#include "bridge/master_control.hpp"
#include "common/files.hpp"
#include "common/sqlite.hpp"
#include "engine/rules/rule_store.hpp"
#include "jvlink/raceday/snapshot.hpp"
#include "screens/results/results_rows.hpp"
#include "tests/bridge/fetch_support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/day_backtest.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sim_world.hpp"

namespace {

using namespace trv;
namespace tt = trv::testing;
using namespace trv::bridge;
using namespace std::chrono_literals;
using common::ordered_json;
namespace fs = std::filesystem;
namespace sq = common::sqlite;

// Two weekends; the last two race days (25 and 26 May) have slices.
constexpr const char* kFrom = "2024-05-18";
constexpr const char* kTo = "2024-05-26";
constexpr const char* kDay = "2024-05-26";
constexpr const char* kMorning = "2024-05-26T11:02";

std::vector<std::string> strings(sq::Connection& con, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : sq::query_all(con, sql)) out.push_back(std::get<std::string>(row[0]));
  return out;
}

std::int64_t count(sq::Connection& con, const std::string& sql) {
  return std::get<std::int64_t>(*sq::query_scalar(con, sql));
}

class RacedayWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new fs::path(tt::sim_world(kFrom, kTo, 2));
    dir_ = new tt::TempDir();
    // The race database as the differential updates leave it on the
    // morning of the day: its card, not its results.
    const tt::ChildResult master =
        tt::run_child(tt::real_bin() / "trv_jv_master_fetch",
                      {"--mode", "setup", "--db", master_db().string(), "--years", "1", "--dataspec", "RACE"},
                      {{"TRV_JV_SIM_DIR", world_->string()}, {"TRV_JV_SIM_NOW", kMorning}});
    ASSERT_EQ(master.exit_code, 0) << master.out;
    // Everything delivered, for what the results later confirm.
    const tt::ChildResult all = tt::run_child(tt::jvtool_program(), {"load", final_db().string(), world_->string()});
    ASSERT_EQ(all.exit_code, 0) << all.err;
  }
  static void TearDownTestSuite() {
    delete world_;
    delete dir_;
  }
  static fs::path master_db() { return dir_->path() / "master" / "trv_master.db"; }
  static fs::path final_db() { return dir_->path() / "final.db"; }
  fs::path out() const { return jvlink::snapshot_path_for(run_.path(), kDay); }

  // One race-day fetch through a controller at simulated time `now`.
  ordered_json fetch(const std::string& now, const std::string& fault = "", bool cancel = false) {
    tt::EventLog log;
    MasterConfig c = tt::fetch_config(tt::real_bin(), master_db(), log);
    c.child_env = {{"TRV_JV_SIM_DIR", world_->string()},
                   {"TRV_JV_SIM_NOW", now},
                   {"TRV_JV_SIM_FAULT", fault.empty() ? std::nullopt : std::optional<std::string>(fault)}};
    c.limits["raceday"] = {std::nullopt, 3s};
    MasterController m(std::move(c));
    FetchStart s;
    s.mode = "raceday";
    s.target_date = kDay;
    s.out_path = out();
    const ordered_json answer = m.start(s);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    if (cancel) {
      log.wait_for("progress", 2);
      m.cancel();
    }
    const ordered_json done = log.wait_for("done");
    log.wait_for("idle");
    EXPECT_TRUE(m.wait_idle(10s));
    return done;
  }

  static fs::path* world_;
  static tt::TempDir* dir_;
  tt::TempDir run_;
};
fs::path* RacedayWorld::world_ = nullptr;
tt::TempDir* RacedayWorld::dir_ = nullptr;

TEST_F(RacedayWorld, TheMorningSnapshotOfADayWhoseCardIsIn) {
  sq::Connection master(master_db(), sq::OpenMode::ReadOnly);
  const std::vector<std::string> card =
      strings(master, "SELECT race_id FROM races WHERE date = '2024-05-26' AND course_code <= 10 ORDER BY race_id");
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(count(master, "SELECT COUNT(*) FROM race_meta_hr WHERE race_id LIKE '20240526%'"), 0);

  const ordered_json done = fetch(kMorning);
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["identifier"], "FETCH_DONE");
  const ordered_json& r = done["result"];
  EXPECT_EQ(r["extra_keys"], ordered_json::array());
  EXPECT_EQ(r["target_date"], kDay);
  EXPECT_EQ(r["asof_time"], "202405261100");
  EXPECT_EQ(r["out_path"], out().string());
  EXPECT_EQ(r["fetched_at_local"], "2024-05-26 11:02:00");

  sq::Connection snap = jvlink::open_snapshot(out());
  const auto meta = jvlink::read_meta(snap);
  EXPECT_NO_THROW(jvlink::check_snapshot_meta(meta, kDay));
  EXPECT_EQ(meta.at("asof_time"), "202405261100");
  EXPECT_EQ(meta.at("n_races"), std::to_string(card.size()));
  EXPECT_EQ(meta.at("n_odds"), r["n_odds"].dump());
  EXPECT_EQ(strings(snap, "SELECT race_id FROM races ORDER BY race_id"), card);
  // The scratchings and the weights announced are those the results confirm.
  snap.exec("ATTACH DATABASE " + sq::quote_identifier(final_db().string()) + " AS final");
  EXPECT_GT(count(snap, "SELECT COUNT(*) FROM entries WHERE ijo_kubun IN (1, 3)"), 0);
  EXPECT_EQ(count(snap, "SELECT COUNT(*) FROM entries s JOIN final.entries f USING (race_id, umaban) "
                        "WHERE s.ijo_kubun IN (1, 3) AND s.ijo_kubun IS NOT f.ijo_kubun"),
            0);
  EXPECT_GT(count(snap, "SELECT COUNT(*) FROM weights WHERE weight_status = 'ok'"), 0);
  EXPECT_EQ(count(snap, "SELECT COUNT(*) FROM weights s JOIN final.entries f USING (race_id, umaban) "
                        "WHERE s.weight_status = 'ok' AND s.weight IS NOT f.horse_weight"),
            0);
  // Weights come about an hour before a race: none yet for the last ones.
  EXPECT_LT(count(snap, "SELECT COUNT(DISTINCT race_id) FROM weights"), static_cast<std::int64_t>(card.size()));
  // Odds of the five bet types read, one row per combination.
  EXPECT_EQ(strings(snap, "SELECT DISTINCT CAST(bet_type AS TEXT) FROM odds ORDER BY bet_type"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(count(snap, "SELECT COUNT(*) FROM (SELECT 1 FROM odds GROUP BY race_id, bet_type, combo HAVING COUNT(*) > 1)"),
            0);
  EXPECT_EQ(count(snap, "SELECT COUNT(*) FROM odds WHERE status = 'ok' AND NOT (odds_low_x10 > 0)"), 0);
}

TEST_F(RacedayWorld, ALaterFetchReplacesTheSnapshotAndAFailedOneKeepsIt) {
  ASSERT_EQ(fetch(kMorning)["ok"], true);
  const std::string morning = common::read_file(out());
  const auto unchanged = [&] { EXPECT_EQ(common::read_file(out()), morning); };
  struct Case {
    const char* fault;
    const char* identifier;
  } faults[] = {
      {"crash_at_record=200", "UI_MASTER_NO_JSON"},
      {"usage_key", "jv_key"},
      {"garbage", "UI_MASTER_NO_JSON"},
      {"hang_at_record=50", "UI_MASTER_TIMEOUT"},
  };
  for (const Case& c : faults) {
    SCOPED_TRACE(c.fault);
    const ordered_json done = fetch("2024-05-26T15:00", c.fault);
    EXPECT_EQ(done["ok"], false);
    EXPECT_EQ(done["identifier"], c.identifier);
    unchanged();
  }
  // The user stops a slow fetch.
  const ordered_json cancelled = fetch("2024-05-26T15:00", "slow=200", true);
  EXPECT_EQ(cancelled["identifier"], "UI_MASTER_CANCELLED");
  EXPECT_EQ(cancelled["message"], screens::wording::OPERATE_RACEDAY_CANCELLED_TEXT);
  unchanged();
  // Before the first announcement of the day there is nothing to fetch.
  const ordered_json early = fetch("2024-05-26T08:30");
  EXPECT_EQ(early["identifier"], "FETCH_NO_DATA");
  unchanged();
  // The afternoon's snapshot: later odds, more weights.
  const ordered_json later = fetch("2024-05-26T15:00");
  ASSERT_EQ(later["ok"], true) << later.dump();
  EXPECT_EQ(later["result"]["asof_time"], "202405261500");
  EXPECT_GT(later["result"]["n_weights"].get<std::int64_t>(), 0);
  EXPECT_NE(common::read_file(out()), morning);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"20240526.sqlite"});  // no temporary left
}

// A tansho rule that needs race-day data: a horse weight band.
common::json weight_rule() {
  return {{"construction", {{"U", 1}, {"bet_type", "tansho"}, {"construction", "point"}}},
          {"filter", {{"op", "and"},
                      {"items", common::json::array({{{"cmp", "between"}, {"col", "horse_weight"}, {"lo", 400}, {"hi", 480}}})}}},
          {"rank", {{"form", "top_n"}, {"n_top", 1},
                    {"key", {{"kind", "column"}, {"col", "prev_finish_pos"}, {"invert", false}, {"direction", "smaller_better"}}}}},
          {"allocation", {{"mode", "fixed_amount"}, {"fixed", 100}}}};
}

// A data folder of the window over the morning's race database (a link,
// or a copy of its own to change) holding the weight rule; its snapshot
// folder is where fetch() writes.
fs::path operate_folder(const fs::path& root, const fs::path& master, bool copy) {
  fs::create_directories(root / "master");
  if (copy) fs::copy_file(master, root / "master" / "trv_master.db");
  else fs::create_symlink(master, root / "master" / "trv_master.db");
  return engine::save_rule_in_dir(engine::new_rule_document(weight_rule(), "馬体重・単勝"), root / "rules").first;
}

// A rule that reads the horse weight, applied through the page API over the
// snapshot of the day's last announcements, bets as the back-test of the day
// does once its results are in, in every race whose weights the snapshot
// holds (the rest cannot be compared: a horse without a weight fails).
TEST_F(RacedayWorld, ARaceDayRuleOverTheSnapshotGivesTheBacktestBets) {
  ASSERT_EQ(fetch("2024-05-26T17:30")["ok"], true);
  const fs::path rule = operate_folder(run_.path(), master_db(), false);
  tt::ScopedEnv env({{"TRV_GUI_WORKDIR", run_.path().string()}, {"TRV_NO_CRASH_DIALOG", "1"}});
  ApiParts parts;
  parts.master_sources = true;  // the window's parts, the operate worker among them
  Api api(std::move(parts));
  const ordered_json view = api.call("operate_view", {{"target_date", kDay}});
  ASSERT_EQ(view["ok"], true) << view.dump();
  ASSERT_EQ(view["operate"]["rules"].size(), 1u);
  EXPECT_EQ(view["operate"]["rules"][0]["stage"], "B");
  EXPECT_EQ(view["operate"]["rules"][0]["can_apply"], true);

  const ordered_json applied = api.call("operate_apply", {{"path", rule.string()}});
  ASSERT_EQ(applied["ok"], true) << applied.dump();
  EXPECT_EQ(applied["record"]["ok"], true);
  EXPECT_EQ(engine::load_rule(rule)["trial_ledger"].size(), 1u);

  sq::Connection snap = jvlink::open_snapshot(out());
  snap.exec("ATTACH DATABASE " + sq::quote_identifier(final_db().string()) + " AS final");
  const std::vector<std::string> weighed = strings(
      snap, "SELECT r.race_id FROM races r WHERE (SELECT COUNT(*) FROM weights w WHERE w.race_id = r.race_id AND "
            "w.weight_status = 'ok') = (SELECT COUNT(*) FROM final.entries f WHERE f.race_id = r.race_id AND "
            "f.horse_weight IS NOT NULL) ORDER BY r.race_id");
  const std::vector<std::string> races = strings(snap, "SELECT race_id FROM races ORDER BY race_id");
  ASSERT_GT(weighed.size(), races.size() / 2);

  using Shown = std::vector<std::pair<std::string, std::string>>;
  std::map<std::string, Shown> got;
  for (const auto& row : applied["rows"]) {
    got[row["race_id"].get<std::string>()].emplace_back(row["combo_disp"].get<std::string>(), row["stake_yen"].get<std::string>());
  }
  const tt::DayBets want = tt::backtest_day(final_db(), rule, weighed);
  std::int64_t bets = 0;
  for (const std::string& r : weighed) {
    Shown expected;
    for (const auto& [combo, stake] : want.at(r)) expected.emplace_back(combo, screens::results_model::yen(stake));
    bets += static_cast<std::int64_t>(expected.size());
    EXPECT_EQ(got[r], expected) << r;
  }
  EXPECT_GT(bets, 0);
}

// Each refused with its identifier before anything is recorded, the rule
// file left as it was: a rule outside the rules folder, a snapshot of
// another day, a torn snapshot, a race database changed under the kept day.
TEST_F(RacedayWorld, OperateRefusalsRecordNothing) {
  ASSERT_EQ(fetch("2024-05-26T17:30")["ok"], true);
  const std::string snapshot = common::read_file(out());
  const fs::path rule = operate_folder(run_.path(), master_db(), true);
  const fs::path outside =
      engine::save_rule_in_dir(engine::new_rule_document(weight_rule(), "外"), run_.path() / "elsewhere").first;
  tt::ScopedEnv env({{"TRV_GUI_WORKDIR", run_.path().string()}, {"TRV_NO_CRASH_DIALOG", "1"}});
  ApiParts parts;
  parts.master_sources = true;  // the window's parts, the operate worker among them
  Api api(std::move(parts));
  ASSERT_EQ(api.call("operate_view", {{"target_date", kDay}})["ok"], true);
  const auto refused = [&](const fs::path& path, const std::string& identifier, const std::string& in_message) {
    const std::string before = common::read_file(path);
    const ordered_json a = api.call("operate_apply", {{"path", path.string()}});
    EXPECT_EQ(a["ok"], false) << a.dump();
    EXPECT_EQ(a.value("identifier", std::string()), identifier) << a.dump();
    EXPECT_NE(a.value("message", std::string()).find(in_message), std::string::npos) << a.dump();
    EXPECT_FALSE(a.contains("rows"));
    EXPECT_EQ(common::read_file(path), before);
  };
  {
    SCOPED_TRACE("outside the rules folder");
    refused(outside, "GATE_OUTSIDE_RULES_DIR", "");
  }
  {
    SCOPED_TRACE("a snapshot of another day");
    sq::Connection(out(), sq::OpenMode::ReadWrite).exec("UPDATE meta SET value = replace(value, '26', '25') WHERE key = 'target_date'");
    refused(rule, "OPERATE_RACEDAY_MISSING", std::string(jvlink::RD_DATE_MISMATCH));
  }
  {
    SCOPED_TRACE("a torn snapshot");
    common::atomic_write(out(), snapshot.substr(0, snapshot.size() / 2));
    refused(rule, "OPERATE_RACEDAY_MISSING", "RD_");
  }
  {
    SCOPED_TRACE("the race database changed under the kept day");
    common::atomic_write(out(), snapshot);
    sq::Connection(run_.path() / "master" / "trv_master.db", sq::OpenMode::ReadWrite).exec("CREATE TABLE later (x)");
    refused(rule, "PD_GENERATION_CHANGED", "");
  }
}

}  // namespace
