// The home screen's page calls over a data folder of the test's own: the
// measured facts of a missing, damaged and real master database, the state
// files that cannot be read, the job lock that blocks reading, the set-up
// refusals, the start-up detection's skips, a killed build's log and a
// database without its tables, the source's clock, and (with the stand-in helper)
// a detection that prints no JSON or hangs past its limit.
#include <fstream>

#include <gtest/gtest.h>

#include "bridge/api.hpp"
#include "bridge/master_control.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/wording.hpp"
#include "tests/bridge/fetch_support.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/race_db.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace trv;
namespace tt = trv::testing;
using namespace trv::bridge;
using common::json;
using common::ordered_json;
namespace fs = std::filesystem;
namespace w = screens::wording;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path master_db() { return screens::db_facts::customer_master_db(); }

ordered_json view(Api& api) {
  const ordered_json answer = api.call("home_view", json::object());
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return answer["home"];
}

// The API over a fetch controller whose bin folder holds the programs (never
// started here).
ApiParts installed(const fs::path& root) {
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  for (const char* name : {"trv_jv_master_fetch", "trv_jv_helper"}) {
    write(bin / name, "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  ApiParts parts;
  parts.master = [bin]() -> std::shared_ptr<FetchChildren> {
    MasterConfig config;
    config.jobs = JobLock::make();
    config.bin_dir = bin;
    return std::make_shared<MasterController>(std::move(config));
  };
  return parts;
}

std::vector<std::string> identifiers(const ordered_json& home) {
  std::vector<std::string> out;
  for (const auto& e : home["errors"]) out.push_back(e["identifier"]);
  return out;
}

TEST(HomeOps, NoDatabaseIsTheFirstRun) {
  tt::CrashLogFolder folder;
  Api bare;
  EXPECT_EQ(view(bare)["state"], "S0b");  // no fetch programs: stored data only
  Api api(installed(folder.path()));
  const ordered_json home = view(api);
  EXPECT_EQ(home["state"], "S1");
  EXPECT_EQ(home["facts"]["db"]["source"], "missing");
  EXPECT_TRUE(home["facts"]["db"]["size_bytes"].is_null());
  EXPECT_TRUE(home["facts"]["db"]["n_races"].is_null());
  EXPECT_TRUE(home["errors"].empty());
  EXPECT_EQ(home["facts"]["jvlink"]["status"], "unknown");
}

TEST(HomeOps, ARealDatabaseIsMeasuredOnOneConnection) {
  tt::CrashLogFolder folder;
  {
    trv::engine::testing::RaceDb db("trv_master.db");
    db.race("2024050405010101");
    db.race("2024050505010102");
    db.race("2024051105010201", {}, false);
    db.entry("2024051105010201", "h1", 1);
    db.workout("training_hanro", "h1", "2024-05-01", "0600", "125");
    fs::create_directories(master_db().parent_path());
    fs::copy_file(db.path(), master_db());
  }
  write(screens::db_facts::master_state_path(),
        R"({"JV:RACE":{"updated":"2024-05-06T09:00:00","records_kept":77},"JV:SLOP":{"updated":"2024-05-07T09:00:00"}})");
  Api api(installed(folder.path()));
  const ordered_json home = view(api);
  const auto& db = home["facts"]["db"];
  EXPECT_EQ(db["source"], "customer");
  EXPECT_EQ(db["n_races"], 2);
  EXPECT_EQ(db["first_date"], "2024-05-04");
  EXPECT_EQ(db["last_date"], "2024-05-05");
  EXPECT_EQ(db["carded_last_date"], "2024-05-11");
  EXPECT_EQ(db["hanro_first_date"], "2024-05-01");
  EXPECT_TRUE(db["wood_first_date"].is_null());
  EXPECT_EQ(home["facts"]["last_fetch"]["at"], "2024-05-06T09:00:00");
  EXPECT_EQ(home["facts"]["last_fetch"]["n_records"], 77);
  EXPECT_EQ(home["facts"]["staleness"]["confirmed_last_date"], "2024-05-05");
  EXPECT_TRUE(home["errors"].empty()) << home["errors"].dump();
  EXPECT_EQ(home["state"], "S3");  // measured from today: long past ten days

  // While an initial build holds the lock the database is not opened, the
  // state files still are.
  const auto lease = ApiAccess::jobs(api)->acquire(JOB_SETUP);
  ASSERT_TRUE(lease);
  const ordered_json busy = view(api);
  EXPECT_EQ(identifiers(busy), std::vector<std::string>{"HOME_MASTER_BUSY"});
  EXPECT_EQ(busy["errors"][0]["message"], w::HOME_MASTER_BUSY_NOTE);
  EXPECT_TRUE(busy["facts"]["db"]["n_races"].is_null());
  EXPECT_EQ(busy["facts"]["last_fetch"]["n_records"], 77);
  lease->release();
  // A race-day fetch does not block it.
  const auto raceday = ApiAccess::jobs(api)->acquire(JOB_RACEDAY);
  EXPECT_EQ(view(api)["facts"]["db"]["n_races"], 2);
}

TEST(HomeOps, BadFilesGiveTheirEntriesAndLoseNothing) {
  tt::CrashLogFolder folder;
  write(master_db(), "this is no race database, only text that fills a page or so.");
  write(screens::db_facts::master_state_path(), "{not json");
  const auto sides = screens::db_facts::master_side_state_paths();
  write(sides[0], "[1, 2]");
  // A ledger from the future: of no period choice, so no unfinished line.
  write(sides[1], R"({"setup":{"complete":false,"fromtime":"20990101000000","option":4,"window_done":1,"window_total":3}})");
  Api api(installed(folder.path()));
  const ordered_json home = view(api);
  const auto ids = identifiers(home);
  ASSERT_EQ(ids.size(), 3u) << home["errors"].dump();
  EXPECT_EQ(ids[0], "SqliteError");
  EXPECT_EQ(ids[1], "HOME_MASTER_STATE_UNREADABLE");
  EXPECT_EQ(home["errors"][1]["message"].get<std::string>().rfind("JsonParseError: ", 0), 0u);
  EXPECT_EQ(ids[2], "HOME_SETUP_STATE_UNREADABLE");
  EXPECT_EQ(home["errors"][2]["message"], "水位ファイルの形が辞書でない");
  EXPECT_EQ(home["state"], "S3");
  EXPECT_EQ(home["data_card"]["warning"]["text"], w::HOME_STALE_UNKNOWN_NOTE);
  EXPECT_EQ(home["data_card"]["unfinished_note"], "");
  EXPECT_EQ(home["firstrun"]["resumable"], true);
  EXPECT_EQ(home["facts"]["db"]["size_bytes"], fs::file_size(master_db()));
  EXPECT_EQ(folder.kinds().size(), 2u);  // the database and the state file, each recorded once
  // The file is left as it was.
  std::ifstream in(master_db());
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.rfind("this is no race database", 0), 0u);
}

// What a fetch killed mid-build leaves: the database file as its first page
// and every commit in the write-ahead log beside it.
void killed_build(const fs::path& target) {
  trv::engine::testing::RaceDb db("source.db");
  db.race("2024050405010101");
  db.race("2024050505010102");
  const fs::path live = target.parent_path() / "live.db";
  fs::create_directories(target.parent_path());
  {
    common::sqlite::Connection w(live, common::sqlite::OpenMode::ReadWriteCreate);
    w.exec("PRAGMA journal_mode=WAL");
    w.exec("PRAGMA wal_autocheckpoint=0");
    trv::engine::testing::create_race_schema(w);
    w.exec("ATTACH DATABASE '" + db.path().string() + "' AS src");
    for (const auto& row : common::sqlite::query_all(w, "SELECT name FROM src.sqlite_master WHERE type = 'table'")) {
      const std::string table = common::sqlite::quote_identifier(std::get<std::string>(row[0]));
      w.exec("INSERT OR REPLACE INTO main." + table + " SELECT * FROM src." + table);
    }
    w.exec("DETACH DATABASE src");
    // The files as a kill would leave them, before the close brings the log in.
    fs::copy_file(live, target);
    fs::copy_file(fs::path(live.string() + "-wal"), fs::path(target.string() + "-wal"));
  }
  for (const char* end : {"", "-wal", "-shm"}) fs::remove(live.string() + end);
}

TEST(HomeOps, AKilledBuildsLogReachesTheDatabaseBeforeItIsRead) {
  tt::CrashLogFolder folder;
  killed_build(master_db());
  const auto small = fs::file_size(master_db());
  ASSERT_GT(fs::file_size(master_db().string() + "-wal"), 0u);
  Api api(installed(folder.path()));
  {
    // While a job holds the lock the log stays where it is, and the
    // database reads as unfinished, in words.
    const auto lease = ApiAccess::jobs(api)->acquire(JOB_RUN);
    ASSERT_TRUE(lease);
    const ordered_json held = view(api);
    EXPECT_EQ(identifiers(held), std::vector<std::string>{"HOME_MASTER_UNFINISHED"});
    EXPECT_EQ(held["errors"][0]["message"], w::HOME_MASTER_UNFINISHED_NOTE);
    EXPECT_EQ(held["start_card"]["status"], w::HOME_START_NO_DB);
    EXPECT_EQ(held["start_card"]["buttons"][0]["enabled"], false);
    EXPECT_EQ(fs::file_size(master_db()), small);
  }
  const ordered_json home = view(api);
  EXPECT_TRUE(home["errors"].empty()) << home["errors"].dump();
  EXPECT_EQ(home["facts"]["db"]["n_races"], 2);
  EXPECT_EQ(home["facts"]["db"]["size_bytes"], fs::file_size(master_db()));
  EXPECT_GT(fs::file_size(master_db()), small);
  EXPECT_FALSE(fs::exists(master_db().string() + "-wal") && fs::file_size(master_db().string() + "-wal") > 0);
  EXPECT_EQ(home["start_card"]["status"], w::HOME_START_READY);
  EXPECT_TRUE(ApiAccess::jobs(api)->acquire(JOB_SETUP));  // the seat was given back
}

TEST(HomeOps, ADatabaseWithoutItsTablesIsAnUnfinishedBuildOnTheSourcesClock) {
  tt::CrashLogFolder folder;
  // The source's clock is a year of its own: the stopped build is of its
  // one-year period, which the real clock would not recognise.
  tt::ScopedEnv env({{"TRV_JV_SIM_NOW", "2024-01-20T00:00"}});
  fs::create_directories(master_db().parent_path());
  {
    common::sqlite::Connection empty(master_db(), common::sqlite::OpenMode::ReadWriteCreate);
    empty.exec("PRAGMA journal_mode=WAL");
  }
  const auto sides = screens::db_facts::master_side_state_paths();
  write(sides[0], R"({"setup":{"complete":false,"fromtime":"20230101000000","option":4,"window_done":0,"window_total":2}})");
  Api api(installed(folder.path()));
  const ordered_json home = view(api);
  EXPECT_EQ(home["facts"]["today"], "2024-01-20");
  EXPECT_EQ(identifiers(home), std::vector<std::string>{"HOME_MASTER_UNFINISHED"});
  EXPECT_EQ(home["state"], "S3");
  EXPECT_EQ(home["data_card"]["unfinished_note"],
            w::fill(w::HOME_SETUP_UNFINISHED_FMT, {{"kinds", "レース情報"}, {"period", "直近1年"}}));
  EXPECT_EQ(home["period_default_index"], 3);
  EXPECT_EQ(home["start_card"]["status"], w::HOME_START_NO_DB);
  EXPECT_EQ(home["start_card"]["buttons"][0]["enabled"], false);
  EXPECT_EQ(home["start_card"]["buttons"][0]["reason"], w::HOME_NAV_DIM_NO_DB);
  EXPECT_TRUE(folder.kinds().empty());  // nothing to record: no raw database error
}

TEST(HomeOps, StartRefusalsAndStartUpDetectionSkips) {
  tt::CrashLogFolder folder;
  Api api;
  const ordered_json bad = api.call("home_setup_start", {{"period_label", "直近2年"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["identifier"], "UI_MASTER_BAD_PERIOD");
  EXPECT_EQ(bad["text"], "UI_MASTER_BAD_PERIOD");
  EXPECT_NE(bad["message"].get<std::string>().find("HOME_PERIOD_UNKNOWN"), std::string::npos);
  // Start-up detection: not allowed in this window, or no facts yet.
  EXPECT_EQ(api.call("home_jvlink_recheck", {{"auto", true}})["skipped"], true);
  Api allowed;
  ApiAccess::set_autodetect(allowed, true);
  write(master_db(), "x");
  view(allowed);
  EXPECT_EQ(allowed.call("home_jvlink_recheck", {{"auto", true}})["skipped"], true);  // a database exists
  // Only the fixed manual anchors reach an address.
  const ordered_json manual = api.call("open_manual", {{"section", "javascript:alert(1)"}});
  EXPECT_EQ(manual["section"], "");
  EXPECT_EQ(manual["url"], w::TRV_MANUAL_URL);
  EXPECT_EQ(api.call("open_manual", {{"section", "contact"}})["url"], std::string(w::TRV_MANUAL_URL) + "#sec-11-2");
}

// The API over a fetch controller whose programs are the stand-in's `behaviour`.
ApiParts stand_in_parts(const fs::path& root, const std::string& behaviour) {
  ApiParts parts;
  parts.master = [bin = tt::stand_in_bin(root, behaviour)]() -> std::shared_ptr<FetchChildren> {
    MasterConfig config;
    config.jobs = JobLock::make();
    config.bin_dir = bin;
    return std::make_shared<MasterController>(std::move(config));
  };
  return parts;
}

TEST(HomeHelper, ADetectionWithoutAnAnswerStaysUnknown) {
  tt::CrashLogFolder folder;
  for (const char* behaviour : {"no_json", "never_ends"}) {
    Api api(stand_in_parts(folder.path() / "bin", behaviour));
    ApiAccess::home(api).detect_timeout = std::chrono::milliseconds(800);
    const auto t0 = std::chrono::steady_clock::now();
    const ordered_json answer = api.call("home_jvlink_recheck", {{"auto", false}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["jvlink"]["status"], "unknown");
    EXPECT_EQ(answer["jvlink"]["identifier"],
              std::string(behaviour) == "no_json" ? "UI_JV_HELPER_NO_JSON" : "UI_JV_HELPER_SPAWN_FAILED");
    EXPECT_EQ(answer["home"]["state"], "S1");  // never "missing"
    EXPECT_EQ(answer["home"]["firstrun"]["steps"][0]["result_level"], "warn");
  }
}

}  // namespace
