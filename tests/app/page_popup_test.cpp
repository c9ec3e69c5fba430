// The per-value statistics popup in the real page over the sample race
// database: a rule with filter conditions is opened in the editing session,
// the popup opened on a numeric row shows the cache being made, then the
// bars, the slider and the preview; a step, a typed bound and the
// write-back change the row; a category row shows its table and an
// unavailable row its one line. Every form is a screenshot at the window's
// minimum size (the numeric one in the dark theme too).

#include <gtest/gtest.h>

#include <thread>

#include "app/shell_texts.hpp"
#include "bridge/api.hpp"
#include "engine/rules/rule_store.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/app/support.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace bridge = trv::bridge;
namespace platform = trv::platform;
using trv::common::json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

// A data folder over the sample database with two rules: one with a race
// date range and three filter rows, one without a date range. Its cache
// folder is kept between runs only when `keep_cache`.
class PopupFolder {
 public:
  PopupFolder(const fs::path& sample, const std::string& name, bool keep_cache)
      : dir_(fs::path(TRV_BINARY_DIR) / "page_popup" / name),
        env_({{"TRV_GUI_WORKDIR", dir_.string()}, {"TRV_NO_CRASH_DIALOG", "1"}}) {
    fs::create_directories(dir_);
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!keep_cache || e.path().filename() != "cache") fs::remove_all(e.path());
    }
    fs::create_directories(dir_ / "master");
    fs::create_symlink(sample, dir_ / "master" / "trv_master.db");
    fs::create_directories(dir_ / "rules");
    const json race = {{"op", "and"},
                       {"items",
                        {{{"col", "date"}, {"cmp", "between"}, {"lo", "2024-01-01"}, {"hi", "2024-12-31"}},
                         {{"col", "distance"}, {"cmp", "between"}, {"lo", 1200}, {"hi", 2000}}}}};
    const json filter = {{"op", "and"},
                         {"items",
                          {{{"col", "tansho_odds_x10"}, {"cmp", "between"}, {"lo", 10}, {"hi", 300}},
                           {{"col", "sex"}, {"cmp", "in"}, {"values", {"1", "2"}}},
                           {{"col", "horse_weight"}, {"cmp", "between"}, {"lo", 400}, {"hi", 540}}}}};
    json doc = trv::engine::load_rule(fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/tansho_favourite.json");
    doc["elements"]["race_cond"] = race;
    doc["elements"]["filter"] = filter;
    trv::engine::save_rule(trv::engine::new_rule_document(doc["elements"], "値ごと"), rule());
    doc["elements"]["race_cond"] = {{"op", "and"}, {"items", {{{"col", "distance"}, {"cmp", "between"}, {"lo", 1200}, {"hi", 2000}}}}};
    trv::engine::save_rule(trv::engine::new_rule_document(doc["elements"], "開催日なし"), undated());
  }
  fs::path rule() const { return dir_ / "rules" / "popup.json"; }
  fs::path undated() const { return dir_ / "rules" / "undated.json"; }

 private:
  fs::path dir_;
  trv::testing::ScopedEnv env_;
};

fs::path shots() { return fs::path(TRV_BINARY_DIR) / "screenshots"; }

struct AppWindow {
  std::shared_ptr<bridge::Api> api = std::make_shared<bridge::Api>(parts());
  static bridge::ApiParts parts() {
    bridge::ApiParts p;
    p.master_sources = true;
    return p;
  }
  std::shared_ptr<platform::Window> view;
  AppWindow() {
    platform::WebWindowOptions options;
    options.title = "popup";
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

void with_window(const std::function<void(PageDriver&)>& drive, bool dark = false) {
  trv::testing::set_dark_theme(dark);
  AppWindow window;
  std::thread driver([&] {
    PageDriver page(*window.view, 20s);
    EXPECT_TRUE(window.view->wait_loaded(30s));
    EXPECT_TRUE(page.wait_for("#home h1"));
    drive(page);
    window.view->destroy();
  });
  platform::run_main_loop();
  driver.join();
}

// Opens a rule file in the session; the filter rows' nids by column.
json open_rule(PageDriver& page, const fs::path& rule) {
  return page.run("const {call} = await import('./lib/bridge.js');"
                  "const a = await call('edit_open_path', {path: " + PageDriver::literal(rule.string()) + "});"
                  "if (!a.ok) throw new Error(JSON.stringify(a));"
                  "const out = {}; for (const n of a.snapshot.nodes) if (n.col) out[n.col] = n.nid; return out;");
}

void open_popup(PageDriver& page, const std::string& nid) {
  page.run("const m = await import('./screens/popup.js'); window.__popupAnswer = await m.open(" +
           PageDriver::literal(nid) + "); return 0;");
}

void settle(PageDriver& page) {
  page.run("await new Promise(function(r){requestAnimationFrame(function(){setTimeout(r,150);});});");
}

void shot(PageDriver& page, const std::string& name) {
  settle(page);
  EXPECT_TRUE(page.screenshot(shots() / (name + ".png"))) << name;
  EXPECT_EQ(page.eval("(function(){var d=document.querySelector('.fs-dialog');"
                      "return !d||d.scrollWidth<=d.clientWidth+1;})()"),
            true)
      << name << ": the popup overflows sideways";
}

std::string text(PageDriver& page, const std::string& selector) {
  const json out = page.eval("(function(){var e=document.querySelector(" + PageDriver::literal(selector) +
                             ");return e?e.textContent:null;})()");
  return out.is_string() ? out.get<std::string>() : "<missing " + selector + ">";
}

}  // namespace

TEST(PagePopup, EveryFormFromTheBuildToTheWriteBack) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(db);
  PopupFolder folder(db, "forms", false);
  with_window([&](PageDriver& page) {
    const json nids = open_rule(page, folder.rule());
    ASSERT_TRUE(nids.contains("tansho_odds_x10")) << nids.dump();
    open_popup(page, nids["tansho_odds_x10"]);
    // The cache is made first: the progress stands in for the numbers.
    ASSERT_EQ(page.until("document.querySelector('.fs-progress,.fs-bars')!==null||null"), true);
    if (page.eval("document.querySelector('.fs-progress')!==null") == true) shot(page, "popup_building");
    bool drawn = false;
    for (int i = 0; i < 600 && !drawn; ++i) {
      drawn = page.eval("document.querySelector('.fs-bars')!==null") == true;
      if (!drawn) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(drawn) << text(page, ".fs-body");
    // The row opens where the condition stands: 1.0 to 30.0 is "le" at 30.0.
    EXPECT_EQ(page.eval("document.querySelector('.fs-mode input:checked').value"), "le");
    EXPECT_EQ(page.eval("document.querySelector('.fs-field').value"), "30.0");
    EXPECT_GT(page.eval("document.querySelectorAll('.fs-bar').length").get<int>(), 5);
    shot(page, "popup_numeric");

    // One step down, then a typed bound settled by the host with its note.
    const std::string before = text(page, ".fs-write");
    page.click(".fs-knob .fs-step");
    EXPECT_EQ(page.until("document.querySelector('.fs-field').value==='29.9'||null"), true);
    EXPECT_NE(text(page, ".fs-write"), before);
    page.click(".fs-field");
    page.key("ctrl+a BackSpace 1 2 period 3 5 Return");
    EXPECT_EQ(page.until("document.querySelector('.fs-field').value==='12.4'||null"), true);
    EXPECT_NE(text(page, ".fs-snap").find("0.1"), std::string::npos) << text(page, ".fs-snap");
    shot(page, "popup_numeric_typed");
    // Written back into the row: the session's row holds the bounds.
    page.click(".fs-apply-button");
    EXPECT_EQ(page.until("document.querySelector('.fs-undo')!==null||null"), true);
    const json row = page.run("const {call} = await import('./lib/bridge.js');"
                              "const s = await call('edit_snapshot', {});"
                              "return s.snapshot.nodes.find(n => n.nid === " +
                              PageDriver::literal(nids["tansho_odds_x10"]) + ").texts;");
    EXPECT_EQ(row["lo"], "1.0") << row.dump();
    EXPECT_EQ(row["hi"], "12.4") << row.dump();

    // The category form.
    open_popup(page, nids["sex"]);
    ASSERT_EQ(page.until("document.querySelector('.fs-cats')!==null||null"), true) << text(page, ".fs-body");
    EXPECT_GE(page.eval("document.querySelectorAll('.fs-cats input:checked').length").get<int>(), 1);
    shot(page, "popup_category");
    page.key("Escape");
    EXPECT_EQ(page.until("!document.querySelector('.fs-dialog').open||null"), true);

    // A rule without a race date range: the one line saying why.
    const json undated = open_rule(page, folder.undated());
    open_popup(page, undated["horse_weight"]);
    EXPECT_EQ(page.until("document.querySelector('.fs-line')&&document.querySelector('.fs-line').textContent.length>0||null"),
              true);
    EXPECT_EQ(text(page, ".fs-line"), "ルールの①の開催日を範囲で入れると使えます");
    shot(page, "popup_unavailable");
  });
}

TEST(PagePopup, TheNumericFormInTheDarkTheme) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(db);
  PopupFolder folder(db, "dark", true);
  with_window(
      [&](PageDriver& page) {
        const json nids = open_rule(page, folder.rule());
        open_popup(page, nids["horse_weight"]);
        bool drawn = false;
        for (int i = 0; i < 600 && !drawn; ++i) {
          drawn = page.eval("document.querySelector('.fs-bars')!==null") == true;
          if (!drawn) std::this_thread::sleep_for(500ms);
        }
        ASSERT_TRUE(drawn) << text(page, ".fs-body");
        shot(page, "dark_popup_numeric");
        // Keyboard: Tab reaches the controls inside the popup.
        page.key("Tab");
        EXPECT_EQ(page.eval("document.querySelector('.fs-dialog').contains(document.activeElement)"), true);
      },
      true);
}
