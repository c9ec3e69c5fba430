// The home screen as a new user meets it, in the real page and web engine
// over the real page API, fetch controller and fetch programs, and a small
// simulated world: from an empty data folder the data source is detected,
// the initial build runs from the page with its progress arriving, the
// built database is stale, a differential update makes it fresh and equal
// to trv_jvtool load of the same units, and an update refused on the usage
// key ends in its notice and offer with nothing lost. A build cancelled
// mid-way stops and the next one continues from its ledgers; a build killed
// mid-way shows itself unfinished at the next start and continues to the
// load's database; closing the window during a build asks first; a hung
// update stops with its 中断. Every state is a screenshot at the window's
// minimum size, light and dark.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/shell_texts.hpp"
#include "bridge/api.hpp"
#include "bridge/master_control.hpp"
#include "bridge/ops/ops.hpp"
#include "common/dates.hpp"
#include "common/files.hpp"
#include "common/sqlite.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/wording.hpp"
#include "tests/app/fetch_window.hpp"
#include "tests/app/support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/db_compare.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_look.hpp"
#include "tests/support/page_window.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sim_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace bridge = trv::bridge;
namespace platform = trv::platform;
namespace sq = trv::common::sqlite;
using trv::common::json;
using trv::common::ordered_json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

std::string iso(std::int64_t days) { return trv::common::format_iso_date(trv::common::civil_from_days(days)); }

// The window over a page API whose fetch controller runs the programs of `bin`.
struct HomeWindow : trv::testing::FetchWindow {
  explicit HomeWindow(const fs::path& bin) : trv::testing::FetchWindow("home", TRV_APP_FILES, bin) {}
};

class Home : public trv::testing::PageLook {
 public:
  explicit Home(PageDriver& page) : PageLook(page) {}

  std::string state() {
    const json s = page_.eval("document.getElementById('home').dataset.state||''");
    return s.is_string() ? s.get<std::string>() : "";
  }
  bool wait(const std::string& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (page_.eval("(function(){try{return Boolean(" + condition + ");}catch(e){return false;}})()") == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "never: " << condition << " (state " << state() << ", status " << text("#status") << ")";
    return false;
  }
  bool wait_state(const std::string& wanted, std::chrono::seconds limit = 60s) {
    return wait("document.getElementById('home').dataset.state===" + PageDriver::literal(wanted), limit);
  }
  void press(const std::string& key) { page_.click("#home button[data-key=" + key + "]"); }
  // The status line after a fetch ended: the host's message of its done
  // event, the identifier beside it (data-identifier), not in the text.
  void expect_done_line(const bridge::MasterController& fetch, bool ok) {
    const auto done = fetch.last_done();
    ASSERT_TRUE(done && (*done)["ok"] == ok) << (done ? done->dump() : "no done event");
    const std::string message = (*done)["message"];
    const std::string identifier = (*done)["identifier"];
    ASSERT_FALSE(message.empty() || identifier.empty()) << done->dump();
    ASSERT_TRUE(wait("document.getElementById('status').textContent===" + PageDriver::literal(message), 10s));
    EXPECT_EQ(page_.eval("document.getElementById('status').dataset.identifier"), identifier);
    EXPECT_EQ(text("#status").find(identifier), std::string::npos);
  }
  // A set-up button of the chosen period, confirmed in the page's dialog.
  void set_up(const std::string& key, int period_index) {
    page_.click("#home input[name=home-period][value='" + std::to_string(period_index) + "']");
    press(key);
    ASSERT_TRUE(wait("document.querySelector('dialog.dialog[open]')", 10s));
    EXPECT_NE(text("dialog.dialog .dialog-body").find("よろしいですか"), std::string::npos);
    page_.click("dialog.dialog .btn-primary");
  }
  // Each state from the top of the screen, whatever the page scrolled to.
  void shot(const std::string& name) {
    scroll_to_top();
    settle();
    expect_no_overflow(name, ".home-card,.home-cell,.home-nav");
    PageLook::shot("home_" + name);
  }
};

void with_window(const fs::path& bin, bool dark, const std::function<void(HomeWindow&, PageDriver&, Home&)>& drive) {
  trv::testing::set_dark_theme(dark);
  HomeWindow window(bin);
  trv::testing::drive_window<HomeWindow>(window, 20s, [&](HomeWindow& w, PageDriver& page) {
    Home home(page);
    drive(w, page, home);
  });
}

// Waits until the controller has started `count` fetches and none runs.
void wait_fetches(const bridge::MasterController& fetch, std::int64_t count, std::chrono::seconds limit = 300s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && (fetch.started_count() < count || fetch.busy()))
    std::this_thread::sleep_for(100ms);
}

std::vector<std::string> data_tables(const fs::path& db) {
  sq::Connection con(db, sq::OpenMode::ReadOnly);
  std::vector<std::string> out;
  for (const auto& row : sq::query_all(con, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                                            "('db_meta', 'schema_version') ORDER BY name"))
    out.push_back(std::get<std::string>(row[0]));
  return out;
}

}  // namespace

TEST(PageHome, FromAnEmptyFolderToAFreshDatabase) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  // Five weeks up to the last Sunday before today, so that the update makes the data fresh.
  const trv::common::CivilDate today = trv::common::local_now().date;
  std::int64_t sunday = trv::common::days_from_civil(today) - 1;
  while (trv::common::weekday(trv::common::civil_from_days(sunday)) != 6) --sunday;
  const fs::path world = trv::testing::sim_world(iso(sunday - 34), iso(sunday));
  trv::testing::TempDir root;
  const fs::path bin = trv::testing::fetch_bin_folder(root.path());
  const fs::path data = root.path() / "data";
  trv::testing::ScopedEnv env({{"TRV_GUI_WORKDIR", data.string()},
                               {"TRV_NO_CRASH_DIALOG", "1"},
                               {"TRV_NO_GUIDE", "1"},
                               {"TRV_JV_SIM_DIR", world.string()},
                               {"TRV_JV_SIM_NOW", iso(sunday - 14) + "T23:00"},
                               {"TRV_JV_SIM_FAULT", "slow=150"}});
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    fs::remove_all(data);
    const std::string theme = dark ? "_dark" : "";
    with_window(bin, dark, [&](HomeWindow& window, PageDriver& page, Home& home) {
      // No database: the first-run steps; the page detects nothing by itself here.
      ASSERT_TRUE(home.wait_state("S1"));
      EXPECT_EQ(home.text("#home .badge"), "未確認");
      home.shot("no_database" + theme);
      home.press("jvlink_recheck");
      ASSERT_TRUE(home.wait("document.querySelector('#home .badge-present')", 90s));
      EXPECT_EQ(home.text("#home .band-ok"), "JV-Link が入っていることを確かめました。手順 2 に進めます。");
      home.shot("detected" + theme);

      // The initial build of one year: building with progress, then built and stale.
      home.set_up("setup_all", 3);
      ASSERT_TRUE(home.wait_state("S2", 30s));
      ASSERT_TRUE(home.wait("document.querySelector('#home .home-building progress').hasAttribute('value')", 120s));
      home.shot("building" + theme);
      ASSERT_TRUE(home.wait("document.getElementById('home').dataset.ready==='true'", 300s));
      EXPECT_EQ(page.eval("Boolean(document.querySelector('#home .home-main > .band-ok'))"), true);  // the build's notice
      // The window reads the source's clock: the set-up's own day.
      EXPECT_EQ(page.eval("document.querySelector('#home .home-cell[data-key=last_fetch] .home-cell-value').textContent"
                          ".startsWith('今日')"), true);

      // The clock moves on two weeks: stale by the source's clock, once the
      // home screen is measured again.
      setenv("TRV_JV_SIM_NOW", (trv::common::format_iso_date(today) + "T23:59").c_str(), 1);
      setenv("TRV_JV_SIM_FAULT", "", 1);
      page.click("nav.home-nav button[data-key=home]");
      ASSERT_TRUE(home.wait_state("S3", 30s));
      home.shot("built_stale" + theme);

      // The update from the data card makes it fresh.
      home.press("fetch");
      ASSERT_TRUE(home.wait_state("S4", 300s));
      EXPECT_EQ(home.text("#home .home-data .band-ok"), "データは最新です");
      ASSERT_TRUE(window.api);
      const auto fetch = bridge::ops::Page::fetch(*window.api);
      ASSERT_TRUE(fetch);
      home.expect_done_line(*fetch, true);
      home.shot("built_fresh" + theme);

      // The database equals the load of the same units.
      const fs::path ref = root.path() / ("ref" + theme + ".db");
      const auto load = trv::testing::run_child(trv::testing::built_tool("jvlink/trv_jvtool"), {"load", ref.string(), world.string()});
      ASSERT_EQ(load.exit_code, 0) << load.err;
      const fs::path db = data / "master" / "trv_master.db";
      EXPECT_EQ(trv::testing::row_differences(db, ref, data_tables(ref)), std::vector<std::string>{});

      // An update stopped on the usage key: its notice and the settings offer; nothing lost.
      setenv("TRV_JV_SIM_FAULT", "usage_key", 1);
      home.press("fetch");
      ASSERT_TRUE(home.wait("document.querySelector('#home .band-warn')&&document.querySelector('#home .home-offer')", 120s));
      EXPECT_EQ(page.eval("Boolean(document.querySelector('#home .home-offer button[data-key=jvlink_settings]'))"), true);
      home.expect_done_line(*fetch, false);
      home.shot("failed" + theme);
      EXPECT_EQ(trv::testing::row_differences(db, ref, data_tables(ref)), std::vector<std::string>{});
      setenv("TRV_JV_SIM_NOW", (iso(sunday - 14) + "T23:00").c_str(), 1);
      setenv("TRV_JV_SIM_FAULT", "slow=150", 1);
    });
  }
}

TEST(PageHome, ACancelledBuildContinuesFromItsLedgers) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  const fs::path world = trv::testing::sim_world("2023-12-09", "2024-01-14");
  trv::testing::TempDir root;
  const fs::path bin = trv::testing::fetch_bin_folder(root.path());
  const fs::path data = root.path() / "data";
  trv::testing::ScopedEnv env({{"TRV_GUI_WORKDIR", data.string()},
                               {"TRV_NO_CRASH_DIALOG", "1"},
                               {"TRV_NO_GUIDE", "1"},
                               {"TRV_JV_SIM_DIR", world.string()},
                               {"TRV_JV_SIM_NOW", "2024-01-20T00:00"},
                               {"TRV_JV_SIM_FAULT", "slow=400"}});
  ASSERT_TRUE(platform::install_dialogs());
  const fs::path ledger = trv::screens::db_facts::master_side_state_paths(data / "master" / "trv_master.db")[0];
  with_window(bin, false, [&](HomeWindow& window, PageDriver& page, Home& home) {
    home.press("jvlink_recheck");
    ASSERT_TRUE(home.wait("document.querySelector('#home .badge-present')", 90s));
    home.set_up("setup_race", 3);
    ASSERT_TRUE(home.wait_state("S2", 30s));
    // The first window (2023) done, then the abort.
    const auto until = std::chrono::steady_clock::now() + 180s;
    json first;
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(ledger)) {
        first = trv::common::parse_json(trv::common::read_file(ledger))["setup"];
        if (first.value("window_done", 0) >= 1) break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(first.value("window_done", 0), 1) << first.dump();
    home.press("abort");
    ASSERT_TRUE(home.wait("document.getElementById('home').dataset.state!=='S2'", 60s));
    EXPECT_NE(home.text("#home .band-warn").find("中断"), std::string::npos) << home.text("#home .band-warn");
    const auto fetch = std::dynamic_pointer_cast<bridge::MasterController>(
        bridge::ops::Page::fetch(*window.api));
    ASSERT_TRUE(fetch);
    EXPECT_FALSE(fetch->busy());
    const json kept = trv::common::parse_json(trv::common::read_file(ledger))["setup"];
    EXPECT_EQ(kept["complete"], false);
    EXPECT_EQ(kept["window_done"], 1);
    EXPECT_NE(home.text("#home .home-rebuild .band-warn"), "<missing #home .home-rebuild .band-warn>");
    home.shot("cancelled");

    // The next build of the same period continues with the second window
    // only; the stop's band does not stay above it.
    setenv("TRV_JV_SIM_FAULT", "slow=100", 1);
    home.set_up("rebuild_race", 3);
    ASSERT_TRUE(home.wait_state("S2", 30s));
    EXPECT_EQ(page.eval("Boolean(document.querySelector('#home .home-main > .band-warn'))"), false);
    home.shot("resumed");
    wait_fetches(*fetch, 2);
    // Six days after the world's last race by the source's clock: fresh.
    ASSERT_TRUE(home.wait_state("S4", 30s));
    const auto done = fetch->last_done();
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], true) << done->dump();
    EXPECT_EQ((*done)["result"]["windows"].size(), 1u) << done->dump();
    EXPECT_EQ(trv::common::parse_json(trv::common::read_file(ledger))["setup"]["complete"], true);
  });
}

namespace {

// A simulated world of five weeks and the source's clock a week after it.
struct KilledWorld {
  fs::path world = trv::testing::sim_world("2023-12-09", "2024-01-14");
  trv::testing::TempDir root;
  fs::path bin = trv::testing::fetch_bin_folder(root.path());
  fs::path data = root.path() / "data";
  fs::path db = data / "master" / "trv_master.db";
  fs::path race_ledger = trv::screens::db_facts::master_side_state_paths(db)[0];

  // The database equals trv_jvtool load of the same units, table by table
  // (of race data only: the tables other than the workouts').
  void expect_equal_to_the_load(const std::string& name, bool race_only = false) {
    const fs::path ref = root.path() / (name + ".db");
    const auto load = trv::testing::run_child(trv::testing::built_tool("jvlink/trv_jvtool"), {"load", ref.string(), world.string()});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    std::vector<std::string> tables;
    for (const std::string& t : data_tables(ref))
      if (!race_only || t.rfind("training_", 0) != 0) tables.push_back(t);
    EXPECT_EQ(trv::testing::row_differences(db, ref, tables), std::vector<std::string>{});
  }
  std::string copy(const std::string& name) {
    const fs::path out = root.path() / (name + ".db");
    sq::Connection con(db, sq::OpenMode::ReadOnly);
    con.exec("VACUUM INTO '" + out.string() + "'");
    return out.string();
  }
};

trv::testing::ScopedEnv world_env(const KilledWorld& k, const std::string& fault) {
  return trv::testing::ScopedEnv({{"TRV_GUI_WORKDIR", k.data.string()},
                                  {"TRV_NO_CRASH_DIALOG", "1"},
                                  {"TRV_NO_GUIDE", "1"},
                                  {"TRV_JV_SIM_DIR", k.world.string()},
                                  {"TRV_JV_SIM_NOW", "2024-01-20T00:00"},
                                  {"TRV_JV_SIM_FAULT", fault}});
}

json ledger_setup(const fs::path& ledger) { return trv::common::parse_json(trv::common::read_file(ledger))["setup"]; }

}  // namespace

TEST(PageHome, AKilledBuildShowsItselfUnfinishedAndContinues) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  KilledWorld k;
  // Killed at its first record: the tables are made, no race is in yet.
  auto env = world_env(k, "crash_at_record=1");
  ASSERT_TRUE(platform::install_dialogs());
  with_window(k.bin, false, [&](HomeWindow& window, PageDriver&, Home& home) {
    home.press("jvlink_recheck");
    ASSERT_TRUE(home.wait("document.querySelector('#home .badge-present')", 90s));
    const auto fetch = bridge::ops::Page::fetch(*window.api);
    home.set_up("setup_race", 3);
    wait_fetches(*fetch, 1, 180s);
    ASSERT_TRUE(home.wait_state("S3", 30s));
    const auto done = fetch->last_done();
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], false) << done->dump();  // the program died without its result line
  });
  ASSERT_EQ(ledger_setup(k.race_ledger)["complete"], false);

  // The next start, in the dark theme: the unfinished build and how to go
  // on, never the ready state, never a database error.
  setenv("TRV_JV_SIM_FAULT", "", 1);
  with_window(k.bin, true, [&](HomeWindow& window, PageDriver& page, Home& home) {
    ASSERT_TRUE(home.wait_state("S3", 30s));
    EXPECT_EQ(home.text("#home .home-start .band"), trv::screens::wording::HOME_START_NO_DB);
    EXPECT_EQ(page.eval("document.querySelector('#home .home-start button[data-key=build]').getAttribute('aria-disabled')==='true'"), true);
    EXPECT_EQ(home.text("#home").find("SELECT"), std::string::npos) << home.text("#home");
    EXPECT_EQ(home.text("#home .home-rebuild .band-warn"),
              trv::screens::wording::fill(trv::screens::wording::HOME_SETUP_UNFINISHED_FMT,
                                          {{"kinds", "レース情報"}, {"period", "直近1年"}}));
    EXPECT_EQ(page.eval("document.querySelector('#home input[name=home-period][value=\"3\"]').checked"), true);
    home.shot("killed_next_start_dark");

    // The same period and kind again: it continues and ends whole.
    const auto fetch = bridge::ops::Page::fetch(*window.api);
    home.set_up("rebuild_race", 3);
    wait_fetches(*fetch, 1);
    ASSERT_TRUE(home.wait("document.getElementById('home').dataset.ready==='true'", 60s));
    const auto done = fetch->last_done();
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], true) << done->dump();
    EXPECT_EQ(home.text("#home .home-start .band"), trv::screens::wording::HOME_START_READY);
    home.shot("killed_continued_dark");
  });
  EXPECT_EQ(ledger_setup(k.race_ledger)["complete"], true);
  k.expect_equal_to_the_load("ref", true);
}

TEST(PageHome, ClosingTheWindowDuringABuildAsksFirst) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  KilledWorld k;
  auto env = world_env(k, "slow=1500");
  ASSERT_TRUE(platform::install_dialogs());
  trv::testing::set_dark_theme(false);
  HomeWindow window(k.bin);
  trv::testing::drive_window<HomeWindow>(window, 20s, [&](HomeWindow& w, PageDriver& page) {
    Home home(page);
    home.press("jvlink_recheck");
    ASSERT_TRUE(home.wait("document.querySelector('#home .badge-present')", 90s));
    home.set_up("setup_race", 3);
    ASSERT_TRUE(home.wait_state("S2", 30s));
    // The building block's note is about leaving the screen; the window asks.
    EXPECT_NE(home.text("#home .home-building").find(trv::screens::wording::HOME_BUILDING_EXEC_NOTE), std::string::npos);
    w.view->request_close();
    ASSERT_TRUE(home.wait("document.querySelector('dialog.dialog[open]')", 10s));
    EXPECT_EQ(home.text("dialog.dialog .dialog-body"), trv::screens::wording::HOME_CLOSE_BUILD_QUESTION);
    EXPECT_EQ(home.text("dialog.dialog .btn-primary"), trv::screens::wording::HOME_CLOSE_OK);
    home.shot("close_question");
    page.key("Escape");
    ASSERT_TRUE(home.wait("!document.querySelector('dialog.dialog[open]')", 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(w.view->is_closed());
    EXPECT_TRUE(bridge::ops::Page::fetch(*w.api)->busy());
    EXPECT_EQ(home.state(), "S2");
    // Asked again and confirmed: the window goes.
    w.view->request_close();
    ASSERT_TRUE(home.wait("document.querySelector('dialog.dialog[open]')", 10s));
    // The page goes with this press, so the driver cannot wait for it to
    // count the input: the button is pressed from the page's script.
    page.eval("(document.querySelector('dialog.dialog .btn-primary').click(),true)");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!w.view->is_closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(w.view->is_closed());
  });
  // The closed window's shutdown, as the application runs it: the build stops.
  bridge::ApiAccess::shutdown(*window.api);
  const auto fetch = bridge::ops::Page::fetch_made(*window.api);
  ASSERT_TRUE(fetch);
  wait_fetches(*fetch, 1, 20s);  // the pump's own clean-up after the stop
  EXPECT_FALSE(fetch->busy());
  const auto done = fetch->last_done();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["identifier"], "UI_MASTER_CANCELLED") << done->dump();
  EXPECT_EQ(ledger_setup(k.race_ledger)["complete"], false);
}

TEST(PageHome, AHungUpdateStopsWithItsButton) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  KilledWorld k;
  auto env = world_env(k, "");
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    fs::remove_all(k.data);
    const std::string theme = dark ? "_dark" : "";
    setenv("TRV_JV_SIM_FAULT", "", 1);
    with_window(k.bin, dark, [&](HomeWindow& window, PageDriver& page, Home& home) {
      home.press("jvlink_recheck");
      ASSERT_TRUE(home.wait("document.querySelector('#home .badge-present')", 90s));
      const auto fetch = bridge::ops::Page::fetch(*window.api);
      home.set_up("setup_all", 3);
      wait_fetches(*fetch, 1);
      ASSERT_TRUE(home.wait("document.getElementById('home').dataset.ready==='true'", 30s));
      const std::string before = k.copy("before" + theme);

      // The update hangs after its first data request: 中断 stops it.
      setenv("TRV_JV_SIM_FAULT", "hang", 1);
      EXPECT_EQ(page.eval("Boolean(document.querySelector('#home .home-data button[data-key=abort]'))"), false);
      home.press("fetch");
      ASSERT_TRUE(home.wait("document.querySelector('#home .home-data button[data-key=abort]')", 30s));
      EXPECT_EQ(home.text("#home .home-data button[data-key=abort]"), trv::screens::wording::HOME_ABORT_BUTTON);
      EXPECT_TRUE(home.wait("document.querySelector('#home .home-data button[data-key=fetch]').getAttribute('aria-disabled')==='true'", 10s));
      home.shot("update_hung" + theme);
      if (!dark) {
        // Closing now asks about the update.
        window.view->request_close();
        ASSERT_TRUE(home.wait("document.querySelector('dialog.dialog[open]')", 10s));
        EXPECT_EQ(home.text("dialog.dialog .dialog-body"), trv::screens::wording::HOME_CLOSE_DIFF_QUESTION);
        page.key("Escape");
        ASSERT_TRUE(home.wait("!document.querySelector('dialog.dialog[open]')", 10s));
      }
      home.press("abort");
      ASSERT_TRUE(home.wait("!document.querySelector('#home .home-data button[data-key=abort]')", 30s));
      EXPECT_FALSE(fetch->busy());
      const auto done = fetch->last_done();
      ASSERT_TRUE(done);
      EXPECT_EQ((*done)["identifier"], "UI_MASTER_CANCELLED");
      EXPECT_EQ((*done)["message"], trv::screens::wording::HOME_DIFF_CANCELLED_TEXT);
      home.expect_done_line(*fetch, false);
      home.shot("update_stopped" + theme);
      EXPECT_EQ(trv::testing::row_differences(k.db, before, data_tables(before)), std::vector<std::string>{});

      // The next update fetches what the stopped one did not.
      setenv("TRV_JV_SIM_FAULT", "", 1);
      home.press("fetch");
      wait_fetches(*fetch, 3);
      ASSERT_TRUE(home.wait("!document.querySelector('#home .home-data button[data-key=abort]')", 30s));
      ASSERT_TRUE(fetch->last_done() && (*fetch->last_done())["ok"] == true) << fetch->last_done()->dump();
      k.expect_equal_to_the_load("ref" + theme);
    });
  }
}
