// The operate screen as a person uses it, in the real page and web engine
// over the real page API: a master loaded from the simulated source up to the
// evening before a race day holds the day's card and no results; the screen
// opens on that day, a saved rule is applied and its bet table read, which
// is the table operate_apply answers; a race-day rule without race-day data
// is refused with its identifier and the rule file is left as it was. Each
// state is written as a screenshot at the window's minimum size, in the
// light and the dark theme.

#include <gtest/gtest.h>

#include <thread>

#include "app/shell_texts.hpp"
#include "bridge/api.hpp"
#include "common/files.hpp"
#include "engine/rules/rule_store.hpp"
#include "jvlink/loader.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/app/support.hpp"
#include "tests/support/page_driver.hpp"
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
      : env_({{"TRV_GUI_WORKDIR", dir_.path().string()}, {"TRV_NO_CRASH_DIALOG", "1"}}) {
    fs::create_directories(dir_ / "master");
    jvlink_load(dir_ / "master" / "trv_master.db");
    pre_ = trv::engine::save_rule_in_dir(trv::engine::new_rule_document(rule_elements("prev_finish_pos", "age"), "前走着順・単勝"),
                                         dir_ / "rules").first;
    weight_ = trv::engine::save_rule_in_dir(
                  trv::engine::new_rule_document(rule_elements("prev_finish_pos", "horse_weight"), "馬体重・単勝"), dir_ / "rules")
                  .first;
  }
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

fs::path shots() { return fs::path(TRV_BINARY_DIR) / "screenshots"; }

struct AppWindow {
  std::shared_ptr<bridge::Api> api = std::make_shared<bridge::Api>();
  std::shared_ptr<platform::Window> view;
  AppWindow() {
    platform::WebWindowOptions options;
    options.title = "operate";
    options.app_dir = TRV_APP_FILES;
    options.page = std::string(trv::app::INDEX_HTML);
    options.width = options.min_width = trv::app::MIN_W;
    options.height = options.min_height = trv::app::MIN_H;
    std::weak_ptr<bridge::Api> weak = api;
    view = platform::create_web_window(options, [weak](std::string_view message) -> std::string {
      const auto held = weak.lock();
      return held ? bridge::handle_page_message(*held, message) : R"({"ok":false,"kind":"Closed","detail":""})";
    });
    bridge::ApiAccess::set_window(*api, view.get());
  }
};

void with_window(const std::function<void(AppWindow&, PageDriver&)>& drive, bool dark = false) {
  trv::testing::set_dark_theme(dark);
  AppWindow window;
  std::thread driver([&] {
    PageDriver page(*window.view, 60s);
    EXPECT_TRUE(window.view->wait_loaded(30s));
    drive(window, page);
    window.view->destroy();
  });
  platform::run_main_loop();
  driver.join();
}

void settle(PageDriver& page) {
  page.run("await new Promise(function(r){requestAnimationFrame(function(){setTimeout(r,150);});});");
}

void shot(PageDriver& page, const std::string& name) {
  settle(page);
  EXPECT_TRUE(page.screenshot(shots() / (name + ".png"))) << name;
}

bool wait_state(PageDriver& page, const std::string& wanted) {
  const json got = page.until("(function(){var e=document.getElementById('operate');return e&&e.dataset.state===" +
                              PageDriver::literal(wanted) + "||null;})()");
  if (got != true) ADD_FAILURE() << "the operate screen never reached " << wanted;
  return got == true;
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
  OperateFolder folder;
  const std::string weight_before = trv::common::read_file(folder.weight_rule());
  with_window([&](AppWindow& window, PageDriver& page) {
    page.click("nav.screens button[data-screen=operate]");
    ASSERT_TRUE(wait_state(page, "ready"));
    EXPECT_EQ(page.eval("document.getElementById('operate-date').value"), DAY);
    EXPECT_GT(page.eval("document.querySelectorAll('#operate-races .race').length").get<int>(), 0);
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

TEST(PageOperate, RefusalAndDarkTheme) {
  OperateFolder folder;
  with_window(
      [&](AppWindow&, PageDriver& page) {
        page.click("nav.screens button[data-screen=operate]");
        ASSERT_TRUE(wait_state(page, "ready"));
        // Press apply on a rule judged applicable whose file then breaks.
        pick_rule(page, "前走着順");
        json doc = trv::engine::load_rule(folder.pre_rule());
        doc["elements"]["construction"]["U"] = 2;
        trv::common::atomic_write(folder.pre_rule(), trv::engine::rule_file_text(doc));
        page.click("#operate-apply");
        ASSERT_TRUE(wait_state(page, "refused"));
        EXPECT_EQ(page.eval("document.querySelector('#operate-refusal .band-id').textContent"), "FILE_INTEGRITY_MISMATCH");
        expect_no_overflow(page, "refused");
        shot(page, "operate_refused_dark");
      },
      true);
}

}  // namespace
