// One edit from the rule editor's page, as the page measures it with
// performance.now(): the call, the answer and the redraw of the part it
// changed, on a rule of 30 conditions and 5 score tables. The rule is made
// through the page API first; then the page types a new lower bound into
// one condition row 200 times, each edit timed by the editor itself
// (#editor's data-edit-ms). Reports the median and the 95th percentile
// (budget: 30 ms and 60 ms). Needs a display (xvfb-run); skipped without.
// With TRV_BENCH_DB the edits' presets and counts run on the ten-year database.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/shell_texts.hpp"
#include "bridge/api.hpp"
#include "common/json.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"

namespace bridge = trv::bridge;
namespace platform = trv::platform;
using trv::common::json;

namespace {

constexpr int kEdits = 200;

// Evaluates an async function body in the page and answers its value
// (polled: the window's evaluation does not wait for a promise).
json run_async(platform::Window& view, const std::string& body, int slot) {
  const std::string name = "window.__trvBench" + std::to_string(slot);
  view.evaluate("(async function(){" + body + "\n})().then(function(v){" + name + "={v:v};},function(e){" + name +
                    "={e:String(e&&e.stack||e)};});0",
                std::chrono::seconds(10));
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < end) {
    const platform::EvalResult out = view.evaluate("JSON.stringify(" + name + "||null)", std::chrono::seconds(10));
    if (out.ok && out.value_json != "\"null\"") {
      const json got = json::parse(json::parse(out.value_json).get<std::string>());
      if (got.contains("e")) throw std::runtime_error(got["e"].get<std::string>());
      return got["v"];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("no answer from the page");
}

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
  await new Promise((r) => setTimeout(r, 1000));
  return (await window.trvEvents.post("edit_snapshot", {}, 20000)).snapshot.summary.cond_rows;
)JS";

// One edit typed into the first horse-filter row's lower bound; its time.
const char* kEdit = R"JS(
  const editor = document.getElementById("editor");
  const before = Number(editor.dataset.edits);
  const input = document.querySelector('#stage-filter [data-key$=":lo"]');
  input.value = String(Number(input.value) === 1 ? 2 : 1);
  input.dispatchEvent(new Event("change"));
  while (Number(editor.dataset.edits) === before) await new Promise((r) => requestAnimationFrame(r));
  return Number(editor.dataset.editMs);
)JS";

void PageEdit(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    state.SkipWithError("needs a display (xvfb-run)");
    return;
  }
  // A data folder of its own, over the ten-year database when there is one
  // (the presets and counts the edits start then run against it).
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("trv_bench_editor_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "master");
  if (const char* db = std::getenv("TRV_BENCH_DB"); db != nullptr && std::filesystem::is_regular_file(db)) {
    std::filesystem::create_symlink(db, dir / "master" / "trv_master.db");
  }
  ::setenv("TRV_GUI_WORKDIR", dir.c_str(), 1);
  ::setenv("TRV_NO_CRASH_DIALOG", "1", 1);
  if (!platform::install_dialogs()) {
    state.SkipWithError("GTK cannot start on this display");
    return;
  }
  auto api = std::make_shared<bridge::Api>();
  platform::WebWindowOptions options;
  options.title = "bench";
  options.app_dir = TRV_APP_FILES;
  options.page = std::string(trv::app::INDEX_HTML);
  options.width = options.min_width = trv::app::MIN_W;
  options.height = options.min_height = trv::app::MIN_H;
  std::weak_ptr<bridge::Api> weak = api;
  std::shared_ptr<platform::Window> view =
      platform::create_web_window(options, [weak](std::string_view message) -> std::string {
        const auto held = weak.lock();
        return held ? bridge::handle_page_message(*held, message) : R"({"ok":false,"kind":"Closed","detail":""})";
      });
  bridge::ApiAccess::set_window(*api, view.get());
  std::vector<double> ms;
  std::string failure;
  std::thread driver([&] {
    try {
      if (!view->wait_loaded(std::chrono::seconds(30))) throw std::runtime_error("the page did not load");
      int slot = 0;
      const json rows = run_async(*view, kBuild, ++slot);
      if (rows != 30) throw std::runtime_error("the rule has " + rows.dump() + " conditions");
      for (int i = 0; i < kEdits; ++i) ms.push_back(run_async(*view, kEdit, ++slot).get<double>());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    view->destroy();
  });
  platform::run_main_loop();
  driver.join();
  bridge::ApiAccess::shutdown(*api);
  std::filesystem::remove_all(dir);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  std::sort(ms.begin(), ms.end());
  for (auto _ : state) state.SetIterationTime(ms[ms.size() / 2] / 1000.0);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[(ms.size() * 95) / 100];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(PageEdit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
