// The run and results screens as a person uses them, in the real page and
// web engine over the real page API and the sample race database: a sample
// rule is picked and run from the page, its progress seen and the results
// opened; the numbers each tab shows are those trv_resultsctl prints for the
// same document (cards, the first detail page, one axis card, one cross
// cell), the heat map's texts readable on their fills, the detail's race ids
// one Tab stop moved through by the arrow keys, Enter on one listing its
// race; the share mask hides every amount and no count; both CSV files are
// saved through the save dialog. The refusals (a bad period, the lock held,
// a race date in two places, no database), a failed run, a cancelled run and
// a window closed mid-run leave no document. Where the run is started the
// page shows the database in use and the period that will run with where it
// comes from, refuses a date off the calendar beside its field, and keeps a
// long rule name inside the panel; the bar tells the truth through every
// phase; a result no view opens is removed from the window. Every state is
// written as a screenshot at the window's minimum size, in the light and
// the dark theme.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "bridge/api.hpp"
#include "bridge/ops/ops.hpp"
#include "common/files.hpp"
#include "engine/backtest/runner.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/master_days.hpp"
#include "screens/editor/run_settings.hpp"
#include "screens/shared/results_store.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/file_dialog.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/app/results_page.hpp"
#include "tests/app/support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_look.hpp"
#include "tests/support/page_window.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace bridge = trv::bridge;
namespace platform = trv::platform;
using trv::common::json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

const fs::path kRules = fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules";

// A rule whose name is longer than the run panel is wide.
const std::string kLongName = "とても長い名前のルール・単勝1番人気・定額・芝もダートも障害も・全場・全クラス・全距離";

// The data folder over the sample database; its rules folder holds a sample
// rule, the same with a long name, one whose race date is one period and one
// with two race dates.
class DataFolder : public trv::testing::SampleDataFolder {
 public:
  DataFolder(const fs::path& sample, const std::string& name) : SampleDataFolder(sample, "page_run", name) {
    fs::create_directories(path() / "rules");
    fs::copy_file(kRules / "tansho_favourite.json", path() / "rules" / "favourite.json");
    const json doc = trv::engine::load_rule(kRules / "tansho_favourite.json");
    const auto with_dates = [&](const json& dates, const std::string& rule_name, const char* file) {
      json elements = doc["elements"];
      for (const json& item : dates) elements["race_cond"]["items"].push_back(item);
      trv::engine::save_rule(trv::engine::new_rule_document(elements, rule_name), path() / "rules" / file);
    };
    with_dates(json::array({{{"col", "date"}, {"cmp", "eq"}, {"value", "2024-01-06"}},
                            {{"col", "date"}, {"cmp", "eq"}, {"value", "2024-01-07"}}}),
               "開催日が二つ", "two.json");
    with_dates(json::array({{{"col", "date"}, {"cmp", "between"}, {"lo", "2023-01-01"}, {"hi", "2024-12-31"}}}),
               "開催日つき", "dated.json");
    with_dates(json::array(), kLongName, "long.json");
  }
  fs::path results() const { return path() / "results"; }
  std::vector<fs::path> documents() const {
    std::vector<fs::path> out;
    if (!fs::exists(results())) return out;
    for (const auto& e : fs::directory_iterator(results())) {
      if (e.path().extension() == ".json") out.push_back(e.path());
    }
    return out;
  }
};

using trv::testing::count;
using trv::testing::resultsctl;
using trv::testing::yen;
using trv::testing::AppWindow;

void with_window(const std::function<void(AppWindow&, PageDriver&)>& drive, bool dark = false) {
  trv::testing::with_window("run", TRV_APP_FILES, drive, dark);
}

class Page : public trv::testing::ResultsPage {
 public:
  using ResultsPage::ResultsPage;

  // Every column of the table in the box `selector` shows within the box:
  // it needs no sideways scroll.
  void expect_columns_shown(const std::string& selector, const std::string& where) {
    const json widths = page_.eval("(function(){var e=document.querySelector(" + PageDriver::literal(selector) +
                                   ");return e?[e.scrollWidth,e.clientWidth]:null;})()");
    ASSERT_TRUE(widths.is_array()) << where << ": no " << selector;
    EXPECT_LE(widths[0].get<int>(), widths[1].get<int>() + 1) << where << ": the table is wider than its box";
  }

  // Every row of the detail page as the table shows it, read by scrolling
  // its box from the top to the bottom: only the rows near its view exist.
  json detail_rows() {
    return page_.run(
        "const box=document.querySelector('#detail .table-scroll');"
        "const frame=function(){return new Promise(function(r){requestAnimationFrame(function(){setTimeout(r,0);});});};"
        "const seen=new Map();box.scrollTop=0;await frame();await frame();"
        "for(let i=0;i<1000;i+=1){"
        "for(const tr of box.querySelectorAll('tbody tr[data-row]'))"
        "seen.set(Number(tr.dataset.row),[...tr.children].map(function(td){return td.textContent;}));"
        "if(box.scrollTop+box.clientHeight>=box.scrollHeight-1)break;"
        "box.scrollTop+=box.clientHeight;await frame();await frame();}"
        "box.scrollTop=0;await frame();await frame();"
        "return [...seen.keys()].sort(function(a,b){return a-b;}).map(function(k){return seen.get(k);});");
  }

  // The least contrast of the cross table's texts (rates, then counts)
  // against the fill under them, every layer of background composited.
  json least_heat_contrast() {
    return page_.eval(
        "(function(){function rgba(s){var m=s.match(/[\\d.]+/g).map(Number);return [m[0],m[1],m[2],m.length>3?m[3]:1];}"
        "function over(t,u){var a=t[3];return [0,1,2].map(function(i){return t[i]*a+u[i]*(1-a);}).concat([1]);}"
        "function ground(e){var layers=[];for(;e;e=e.parentElement){var c=rgba(getComputedStyle(e).backgroundColor);"
        "if(c[3]>0)layers.push(c);if(c[3]>=1)break;}var g=[255,255,255,1];"
        "for(var i=layers.length-1;i>=0;i-=1)g=over(layers[i],g);return g;}"
        "function lum(c){var v=c.slice(0,3).map(function(x){x/=255;return x<=0.03928?x/12.92:Math.pow((x+0.055)/1.055,2.4);});"
        "return 0.2126*v[0]+0.7152*v[1]+0.0722*v[2];}"
        "function least(sel){var out=99;document.querySelectorAll(sel).forEach(function(n){var g=ground(n);"
        "var t=over(rgba(getComputedStyle(n).color),g);var a=lum(t),b=lum(g);"
        "out=Math.min(out,(Math.max(a,b)+0.05)/(Math.min(a,b)+0.05));});return Math.round(out*100)/100;}"
        "return [least('#cross-table .heat-rate'),least('#cross-table .heat-count')];})()");
  }
};

// Every amount of the results screen as shown: the text of each element
// that shows one.
const char* kAmounts =
    "[...document.querySelectorAll('#results [data-card=sum_stake] .card-value,#results [data-card=sum_return] "
    ".card-value,#results [data-card=profit] .card-value,#results [data-card=max_drawdown] .card-value')]"
    ".map(function(e){return e.textContent;})";

}  // namespace

TEST(PageRun, ARunFromThePageToEveryTabMaskedAndExported) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  DataFolder data(sample, "all_tabs");
  trv::testing::TempDir saves;
  ASSERT_TRUE(platform::install_dialogs());
  with_window([&](AppWindow&, PageDriver& driver) {
    Page page(driver);
    page.open_screen();
    page.expect_no_overflow("settings");
    page.pick_rule("単勝1番人気・定額");
    page.shot("run_settings");

    // A period the checks refuse: the issue beside the field, nothing runs.
    page.type_period("2024-1-1", "2024-03-31");
    driver.click("#run-start");
    ASSERT_TRUE(page.wait_state("refused"));
    EXPECT_EQ(page.text("#run-refusal"), "入力を直してください: 開始日は YYYY-MM-DD で入力してください");
    EXPECT_NE(page.text("#run-panel .field-issue:not([hidden])"), "");
    page.shot("refusal_period");
    EXPECT_TRUE(data.documents().empty());

    // The run: started, its progress seen, then done.
    page.type_period("2024-01-01", "2024-03-31");
    driver.click("#run-start");
    ASSERT_TRUE(page.wait_state("running"));
    EXPECT_EQ(driver.until("document.querySelector('#run-progress .progress-phase').textContent.length>0||null"), true);
    page.shot("running");
    ASSERT_TRUE(page.wait_state("done", 300s));
    EXPECT_EQ(page.text("#run-line").rfind("完了しました", 0), 0u);
    ASSERT_EQ(driver.until("document.getElementById('results').dataset.state==='shown'&&"
                           "document.getElementById('tab-summary').dataset.drawn||null"),
              "true");
    const std::vector<fs::path> docs = data.documents();
    ASSERT_EQ(docs.size(), 1u);
    const fs::path doc = docs[0];
    EXPECT_EQ(driver.eval("document.getElementById('results').dataset.outPath"), doc.string());
    EXPECT_EQ(driver.eval("document.getElementById('flow').dataset.pending"), "false");
    page.expect_no_overflow("summary");
    page.shot_scrolled("done_summary", "#results");
    page.shot_scrolled("summary_charts", "#equity-chart");
    page.shot_scrolled("summary_counts", "#summary-variants");
    page.shot_scrolled("flow", "#flow");

    // The summary's numbers are the payload's.
    const json results = resultsctl("results", doc);
    const json& cards = results["overview"]["cards"];
    for (const char* key : {"recovery_main", "recovery_ref", "hit_rate_bets", "hit_rate_races"}) {
      EXPECT_EQ(page.text("[data-card=" + std::string(key) + "] .card-value"), cards[key].get<std::string>()) << key;
    }
    for (const char* key : {"sum_stake", "sum_return", "profit", "max_drawdown"}) {
      EXPECT_EQ(page.text("[data-card=" + std::string(key) + "] .card-value"), yen(cards[key])) << key;
    }
    for (const char* key : {"streak", "n_bets", "n_races_with_bets", "n_refunded"}) {
      EXPECT_EQ(page.text("[data-card=" + std::string(key) + "] .card-value"), count(cards[key])) << key;
    }
    EXPECT_EQ(page.text("#summary-judgment"), results["overview"]["judgment"]["text"].get<std::string>());
    EXPECT_EQ(page.text("#summary-interval"), results["overview"]["interval"].get<std::string>());

    // The analysis tab: one axis card and one cross cell.
    driver.click("#tab-button-analysis");
    ASSERT_EQ(driver.until("document.getElementById('tab-analysis').dataset.drawn||null"), "true");
    page.expect_no_overflow("analysis");
    page.shot_scrolled("analysis", "#results");
    page.shot_scrolled("analysis_cross", "#cross");
    page.shot_scrolled("analysis_composition", "#composition");
    const json odds = resultsctl("axes", doc, {"odds"});
    ASSERT_TRUE(odds["available"].get<bool>());
    const json shown_rows = driver.eval(
        "[...document.querySelectorAll('.axis-card[data-axis=odds] tbody tr')].map(function(tr){"
        "return [...tr.children].slice(0,7).map(function(td){return td.textContent;});})");
    ASSERT_EQ(shown_rows.size(), odds["cells"].size());
    for (std::size_t i = 0; i < shown_rows.size(); ++i) {
      const json& cell = odds["cells"][i];
      EXPECT_EQ(shown_rows[i], json::array({cell["label"], count(cell["n_races"]), count(cell["n_bets"]),
                                            count(cell["n_hit"]), yen(cell["sum_stake"]), yen(cell["sum_return"]),
                                            cell["recovery"]}))
          << i;
    }
    const json frame = results["axes"]["cross"];
    const json cross = resultsctl("cross", doc, {frame["v"], frame["h"]});
    const json& first = cross["cells"][0];
    const std::string key = first["v_key"].get<std::string>() + "|" + first["h_key"].get<std::string>();
    EXPECT_EQ(page.text("#cross-table td[data-cell='" + key + "'] .heat-rate"), first["recovery"].get<std::string>());
    EXPECT_EQ(page.text("#cross-table td[data-cell='" + key + "'] .heat-count"), count(first["n_bets"]));
    // Every text of the heat map reads at 4.5:1 or more on its fill.
    const json contrast = page.least_heat_contrast();
    EXPECT_GE(contrast[0].get<double>(), 4.5) << contrast;
    EXPECT_GE(contrast[1].get<double>(), 4.5) << contrast;

    // The detail tab: the first page as the payload has it, then one race.
    driver.click("#tab-button-detail");
    ASSERT_EQ(driver.until("document.getElementById('tab-detail').dataset.drawn||null"), "true");
    const json details = resultsctl("details", doc, {"1"});
    // The first page's rows as their cells read, in the payload's columns.
    json first_page = json::array();
    for (const auto& row : details["rows"]) {
      json cells = json::array();
      for (const auto& column : details["columns"]) cells.push_back(row[column["key"].get<std::string>()]);
      first_page.push_back(cells);
    }
    const json shown = page.detail_rows();
    ASSERT_EQ(shown.size(), first_page.size());
    for (std::size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i], first_page[i]) << i;
    EXPECT_EQ(page.text("#detail .pager-where"), "1 / " + std::to_string(details["total_pages"].get<int>()));
    page.expect_no_overflow("detail");
    page.expect_columns_shown("#detail .table-scroll", "detail");
    page.shot_scrolled("detail", "#results");
    // The race ids are one Tab stop: the arrows move within them (the rows
    // drawn on the way), Tab and Shift+Tab leave them at once.
    EXPECT_EQ(driver.eval("document.querySelectorAll('#detail tbody button[tabindex=\"0\"]').length"), 1);
    driver.eval("document.querySelector('#detail tbody button[tabindex=\"0\"]').focus()");
    const std::string focused_row = "(function(){var tr=document.activeElement.closest('#detail tr[data-row]');"
                                    "return tr?Number(tr.dataset.row):-1;})()";
    driver.key("Down");
    EXPECT_EQ(driver.eval(focused_row), 1);
    driver.key("End");
    EXPECT_EQ(driver.until(focused_row + "===" + std::to_string(shown.size() - 1) + "||null"), true)
        << driver.eval(focused_row);
    EXPECT_EQ(driver.eval("document.activeElement.textContent"), shown.back()[1]);
    driver.key("Home");
    EXPECT_EQ(driver.until(focused_row + "===0||null"), true) << driver.eval(focused_row);
    driver.key("Tab");
    EXPECT_EQ(driver.eval(focused_row), -1);
    driver.key("shift+Tab");
    EXPECT_EQ(driver.eval(focused_row), 0);
    driver.key("shift+Tab");
    EXPECT_EQ(driver.eval(focused_row), -1);
    EXPECT_NE(driver.eval("document.activeElement.tagName"), "BODY");
    // Enter on a race id lists that race, the focus on its rows.
    driver.key("Tab");
    EXPECT_EQ(driver.eval(focused_row), 0);
    const std::string race = details["rows"][0]["race_id"];
    driver.key("Return");
    EXPECT_EQ(driver.until("document.getElementById('detail-drill').textContent===" + PageDriver::literal(race) +
                           "||null"),
              true);
    EXPECT_EQ(driver.until(focused_row + ">=0||null"), true);
    const json one = page.detail_rows();
    ASSERT_FALSE(one.empty());
    for (const auto& row : one) EXPECT_EQ(row[1], race);
    page.shot_scrolled("detail_one_race", "#results");

    // The mask: every amount hidden, no count (the self-vote pool of the
    // detail rows is never masked).
    page.toggle_mask();
    ASSERT_EQ(driver.eval("document.getElementById('tab-detail').dataset.drawn"), "true");
    const json masked_rows = driver.eval(
        "[...document.querySelectorAll('#detail tbody tr[data-row]')].filter(function(tr){return tr.children[0].textContent"
        "==='買';}).map(function(tr){return [tr.children[6].textContent,tr.children[8].textContent];})");
    ASSERT_FALSE(masked_rows.empty());
    for (const auto& row : masked_rows) ASSERT_EQ(row, json::array({"＊＊＊", "＊＊＊"}));
    page.shot_scrolled("masked_detail", "#results");
    driver.click("#tab-button-summary");
    page.settle();
    EXPECT_EQ(driver.eval(kAmounts), json::array({"＊＊＊", "＊＊＊", "＊＊＊", "＊＊＊"}));
    EXPECT_EQ(page.text("[data-card=n_bets] .card-value"), count(cards["n_bets"]));
    EXPECT_EQ(page.text("[data-card=recovery_main] .card-value"), "＊＊＊");
    EXPECT_EQ(driver.eval("/\\d円/.test(document.getElementById('tab-summary').textContent)"), false);
    EXPECT_EQ(driver.eval("document.getElementById('csv-summary').textContent"), "");
    page.shot_scrolled("masked_summary", "#results");
    driver.click("#tab-button-analysis");
    ASSERT_EQ(driver.until("document.getElementById('tab-analysis').dataset.drawn||null"), "true");
    EXPECT_EQ(driver.eval("/\\d円|\\d%/.test(document.getElementById('axis-cards').textContent)"), false);
    EXPECT_EQ(driver.eval("document.querySelectorAll('#axis-cards .rate-svg').length"), 0);
    page.shot_scrolled("masked_analysis", "#results");
    page.toggle_mask();
    ASSERT_EQ(driver.eval("document.body.classList.contains('masked')"), false);
    // A new page is written into the rows already drawn: none keeps a text
    // of the masked page before it.
    driver.click("#tab-button-detail");
    ASSERT_EQ(driver.until("document.getElementById('tab-detail').dataset.drawn||null"), "true");
    EXPECT_EQ(page.detail_rows(), first_page);

    // Both exports through the save dialog; the answer is shown.
    std::optional<fs::path> answer;
    platform::set_file_dialog_hook([&](const platform::FileDialogRequest&) { return answer; });
    for (const auto& [button, name] : {std::pair{"#csv-bets", "bets.csv"}, std::pair{"#csv-results", "results.csv"}}) {
      answer = saves / name;
      driver.click(button);
      EXPECT_EQ(driver.until("document.getElementById('csv-line').textContent.indexOf(" +
                             PageDriver::literal((saves / name).string()) + ")>=0||null"),
                true)
          << name;
      ASSERT_TRUE(fs::is_regular_file(saves / name)) << name;
      EXPECT_EQ(trv::common::read_file(saves / name).substr(0, 3), "\xEF\xBB\xBF") << name;
    }
    page.shot("csv_saved");
    platform::set_file_dialog_hook({});
  });
}

TEST(PageRun, RefusalsAFailedRunACancelAndAWindowClosedMidRunLeaveNoDocument) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  DataFolder data(sample, "refusals");
  ASSERT_TRUE(platform::install_dialogs());
  std::string running_out;
  std::shared_ptr<bridge::Api> api;
  with_window([&](AppWindow& window, PageDriver& driver) {
    api = window.api;
    Page page(driver);
    page.open_screen();
    page.pick_rule("単勝1番人気・定額");
    const auto refused = [&](const std::string& identifier, const std::string& shot) {
      driver.click("#run-start");
      EXPECT_TRUE(page.wait_state("refused")) << identifier;
      EXPECT_EQ(driver.eval("document.getElementById('run-refusal').dataset.identifier"), identifier);
      EXPECT_NE(page.text("#run-refusal").find("停止: " + identifier), std::string::npos) << page.text("#run-refusal");
      page.shot(shot);
    };

    // No period: the race date is required.
    page.type_period("", "2024-01-31");
    refused("UI_RACE_DATE_REQUIRED", "refusal_date_required");
    page.type_period("2024-01-01", "2024-01-31");

    // The lock held by another job.
    {
      auto lease = bridge::ApiAccess::jobs(*window.api)->acquire(bridge::JOB_MASTER_DIFF);
      refused("UI_RUN_JOB_BUSY", "refusal_busy");
      EXPECT_NE(page.text("#run-refusal").find(trv::screens::wording::HOME_BUSY_FETCHING_NOTE), std::string::npos);
      // Drawn again, the start says why it cannot run.
      EXPECT_EQ(driver.eval("document.getElementById('run-start').getAttribute('aria-disabled')"), "true");
      EXPECT_EQ(page.text("#run-panel .reason"), trv::screens::wording::HOME_BUSY_FETCHING_NOTE);
    }
    // The job over, the screen opened again offers the start again.
    page.open_screen();
    EXPECT_EQ(driver.until("!document.getElementById('run-start').hasAttribute('aria-disabled')||null"), true);
    // No master database.
    fs::remove(data.master());
    refused("UI_RUN_MASTER_MISSING", "refusal_master_missing");
    fs::create_symlink(sample, data.master());
    // A rule with its race date in two places.
    page.pick_rule("開催日が二つ");
    refused("UI_RACE_DATE_NOT_SINGLE", "refusal_date_not_single");
    page.expect_no_overflow("refusal");
    page.pick_rule("単勝1番人気・定額");
    EXPECT_TRUE(data.documents().empty());

    // A database that is not a race database: the run's error event, no document.
    fs::remove(data.master());
    std::ofstream(data.master()) << "not a database";
    page.type_period("2024-01-01", "2024-01-31");
    driver.click("#run-start");
    ASSERT_TRUE(page.wait_state("error", 120s));
    EXPECT_EQ(page.text("#run-line").rfind("停止: ", 0), 0u) << page.text("#run-line");
    EXPECT_NE(page.text("#run-line .run-detail"), "");
    page.shot("run_error");
    EXPECT_TRUE(data.documents().empty());
    fs::remove(data.master());
    fs::create_symlink(sample, data.master());

    // A cancelled run: asked first, then stopped at its next race.
    page.type_period("2023-01-01", "2024-12-31");
    driver.click("#run-start");
    ASSERT_TRUE(page.wait_state("running"));
    driver.click("#run-progress [data-key=cancel]");
    ASSERT_TRUE(driver.wait_for("dialog[open]"));
    EXPECT_EQ(page.text("dialog[open] p"), bridge::CANCEL_CONFIRM);
    page.shot("cancel_confirm");
    driver.key("Return");
    ASSERT_TRUE(page.wait_state("cancelled", 120s));
    EXPECT_EQ(page.text("#run-line"), bridge::CANCELLED_TEXT);
    page.shot("cancelled");
    EXPECT_TRUE(data.documents().empty());

    // A run going on when the window closes.
    driver.click("#run-start");
    ASSERT_TRUE(page.wait_state("running"));
    running_out = "started";
  });
  // The window is closed: the shutdown stops the run within its bounds.
  ASSERT_EQ(running_out, "started");
  const bridge::ShutdownSummary summary = bridge::ApiAccess::shutdown(*api);
  EXPECT_FALSE(summary.timed_out);
  EXPECT_EQ(bridge::ApiAccess::jobs(*api)->holder(), std::nullopt);
  EXPECT_TRUE(data.documents().empty());
}

TEST(PageRun, EveryTabInTheDarkThemeAtTheMinimumSize) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  DataFolder data(sample, "dark");
  ASSERT_TRUE(platform::install_dialogs());
  with_window(
      [&](AppWindow&, PageDriver& driver) {
        Page page(driver);
        EXPECT_EQ(driver.eval("matchMedia('(prefers-color-scheme: dark)').matches"), true);
        page.open_screen();
        page.pick_rule("単勝1番人気・定額");
        page.shot("dark_run_settings");
        page.type_period("2024-01-01", "2024-01-31");
        driver.click("#run-start");
        ASSERT_TRUE(page.wait_state("running"));
        page.shot("dark_running");
        ASSERT_TRUE(page.wait_state("done", 300s));
        ASSERT_EQ(driver.until("document.getElementById('tab-summary').dataset.drawn||null"), "true");
        page.shot_scrolled("dark_summary", "#results");
        page.shot_scrolled("dark_summary_charts", "#equity-chart");
        page.shot_scrolled("dark_flow", "#flow");
        for (const char* tab : {"analysis", "detail"}) {
          driver.click(std::string("#tab-button-") + tab);
          ASSERT_EQ(driver.until(std::string("document.getElementById('tab-") + tab + "').dataset.drawn||null"), "true");
          page.expect_no_overflow(tab);
          if (std::string(tab) == "detail") page.expect_columns_shown("#detail .table-scroll", tab);
          page.shot_scrolled(std::string("dark_") + tab, "#results");
          // The cross table while its tab is the one shown, every text at
          // 4.5:1 or more on its fill.
          if (std::string(tab) == "analysis") {
            page.shot_scrolled("dark_analysis_cross", "#cross");
            const json contrast = page.least_heat_contrast();
            EXPECT_GE(contrast[0].get<double>(), 4.5) << contrast;
            EXPECT_GE(contrast[1].get<double>(), 4.5) << contrast;
          }
        }
        // The tabs by keyboard: arrows move between them.
        driver.eval("document.getElementById('tab-button-detail').focus()");
        driver.key("Right");
        EXPECT_EQ(driver.until("document.activeElement.id==='tab-button-summary'||null"), true);
        EXPECT_EQ(driver.eval("document.getElementById('tab-summary').hidden"), false);
        page.toggle_mask();
        page.shot_scrolled("dark_masked_summary", "#results");
      },
      true);
}

// Where the run is started: the database the run reads, the period that
// will run and where it comes from (the database's confirmed races by
// default, the rule's race date when it has one: then the fields take no
// typing and say why, in both panels alike), a date off the calendar refused
// on its field with its identifier before anything runs, and a long rule
// name kept inside the panel at the minimum window size.
TEST(PageRun, TheDatabaseAndThePeriodThatWillRunWhereTheRunIsStarted) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  DataFolder data(sample, "period");
  ASSERT_TRUE(platform::install_dialogs());
  std::optional<std::string> first, last;
  {
    trv::common::sqlite::Connection conn = trv::engine::open_snapshot_ro(sample);
    const trv::engine::MasterCoverage coverage = trv::engine::master_coverage(conn);
    first = coverage.confirmed_first_date;
    last = coverage.confirmed_last_date;
  }
  ASSERT_TRUE(first && last);
  with_window([&](AppWindow&, PageDriver& driver) {
    Page page(driver);
    page.open_screen();
    page.pick_rule("単勝1番人気・定額");
    // The database in use, by name and full path.
    EXPECT_EQ(page.text("#run-database"), "trv_master.db");
    EXPECT_EQ(page.text("#run-database-path"), data.master().string());
    // No race date in the rule: the fields start at the database's confirmed
    // races and take what is typed.
    EXPECT_EQ(driver.eval("document.getElementById('run-period-start').value"), *first);
    EXPECT_EQ(driver.eval("document.getElementById('run-period-end').value"), *last);
    EXPECT_EQ(page.text("#run-period-note"), bridge::PERIOD_FROM_FIELDS_NOTE);
    page.expect_no_overflow("settings");
    page.shot("period_from_the_database");

    // A date off the calendar, as the end and as the start: refused beside
    // the field with its identifier; nothing runs.
    const std::string not_a_date(trv::screens::builder_core::PERIOD_NOT_A_DATE);
    for (const auto& [start, end, message] :
         {std::tuple{"2024-01-01", "2024-13-01", "終了日の 2024-13-01 は暦にない日付です"},
          std::tuple{"2023-02-30", "2024-12-31", "開始日の 2023-02-30 は暦にない日付です"}}) {
      page.type_period(start, end);
      driver.click("#run-start");
      ASSERT_TRUE(page.wait_state("refused")) << start;
      EXPECT_EQ(page.text("#run-panel .field-issue:not([hidden]) .field-issue-item"), message + not_a_date);
      EXPECT_EQ(page.text("#run-panel .field-issue:not([hidden]) .issue-code"), not_a_date);
      const std::string invalid = std::string(start) == "2023-02-30" ? "start" : "end";
      EXPECT_EQ(driver.eval("document.getElementById('run-period-" + invalid + "').getAttribute('aria-invalid')"),
                "true");
      page.shot("refusal_not_a_date_" + invalid);
    }
    EXPECT_TRUE(data.documents().empty());

    // The rule's race date gives the period: shown, not typed over, and said.
    page.pick_rule("開催日つき");
    EXPECT_EQ(driver.eval("document.getElementById('run-period-start').value"), "2023-01-01");
    EXPECT_EQ(driver.eval("document.getElementById('run-period-end').value"), "2024-12-31");
    EXPECT_EQ(page.text("#run-period-note"), bridge::PERIOD_FROM_RULE_NOTE);
    EXPECT_EQ(driver.eval("document.querySelectorAll('#run-panel .field-issue:not([hidden])').length"), 0);
    driver.click("#run-period-start");
    driver.key("ctrl+a BackSpace 2");
    EXPECT_EQ(driver.eval("document.getElementById('run-period-start').value"), "2023-01-01");
    EXPECT_EQ(driver.eval("document.getElementById('run-period-note').dataset.attention"), "true");
    page.shot("period_from_the_rule");
    // The editor's panel shows the same period.
    driver.click("nav.screens button[data-screen=editor]");
    EXPECT_EQ(driver.until("document.getElementById('edit-run-period-start')&&"
                           "document.getElementById('edit-run-period-start').value==='2023-01-01'||null"),
              true);
    EXPECT_EQ(driver.eval("document.getElementById('edit-run-period-end').value"), "2024-12-31");
    EXPECT_EQ(driver.eval("document.getElementById('edit-run-period-start').readOnly"), true);
    page.shot("editor_period_from_the_rule");
    page.open_screen();

    // Two race dates: no period runs, and the note says what to do.
    page.pick_rule("開催日が二つ");
    EXPECT_EQ(driver.eval("document.getElementById('run-period-start').value"), "");
    EXPECT_EQ(page.text("#run-period-note"), bridge::RUN_DATE_NOT_SINGLE_TEXT);

    // A long rule name stays inside the panel.
    page.pick_rule("とても長い名前のルール");
    page.expect_no_overflow("long rule name");
    page.shot("long_rule_name");
  });
}

// The bar through a run: before the races a moving bar under the phase's
// words, then the fill, the percentage and the races done, which stay
// through the phases after the race loop; no phase is shown by its key.
TEST(PageRun, TheBarTellsTheTruthThroughEveryPhase) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  DataFolder data(sample, "bar");
  ASSERT_TRUE(platform::install_dialogs());
  with_window([&](AppWindow&, PageDriver& driver) {
    Page page(driver);
    page.open_screen();
    page.pick_rule("単勝1番人気・定額");
    page.type_period("2023-01-01", "2024-12-31");
    // Each pushed event as the bar shows it once drawn.
    driver.eval("(function(){window.__seen=[];var push=window.__trvRunEvent;window.__trvRunEvent=function(e){"
                "push(e);var p=document.getElementById('run-progress');var bar=p.querySelector('progress');"
                "window.__seen.push({type:e.type,phase:p.querySelector('.progress-phase').textContent,"
                "value:bar.hasAttribute('value')?bar.value:null,max:bar.max,"
                "percent:p.querySelector('.progress-percent').textContent,"
                "count:p.querySelector('.progress-count').textContent});};return true;})()");
    driver.click("#run-start");
    ASSERT_TRUE(page.wait_state("running"));
    EXPECT_EQ(driver.eval("document.querySelector('#run-progress progress').matches(':indeterminate')"), true);
    page.shot("bar_started");
    EXPECT_EQ(driver.until("window.__seen.some(function(e){return e.type==='progress';})||"
                           "document.getElementById('run-panel').dataset.state!=='running'||null", 300s),
              true);
    page.shot("bar_races");
    ASSERT_TRUE(page.wait_state("done", 300s));
    const json seen = driver.eval("window.__seen");
    ASSERT_TRUE(seen.is_array());
    bool races = false;
    int progress = 0;
    for (const json& e : seen) {
      if (e["type"] != "progress" && e["type"] != "status") continue;
      const std::string phase = e["phase"];
      EXPECT_FALSE(phase.empty());
      EXPECT_EQ(phase.find("実行中（"), std::string::npos) << phase;
      if (e["type"] == "progress") {
        races = true;
        progress += 1;
        EXPECT_EQ(phase, bridge::RACES_PHASE_TEXT);
      }
      if (!races) continue;
      // From the first race on: a fill, its percentage and the races done.
      EXPECT_TRUE(e["value"].is_number() && e["value"].get<double>() > 0) << e.dump();
      EXPECT_TRUE(std::regex_match(e["percent"].get<std::string>(), std::regex(R"(\d+\.\d%)"))) << e.dump();
      EXPECT_TRUE(std::regex_match(e["count"].get<std::string>(), std::regex(R"([\d,]+ / [\d,]+ レース)")))
          << e.dump();
    }
    EXPECT_GT(progress, 0) << seen.dump();
    EXPECT_EQ(page.text("#run-line").rfind("完了しました", 0), 0u);
  });
}

// A result written before the run settings checked the calendar (its period
// ends on 2024-13-01) is refused by every results view: the rule management
// screen says so with the identifier and removes it after its question.
TEST(PageRun, AResultNoViewOpensIsRemovedFromTheWindow) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  DataFolder data(sample, "remove");
  ASSERT_TRUE(platform::install_dialogs());
  // The runner itself still takes the period.
  const fs::path rule = data.path() / "rules" / "favourite.json";
  fs::create_directories(data.results());
  const fs::path bad = trv::screens::results_store::build_out_path_at(
      trv::engine::rule_hash_of_document(trv::engine::load_rule(rule)), "20240101-000000", data.results());
  trv::engine::RunOptions options;
  options.rule = rule;
  options.period = {"2024-01-01", "2024-13-01"};
  options.mode = trv::engine::load_rule(rule)["elements"]["allocation"]["mode"];
  options.out = bad;
  options.master_db = data.master();
  options.bootstrap = false;
  trv::engine::run(options, {});
  ASSERT_TRUE(fs::is_regular_file(bad));
  with_window([&](AppWindow&, PageDriver& driver) {
    Page page(driver);
    driver.click("nav.screens button[data-screen=rules]");
    ASSERT_EQ(driver.until("document.querySelector('#rules-results tr[data-path] .result-open')?true:null"), true);
    driver.click("#rules-results tr[data-path] .result-open");
    ASSERT_EQ(driver.until("document.getElementById('rules-remove-result')?true:null"), true);
    EXPECT_EQ(page.text("#rules-line .issue-code"), "TAKEOUT_DATE_INVALID");
    page.shot("result_refused_removable");
    driver.click("#rules-remove-result");
    ASSERT_TRUE(driver.wait_for("dialog[open]"));
    // The question opens on its safe answer: Tab moves to the removal.
    EXPECT_EQ(driver.eval("document.activeElement.value"), "cancel");
    page.shot("result_remove_confirm");
    driver.key("Tab Return");
    EXPECT_EQ(driver.until("document.getElementById('rules-line').textContent===" +
                           PageDriver::literal(std::string(bridge::ops::RESULT_REMOVED_TEXT)) + "&&"
                           "document.querySelectorAll('#rules-results tr[data-path]').length===0||null"),
              true);
    page.shot("result_removed");
  });
  EXPECT_FALSE(fs::exists(bad));
}
