// The real race-day fetch program under the controller, over a simulated
// world with race-day slices: on the morning of a race day whose card is in
// the race database and whose results are not, the snapshot holds the day's
// races, the scratchings and weights the results later confirm, and the
// odds announced so far; faults, a cancel and a day with nothing announced
// leave the previous snapshot as it was.
#include <gtest/gtest.h>

#include "bridge/master_control.hpp"
#include "common/files.hpp"
#include "common/sqlite.hpp"
#include "jvlink/raceday/snapshot.hpp"
#include "tests/bridge/fetch_support.hpp"
#include "tests/support/child.hpp"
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

}  // namespace
