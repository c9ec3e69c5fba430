// One edit from the rule editor's page, measured in the page with
// performance.now(): the call, the answer and the redraw of the stage it
// changed up to the next painted frame, on a rule of 30 conditions and 5
// score tables, in the real window at its minimum size over the ten-year
// database (presets and counts from its sources). The rule is made through
// the page's own edit calls first; then a new lower bound is typed into one
// horse-filter row and one race-condition row, 100 times each. Reports the
// median, the 95th percentile and the largest (budget: 30 ms and 60 ms),
// and the editor's own figure (#editor's data-edit-ms: up to the end of the
// redraw, before layout; data-call-ms: the part until the answer came) and
// an idle frame's. Needs a display: scripts/bench runs it under
// xvfb-run when there is none.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "bench/page_window.hpp"
#include "bench/window_folder.hpp"
#include "bridge/api.hpp"
#include "common/json.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/support/app_window.hpp"
#include "tests/support/page_script.hpp"

namespace {

namespace bridge = trv::bridge;
namespace platform = trv::platform;
using trv::common::json;
using trv::bench::page_value;
using trv::testing::PageScript;
using namespace std::chrono_literals;

constexpr int kEdits = 100;

// The rule: 15 rows in each tree, 5 score tables on range columns.
const char* kBuild = R"JS(
  const post = (op, args) => window.trvEvents.post("edit_op", {op, args}, 20000);
  document.querySelector("nav.screens button[data-screen=editor]").click();
  for (let i = 0; i < 15; i++) {
    await post("add_condition", {parent_id: null, element: "race_cond"});
    await post("add_condition", {parent_id: null});
  }
  const snap = (await window.trvEvents.post("edit_snapshot", {}, 20000)).snapshot;
  for (const node of snap.nodes) {
    await post("set_text", {nid: node.nid, field: "lo", text: "1"});
    await post("set_text", {nid: node.nid, field: "hi", text: "9"});
  }
  for (const node of snap.race.nodes) {
    await post("set_text", {nid: node.nid, field: "lo", text: "1000", element: "race_cond"});
    await post("set_text", {nid: node.nid, field: "hi", text: "3000", element: "race_cond"});
  }
  for (const col of ["age", "prev_finish_pos", "prev_popularity", "prev_gap_days", "weight_carried_x10"]) {
    await post("score_add_table", {col});
  }
  // The screen drawn again from the host, as on arrival.
  document.querySelector("nav.screens button[data-screen=home]").click();
  document.querySelector("nav.screens button[data-screen=editor]").click();
  await new Promise((r) => setTimeout(r, 2000));
  const after = (await window.trvEvents.post("edit_snapshot", {}, 20000)).snapshot;
  return {rows: after.summary.cond_rows, tables: after.score.tables.length};
)JS";

// One edit typed into the first lower bound of `stage`: its time to the
// next painted frame and the editor's own figure.
std::string edit_script(const std::string& stage, const std::string& a, const std::string& b) {
  return R"JS(
  const editor = document.getElementById("editor");
  const before = Number(editor.dataset.edits);
  const input = document.querySelector('#)JS" + stage + R"JS( [data-key$=":lo"]');
  const start = performance.now();
  input.value = input.value === ")JS" + a + R"JS(" ? ")JS" + b + R"JS(" : ")JS" + a + R"JS(";
  input.dispatchEvent(new Event("change", {bubbles: true}));
  while (Number(editor.dataset.edits) === before) await new Promise((r) => setTimeout(r, 0));
  void document.body.offsetHeight;
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  return {painted: performance.now() - start, own: Number(editor.dataset.editMs),
    call: Number(editor.dataset.callMs), drawn: editor.dataset.drawn || ""};
)JS";
}

// The next painted frame with nothing changed: what every figure above
// includes of the display's own pace.
const char* kIdleFrame = R"JS(
  const start = performance.now();
  void document.body.offsetHeight;
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  return performance.now() - start;
)JS";

struct Figures {
  std::vector<double> filter, race, own, call, idle;
  std::map<std::string, int> drawn;  // parts drawn again, counted over every edit
  std::string error;
};

// Counts each part named in `parts` (space-separated) under `edit`.
void tally(std::map<std::string, int>& counts, const std::string& edit, const std::string& parts) {
  std::istringstream words(parts);
  for (std::string part; words >> part;) ++counts[edit + "_drew_" + part];
}

void drive(platform::Window& window, Figures& out) {
  PageScript page(window, 120s);
  trv::bench::wait_home(window, page);
  const json built = page_value(page.run(kBuild), "the rule");
  if (built.value("rows", 0) != 30 || built.value("tables", 0) != 5) {
    throw std::runtime_error("the rule has " + built.dump());
  }
  const std::string filter = edit_script("stage-filter", "1", "2");
  const std::string race = edit_script("stage-race", "1000", "1100");
  for (int i = 0; i < kEdits; ++i) {
    const json f = page_value(page.run(filter), "a filter edit");
    out.filter.push_back(f.at("painted").get<double>());
    out.own.push_back(f.at("own").get<double>());
    out.call.push_back(f.at("call").get<double>());
    tally(out.drawn, "filter_edit", f.at("drawn").get<std::string>());
    const json r = page_value(page.run(race), "a race edit");
    out.race.push_back(r.at("painted").get<double>());
    out.own.push_back(r.at("own").get<double>());
    out.call.push_back(r.at("call").get<double>());
    tally(out.drawn, "race_edit", r.at("drawn").get<std::string>());
    out.idle.push_back(page_value(page.run(kIdleFrame), "an idle frame").get<double>());
  }
}

void BM_EditInThePage(benchmark::State& state) {
  const char* db = trv::bench::bench_db(state);
  if (db == nullptr) return;
  if (!trv::bench::window_ready(state)) return;
  const trv::bench::WindowFolder folder(db);
  Figures figures;
  for (auto _ : state) {
    bridge::ApiParts parts;
    parts.master_sources = true;
    trv::testing::AppWindow app("editor", TRV_APP_FILES, std::move(parts));
    figures.error = trv::bench::drive_window(app, [&] { drive(*app.view, figures); });
  }
  if (!figures.error.empty()) {
    state.SkipWithError(figures.error.c_str());
    return;
  }
  std::vector<double> all = figures.filter;
  all.insert(all.end(), figures.race.begin(), figures.race.end());
  trv::bench::report_ms(state, "edit", all, 95);
  trv::bench::report_ms(state, "filter_edit", figures.filter, 95);
  trv::bench::report_ms(state, "race_edit", figures.race, 95);
  trv::bench::report_ms(state, "own", figures.own, 95);
  trv::bench::report_ms(state, "own_call", figures.call, 95);
  trv::bench::report_ms(state, "idle_frame", figures.idle, 95);
  for (const auto& [name, n] : figures.drawn) state.counters[name] = n;
}
BENCHMARK(BM_EditInThePage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
