// The results screen's summary charts and population composition as a
// person meets them after runs from the page, over the real page API and the
// sample race database, at the window's minimum size: the composition in the
// three slots of its layout with the check box and the drop-down working;
// the run's lines and the export's answer going with what they speak of and
// a new run's results opening on the summary; the histogram's bins labelled
// by the profits they hold, every non-empty bin visible; the monthly labels
// a whole number of months apart, masked or not, none running into another.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "bridge/run_control.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/file_dialog.hpp"
#include "tests/app/results_page.hpp"
#include "tests/app/support.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_window.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = trv::platform;
using trv::common::json;
using trv::testing::AppWindow;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

const fs::path kRules = fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules";
const std::string kBox = "標準: 絞り込み・得点2表";
const std::string kFavourite = "単勝1番人気・定額";

class DataFolder : public trv::testing::SampleDataFolder {
 public:
  DataFolder(const fs::path& sample, const std::string& name) : SampleDataFolder(sample, "page_results", name) {
    fs::create_directories(path() / "rules");
    for (const char* rule : {"tansho_favourite", "typical_umaren_box"}) {
      fs::copy_file(kRules / (std::string(rule) + ".json"), path() / "rules" / (std::string(rule) + ".json"));
    }
  }
};

using trv::testing::resultsctl;
using trv::testing::yen;

// The x labels of the chart in `box` as drawn: [text, left, right] in the
// chart's own units, and its width.
const char* kLabels =
    "(function(box){var svg=document.querySelector(box+' svg');var rows=svg.querySelectorAll('g.chart-label');"
    "var row=rows[rows.length-1];return {width:svg.viewBox.baseVal.width,labels:[...row.querySelectorAll('text')]"
    ".map(function(t){var b=t.getBBox();return [t.textContent,b.x,b.x+b.width];})};})";

class Page : public trv::testing::ResultsPage {
 public:
  using ResultsPage::ResultsPage;

  // Runs the picked rule over the period typed; while it runs, the line
  // under the bar says it started only until the bar has a report of its
  // own. Answers the document's path.
  std::string run() {
    const int before = draws();
    page_.click("#run-start");
    EXPECT_EQ(page_.until("document.getElementById('run-panel').dataset.state==='running'||"
                          "Number(document.getElementById('results').dataset.draws)>" + std::to_string(before) +
                          "||null"),
              true);
    const std::string started(trv::bridge::STARTED_TEXT);
    const json seen = page_.until(
        "(function(){var p=document.getElementById('run-panel');var phase=p.querySelector('.progress-phase');"
        "if(p.dataset.state!=='running')return 'ended';"
        "return phase.textContent!==" + PageDriver::literal(started) + "?document.getElementById('run-line')"
        ".textContent||'empty':null;})()",
        300s);
    EXPECT_TRUE(seen == "empty" || seen == "ended") << "the started line stays under the bar's report: " << seen;
    EXPECT_EQ(page_.until("document.getElementById('run-panel').dataset.state==='done'&&"
                          "Number(document.getElementById('results').dataset.draws)>" + std::to_string(before) + "||null",
                          300s),
              true)
        << state();
    settle();
    return page_.eval("document.getElementById('results').dataset.outPath").get<std::string>();
  }

  bool tab_shown(const std::string& tab) {
    return page_.eval("document.getElementById('tab-button-" + tab + "').getAttribute('aria-selected')==='true'&&"
                      "!document.getElementById('tab-" + tab + "').hidden") == true;
  }

  json labels(const std::string& box) { return page_.eval(std::string(kLabels) + "(" + PageDriver::literal(box) + ")"); }

  // No label of the chart runs into the next or out of the chart.
  void expect_apart(const std::string& box, const json& drawn) {
    const json& labels = drawn["labels"];
    ASSERT_FALSE(labels.empty()) << box;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_GE(labels[i][1].get<double>(), -0.5) << box << " " << labels[i][0];
      EXPECT_LE(labels[i][2].get<double>(), drawn["width"].get<double>() + 0.5) << box << " " << labels[i][0];
      if (i > 0) {
        EXPECT_LT(labels[i - 1][2].get<double>(), labels[i][1].get<double>())
            << box << ": " << labels[i - 1][0] << " runs into " << labels[i][0];
      }
    }
  }

  // The monthly labels are months a whole number apart that divides the
  // year or is whole years, from January or the first month.
  void expect_months_in_step(const json& drawn, const json& monthly) {
    std::vector<std::string> months;
    for (const auto& m : monthly) {
      const std::string text = m["month"];
      months.push_back(text.substr(0, 4) + "-" + text.substr(4, 2));
    }
    std::vector<std::size_t> at;
    for (const auto& label : drawn["labels"]) {
      const auto it = std::find(months.begin(), months.end(), label[0].get<std::string>());
      ASSERT_NE(it, months.end()) << label[0];
      at.push_back(static_cast<std::size_t>(it - months.begin()));
    }
    ASSERT_GE(at.size(), 2u) << drawn.dump();
    const std::size_t step = at[1] - at[0];
    EXPECT_TRUE(12 % step == 0 || step % 12 == 0) << "a label every " << step << " months";
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], step) << drawn.dump();
    EXPECT_LT(at[0], step) << "the first label is late";
  }

};

// The histogram as the payload of `doc` has it: its ends are the smallest
// and the largest profit, and each bin with races shows as a bar.
void expect_histogram(Page& page, const std::string& doc) {
  const json hist = resultsctl("histogram-payload", doc);
  const json drawn = page.labels("#histogram-chart");
  page.expect_apart("#histogram-chart", drawn);
  EXPECT_EQ(drawn["labels"].front()[0], yen(hist["profit_min"])) << drawn.dump();
  EXPECT_EQ(drawn["labels"].back()[0], yen(hist["profit_max"])) << drawn.dump();
  EXPECT_NE(page.text("#tab-summary").find("棒1本の幅：" + hist["bin_width_text"].get<std::string>()),
            std::string::npos);
  // Per bin with races: its height in the chart's units.
  const json heights = page.driver().eval(
      "[...document.querySelectorAll('#histogram-chart rect')].map(function(r){"
      "return [r.querySelector('title').textContent,r.height.baseVal.value];})");
  std::int64_t filled = 0;
  for (const auto& bin : hist["bins"]) filled += bin[2].get<std::int64_t>() > 0 ? 1 : 0;
  std::int64_t shown = 0;
  for (const auto& h : heights) {
    const std::string title = h[0];
    if (title.substr(title.rfind(": ") + 2) == "0") continue;
    ++shown;
    EXPECT_GE(h[1].get<double>(), 8.0) << title << ": a bin with races hardly shows";
  }
  EXPECT_EQ(shown, filled);
}

const char* kCompositionBoxes = "#composition,#composition .ring-card,#composition .ring-body";

void expect_composition(Page& page, const std::string& doc, const std::string& prefix) {
  PageDriver& driver = page.driver();
  const json population = resultsctl("results", doc)["population"];
  std::map<std::string, json> cards;
  for (const auto& card : population["cards"]) cards[card["key"]] = card;
  const auto legend = [&](const std::string& slot) {
    return driver.eval("[...document.querySelectorAll('#composition [data-slot=" + slot +
                       "] .legend li')].map(function(li){return li.textContent;})");
  };
  const auto legend_of = [&](const std::string& axis) {
    json out = json::array();
    for (const auto& b : cards[axis]["buckets"]) out.push_back(b["legend_text"]);
    return out;
  };
  const auto slot_axis = [&](const std::string& slot) {
    return driver.eval("document.querySelector('#composition [data-slot=" + slot + "]').dataset.axis");
  };
  // Three slots in one row, in the layout's order, each its own title.
  EXPECT_EQ(driver.eval("[...document.querySelectorAll('#composition .ring-card')].map(function(c){"
                        "return c.dataset.slot+':'+c.dataset.axis;})"),
            json::array({"single:ninki", "split:track", "switch:distance"}));
  EXPECT_EQ(driver.eval("new Set([...document.querySelectorAll('#composition .ring-card')].map(function(c){"
                        "return c.getBoundingClientRect().top;})).size"),
            1);
  const std::string title = cards["track"]["label"];
  EXPECT_EQ(page.text("#composition [data-slot=split] .ring-title"), title);
  EXPECT_EQ(legend("single"), legend_of("ninki"));
  EXPECT_EQ(legend("split"), legend_of("track"));
  EXPECT_EQ(legend("switch"), legend_of("distance"));
  EXPECT_EQ(driver.eval("document.getElementById('composition-split').checked"), false);
  page.expect_no_overflow(prefix + "composition", kCompositionBoxes);
  page.shot_scrolled(prefix + "composition", "#composition");

  // The check box splits the middle card by the going; its title stays.
  driver.click("#composition-split");
  EXPECT_EQ(driver.until("document.querySelector('#composition [data-slot=split]').dataset.axis==='track_baba'||null"),
            true);
  EXPECT_EQ(legend("split"), legend_of("track_baba"));
  EXPECT_EQ(page.text("#composition [data-slot=split] .ring-title"), title);
  // The drop-down switches the right card to the class.
  page.choose("#composition-switch", "'class'");
  EXPECT_EQ(slot_axis("switch"), "class");
  EXPECT_EQ(legend("switch"), legend_of("class"));
  page.expect_no_overflow(prefix + "composition_split", kCompositionBoxes);
  page.shot_scrolled(prefix + "composition_split", "#composition");
  driver.click("#composition-split");
  EXPECT_EQ(driver.until("document.querySelector('#composition [data-slot=split]').dataset.axis==='track'||null"),
            true);
}

void with_window(const std::function<void(AppWindow&, PageDriver&)>& drive, bool dark = false) {
  trv::testing::with_window("results", TRV_APP_FILES, drive, dark);
}

}  // namespace

TEST(PageResults, TwoRunsTheirLinesChartsAndComposition) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  DataFolder data(sample, "two_runs");
  trv::testing::TempDir saves;
  ASSERT_TRUE(platform::install_dialogs());
  with_window([&](AppWindow&, PageDriver& driver) {
    Page page(driver);
    page.open_screen();
    page.pick_rule(kBox);
    page.type_period("2023-01-01", "2024-12-31");
    const std::string first = page.run();
    EXPECT_TRUE(page.tab_shown("summary"));
    page.shot_scrolled("results_charts", "#monthly-chart");
    expect_histogram(page, first);
    const json monthly = resultsctl("results", first)["overview"]["monthly"];
    const json months = page.labels("#monthly-chart");
    page.expect_apart("#monthly-chart", months);
    page.expect_months_in_step(months, monthly);

    // Masked, the months keep their labels and the amounts go.
    page.toggle_mask();
    const json masked = page.labels("#monthly-chart");
    page.expect_apart("#monthly-chart", masked);
    page.expect_months_in_step(masked, monthly);
    EXPECT_EQ(driver.eval("/\\d円/.test(document.querySelector('#monthly-chart').textContent+"
                          "document.querySelector('#histogram-chart').textContent)"),
              false);
    page.shot_scrolled("results_charts_masked", "#monthly-chart");
    page.toggle_mask();

    // Ten years of months in the summary tab's place, masked or not: a
    // label every year or two, from a January.
    json results = resultsctl("results", first);
    json decade = json::array();
    for (int month = 0; month < 120; ++month) {
      const int m = month % 12 + 1;
      decade.push_back({{"month", std::to_string(2015 + month / 12) + (m < 10 ? "0" : "") + std::to_string(m)},
                        {"profit", (month % 3 - 1) * 10000},
                        {"n", 20}});
    }
    results["overview"]["monthly"] = decade;
    for (const bool mask : {false, true}) {
      results["mask"] = mask;
      const json drawn = driver.run(
          "const s=await import('./screens/summary.js');const box=document.createElement('div');"
          "box.id='decade';box.className='tab-panel';document.getElementById('tab-summary').after(box);"
          "s.drawSummary(box," + results.dump() + ");"
          "for(let i=0;i<100&&!box.querySelector('#monthly-chart svg');i+=1)"
          "await new Promise(function(r){setTimeout(r,20);});"
          "const out=(" + std::string(kLabels) + ")('#decade #monthly-chart');box.remove();return out;");
      page.expect_apart("ten years" + std::string(mask ? " masked" : ""), drawn);
      page.expect_months_in_step(drawn, decade);
    }

    driver.click("#tab-button-analysis");
    ASSERT_EQ(driver.until("document.getElementById('tab-analysis').dataset.drawn||null"), "true");
    expect_composition(page, first, "results_");

    // An export's answer names its file, under the document it came from.
    platform::set_file_dialog_hook([&](const platform::FileDialogRequest&) { return saves / "bets.csv"; });
    driver.click("#csv-bets");
    EXPECT_EQ(driver.until("document.getElementById('csv-line').textContent.indexOf(" +
                           PageDriver::literal((saves / "bets.csv").string()) + ")>=0||null"),
              true);
    platform::set_file_dialog_hook({});

    // Another rule's run: its results open on the summary, without the
    // earlier answer.
    page.pick_rule(kFavourite);
    page.type_period("2024-01-01", "2024-06-30");
    const std::string second = page.run();
    EXPECT_NE(second, first);
    EXPECT_TRUE(page.tab_shown("summary"));
    EXPECT_EQ(driver.eval("document.getElementById('tab-analysis').hidden"), true);
    EXPECT_EQ(page.text("#csv-line"), "");
    expect_histogram(page, second);
    page.shot_scrolled("results_second_run", "#results");
    page.shot_scrolled("results_second_charts", "#monthly-chart");
  });
}

TEST(PageResults, ChartsAndCompositionInTheDarkTheme) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  DataFolder data(sample, "dark");
  ASSERT_TRUE(platform::install_dialogs());
  with_window(
      [&](AppWindow&, PageDriver& driver) {
        Page page(driver);
        page.open_screen();
        page.pick_rule(kBox);
        page.type_period("2023-01-01", "2024-12-31");
        const std::string doc = page.run();
        page.shot_scrolled("dark_results_charts", "#monthly-chart");
        expect_histogram(page, doc);
        driver.click("#tab-button-analysis");
        ASSERT_EQ(driver.until("document.getElementById('tab-analysis').dataset.drawn||null"), "true");
        expect_composition(page, doc, "dark_results_");
      },
      true);
}
