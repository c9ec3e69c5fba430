// The rule management, index import and settings screens as a person uses
// them, in the real page and web engine over the real page API: saved rules
// opened, saved under another name (a collision refused), deleted after the
// confirmation, a broken rule file listed but not openable, a saved result
// opened with its rule behind the discard question; an index CSV chosen in
// the open dialog's stand-in, checked, registered, then used in a filter of
// a rule that compiles and saves; the workout parameters refused and saved.
// Every state is written as a screenshot at the window's minimum size, in
// the light and the dark theme.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "bridge/job_lock.hpp"
#include "bridge/master_control.hpp"
#include "engine/rules/rule_store.hpp"
#include "jvlink/loader.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/file_dialog.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/wording.hpp"
#include "tests/app/support.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_editor.hpp"
#include "tests/support/page_window.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sim_world.hpp"

namespace fs = std::filesystem;
namespace bridge = trv::bridge;
namespace platform = trv::platform;
using trv::common::json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

const fs::path kRules = fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules";
const fs::path kDocument = fs::path(TRV_SOURCE_DIR) / "tests/screens/results/data/fuzz/tansho_holdout_out.json";

// A data folder of the test's own under the build folder: two saved rules
// (one the saved result was made from), a broken rule file and one saved
// result. No master database unless asked for: nothing here reads races,
// but the share mask is offered only over one.
class DataFolder : public trv::testing::PageDataFolder {
 public:
  explicit DataFolder(const std::string& name) : PageDataFolder("page_rules", name) {
    fs::create_directories(rules());
    fs::copy_file(kRules / "tansho_favourite.json", rules() / "favourite.json");
    json rule = trv::engine::load_rule(kRules / "tansho_holdout.json");
    rule["rule_id"] = json::parse(trv::common::read_file(kDocument))["cli"]["rule_id"];
    trv::engine::save_rule(rule, rules() / "holdout.json");
    std::ofstream(rules() / "broken.json") << R"({"rule_format": "x")";
    fs::create_directories(path() / "results");
    fs::copy_file(kDocument, path() / "results" / "20240101-000000_71abec13e9ce5ff7.json");
  }
  fs::path rules() const { return path() / "rules"; }
  // A small race database of the simulated source.
  void load_races() const {
    fs::create_directories(master().parent_path());
    trv::jvlink::load_source(master(), trv::testing::sim_world("2023-12-09", "2024-01-14"));
  }
  std::size_t rule_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(rules())) n += e.path().extension() == ".json";
    return n;
  }
};

void with_window(const std::function<void(trv::testing::AppWindow&, PageDriver&)>& drive, bool dark) {
  trv::testing::with_window("rules", TRV_APP_FILES, drive, dark);
}

class Page : public trv::testing::EditorPage {
 public:
  Page(PageDriver& page, bool dark) : EditorPage(page), theme_(dark ? "_dark" : "") {}

  int draws(const std::string& id) {
    const json n = page_.eval("(function(){var r=document.getElementById(" + PageDriver::literal(id) +
                              ");return r?Number(r.dataset.draws||0):0;})()");
    return n.is_number() ? n.get<int>() : 0;
  }
  // Waits for a draw of the element `id` after the `before`-th.
  void redrawn(const std::string& id, int before) {
    EXPECT_EQ(page_.until("(function(){var r=document.getElementById(" + PageDriver::literal(id) +
                          ");return r&&Number(r.dataset.draws||0)>" + std::to_string(before) + "||null;})()"),
              true)
        << id;
    settle();
  }
  // Clicks `selector` and waits for the next draw of `id`.
  void click_drawn(const std::string& selector, const std::string& id) {
    const int before = draws(id);
    page_.click(selector);
    redrawn(id, before);
  }
  void screen(const std::string& name, const std::string& id) { click_drawn("nav.screens button[data-screen=" + name + "]", id); }
  void choose(const std::string& selector, const std::string& value) { PageLook::choose(selector, PageDriver::literal(value)); }
  void retype(const std::string& selector, const std::string& value) { type_over(selector, value); }
  // The screenshot of the theme, nothing sticking out of the page's boxes.
  void shot(const std::string& name) {
    settle();
    expect_no_overflow(name, ".panel,.top,main");
    PageLook::shot(name + theme_);
  }
  // The same with the element `selector` scrolled to the top of the view.
  void shot_at(const std::string& name, const std::string& selector) {
    page_.eval("document.querySelector(" + PageDriver::literal(selector) + ").scrollIntoView({block:'start'})");
    shot(name);
  }
  // A page call as the page makes it.
  json call(const std::string& op, const json& args) {
    return page_.run("return await window.trvEvents.post(" + PageDriver::literal(op) + "," + args.dump() + ");");
  }

 private:
  std::string theme_;
};

const std::string kCsv = "202401010101010101,1.5\n202401010101010102,\n202401010101010212,-0.25\n";

}  // namespace

TEST(PageRules, RuleManagementSavedRulesAndResults) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    DataFolder data(dark ? "manage_dark" : "manage");
    data.load_races();
    with_window([&](trv::testing::AppWindow&, PageDriver& driver) {
      Page page(driver, dark);
      page.screen("rules", "rules");
      EXPECT_EQ(page.text("#rules h1"), "ルール管理");
      EXPECT_EQ(driver.eval("document.querySelectorAll('#rules-list tbody tr').length"), 3);
      // The broken file: listed with its identifier, its open button disabled.
      EXPECT_EQ(driver.eval("document.querySelector('#rules-list tr.broken .rule-open')"
                            ".getAttribute('aria-disabled')"),
                "true");
      EXPECT_EQ(driver.eval("document.querySelector('#rules-list tr.broken').textContent.indexOf('読めない')>=0"), true);
      page.shot("rules_manage");

      // Open a rule (by the keyboard: the focus stays on the row's button)
      // and save it under another name; once more, the same content is
      // refused with the host's words.
      driver.eval("document.querySelector('#rules-list tr[data-stem=favourite] .rule-open').focus()");
      const int opening = page.draws("rules");
      driver.key("Return");
      page.redrawn("rules", opening);
      EXPECT_EQ(page.text("#rules-line"), "単勝1番人気・定額");
      EXPECT_EQ(driver.eval("(function(a){return a.classList.contains('rule-open')&&a.closest('tr').dataset.stem;})"
                            "(document.activeElement)"),
                "favourite");
      page.retype("#rules-save-as-name", "copy");
      page.click_drawn("#rules-save-as", "rules");
      EXPECT_EQ(driver.eval("document.getElementById('rules-line').dataset.ok"), "true") << page.text("#rules-line");
      EXPECT_EQ(data.rule_files(), 4u);
      EXPECT_EQ(driver.eval("[...document.querySelectorAll('#rules-list tbody tr')].some(function(r){"
                            "return r.textContent.indexOf('copy')>=0;})"),
                true);
      page.retype("#rules-save-as-name", "copy2");
      page.click_drawn("#rules-save-as", "rules");
      EXPECT_EQ(driver.eval("document.getElementById('rules-line').dataset.ok"), "false");
      EXPECT_EQ(page.text("#rules-line").rfind("同一内容のルールが既に保存されています", 0), 0u) << page.text("#rules-line");
      EXPECT_EQ(data.rule_files(), 4u);
      page.shot("rules_save_as_refused");

      // An edit left unsaved in the editor: another bet type.
      page.open_screen();
      page.pick(Page::at("#stage-priority", "priority:bet_type"), "fukusho");
      EXPECT_EQ(driver.eval("document.querySelector('#editor-head .dirty-mark')!==null"), true);
      ASSERT_EQ(page.snapshot()["dirty"], true);
      page.screen("rules", "rules");

      // Delete: the host's confirmation first, its focus on the safe
      // answer (Enter alone keeps the rule); cancelled, nothing goes.
      driver.click("#rules-list tr[data-stem=favourite] .rule-delete");
      ASSERT_TRUE(driver.wait_for("dialog[open]"));
      EXPECT_EQ(page.text("dialog[open] .dialog-title"), trv::screens::wording::RULE_DELETE_CONFIRM_TITLE);
      EXPECT_EQ(driver.eval("document.activeElement.value"), "cancel");
      page.shot("rules_delete_confirm");
      driver.key("Return");
      EXPECT_EQ(driver.until("document.querySelector('dialog[open]')===null||null"), true);
      EXPECT_EQ(data.rule_files(), 4u);
      const int before = page.draws("rules");
      driver.click("#rules-list tr[data-stem=favourite] .rule-delete");
      ASSERT_TRUE(driver.wait_for("dialog[open]"));
      driver.key("Tab Return");
      page.redrawn("rules", before);
      EXPECT_EQ(data.rule_files(), 3u);
      EXPECT_FALSE(fs::exists(data.rules() / "favourite.json"));
      // The deletion says what went; the focus goes to the delete button
      // of the row now in its place.
      EXPECT_EQ(page.text("#rules-line"), "「単勝1番人気・定額」を削除しました");
      EXPECT_EQ(driver.eval("document.activeElement.classList.contains('rule-delete')"), true)
          << driver.eval("document.activeElement.outerHTML.slice(0,120)");
      page.shot("rules_deleted");

      // The edit is still unsaved: opening a result with its own rule asks first.
      driver.click("#rules-results tbody tr:first-child .result-open");
      ASSERT_TRUE(driver.wait_for("dialog[open]"));
      EXPECT_EQ(page.text("dialog[open] .dialog-body"), trv::screens::wording::RESULT_OPEN_DISCARD_CONFIRM);
      page.shot("rules_open_result_discard");
      const int asked = page.draws("rules");
      driver.key("Return");
      page.redrawn("rules", asked);
      ASSERT_TRUE(driver.wait_for("#rules-show-results"));
      EXPECT_EQ(page.call("edit_snapshot", json::object())["snapshot"]["rule_name"],
                trv::engine::load_rule(data.rules() / "holdout.json")["meta"]["name"]);
      page.shot("rules_result_opened");

      // Masked: no rule name or hash is shown.
      const int unmasked = page.draws("rules");
      driver.click("#mask-toggle");
      page.redrawn("rules", unmasked);
      EXPECT_EQ(driver.eval("document.querySelector('#rules-list tbody').textContent.indexOf('単勝')"), -1);
      page.shot("rules_masked");
      const int masked = page.draws("rules");
      driver.click("#mask-toggle");
      page.redrawn("rules", masked);

      // The result's rule deleted (it is the one open: its edits stay in
      // the editor, as the line says), the result opened again: only the
      // results open, and nothing can be saved over another rule.
      const std::string holdout = trv::engine::load_rule(data.rules() / "holdout.json")["meta"]["name"];
      const int deleting = page.draws("rules");
      driver.click("#rules-list tr[data-stem=holdout] .rule-delete");
      ASSERT_TRUE(driver.wait_for("dialog[open]"));
      driver.key("Tab Return");
      page.redrawn("rules", deleting);
      EXPECT_FALSE(fs::exists(data.rules() / "holdout.json"));
      EXPECT_EQ(page.text("#rules-line"), "「" + holdout + "」を削除しました　" +
                                              "編集中の内容はルール作成の画面に残っています（まだ保存していません）");
      const int reopening = page.draws("rules");
      driver.click("#rules-results tbody tr:first-child .result-open");
      page.redrawn("rules", reopening);
      ASSERT_TRUE(driver.wait_for("#rules-show-results"));
      const std::string missing(trv::screens::wording::RULE_SAVE_RESULT_RULE_MISSING_NOTE);
      EXPECT_EQ(page.text("#rules-line .note"), missing);
      EXPECT_EQ(driver.eval("document.getElementById('rules-save-as').getAttribute('aria-disabled')"), "true");
      EXPECT_EQ(driver.eval("document.getElementById('rules-save-as-name').disabled"), true);
      page.shot("rules_result_rule_missing");
      page.open_screen();
      EXPECT_EQ(driver.eval("document.getElementById('save-button').getAttribute('aria-disabled')"), "true");
      EXPECT_EQ(driver.eval("document.getElementById('save-name').disabled"), true);
      EXPECT_EQ(page.text("#save-note"), missing);
      page.scroll_to_top();
      page.shot("editor_result_rule_missing");
      // Pressed anyway, nothing is written.
      const std::size_t files = data.rule_files();
      driver.click("#save-button");
      page.settle();
      EXPECT_EQ(data.rule_files(), files);
      // A rule opened again (the edits left behind given up) lifts the lock.
      page.screen("rules", "rules");
      const int switching = page.draws("rules");
      driver.click("#rules-list tbody tr:not(.broken) .rule-open");
      ASSERT_TRUE(driver.wait_for("dialog[open]"));
      EXPECT_EQ(page.text("dialog[open] .dialog-body"), trv::screens::wording::ENTRY_SWITCH_CONFIRM);
      driver.key("Return");
      page.redrawn("rules", switching);
      EXPECT_EQ(driver.eval("document.getElementById('rules-save-as').hasAttribute('aria-disabled')"), false);
      page.open_screen();
      EXPECT_NE(page.text("#save-note"), missing);
      EXPECT_EQ(driver.eval("document.getElementById('save-name').disabled"), false);
    }, dark);
  }
}

TEST(PageRules, AnIndexImportedUsedInAFilterCompiledAndSaved) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    DataFolder data(dark ? "index_dark" : "index");
    const fs::path csv = data.path() / "ratings.csv";
    std::ofstream(csv) << kCsv;
    with_window([&](trv::testing::AppWindow&, PageDriver& driver) {
      Page page(driver, dark);
      page.screen("index", "index");
      EXPECT_EQ(page.text("#index h1"), "指数取込（S5）");
      EXPECT_EQ(page.text("#index-source"), "指数ソース： 未設定");
      page.shot("index_empty");

      // The CSV comes from the open dialog's stand-in.
      platform::set_file_dialog_hook([&](const platform::FileDialogRequest& request) {
        EXPECT_FALSE(request.save);
        return std::optional<fs::path>(csv);
      });
      page.click_drawn("#index-browse", "index");
      platform::set_file_dialog_hook({});
      EXPECT_EQ(driver.eval("document.getElementById('index-csv-path').value"), csv.string());

      // A check without a direction is refused with the host's words.
      page.retype("#index-name", "rating");
      page.click_drawn("#index-inspect", "index");
      EXPECT_EQ(driver.eval("document.getElementById('index-result').dataset.ok"), "false");
      page.shot("index_refused");

      page.choose("#index-direction", "larger_better");
      page.click_drawn("#index-inspect", "index");
      EXPECT_EQ(driver.eval("document.getElementById('index-result').dataset.ok"), "true") << page.text("#index-result");
      EXPECT_EQ(page.text("#index-result").rfind("受理しました： 3行", 0), 0u) << page.text("#index-result");
      EXPECT_EQ(driver.eval("document.getElementById('index-apply').hasAttribute('aria-disabled')"), false);
      page.shot("index_inspected");

      // A second check asks before the meta file is replaced.
      driver.click("#index-inspect");
      ASSERT_TRUE(driver.wait_for("dialog[open]"));
      EXPECT_EQ(page.text("dialog[open] .dialog-title"), "取込メタを上書きします");
      page.shot("index_overwrite_confirm");
      const int asked = page.draws("index");
      driver.key("Return");
      page.redrawn("index", asked);

      page.click_drawn("#index-apply", "index");
      EXPECT_EQ(page.text("#index-source"), "指数ソース： " + csv.string());
      EXPECT_EQ(driver.eval("document.querySelectorAll('#index-registry tbody tr').length"), 1);
      page.shot("index_applied");

      // The index in a filter row of a new rule, chosen and typed in the
      // editor; the rule compiles and is saved from the save controls.
      page.open_screen();
      EXPECT_EQ(page.snapshot()["summary"]["cond_rows"], 0);
      page.press(Page::at("#stage-filter", "filter:add"));
      const std::string nid = page.last_row("#stage-filter");
      ASSERT_FALSE(nid.empty());
      const std::string column = Page::at("#stage-filter", nid + ":col");
      const std::string cmp = Page::at("#stage-filter", nid + ":cmp");
      EXPECT_EQ(driver.eval("[...document.querySelector(" + PageDriver::literal(column) +
                            ").options].some(function(o){return o.value==='index_x1000';})"),
                true);
      page.pick(column, "index_x1000");
      if (driver.eval("document.querySelector(" + PageDriver::literal(cmp) + ").value") != "between") {
        page.pick(cmp, "between");
      }
      page.type(Page::at("#stage-filter", nid + ":lo"), "0");
      page.type(Page::at("#stage-filter", nid + ":hi"), "2");
      page.pick(Page::at("#stage-priority", "priority:bet_type"), "tansho");
      const json compiled = page.call("edit_compile", json::object());
      ASSERT_EQ(compiled["ok"], true) << compiled.dump();
      page.shot_at("index_rule_in_editor", "#stage-filter");
      ASSERT_TRUE(page.save_named("indexrule")) << page.text("#save-note");
      const json saved = page.snapshot();
      EXPECT_EQ(saved["dirty"], false);
      bool uses_index = false;
      for (const auto& e : fs::directory_iterator(data.rules())) {
        const std::string text = trv::common::read_file(e.path());
        uses_index = uses_index || (text.find("indexrule") != std::string::npos &&
                                    text.find("index_x1000") != std::string::npos);
      }
      EXPECT_TRUE(uses_index);
      page.screen("index", "index");

      // A used index cannot be removed; the confirmation comes first.
      driver.click("#index-registry .index-remove");
      ASSERT_TRUE(driver.wait_for("dialog[open]"));
      const int removing = page.draws("index");
      driver.key("Return");
      page.redrawn("index", removing);
      EXPECT_EQ(driver.eval("document.getElementById('index-result').dataset.identifier"), "INDEX_IN_USE");
      EXPECT_EQ(driver.eval("document.querySelectorAll('#index-registry tbody tr').length"), 1);
      page.shot("index_in_use");
    }, dark);
  }
}

TEST(PageRules, SettingsWorkoutParametersAndDisclosure) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    DataFolder data(dark ? "settings_dark" : "settings");
    data.load_races();  // the guide below goes past the database's step
    with_window([&](trv::testing::AppWindow& window, PageDriver& driver) {
      Page page(driver, dark);
      page.screen("settings", "settings");
      EXPECT_EQ(page.text("#settings h1"), "設定・ヘルプ（S6）");
      EXPECT_NE(page.text("#settings-paths"), "");
      EXPECT_EQ(page.text("#settings-version").find("engine_version") != std::string::npos, true);
      page.shot("settings");

      // No detection yet: the JV-Link box says so and offers the check and
      // the settings dialog. The check finds no helper program here.
      EXPECT_EQ(driver.eval("document.getElementById('settings-jvlink').dataset.jvlink"), "unknown");
      EXPECT_EQ(page.text("#settings-jvlink .badge"), "未確認");
      // Checked by the keyboard, the box is drawn again with the focus
      // still on the button.
      const int checked = page.draws("settings-jvlink");
      driver.eval("document.querySelector('#settings-jvlink .btn[data-key=jvlink_recheck]').focus()");
      driver.key("Return");
      page.redrawn("settings-jvlink", checked);
      EXPECT_EQ(driver.eval("document.activeElement.dataset.key"), "jvlink_recheck");
      EXPECT_EQ(driver.eval("document.getElementById('settings-jvlink').dataset.jvlink"), "unknown");
      EXPECT_NE(page.text("#settings-jvlink-note").find(trv::screens::wording::FROZEN_HELPER_MISSING_TEXT),
                std::string::npos);
      page.shot_at("settings_jvlink_none", "#settings-jvlink");

      // A detected source, then the settings dialog held open elsewhere: the
      // box follows the home event that tells of it.
      {
        std::lock_guard lock(bridge::ApiAccess::home(*window.api).lock);
        bridge::ApiAccess::home(*window.api).jvlink =
            json{{"com", true}, {"installed", true}, {"init_rc", 0}, {"status", "present"}};
      }
      driver.click("nav.screens button[data-screen=home]");
      page.screen("settings", "settings");
      EXPECT_EQ(driver.eval("document.getElementById('settings-jvlink').dataset.jvlink"), "present");
      EXPECT_EQ(page.text("#settings-jvlink .badge"), "検出済み");
      EXPECT_EQ(driver.eval("document.querySelector('#settings-jvlink .btn[data-key=jvlink_settings]')"
                            ".hasAttribute('aria-disabled')"),
                false);
      // The home screen's step hint is not repeated here.
      EXPECT_EQ(driver.eval("document.getElementById('settings-jvlink-note')"), nullptr);
      page.shot_at("settings_jvlink_detected", "#settings-jvlink");
      {
        const auto seat = bridge::ApiAccess::jobs(*window.api)->acquire(bridge::JOB_JV_SETTINGS);
        ASSERT_TRUE(seat);
        const int before = page.draws("settings-jvlink");
        bridge::ApiAccess::push(*window.api, bridge::HOME_EVENT_FUNCTION, {{"type", "idle"}});
        page.redrawn("settings-jvlink", before);
        EXPECT_EQ(driver.eval("document.querySelector('#settings-jvlink .btn[data-key=jvlink_settings]')"
                              ".getAttribute('aria-disabled')"),
                  "true");
        EXPECT_EQ(page.text("#settings-jvlink .reason"), trv::screens::wording::HOME_BUSY_JV_SETTINGS_NOTE);
        page.shot_at("settings_jvlink_busy", "#settings-jvlink");
      }

      // Days outside the range: refused beside the form, nothing saved.
      page.retype("#training-training_hanro-days", "40");
      page.click_drawn("#training-save", "settings");
      EXPECT_EQ(driver.eval("document.getElementById('training-status').dataset.identifier"), "TRAINING_DAYS_RANGE");
      EXPECT_EQ(driver.eval("document.getElementById('training-training_hanro-days').value"), "40");
      EXPECT_FALSE(fs::exists(data.path() / "gui_settings.json"));
      page.shot("settings_training_refused");

      page.retype("#training-training_hanro-days", "7");
      page.retype("#training-training_hanro-sec", "12.5");
      const int saving = page.draws("settings");
      driver.eval("document.getElementById('training-save').focus()");
      driver.key("Return");
      page.redrawn("settings", saving);
      EXPECT_EQ(driver.eval("document.activeElement.id"), "training-save");
      EXPECT_EQ(page.text("#training-status"), "保存しました（次に実行するぶんから使われます）");
      const json params = trv::engine::to_json(trv::screens::app_settings::load_training_params());
      EXPECT_EQ(params.dump().find("125") != std::string::npos, true) << params.dump();
      EXPECT_EQ(driver.eval("document.getElementById('training-training_hanro-days').value"), "7");
      page.shot("settings_training_saved");

      driver.click("#settings-tab-1");
      page.settle();
      EXPECT_GE(driver.eval("document.querySelectorAll('.disclosure-item').length").get<int>(), 1);
      page.shot("settings_disclosure");

      // The guide again, from its button.
      driver.click("#settings-tab-0");
      driver.click("#settings-guide-again");
      ASSERT_TRUE(driver.wait_for("#guide:not([hidden])"));
      EXPECT_EQ(driver.eval("document.getElementById('guide').dataset.step"), "intro");
      page.shot("settings_guide");
      // The database was built before: the guide goes on past its step.
      driver.click("#guide-next");
      EXPECT_EQ(driver.until("document.getElementById('guide').dataset.step==='s1-open'||null"), true);
      // Escape closes it, from within it, the focus back where it came from.
      driver.eval("document.getElementById('guide-later').focus()");
      driver.key("Escape");
      EXPECT_EQ(driver.until("document.getElementById('guide').hidden||null"), true);
      EXPECT_EQ(driver.eval("document.activeElement!==document.body"), true);
    }, dark);
  }
}

// A new user (no rules, no guide mark) with data to work with: the guide
// starts by itself once the home screen is drawn, and once quit it stays
// away from the next start.
TEST(PageRules, TheGuideStartsByItselfForANewUserOnce) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const fs::path dir = fs::path(TRV_BINARY_DIR) / "page_rules" / (dark ? "guide_dark" : "guide");
    fs::remove_all(dir);
    fs::create_directories(dir / "master");
    fs::create_symlink(sample, dir / "master" / "trv_master.db");
    trv::testing::ScopedEnv env(
        {{"TRV_GUI_WORKDIR", dir.string()}, {"TRV_NO_CRASH_DIALOG", "1"}, {"TRV_NO_GUIDE", std::nullopt}});
    const auto mark = [&] {
      return json::parse(trv::common::read_file(dir / "gui_settings.json")).value("guide", json()).dump();
    };
    with_window([&](trv::testing::AppWindow&, PageDriver& driver) {
      Page page(driver, dark);
      ASSERT_TRUE(driver.wait_for("#guide:not([hidden])"));
      EXPECT_EQ(driver.eval("document.getElementById('home').dataset.ready"), "true");
      EXPECT_EQ(driver.eval("document.getElementById('guide').dataset.step"), "intro");
      page.shot("guide_first_start");
      EXPECT_EQ(driver.until("document.querySelector('#guide .guide-progress')&&"
                             "document.querySelector('#guide .guide-progress').textContent==='1 / 22'||null"),
                true);
      // The database is there: the step that builds it is passed over.
      driver.click("#guide-next");
      EXPECT_EQ(driver.until("document.getElementById('guide').dataset.step==='s1-open'||null"), true);
      page.shot("guide_step");
      EXPECT_EQ(mark(), R"("seen")");
      if (!dark) {
        // The editor reports what the person does: into the race conditions,
        // then a filter row added, whose column step names another column.
        page.open_screen();
        page.press("#stage-race button[data-key='race:add']");
        EXPECT_EQ(driver.until("document.getElementById('guide').dataset.step==='s1-date'||null"), true)
            << driver.eval("document.getElementById('guide').dataset.step") << " with "
            << driver.eval("document.getElementById('editor').dataset.edits") << " edits";
        page.press("#stage-filter button[data-key='filter:add']");
        EXPECT_EQ(driver.until("document.getElementById('guide').dataset.step==='s2-col'||null"), true)
            << driver.eval("document.getElementById('guide').dataset.step") << " with "
            << driver.eval("document.querySelectorAll('#stage-filter select.col-pick').length") << " filter rows";
        EXPECT_EQ(driver.until("(function(){var t=document.querySelector('#guide .guide-todo');"
                               "return t&&t.textContent.indexOf('「」')<0&&t.textContent.indexOf('「')>=0||null;})()"),
                  true)
            << page.text("#guide .guide-todo");
      }
      driver.click("#guide-quit");
      EXPECT_EQ(driver.until("document.getElementById('guide').hidden||null"), true);
      for (int i = 0; i < 100 && mark() != R"("skipped")"; ++i) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(mark(), R"("skipped")");
    }, dark);
    with_window([&](trv::testing::AppWindow&, PageDriver& driver) {
      Page page(driver, dark);
      EXPECT_EQ(page.call("guide_view", json::object())["guide"]["auto"], false);
      page.settle();
      EXPECT_EQ(driver.eval("document.getElementById('guide')===null"), true);
    }, dark);
  }
}
