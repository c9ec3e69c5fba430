// The operate screen as a person uses it, in the real page and web engine
// over the real page API: a master loaded from the simulated source up to the
// evening before a race day holds the day's card and no results; the screen
// opens on that day, a saved rule is applied and its bet table read, which
// is the table operate_apply answers; a race-day rule without race-day data
// is refused with its identifier and the rule file is left as it was; the
// race-day fetch runs from the screen and a race-day rule applies over its
// snapshot, and its line goes when another day is chosen; a race database
// changed under the shown day gives the band whose button reloads it; an
// update stopped on the usage key offers the JV-Link settings, whose button
// opens JV-Link's dialog. Each state is written as a screenshot at the
// window's minimum size, in the light and the dark theme.

#include <gtest/gtest.h>

#include <thread>

#include "bridge/api.hpp"
#include "bridge/ops/ops.hpp"
#include "common/files.hpp"
#include "common/sqlite.hpp"
#include "engine/rules/rule_store.hpp"
#include "jvlink/loader.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/support/app_window.hpp"
#include "screens/shared/wording.hpp"
#include "tests/app/fetch_window.hpp"
#include "tests/app/support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_look.hpp"
#include "tests/support/page_window.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sim_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace bridge = trv::bridge;
namespace platform = trv::platform;
using trv::common::json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFrom = "2023-12-09";
constexpr const char* kTo = "2024-01-14";
const std::string DAY = "2024-01-13";
const std::string EVE = "20240112200000";

// A column rank key; a column with a direction of its own has it baked in.
json rank_key(const std::string& col) {
  json key = {{"kind", "column"}, {"col", col}, {"invert", false}};
  if (col == "prev_finish_pos") key["direction"] = "smaller_better";
  return key;
}

json rule_elements(const std::string& rank_col, const std::string& filter_col) {
  return {{"construction", {{"U", 1}, {"bet_type", "tansho"}, {"construction", "point"}}},
          {"filter", {{"op", "and"}, {"items", json::array({{{"cmp", "between"}, {"col", filter_col}, {"lo", 1}, {"hi", 900}}})}}},
          {"rank", {{"form", "top_n"}, {"n_top", 1}, {"key", rank_key(rank_col)}}},
          {"allocation", {{"mode", "fixed_amount"}, {"fixed", 100}}}};
}

// A data folder whose master is the world the evening before DAY, with a
// pre-day rule and a rule that reads the horse weight.
class OperateFolder {
 public:
  OperateFolder()
      : env_({{"TRV_GUI_WORKDIR", dir_.path().string()}, {"TRV_NO_CRASH_DIALOG", "1"}, {"TRV_NO_GUIDE", "1"}}) {
    fs::create_directories(dir_ / "master");
    jvlink_load(dir_ / "master" / "trv_master.db");
    pre_ = trv::engine::save_rule_in_dir(trv::engine::new_rule_document(rule_elements("prev_finish_pos", "age"), "前走着順・単勝"),
                                         dir_ / "rules").first;
    weight_ = trv::engine::save_rule_in_dir(
                  trv::engine::new_rule_document(rule_elements("prev_finish_pos", "horse_weight"), "馬体重・単勝"), dir_ / "rules")
                  .first;
  }
  fs::path master() const { return dir_ / "master" / "trv_master.db"; }
  const fs::path& pre_rule() const { return pre_; }
  const fs::path& weight_rule() const { return weight_; }

 private:
  static void jvlink_load(const fs::path& db) {
    trv::jvlink::LoadOptions eve;
    eve.until = EVE;
    trv::jvlink::load_source(db, trv::testing::sim_world(kFrom, kTo), eve);
  }
  trv::testing::TempDir dir_;
  trv::testing::ScopedEnv env_;
  fs::path pre_, weight_;
};

// The window over a new page API with the window's own parts (the operate
// worker among them), at the minimum size.
bridge::ApiParts window_parts() {
  bridge::ApiParts parts;
  parts.master_sources = true;
  return parts;
}
struct AppWindow : trv::testing::AppWindow {
  AppWindow() : trv::testing::AppWindow("operate", TRV_APP_FILES, window_parts()) {}
};

// The same over a fetch controller that runs the programs of `bin`.
struct FetchWindow : trv::testing::FetchWindow {
  explicit FetchWindow(const fs::path& bin) : trv::testing::FetchWindow("operate", TRV_APP_FILES, bin) {}
};

void with_window(const std::function<void(AppWindow&, PageDriver&)>& drive, bool dark = false) {
  trv::testing::set_dark_theme(dark);
  AppWindow window;
  trv::testing::drive_window<AppWindow>(window, 60s, drive);
}

void settle(PageDriver& page) { trv::testing::PageLook(page).settle(); }

void shot(PageDriver& page, const std::string& name) { trv::testing::PageLook(page).shot(name); }

bool wait_state(PageDriver& page, const std::string& wanted) {
  const json got = page.until("(function(){var e=document.getElementById('operate');return e&&e.dataset.state===" +
                              PageDriver::literal(wanted) + "||null;})()");
  if (got != true) ADD_FAILURE() << "the operate screen never reached " << wanted;
  return got == true;
}

// The operate screen by its navigation button, once it is drawn.
bool open_operate(PageDriver& page) {
  page.click("nav.screens button[data-screen=operate]");
  return wait_state(page, "ready");
}

void expect_no_overflow(PageDriver& page, const std::string& where) {
  EXPECT_EQ(page.eval("document.documentElement.scrollWidth<=innerWidth"), true) << where;
  EXPECT_EQ(page.eval("[...document.querySelectorAll('#operate .panel')].filter(function(e){"
                      "return e.getClientRects().length&&e.scrollWidth>e.clientWidth+1;}).map(function(e){return e.className;})"),
            json::array())
      << where;
}

// Picks the rule whose name begins with `name` by a click on its choice.
void pick_rule(PageDriver& page, const std::string& name) {
  const json index = page.eval("[...document.querySelectorAll('#operate-rule-list .rule-name')].findIndex(function(e){"
                               "return e.textContent.indexOf(" + PageDriver::literal(name) + ")===0;})");
  ASSERT_TRUE(index.is_number() && index.get<int>() >= 0) << name;
  page.click("#operate-rule-list .rule-choice:nth-child(" + std::to_string(index.get<int>() + 1) + ") input");
  settle(page);
}

// The shown bet table: each row's cells.
json shown_rows(PageDriver& page) {
  return page.eval("[...document.querySelectorAll('#operate-bets tbody tr')].map(function(tr){"
                   "return [...tr.children].map(function(td){return td.textContent;});})");
}

TEST(PageOperate, AppliesASavedRuleToTheDayAndReadsTheTable) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  OperateFolder folder;
  ASSERT_TRUE(platform::install_dialogs());
  const std::string weight_before = trv::common::read_file(folder.weight_rule());
  with_window([&](AppWindow& window, PageDriver& page) {
    ASSERT_TRUE(open_operate(page));
    // It opens on the latest day not yet settled; the chooser goes back one.
    EXPECT_EQ(page.eval("document.getElementById('operate-date').value"), "2024-01-14");
    page.run("var s=document.getElementById('operate-date');s.value=" + PageDriver::literal(DAY) +
             ";s.dispatchEvent(new Event('change'));");
    ASSERT_EQ(page.until("(function(){var r=document.querySelector('#operate-races .race');"
                         "return r&&r.dataset.raceId.indexOf('20240113')===0||null;})()"),
              true);
    ASSERT_TRUE(wait_state(page, "ready"));
    EXPECT_GT(page.eval("document.querySelectorAll('#operate-races .race').length").get<int>(), 0);
    // Each race's number as the host writes it ("11R").
    json numbers = json::array();
    const auto view = window.api->call("operate_view", {{"target_date", DAY}});
    for (const auto& race : view["operate"]["races"]) numbers.push_back(race["race_no_text"].get<std::string>());
    EXPECT_EQ(page.eval("[...document.querySelectorAll('#operate-races .race-no')].map(function(e){return e.textContent;})"),
              numbers);
    EXPECT_EQ(numbers[0].get<std::string>().back(), 'R');
    expect_no_overflow(page, "before");
    shot(page, "operate_before");

    // A rule that reads the horse weight cannot be applied the day before.
    pick_rule(page, "馬体重");
    EXPECT_EQ(page.eval("document.getElementById('operate-apply').getAttribute('aria-disabled')"), "true");
    shot(page, "operate_stage_b");
    const json refused = window.api->call("operate_apply", {{"path", folder.weight_rule().string()}});
    EXPECT_EQ(refused["identifier"], "OPERATE_STAGE_B");

    pick_rule(page, "前走着順");
    page.click("#operate-apply");
    ASSERT_TRUE(wait_state(page, "applied"));
    const json applied = window.api->call("operate_applied", json::object())["applied"];
    ASSERT_TRUE(applied.is_object());
    const json rows = shown_rows(page);
    ASSERT_EQ(rows.size(), applied["rows"].size());
    ASSERT_GT(rows.size(), 0u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::size_t c = 0;
      for (const auto& column : applied["columns"]) {
        EXPECT_EQ(rows[i][c++], applied["rows"][i][column["key"].get<std::string>()]) << i << " " << column["key"];
      }
    }
    EXPECT_EQ(page.eval("document.getElementById('operate-summary').textContent"), applied["summary"]);
    expect_no_overflow(page, "applied");
    shot(page, "operate_applied");

    page.click("#mask-toggle");
    EXPECT_EQ(page.until("(function(){var c=document.querySelector('#operate-bets tbody td:last-child');"
                         "return c&&c.textContent==='＊＊＊'||null;})()"),
              true);
    shot(page, "operate_masked");
    page.click("#mask-toggle");
  });
  EXPECT_EQ(trv::common::read_file(folder.weight_rule()), weight_before);
  EXPECT_EQ(trv::engine::load_rule(folder.pre_rule())["trial_ledger"].size(), 1u);
}

TEST(PageOperate, ARefusalInBothThemes) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    OperateFolder folder;
    with_window(
        [&](AppWindow&, PageDriver& page) {
          ASSERT_TRUE(open_operate(page));
          // Press apply on a rule judged applicable whose file then breaks.
          pick_rule(page, "前走着順");
          const std::string before = trv::common::read_file(folder.pre_rule());
          json doc = trv::engine::load_rule(folder.pre_rule());
          doc["elements"]["construction"]["U"] = 2;
          const std::string broken = trv::engine::rule_file_text(doc);
          trv::common::atomic_write(folder.pre_rule(), broken);
          page.click("#operate-apply");
          ASSERT_TRUE(wait_state(page, "refused"));
          EXPECT_EQ(page.eval("document.querySelector('#operate-refusal .band-id').textContent"), "FILE_INTEGRITY_MISMATCH");
          // The error band the other screens use.
          EXPECT_EQ(page.eval("document.getElementById('operate-refusal').className"), "band band-err");
          EXPECT_EQ(trv::common::read_file(folder.pre_rule()), broken);
          expect_no_overflow(page, "refused");
          shot(page, std::string("operate_refused") + (dark ? "_dark" : ""));
        },
        dark);
  }
}

// The race-day fetch from the operate screen over the simulated service: a
// rule that reads the horse weight cannot be applied before it; while it
// runs the progress shows and both fetch buttons are off; afterwards the
// rule applies over the snapshot and its table is read.
TEST(PageOperate, ARaceDayFetchThenARaceDayRule) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  const fs::path world = trv::testing::sim_world("2024-05-18", "2024-05-26", 2);
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    const std::string theme = dark ? "_dark" : "";
    const trv::testing::FetchFolder folder(world, "20240526090000", "2024-05-26T17:30", "slow=20");
    const fs::path rule = trv::engine::save_rule_in_dir(
        trv::engine::new_rule_document(rule_elements("prev_finish_pos", "horse_weight"), "馬体重・単勝"), folder.data() / "rules").first;
    trv::testing::set_dark_theme(dark);
    FetchWindow window(folder.bin());
    trv::testing::drive_window<FetchWindow>(window, 60s, [&](FetchWindow&, PageDriver& page) {
      ASSERT_TRUE(open_operate(page));
      EXPECT_EQ(page.eval("document.getElementById('operate-date').value"), "2024-05-26");
      pick_rule(page, "馬体重");
      EXPECT_EQ(page.eval("document.getElementById('operate-apply').getAttribute('aria-disabled')"), "true");
      shot(page, "operate_before_raceday" + theme);

      page.click("#operate-fetch_raceday");
      ASSERT_TRUE(wait_state(page, "fetching"));
      EXPECT_EQ(page.until("(function(){var p=document.getElementById('operate-progress');"
                           "return p&&!p.hidden&&p.getClientRects().length>0||null;})()"),
                true);
      EXPECT_EQ(page.eval("[...document.querySelectorAll('#operate-fetch,#operate-fetch_raceday')].map(function(b){"
                          "return b.getAttribute('aria-disabled');})"),
                json::array({"true", "true"}));
      expect_no_overflow(page, "fetching");
      shot(page, "operate_fetching" + theme);

      ASSERT_TRUE(wait_state(page, "ready"));
      EXPECT_NE(page.eval("document.getElementById('operate-raceday-line').textContent"), "");
      // The fetch's line: the host's message of its done event, the identifier beside it.
      const auto fetch = trv::bridge::ops::Page::fetch(*window.api);
      ASSERT_TRUE(fetch && fetch->last_done());
      const std::string message = (*fetch->last_done())["message"];
      const std::string identifier = (*fetch->last_done())["identifier"];
      ASSERT_NE(message, "");
      EXPECT_EQ(page.eval("(function(){var l=document.getElementById('operate-fetch-line');"
                          "return [l.textContent,l.dataset.identifier];})()"),
                json::array({message, identifier}));
      pick_rule(page, "馬体重");
      page.click("#operate-apply");
      ASSERT_TRUE(wait_state(page, "applied"));
      const json applied = window.api->call("operate_applied", json::object())["applied"];
      ASSERT_TRUE(applied.is_object());
      // Over the snapshot: the time of its last announcement, the close of the day's last race.
      EXPECT_NE(applied["applied_line"].get<std::string>().find("当日情報 16:10"), std::string::npos) << applied["applied_line"];
      const json rows = shown_rows(page);
      ASSERT_GT(rows.size(), 0u);
      ASSERT_EQ(rows.size(), applied["rows"].size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        std::size_t c = 0;
        for (const auto& column : applied["columns"]) {
          EXPECT_EQ(rows[i][c++], applied["rows"][i][column["key"].get<std::string>()]) << i << " " << column["key"];
        }
      }
      expect_no_overflow(page, "applied over the snapshot");
      shot(page, "operate_applied_raceday" + theme);

      // Another day: the fetch's line told of the day before and goes; the
      // race-day line is the new day's.
      page.run("var s=document.getElementById('operate-date');s.value='2024-05-25';s.dispatchEvent(new Event('change'));");
      ASSERT_EQ(page.until("(function(){var r=document.querySelector('#operate-races .race');"
                           "return r&&r.dataset.raceId.indexOf('20240525')===0||null;})()"),
                true);
      ASSERT_TRUE(wait_state(page, "ready"));
      EXPECT_EQ(page.eval("document.getElementById('operate-fetch-line').textContent"), "");
      EXPECT_EQ(page.eval("document.getElementById('status').textContent"), "");
      EXPECT_EQ(page.eval("document.getElementById('operate-raceday-line').textContent"),
                window.api->call("operate_view", {{"target_date", "2024-05-25"}})["operate"]["raceday_line"]);
      shot(page, "operate_other_day" + theme);
    });
    EXPECT_EQ(trv::engine::load_rule(rule)["trial_ledger"].size(), 1u);
  }
}

// The race database changes under the shown day (an update elsewhere): the
// next view gives the band that asks for a reload, with its button, and the
// button builds the day again.
TEST(PageOperate, ASourceChangedBandReloadsTheDay) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    OperateFolder folder;
    with_window(
        [&](AppWindow&, PageDriver& page) {
          ASSERT_TRUE(open_operate(page));
          const json races = page.eval("document.querySelectorAll('#operate-races .race').length");
          ASSERT_GT(races.get<int>(), 0);
          EXPECT_EQ(page.eval("document.getElementById('operate-source-error').hidden"), true);
          trv::common::sqlite::Connection(folder.master(), trv::common::sqlite::OpenMode::ReadWrite).exec("CREATE TABLE later (x)");

          // Back to the screen: the band, its words and its button.
          page.click("nav.screens button[data-screen=home]");
          page.click("nav.screens button[data-screen=operate]");
          ASSERT_EQ(page.until("document.getElementById('operate-source-error').hidden===false||null"), true);
          EXPECT_EQ(page.eval("document.querySelector('#operate-source-error .band-id').textContent"), "PD_GENERATION_CHANGED");
          EXPECT_EQ(page.eval("document.querySelector('#operate-source-error .band-text').textContent"),
                    trv::screens::wording::OPERATE_SOURCE_CHANGED_NOTE);
          EXPECT_EQ(page.eval("document.getElementById('operate-reload').textContent"),
                    trv::screens::wording::OPERATE_RELOAD_BUTTON);
          EXPECT_EQ(page.eval("document.querySelectorAll('#operate-races .race').length"), 0);
          expect_no_overflow(page, "source changed");
          shot(page, std::string("operate_source_changed") + (dark ? "_dark" : ""));

          page.click("#operate-reload");
          ASSERT_EQ(page.until("document.getElementById('operate-source-error').hidden===true||null"), true);
          EXPECT_EQ(page.eval("document.querySelectorAll('#operate-races .race').length"), races);
          shot(page, std::string("operate_reloaded") + (dark ? "_dark" : ""));
        },
        dark);
  }
}

// An update from the operate screen stops on JV-Link's usage key: the fetch
// line tells why and the offer's button opens JV-Link's settings dialog
// (the simulated one, closed here as a person would).
TEST(PageOperate, AnUpdateStoppedOnTheUsageKeyOffersTheSettings) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  const fs::path world = trv::testing::sim_world(kFrom, kTo);
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    const std::string theme = dark ? "_dark" : "";
    const trv::testing::FetchFolder folder(world, EVE, "2024-01-13T08:00", "usage_key");
    trv::testing::set_dark_theme(dark);
    FetchWindow window(folder.bin());
    trv::testing::drive_window<FetchWindow>(window, 60s, [&](FetchWindow& w, PageDriver& page) {
      ASSERT_TRUE(open_operate(page));
      EXPECT_EQ(page.eval("document.getElementById('operate-key-offer').hidden"), true);
      page.click("#operate-fetch");
      ASSERT_EQ(page.until("document.getElementById('operate-key-offer').hidden===false||null"), true);
      ASSERT_TRUE(wait_state(page, "ready"));
      const auto fetch = trv::bridge::ops::Page::fetch(*w.api);
      ASSERT_TRUE(fetch && fetch->last_done());
      EXPECT_EQ((*fetch->last_done())["identifier"], "jv_key");
      EXPECT_EQ(page.eval("document.getElementById('operate-fetch-line').textContent"), (*fetch->last_done())["message"]);
      const std::string settings = "#operate-key-offer button[data-key=jvlink_settings]";
      EXPECT_EQ(page.eval("document.querySelector(" + PageDriver::literal(settings) + ").textContent"),
                trv::screens::wording::HOME_JVLINK_SETTINGS_BUTTON);
      expect_no_overflow(page, "key offer");
      shot(page, "operate_key_offer" + theme);

      // The button opens JV-Link's dialog: the settings seat is held until it closes.
      page.click(settings);
      const auto jobs = trv::bridge::ops::Page::jobs(*w.api);
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (jobs->side_holder() != trv::bridge::JOB_JV_SETTINGS && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
      ASSERT_EQ(jobs->side_holder(), trv::bridge::JOB_JV_SETTINGS);
      const auto found = trv::testing::run_child("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^JV-Link"});
      ASSERT_EQ(found.exit_code, 0) << found.err;
      std::string dialog = found.out.substr(0, found.out.find_last_not_of('\n') + 1);
      dialog = dialog.substr(dialog.find_last_of('\n') + 1);
      EXPECT_EQ(trv::testing::run_child("xdotool", {"windowfocus", "--sync", dialog}).exit_code, 0) << dialog;
      EXPECT_EQ(trv::testing::run_child("xdotool", {"key", "Escape"}).exit_code, 0);
      const auto freed = std::chrono::steady_clock::now() + 30s;
      while (jobs->side_holder() && std::chrono::steady_clock::now() < freed) std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(jobs->side_holder());
      // The view read again: the offer stays until the next fetch ends.
      ASSERT_TRUE(wait_state(page, "ready"));
      EXPECT_EQ(page.eval("Boolean(document.querySelector(" + PageDriver::literal(settings) + "))"), true);
    });
  }
}

}  // namespace
