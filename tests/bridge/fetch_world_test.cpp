// The real master fetch program under the controller, over a small simulated
// world: the database it builds equals trv_jvtool load of the same units row
// for row; a differential update adds exactly the units delivered since the
// last one; each injected fault gives its verdict, leaves the database whole,
// and the next run continues from what was kept.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/master_control.hpp"
#include "common/files.hpp"
#include "common/sqlite.hpp"
#include "jvlink/loader.hpp"
#include "screens/shared/db_facts.hpp"
#include "tests/bridge/fetch_support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/db_compare.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sim_world.hpp"

namespace {

using namespace trv;
namespace tt = trv::testing;
using namespace trv::bridge;
using namespace std::chrono_literals;
using common::json;
using common::ordered_json;
namespace fs = std::filesystem;
namespace sq = common::sqlite;

// Five weeks across a new year, so that an initial build of one year has
// two windows with data in both.
constexpr const char* kFrom = "2023-12-09";
constexpr const char* kTo = "2024-01-14";
constexpr const char* kAfterAll = "2024-01-20T00:00";

// The data tables: all but those that hold the database's own identity and
// creation time.
std::vector<std::string> tables_of(const fs::path& db) {
  sq::Connection con(db, sq::OpenMode::ReadOnly);
  std::vector<std::string> out;
  for (const auto& row : sq::query_all(con, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                                            "('db_meta', 'schema_version') ORDER BY name"))
    out.push_back(std::get<std::string>(row[0]));
  return out;
}

std::string integrity(const fs::path& db) {
  sq::Connection con(db, sq::OpenMode::ReadOnly);
  return std::get<std::string>(*sq::query_scalar(con, "PRAGMA integrity_check"));
}

// Records in the units of `kind` delivered by `until`.
std::int64_t records_until(const fs::path& world, const std::string& kind, const std::string& until) {
  jvlink::LoadOptions o;
  o.kinds = {kind};
  o.until = until;
  std::int64_t n = 0;
  for (const auto& u : jvlink::list_stored_units(world, o)) {
    const std::string bytes = common::read_file(u.path, common::read_cap::delivery_unit);
    n += std::count(bytes.begin(), bytes.end(), '\n');
  }
  return n;
}

class FetchWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new fs::path(tt::sim_world(kFrom, kTo));
    reference_ = new tt::TempDir();
    const tt::ChildResult r = tt::run_child(tt::jvtool_program(), {"load", ref_db().string(), world_->string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete world_;
    delete reference_;
  }
  static fs::path ref_db() { return reference_->path() / "ref.db"; }

  fs::path db() const { return dir_.path() / "master" / "trv_master.db"; }

  // One fetch through a controller at simulated time `now` with `fault`.
  ordered_json fetch(const FetchStart& s, const std::string& now, const std::string& fault = "",
                     std::function<void(MasterConfig&)> adjust = {}) {
    tt::EventLog log;
    MasterConfig c = tt::fetch_config(tt::real_bin(), db(), log);
    c.log_dir = dir_.path() / "master" / "master_logs";
    c.child_env = {{"TRV_JV_SIM_DIR", world_->string()},
                   {"TRV_JV_SIM_NOW", now},
                   {"TRV_JV_SIM_FAULT", fault.empty() ? std::nullopt : std::optional<std::string>(fault)}};
    if (adjust) adjust(c);
    MasterController m(std::move(c));
    const ordered_json answer = m.start(s);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    if (on_started_) on_started_(m, log);
    const ordered_json done = log.wait_for("done");
    log.wait_for("idle");
    EXPECT_TRUE(m.wait_idle(10s));
    return done;
  }
  static FetchStart setup(int years = 1) {
    FetchStart s;
    s.mode = "setup";
    s.years = years;
    s.option = 4;
    s.dataspec = "RACE,SLOP,WOOD";
    return s;
  }
  static FetchStart diff() {
    FetchStart s;
    s.mode = "diff";
    s.dataspec = "RACE,SLOP,WOOD";
    return s;
  }
  void expect_equal_to_the_load() {
    EXPECT_EQ(integrity(db()), "ok");
    EXPECT_EQ(tt::row_differences(db(), ref_db(), tables_of(ref_db())), std::vector<std::string>{});
    // The write-ahead log is empty when the program has ended.
    std::error_code ec;
    const fs::path wal = db().string() + "-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal, ec) == 0);
  }
  json ledger(int slot) const {
    return common::parse_json(common::read_file(screens::db_facts::master_side_state_paths(db())[slot]))["setup"];
  }

  static fs::path* world_;
  static tt::TempDir* reference_;
  tt::TempDir dir_;
  std::function<void(MasterController&, tt::EventLog&)> on_started_;
};
fs::path* FetchWorld::world_ = nullptr;
tt::TempDir* FetchWorld::reference_ = nullptr;

TEST_F(FetchWorld, AnInitialBuildEqualsTheLoadOfTheSameUnits) {
  const ordered_json done = fetch(setup(), kAfterAll);
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["identifier"], "FETCH_DONE");
  EXPECT_EQ(done["returncode"], 0);
  EXPECT_EQ(done["reader"].get<std::string>().rfind("simulated", 0), 0u);
  const ordered_json& r = done["result"];
  EXPECT_EQ(r["setup_complete"], true);
  EXPECT_EQ(r["years"], 1);
  EXPECT_EQ(r["fromtime"], "20230101000000");
  EXPECT_EQ(r["windows_total"], 6);  // two windows for each of three kinds
  EXPECT_EQ(r["dataspec"], "RACE,SLOP,WOOD");
  EXPECT_EQ(r["extra_keys"], ordered_json::array());
  EXPECT_GT(r["rows_by_table"]["races"]["added"].get<std::int64_t>(), 0);
  expect_equal_to_the_load();
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(ledger(slot)["complete"], true);
    EXPECT_EQ(ledger(slot)["window_done"], 2);
  }
  // The watermark continues where the build ended; the build is each kind's
  // last fetch, with its time and its records.
  const json state = common::parse_json(common::read_file(screens::db_facts::master_state_path(db())));
  EXPECT_EQ(state["JV:RACE"]["last_ts"].get<std::string>().substr(0, 6), "202401");
  EXPECT_EQ(state["JV:RACE"]["updated"], "2024-01-20T00:00:00");
  std::int64_t records = 0;
  for (const char* kind : {"RACE", "SLOP", "WOOD"}) {
    EXPECT_GT(state["JV:" + std::string(kind)]["records"].get<std::int64_t>(), 0) << kind;
    records += state["JV:" + std::string(kind)]["records"].get<std::int64_t>();
  }
  EXPECT_EQ(r["records_read"], records);
  // The home screen's after-import stage over the new database.
  tt::ScopedEnv workdir({{"TRV_GUI_WORKDIR", dir_.path().string()}});
  const json stage = after_ingest_derived(db(), "setup", [] { return false; });
  EXPECT_EQ(stage["ok"], true) << stage.dump();
  EXPECT_EQ(stage["built"], true);
}

TEST_F(FetchWorld, ADifferentialUpdateAddsExactlyTheNewUnits) {
  const std::string early = "2023-12-20T00:00";
  ASSERT_EQ(fetch(setup(), early)["ok"], true);
  const json state = common::parse_json(common::read_file(screens::db_facts::master_state_path(db())));
  std::int64_t expected_units = 0;
  for (const char* kind : {"RACE", "SLOP", "WOOD"}) {
    jvlink::LoadOptions o;
    o.kinds = {kind};
    o.after = state["JV:" + std::string(kind)]["last_ts"].get<std::string>();
    o.until = "20240120000059";
    expected_units += static_cast<std::int64_t>(jvlink::list_stored_units(*world_, o).size());
  }
  const ordered_json done = fetch(diff(), kAfterAll);
  ASSERT_EQ(done["ok"], true) << done.dump();
  std::int64_t units = 0;
  for (const auto& w : done["result"]["windows"]) units += w["units"].get<std::int64_t>();
  EXPECT_EQ(units, expected_units);
  EXPECT_GT(units, 0);
  expect_equal_to_the_load();
  const json after = common::parse_json(common::read_file(screens::db_facts::master_state_path(db())));
  EXPECT_EQ(after["JV:RACE"]["updated"], "2024-01-20T00:00:00");
  // Nothing new: no data, nothing changes.
  const ordered_json again = fetch(diff(), kAfterAll);
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["result"]["no_data"], true);
  EXPECT_EQ(again["result"]["rows_written"], 0);
  expect_equal_to_the_load();
}

TEST_F(FetchWorld, ACrashKeepsTheWindowsDoneAndTheNextRunContinues) {
  const std::int64_t first_window = records_until(*world_, "RACE", "20231231235959");
  const std::int64_t second_window = records_until(*world_, "RACE", "20241231235959") - first_window;
  ASSERT_GT(first_window, 0);
  ASSERT_GT(second_window, 0);
  // The crash falls in RACE's second window (2024).
  const ordered_json crashed =
      fetch(setup(), kAfterAll, "crash_at_record=" + std::to_string(first_window + second_window / 2));
  EXPECT_EQ(crashed["identifier"], "UI_MASTER_NO_JSON");
  EXPECT_EQ(crashed["returncode"], -9);
  EXPECT_EQ(integrity(db()), "ok");
  EXPECT_EQ(ledger(0)["window_done"], 1);
  EXPECT_EQ(ledger(0)["complete"], false);
  {
    // What the first window wrote is there, for an immutable reader too.
    sq::Connection con(db(), sq::OpenMode::ReadOnlyImmutable);
    EXPECT_GT(std::get<std::int64_t>(*sq::query_scalar(con, "SELECT COUNT(*) FROM races")), 0);
  }
  const ordered_json resumed = fetch(setup(), kAfterAll);
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  EXPECT_EQ(resumed["result"]["windows"][0]["window"], "2/2");
  expect_equal_to_the_load();
}

TEST_F(FetchWorld, FaultsGiveTheirVerdicts) {
  // The usage key: the child's own identifier and words; nothing written.
  const ordered_json key = fetch(setup(), kAfterAll, "usage_key");
  EXPECT_EQ(key["ok"], false);
  EXPECT_EQ(key["identifier"], "jv_key");
  EXPECT_EQ(key["result"]["open_rc"], -301);
  EXPECT_NE(key["text"].get<std::string>().find("取り込み: jv_key: JV-Link が利用キーを"), std::string::npos);
  EXPECT_FALSE(fs::exists(db()));
  // Garbage and no result line.
  const ordered_json garbage = fetch(diff(), kAfterAll, "garbage");
  EXPECT_EQ(garbage["identifier"], "UI_MASTER_NO_JSON");
  EXPECT_EQ(garbage["returncode"], 0);
  // A child that hangs is stopped as silent.
  const ordered_json hang = fetch(setup(), kAfterAll, "hang", [](MasterConfig& c) {
    c.limits["setup"] = {std::nullopt, 1500ms};
  });
  EXPECT_EQ(hang["identifier"], "UI_MASTER_TIMEOUT");
  EXPECT_EQ(hang["returncode"], platform::JOB_EXIT_CODE);
  // One that hangs halfway through a write is stopped with its transaction
  // open: the database recovers to what was committed.
  const std::int64_t half = records_until(*world_, "RACE", "20231231235959") / 2;
  const ordered_json stuck = fetch(setup(), kAfterAll, "hang_at_record=" + std::to_string(half), [](MasterConfig& c) {
    c.limits["setup"] = {std::nullopt, 1500ms};
  });
  EXPECT_EQ(stuck["identifier"], "UI_MASTER_TIMEOUT");
  EXPECT_EQ(integrity(db()), "ok");
  EXPECT_EQ(ledger(0)["window_done"], 0);
  // After all of them, a build runs to the end.
  ASSERT_EQ(fetch(setup(), kAfterAll)["ok"], true);
  expect_equal_to_the_load();
}

TEST_F(FetchWorld, ACancelledBuildContinuesWhereItStopped) {
  on_started_ = [](MasterController& m, tt::EventLog& log) {
    // Once a unit or two of the slow run are in, the user cancels.
    for (int n = 1; n < 200; ++n) {
      const ordered_json e = log.wait_for("progress", n);
      if (e["progress"]["records"].is_number_integer() && e["progress"]["records"].get<std::int64_t>() > 0) break;
    }
    m.cancel();
  };
  const ordered_json cancelled = fetch(setup(), kAfterAll, "slow=100");
  EXPECT_EQ(cancelled["identifier"], "UI_MASTER_CANCELLED");
  EXPECT_EQ(integrity(db()), "ok");
  on_started_ = {};
  ASSERT_EQ(fetch(setup(), kAfterAll)["ok"], true);
  expect_equal_to_the_load();
}

}  // namespace
