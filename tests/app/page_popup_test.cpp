// The per-value statistics popup in the real page over the sample race
// database: a rule with filter conditions is opened in the editing session;
// the popup opened on a numeric condition shows the cache being made, then
// the value graph (bars over a count scale, the rates, the yearly spreads,
// the whole's average in front), the threshold graph, the slider and the
// preview, each against the payload the host sent; the slider, a step and a
// typed bound (settled by the host, with its note) move the bounds, a range
// lights the parts of the bins it counts, and the write-back changes the
// condition in the session with the focus kept, then given back to the row
// on closing; a category condition shows its table, a workout condition its
// bars, and a rule without a race date range the one line saying why.
// Every form is a screenshot at the window's minimum size, light and dark.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "bridge/api.hpp"
#include "engine/rules/rule_store.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/app/support.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_look.hpp"
#include "tests/support/page_window.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace bridge = trv::bridge;
using trv::common::json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

// A data folder over the sample database with two rules: one with a race
// date range and three filter conditions, one without a date range. Emptied
// at the start, its cache folder too, so the cache is built in the window.
class PopupFolder : public trv::testing::PageDataFolder {
 public:
  PopupFolder(const fs::path& sample, const std::string& name) : PageDataFolder("page_popup", name) {
    trv::testing::link_master_db(path(), sample);
    fs::create_directories(path() / "rules");
    const json race = {{"op", "and"},
                       {"items",
                        {{{"col", "date"}, {"cmp", "between"}, {"lo", "2023-01-01"}, {"hi", "2024-12-31"}},
                         {{"col", "distance"}, {"cmp", "between"}, {"lo", 1200}, {"hi", 2000}}}}};
    const json filter = {{"op", "and"},
                         {"items",
                          {{{"col", "tansho_odds_x10"}, {"cmp", "between"}, {"lo", 10}, {"hi", 300}},
                           {{"col", "sex"}, {"cmp", "in"}, {"values", {"1", "2"}}},
                           {{"col", "horse_weight"}, {"cmp", "between"}, {"lo", 400}, {"hi", 540}},
                           {{"col", "training_hanro_lap1_x10"}, {"cmp", "between"}, {"lo", 110}, {"hi", 140}}}}};
    json doc = trv::engine::load_rule(fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/tansho_favourite.json");
    doc["elements"]["race_cond"] = race;
    doc["elements"]["filter"] = filter;
    trv::engine::save_rule(trv::engine::new_rule_document(doc["elements"], "値ごと"), rule());
    doc["elements"]["race_cond"] = {
        {"op", "and"}, {"items", {{{"col", "distance"}, {"cmp", "between"}, {"lo", 1200}, {"hi", 2000}}}}};
    trv::engine::save_rule(trv::engine::new_rule_document(doc["elements"], "開催日なし"), undated());
  }
  fs::path rule() const { return path() / "rules" / "popup.json"; }
  fs::path undated() const { return path() / "rules" / "undated.json"; }
};

// The window with the sources over the master database, as the application has it.
bridge::ApiParts master_parts() {
  bridge::ApiParts p;
  p.master_sources = true;
  return p;
}

class Popup : public trv::testing::PageLook {
 public:
  Popup(PageDriver& page, bool dark) : PageLook(page), prefix_(dark ? "dark_" : "") {}

  // Opens a rule file in the session; the filter conditions' nids by column.
  json open_rule(const fs::path& rule) {
    return page_.run("const {call} = await import('./lib/bridge.js');"
                     "const a = await call('edit_open_path', {path: " + PageDriver::literal(rule.string()) + "});"
                     "if (!a.ok) throw new Error(JSON.stringify(a));"
                     "const out = {}; for (const n of a.snapshot.nodes) if (n.col) out[n.col] = n.nid; return out;");
  }
  // Opens the popup as a user does: the editor screen, then the condition
  // row's statistics button.
  void open(const std::string& nid) {
    // A popup still open is closed first, as a user would.
    if (page_.eval("(function(){var d=document.querySelector('.fs-dialog');return !!(d&&d.open);})()") == true) {
      page_.key("Escape");
      ASSERT_EQ(page_.until("!document.querySelector('.fs-dialog').open||null"), true);
    }
    page_.eval("(function(){if(!window.__fsHeard){window.__fsHeard=true;window.trvEvents.listen('factor',"
               "function(e){if(e.type==='factor')window.__fsPayload=e.payload;});}window.__fsPayload=null;"
               "return true;})()");
    page_.click("nav.screens button[data-screen=editor]");
    const std::string button = ".factor-open[data-nid=\"" + nid + "\"]";
    ASSERT_EQ(page_.until("document.querySelector(" + PageDriver::literal(button) + ")!==null||null"), true) << nid;
    page_.click(button);
    ASSERT_EQ(page_.until("document.querySelector('.fs-dialog')&&document.querySelector('.fs-dialog').open||null"),
              true);
  }
  // The numbers of the last factor event the page heard.
  json payload() { return page_.eval("window.__fsPayload||null"); }
  // What the host answers the open popup for a typed bound (Enter in the
  // field), asked directly with the popup's token.
  json confirm(const std::string& nid, const std::string& text, const std::string& which, int other) {
    return page_.run("const {call} = await import('./lib/bridge.js');"
                     "return await call('factor_stats_view', {nid: " + PageDriver::literal(nid) +
                     ", token: Number(document.querySelector('.fs-dialog').dataset.token), text: " +
                     PageDriver::literal(text) + ", which: " + PageDriver::literal(which) +
                     ", cur: 0, other: " + std::to_string(other) + "});");
  }
  // The bounds the editor's row shows for a condition.
  std::string row_values(const std::string& nid) {
    const std::string row = ".cond-row[data-nid=\"" + nid + "\"] input";
    const json out = page_.eval("Array.from(document.querySelectorAll(" + PageDriver::literal(row) +
                                ")).map(function(i){return i.value;}).join(' ')");
    return out.is_string() ? out.get<std::string>() : "";
  }
  // Waits until the bars or the category table stand (the cache build may come first).
  bool drawn(const std::string& selector) {
    for (int i = 0; i < 600; ++i) {
      if (page_.eval("document.querySelector(" + PageDriver::literal(selector) + ")!==null") == true) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
  void shot(const std::string& name) {
    PageLook::shot(prefix_ + name);
    EXPECT_EQ(page_.eval("(function(){var d=document.querySelector('.fs-dialog');"
                         "return !d||d.scrollWidth<=d.clientWidth+1;})()"),
              true)
        << name << ": the popup overflows sideways";
  }
  std::string field() {
    const json v = page_.eval("document.querySelector('.fs-field').value");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // The texts of a condition as the session holds it.
  json condition(const std::string& nid) {
    return page_.run("const {call} = await import('./lib/bridge.js');"
                     "const s = await call('edit_snapshot', {});"
                     "return s.snapshot.nodes.find(n => n.nid === " + PageDriver::literal(nid) + ").texts;");
  }

 private:
  std::string prefix_;
};

// What the page draws of the payload's figures, read from the page.
const char* kBinTable =
    "[...document.querySelectorAll('.fs-bins tbody tr')].map(function(tr){"
    "return [...tr.children].map(function(c){return c.firstChild?c.firstChild.textContent:'';});})";
// The part of each bar lit, by bin: [from, to] in fractions of its width.
const char* kLit =
    "[...document.querySelectorAll('.fs-lit')].map(function(r){var b=r.previousElementSibling;"
    "var x=Number(b.getAttribute('x')),w=Number(b.getAttribute('width'));"
    "return [Number(r.dataset.bin),(Number(r.getAttribute('x'))-x)/w,"
    "(Number(r.getAttribute('x'))+Number(r.getAttribute('width'))-x)/w];})";

void every_form(const fs::path& db, bool dark) {
  PopupFolder folder(db, dark ? "dark" : "light");
  ASSERT_TRUE(trv::platform::install_dialogs());  // the theme is set on GTK's own settings
  trv::testing::with_window(
      "popup", TRV_APP_FILES,
      [&](trv::testing::AppWindow&, PageDriver& page) {
        EXPECT_EQ(page.eval("matchMedia('(prefers-color-scheme: dark)').matches"), dark);
        Popup popup(page, dark);
        const json nids = popup.open_rule(folder.rule());
        ASSERT_TRUE(nids.contains("tansho_odds_x10")) << nids.dump();
        const std::string odds = nids["tansho_odds_x10"];
        popup.open(odds);
        // The cache is made first: the progress stands in for the numbers.
        ASSERT_EQ(page.until("document.querySelector('.fs-progress,.fs-bars')!==null||null"), true);
        if (page.eval("document.querySelector('.fs-progress')!==null") == true) popup.shot("popup_building");
        ASSERT_TRUE(popup.drawn(".fs-bars")) << popup.text(".fs-body");
        const json payload = popup.payload();
        ASSERT_TRUE(payload.contains("bins")) << payload.dump().substr(0, 200);
        const json& words = payload["words"];
        // The condition 1.0 to 30.0 opens as "at most 30.0".
        EXPECT_EQ(page.eval("document.querySelector('.fs-mode input:checked').value"), "le");
        EXPECT_EQ(popup.field(), "30.0");
        EXPECT_EQ(page.eval("document.querySelectorAll('.fs-bar').length"), payload["bins"].size());
        EXPECT_EQ(popup.text(".fs-fixed"), words["fixed_filter_note"]);
        // The bars stand over a count scale; the whole's average is drawn
        // after (in front of) every bar.
        EXPECT_GE(page.eval("document.querySelectorAll('.fs-bars .chart-grid line').length").get<int>(), 3);
        EXPECT_EQ(page.eval("(function(){var s=document.querySelector('.fs-bars'),b=s.querySelectorAll('.fs-bar');"
                            "return !!(s.querySelector('.fs-avg').compareDocumentPosition(b[b.length-1])&"
                            "Node.DOCUMENT_POSITION_PRECEDING);})()"),
                  true);
        // A yearly spread a bin that has one, as a vertical line.
        int spreads = 0;
        for (const auto& bin : payload["bins"]) spreads += bin["years"]["stake_equal"].is_null() ? 0 : 1;
        EXPECT_GT(spreads, 0) << "two years of races give spreads";
        EXPECT_EQ(page.eval("[...document.querySelectorAll('.fs-bars .fs-years')].filter(function(l){"
                            "return l.getAttribute('x1')===l.getAttribute('x2');}).length"),
                  spreads);
        // The bin table holds the payload's figures, the reference mark on
        // the bins under 300 horses.
        page.click(".fs-table-details summary");
        json table = json::array();
        int references = 0;
        for (const auto& bin : payload["bins"]) {
          json row = {bin["label"], bin["n_text"]};
          for (const char* rate : {"win", "place", "stake_equal", "payout_equal", "place_recovery"}) {
            row.push_back(bin["texts"][rate]);
          }
          row.push_back(bin["year_texts"]["stake_equal"]);
          row.push_back(bin["year_texts"]["payout_equal"]);
          table.push_back(row);
          references += bin["reference"].get<bool>() ? 1 : 0;
        }
        EXPECT_EQ(page.eval(kBinTable), table);
        EXPECT_EQ(page.eval("[...document.querySelectorAll('.fs-bins .fs-ref-mark')].filter(function(m){"
                            "return m.textContent===" + PageDriver::literal(words["reference"]) + ";}).length"),
                  references);
        popup.shot("popup_numeric");
        page.eval("document.querySelector('.fs-bins').scrollIntoView({block:'start'})");
        popup.shot("popup_bin_table");
        page.eval("document.querySelector('.fs-views').scrollIntoView({block:'start'})");
        // The knob stands under the last bar the bound lights.
        const std::string knob_bin = "Math.floor(Number(document.querySelector('.fs-slider').value)/1000)";
        const std::string last_on = "Math.max(...[...document.querySelectorAll('.fs-lit')].map(function(r){"
                                    "return Number(r.dataset.bin);}))";
        EXPECT_EQ(page.eval(knob_bin + "===" + last_on), true);
        // The keyboard reaches the popup's controls.
        page.key("Tab");
        EXPECT_EQ(page.eval("document.querySelector('.fs-dialog').contains(document.activeElement)"), true);

        // The threshold graph: a bar a bin of what "at most" its end keeps,
        // its table the payload's state rows, the bounds' row marked.
        page.click("[data-key='fs-view:threshold']");
        ASSERT_TRUE(popup.drawn(".fs-threshold"));
        const json& states = payload["states"]["le"];
        EXPECT_EQ(page.eval("document.querySelectorAll('.fs-threshold .fs-bar').length"), states.size());
        json headings = json::array();
        for (const auto& state : states) headings.push_back(state["heading"]);
        EXPECT_EQ(page.eval("[...document.querySelectorAll('.fs-states tbody th')].map(function(t){"
                            "return t.firstChild.textContent;})"),
                  headings);
        // 30.0 lies inside its bin: no row's end is the bound.
        EXPECT_EQ(page.eval("document.querySelectorAll('.fs-states tr.fs-current').length"), 0);
        // A bound on a bin's end marks its row, whose horses kept are those
        // the host counts for the bound.
        const json& state = states[2];
        popup.type_over(".fs-field", state["hi_text"], " Return");
        EXPECT_EQ(page.until("document.querySelector('.fs-states tr.fs-current')!==null||null"), true);
        EXPECT_EQ(page.eval("document.querySelector('.fs-states tr.fs-current th').firstChild.textContent"),
                  state["heading"]);
        EXPECT_EQ(page.eval("document.querySelector('.fs-states tr.fs-current td').textContent"),
                  state["preview"][0][0]);
        EXPECT_EQ(page.eval("document.querySelector('.fs-preview-table tbody td').textContent"),
                  state["preview"][0][0]);
        popup.shot("popup_threshold");
        popup.type_over(".fs-field", "30.0", " Return");
        EXPECT_EQ(page.until("document.querySelectorAll('.fs-states tr.fs-current').length===0||null"), true);
        // A range cannot use it: the value graph stands, with the host's note.
        page.click("[data-key='fs-mode:range']");
        EXPECT_EQ(page.until("document.querySelector('.fs-chart').dataset.view==='value'||null"), true);
        EXPECT_EQ(popup.text(".fs-view-note"), words["view_note"]);
        EXPECT_EQ(page.eval("document.querySelector(\"[data-key='fs-view:threshold']\").getAttribute('aria-disabled')"),
                  "true");
        page.click("[data-key='fs-mode:le']");
        EXPECT_EQ(page.until("document.querySelector('.fs-chart').dataset.view==='threshold'||null"), true);
        page.click("[data-key='fs-view:value']");
        ASSERT_TRUE(popup.drawn(".fs-chart[data-view=value] .fs-bars"));

        // The slider: a click on its middle moves the bound to a tick there.
        const std::string written = popup.text(".fs-write");
        page.click(".fs-slider");
        EXPECT_EQ(page.until("document.querySelector('.fs-field').value!=='30.0'||null"), true);
        EXPECT_NE(popup.text(".fs-write"), written);
        // The middle of the slider is the middle of the chart, and the bars lit end under the knob.
        EXPECT_EQ(page.eval("Math.abs(" + knob_bin + "-(document.querySelectorAll('.fs-bar').length-1)/2)<=1"), true)
            << page.eval("document.querySelector('.fs-slider').value").dump();
        EXPECT_EQ(page.eval(knob_bin + "===" + last_on), true);
        // One step down from where it stands, and an arrow key one step back up.
        const std::string at = popup.field();
        page.click(".fs-knob .fs-step");
        EXPECT_EQ(page.until("document.querySelector('.fs-field').value!==" + PageDriver::literal(at) + "||null"), true);
        page.eval("document.querySelector('.fs-slider').focus()");
        page.key("Right");
        EXPECT_EQ(page.until("document.querySelector('.fs-field').value===" + PageDriver::literal(at) + "||null"), true)
            << popup.field();
        // A typed bound between ticks: the host settles it and says so.
        page.click(".fs-field");
        page.key("ctrl+a BackSpace 1 2 period 3 5 Return");
        EXPECT_EQ(page.until("document.querySelector('.fs-field').value==='12.4'||null"), true) << popup.field();
        EXPECT_NE(popup.text(".fs-snap").find("0.1"), std::string::npos) << popup.text(".fs-snap");
        popup.shot("popup_numeric_typed");
        // Written back into the condition through the session; the focus
        // stays on the button pressed while the editor redraws the row.
        page.click(".fs-apply-button");
        EXPECT_EQ(page.until("document.querySelector('.fs-undo')!==null||null"), true);
        const json row = popup.condition(odds);
        EXPECT_EQ(row["lo"], "1.0") << row.dump();
        EXPECT_EQ(row["hi"], "12.4") << row.dump();
        // The editor behind the popup redrew its row from the same edit.
        EXPECT_NE(popup.row_values(odds).find("12.4"), std::string::npos) << popup.row_values(odds);
        EXPECT_EQ(page.eval("document.activeElement.dataset.key"), "fs-apply");
        // Closed, the focus is back on the row's button, drawn anew, and Tab goes on from it.
        page.key("Escape");
        EXPECT_EQ(page.until("!document.querySelector('.fs-dialog').open||null"), true);
        EXPECT_EQ(page.until("document.activeElement.dataset.key===" + PageDriver::literal(odds + ":factor") + "||null"),
                  true);
        page.key("Tab");
        EXPECT_EQ(page.eval("(function(){var a=document.activeElement;return a!==document.body&&"
                            "a.dataset.key!==" + PageDriver::literal(odds + ":factor") + ";})()"),
                  true);
        // The line that told of the write-back stands until the next step.
        EXPECT_EQ(popup.text("#status"), words["applied"]);

        // A range inside bins: the bars light the parts the bounds count
        // (the row's span, by ticks), and the count is the host's.
        const std::string weight = nids["horse_weight"];
        popup.open(weight);
        ASSERT_TRUE(popup.drawn(".fs-bars"));
        EXPECT_EQ(popup.text("#status"), "");
        if (page.eval("document.querySelector('.fs-mode input:checked').value") != "range") {
          page.click("[data-key='fs-mode:range']");
          ASSERT_TRUE(popup.drawn(".fs-field[data-side=lo]"));
        }
        popup.type_over(".fs-field[data-side=hi]", "513", " Return");
        EXPECT_EQ(page.until("document.querySelector('.fs-field[data-side=hi]').value==='513'||null"), true);
        popup.type_over(".fs-field[data-side=lo]", "465", " Return");
        EXPECT_EQ(page.until("document.querySelector('.fs-field[data-side=lo]').value==='465'||null"), true);
        popup.settle();
        const json hi = popup.confirm(weight, "513", "hi", 0);
        ASSERT_TRUE(hi.contains("index")) << hi.dump();
        const json lo = popup.confirm(weight, "465", "lo", hi["index"].get<int>());
        ASSERT_TRUE(lo.contains("row")) << lo.dump();
        const json& span = lo["row"]["span"];
        json lit = json::array();
        for (int k = span[0].get<int>() / 1000; k * 1000 < span[1].get<int>(); ++k) {
          const double from = std::max(span[0].get<int>() - k * 1000, 0) / 1000.0;
          const double to = std::min(span[1].get<int>() - k * 1000, 1000) / 1000.0;
          lit.push_back({k, from, to});
        }
        const json shown_lit = page.eval(kLit);
        ASSERT_EQ(shown_lit.size(), lit.size()) << shown_lit.dump() << " " << lit.dump();
        for (std::size_t k = 0; k < lit.size(); ++k) {
          EXPECT_EQ(shown_lit[k][0], lit[k][0]);
          EXPECT_NEAR(shown_lit[k][1].get<double>(), lit[k][1].get<double>(), 0.01) << k;
          EXPECT_NEAR(shown_lit[k][2].get<double>(), lit[k][2].get<double>(), 0.01) << k;
        }
        EXPECT_GT(lit[0][1].get<double>(), 0.0) << "465 lies inside its bin";
        EXPECT_LT(lit.back()[2].get<double>(), 1.0) << "513 lies inside its bin";
        EXPECT_EQ(page.eval("document.querySelector('.fs-preview-table tbody td').textContent"),
                  lo["row"]["preview"][0][0]);
        popup.shot("popup_range_lit");
        // Written back and closed by its 閉じる button from the keyboard:
        // the focus is back on the row's button and Tab goes on from it.
        page.click(".fs-apply-button");
        EXPECT_EQ(page.until("document.querySelector('.fs-undo')!==null||null"), true);
        page.eval("document.querySelector('.fs-close').focus()");
        page.key("Return");
        EXPECT_EQ(page.until("!document.querySelector('.fs-dialog').open||null"), true);
        EXPECT_EQ(page.until("document.activeElement.dataset.key===" + PageDriver::literal(weight + ":factor") + "||null"),
                  true)
            << page.eval("document.activeElement.outerHTML.slice(0,120)");
        page.key("Tab");
        EXPECT_EQ(page.eval("(function(){var a=document.activeElement;return a!==document.body&&"
                            "a.dataset.key!==" + PageDriver::literal(weight + ":factor") + ";})()"),
                  true);

        // The category form.
        popup.open(nids["sex"]);
        ASSERT_TRUE(popup.drawn(".fs-cats")) << popup.text(".fs-body");
        EXPECT_GE(page.eval("document.querySelectorAll('.fs-cats input:checked').length").get<int>(), 1);
        popup.shot("popup_category");
        page.key("Escape");
        EXPECT_EQ(page.until("!document.querySelector('.fs-dialog').open||null"), true);

        // A workout column: its bars, from the views or from the workout cache.
        ASSERT_TRUE(nids.contains("training_hanro_lap1_x10")) << nids.dump();
        popup.open(nids["training_hanro_lap1_x10"]);
        ASSERT_TRUE(popup.drawn(".fs-bars")) << popup.text(".fs-body");
        EXPECT_GT(page.eval("document.querySelectorAll('.fs-bar').length").get<int>(), 3);
        popup.shot("popup_workout");
        page.key("Escape");
        EXPECT_EQ(page.until("!document.querySelector('.fs-dialog').open||null"), true);

        // A rule without a race date range: the one line saying why.
        const json undated = popup.open_rule(folder.undated());
        popup.open(undated["horse_weight"]);
        EXPECT_EQ(page.until("document.querySelector('.fs-line')&&"
                             "document.querySelector('.fs-line').textContent.length>0||null"),
                  true);
        EXPECT_EQ(popup.text(".fs-line"), "ルールの①の開催日を範囲で入れると使えます");
        popup.shot("popup_unavailable");
      },
      dark, master_parts());
}

}  // namespace

TEST(PagePopup, EveryFormFromTheBuildToTheWriteBack) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(db);
  every_form(db, false);
}

TEST(PagePopup, EveryFormInTheDarkTheme) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(db);
  every_form(db, true);
}
