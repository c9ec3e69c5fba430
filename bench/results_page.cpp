// The results screen of the ten-year document in the real page and web
// engine (needs a display: scripts/bench runs it under xvfb-run when there
// is none), at the window's minimum size. The typical rule runs once over
// the ten years of TRV_BENCH_DB through the page API in the window's data
// folder; the results screen is then opened once (the document read: cold)
// and, each time measured in the page with performance.now():
//   open: the results screen drawn again from results_open (the run panel,
//     the flow diagram, the CSV line) to all three tabs drawn (budget 1 s,
//     warm);
//   tab switch: to the analysis and the detail tab after that redraw
//     (kept as drawn: the document is unchanged), and back to the summary
//     (budget 150 ms);
//   detail page: the pager's next page of the detail tab (budget 100 ms);
//   masked: the share mask set and all three tabs drawn anew from their
//     masked payloads (what a changed document costs);
//   idle: nothing done, to the next painted frame (what a frame itself
//     costs on this display).
// The budgets are for the call and the redraw: NAME_ms (median, with
// NAME_p90_ms and NAME_max_ms) is the time until the redraw is done with
// its layout computed, split into NAME_call_ms (a page call outstanding:
// the host's answer and its parse), NAME_dom_ms (the page's own work
// between the calls) and NAME_layout_ms (the style and layout that a read
// of the layout then forces). NAME_painted_ms is the time to the next
// painted frame after that, to be read beside idle_ms: on a virtual
// display's software rendering a frame alone is a large share of it.
// NAME_late counts the times the page still changed in the two frames
// after the redraw (work put off to a frame of its own): it should be 0.
// TRV_RESULTS_PAGE_ROUNDS sets the rounds (default 10). Beside them the
// host's share, each call made on the driving thread with its answer
// written out as the page gets it: results_open, one axis card and a detail
// page, in wall and in the thread's CPU milliseconds (CPU time says more
// than wall time on a busy machine).

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/measure.hpp"
#include "bench/page_window.hpp"
#include "bench/window_folder.hpp"
#include "bridge/api.hpp"
#include "common/json.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/support/app_window.hpp"
#include "tests/support/page_script.hpp"

namespace {

namespace fs = std::filesystem;
namespace bridge = trv::bridge;
namespace platform = trv::platform;
using trv::common::json;
using trv::bench::page_value;
using trv::testing::PageScript;
using namespace std::chrono_literals;

int rounds() {
  const char* env = std::getenv("TRV_RESULTS_PAGE_ROUNDS");
  const int n = env ? std::atoi(env) : 10;
  return n > 0 ? n : 10;
}

// The page's own measurement: helpers of the rounds, defined once.
const char* kHelpers = R"js(
window.__trvBench = (async function () {
  const results = await import("./screens/results.js");
  const bridge = await import("./lib/bridge.js");
  // The time with a page call outstanding, from its message to its answer
  // parsed; calls made together count once.
  let outstanding = 0;
  let since = 0;
  let calls = 0;
  const post = window.trvEvents.post;
  window.trvEvents.post = function (...args) {
    if (outstanding++ === 0) since = performance.now();
    const answer = post.apply(this, args);
    const done = () => {
      if (--outstanding === 0) calls += performance.now() - since;
    };
    answer.then(done, done);
    return answer;
  };
  const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  // The work, then a read of the layout (the style and layout still owed
  // are computed there), then the wait to the next painted frame. Late:
  // the page still changed in the two frames after (work left to a later
  // frame is outside the redraw's time).
  const timed = async (work) => {
    calls = 0;
    const start = performance.now();
    await work();
    const worked = performance.now();
    void document.body.getBoundingClientRect().height;
    const laidOut = performance.now();
    let changes = 0;
    const seen = new MutationObserver((list) => {
      changes += list.length;
    });
    seen.observe(document.body, { childList: true, characterData: true, subtree: true });
    await frame();
    const painted = performance.now();
    await frame();
    changes += seen.takeRecords().length;
    seen.disconnect();
    return {
      call: calls,
      dom: worked - start - calls,
      layout: laidOut - worked,
      redraw: laidOut - start,
      painted: painted - start,
      late: changes > 0 ? 1 : 0,
    };
  };
  // The next page of the detail tab, by its pager, until its number shows.
  const nextPage = () => new Promise((done) => {
    const where = document.querySelector("#detail .pager-where");
    const before = where.textContent;
    const seen = new MutationObserver(() => {
      if (where.textContent !== before) {
        seen.disconnect();
        done();
      }
    });
    seen.observe(where, { childList: true, characterData: true, subtree: true });
    document.querySelector("#detail .pager [data-key=next]").click();
  });
  return {
    async round() {
      await results.select("summary");
      const open = await timed(async () => {
        await results.show();
        await results.select("analysis");
        await results.select("detail");
      });
      await results.select("summary");
      await results.show();
      const analysis = await timed(() => results.select("analysis"));
      const detail = await timed(() => results.select("detail"));
      const back = await timed(() => results.select("summary"));
      await results.select("detail");
      const pages = [];
      for (let i = 0; i < 5; i += 1) pages.push(await timed(nextPage));
      const idle = await timed(async () => {});
      await results.select("summary");
      await bridge.call("set_mask", { flag: true });
      const masked = await timed(async () => {
        await results.onMask();
        await results.select("analysis");
        await results.select("detail");
      });
      // Unmasked again, every tab drawn as the next round finds it.
      await bridge.call("set_mask", { flag: false });
      await results.onMask();
      await results.select("analysis");
      await results.select("detail");
      return { open, analysis, detail, back, pages, masked, idle };
    },
  };
})();
)js";

// One measured piece of work over the rounds, split as the page timed it.
struct Split {
  std::vector<double> call, dom, layout, redraw, painted;
  int late = 0;

  void add(const json& r) {
    call.push_back(r.at("call").get<double>());
    dom.push_back(r.at("dom").get<double>());
    layout.push_back(r.at("layout").get<double>());
    redraw.push_back(r.at("redraw").get<double>());
    painted.push_back(r.at("painted").get<double>());
    late += r.at("late").get<int>();
  }

  // The redraw as NAME_ms, NAME_p90_ms and NAME_max_ms, its parts and the
  // painted frame as medians, and NAME_late: how many times the page
  // still changed after it.
  void report(benchmark::State& state, const std::string& name) const {
    trv::bench::report_ms(state, name, redraw, 90);
    state.counters[name + "_call_ms"] = trv::bench::median(call);
    state.counters[name + "_dom_ms"] = trv::bench::median(dom);
    state.counters[name + "_layout_ms"] = trv::bench::median(layout);
    state.counters[name + "_painted_ms"] = trv::bench::median(painted);
    state.counters[name + "_late"] = late;
  }
};

struct Figures {
  Split open, analysis, detail, back, pages, masked;
  std::vector<double> idle;
  std::vector<double> host_open, host_open_cpu, host_axis, host_axis_cpu, host_detail, host_detail_cpu;
  double cold = 0;
  std::string error;
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One page operation as the window answers it (the answer as JSON text),
// its wall and CPU milliseconds added to `wall` and `cpu`.
void host_call(bridge::Api& api, const char* op, const json& args, std::vector<double>& wall,
               std::vector<double>& cpu) {
  const double cpu0 = thread_cpu_ms();
  const auto wall0 = std::chrono::steady_clock::now();
  const trv::common::ordered_json answer = api.call(op, args);
  const std::string text = answer.dump();
  wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count());
  cpu.push_back(thread_cpu_ms() - cpu0);
  if (answer.value("ok", false) != true) throw std::runtime_error(std::string(op) + ": " + text.substr(0, 400));
}

// Drives the page from beside the GTK main loop.
void drive(bridge::Api& api, platform::Window& window, const trv::bench::WindowFolder& folder, Figures& out) {
  PageScript page(window, 900s);
  trv::bench::wait_home(window, page);
  // The ten-year run, started as the page starts it; its document becomes
  // the one the results screen shows.
  const auto ok = [](const trv::common::ordered_json& answer, const char* op) {
    if (answer.value("ok", false) != true) throw std::runtime_error(std::string(op) + ": " + answer.dump());
    return json::parse(answer.dump());
  };
  ok(api.call("edit_open_path", {{"path", folder.rule().string()}}), "edit_open_path");
  const json settings = trv::bench::WindowFolder::settings(ok(api.call("run_open", json::object()), "run_open"), 10);
  ok(api.call("run_start", {{"settings", settings}}), "run_start");
  while (bridge::ApiAccess::jobs(api)->holder()) std::this_thread::sleep_for(100ms);

  // The first opening reads the document.
  out.cold = page_value(page.run("const start=performance.now();"
                           "document.querySelector('nav.screens button[data-screen=results]').click();"
                           "for(;;){const r=document.getElementById('results');"
                           "if(r&&r.dataset.draws==='1')break;await new Promise(function(d){setTimeout(d,5);});}"
                           "return performance.now()-start;"),
                  "the first opening")
                 .get<double>();
  page_value(page.run(std::string(kHelpers) + "await window.__trvBench;return true;"), "the measurement helpers");
  page_value(page.run("await (await window.__trvBench).round();return true;"), "the warm-up round");
  for (int i = 0; i < rounds(); ++i) {
    const json r = page_value(page.run("return await (await window.__trvBench).round();"), "a round");
    out.open.add(r.at("open"));
    out.analysis.add(r.at("analysis"));
    out.detail.add(r.at("detail"));
    out.back.add(r.at("back"));
    out.masked.add(r.at("masked"));
    out.idle.push_back(r.at("idle").at("painted").get<double>());
    for (const json& p : r.at("pages")) out.pages.add(p);
  }
  for (int i = 0; i < rounds(); ++i) {
    host_call(api, "results_open", json::object(), out.host_open, out.host_open_cpu);
    host_call(api, "results_axes", {{"axis", "odds"}}, out.host_axis, out.host_axis_cpu);
    host_call(api, "results_detail", {{"page_no", 2 + i % 5}}, out.host_detail, out.host_detail_cpu);
  }
}

void BM_ResultsInThePage(benchmark::State& state) {
  const char* db = trv::bench::bench_db(state);
  if (db == nullptr) return;
  if (!trv::bench::window_ready(state)) return;
  const trv::bench::WindowFolder folder(db);
  Figures figures;
  for (auto _ : state) {
    trv::testing::AppWindow app("results", TRV_APP_FILES);
    figures.error = trv::bench::drive_window(app, [&] { drive(*app.api, *app.view, folder, figures); });
  }
  if (!figures.error.empty()) {
    state.SkipWithError(figures.error.c_str());
    return;
  }
  state.counters["cold_open_ms"] = figures.cold;
  state.SetLabel("NAME_ms = call + dom + layout (forced): the redraw done; NAME_painted_ms beside it, idle_ms a frame alone");
  figures.open.report(state, "open");
  figures.analysis.report(state, "tab_analysis");
  figures.detail.report(state, "tab_detail");
  figures.back.report(state, "tab_back");
  figures.pages.report(state, "detail_page");
  figures.masked.report(state, "masked");
  trv::bench::report_ms(state, "idle", figures.idle, 90);
  state.counters["host_open_ms"] = trv::bench::median(figures.host_open);
  state.counters["host_open_cpu_ms"] = trv::bench::median(figures.host_open_cpu);
  state.counters["host_axis_ms"] = trv::bench::median(figures.host_axis);
  state.counters["host_axis_cpu_ms"] = trv::bench::median(figures.host_axis_cpu);
  state.counters["host_detail_ms"] = trv::bench::median(figures.host_detail);
  state.counters["host_detail_cpu_ms"] = trv::bench::median(figures.host_detail_cpu);
  state.counters["rounds"] = static_cast<double>(figures.open.redraw.size());
}

BENCHMARK(BM_ResultsInThePage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
