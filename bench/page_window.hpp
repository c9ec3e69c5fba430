#pragma once
// A page benchmark's window: a display and the toolkit to open it on, and a
// run of the page driven from a thread beside the GTK main loop, the page
// API shut down after it.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/measure.hpp"
#include "bridge/api.hpp"
#include "common/json.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/support/app_window.hpp"
#include "tests/support/page_script.hpp"

namespace trv::bench {

// True when windows can be opened; otherwise the benchmark is marked skipped.
inline bool window_ready(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !platform::install_dialogs()) {
    state.SkipWithError("needs a display (scripts/bench runs this under xvfb-run without one)");
    return false;
  }
  return true;
}

// Runs `drive` over `app`'s window until it returns, then closes the window
// and shuts its page API down; what `drive` threw, as text (empty: nothing).
inline std::string drive_window(testing::AppWindow& app, const std::function<void()>& drive) {
  std::string error;
  std::thread driver([&] {
    try {
      drive();
    } catch (const std::exception& e) {
      error = e.what();
    }
    app.view->destroy();
  });
  platform::run_main_loop();
  driver.join();
  bridge::ApiAccess::set_window(*app.api, nullptr);
  bridge::ApiAccess::shutdown(*app.api);
  return error;
}

// The value of a page script's answer; a failed one ends the benchmark's run
// with what failed.
inline common::json page_value(const testing::PageScript::Answer& answer, const std::string& what) {
  if (!answer.ok) throw std::runtime_error(what + ": " + answer.error);
  return answer.value;
}

// Waits until the page has loaded and drawn its home screen.
inline void wait_home(platform::Window& window, testing::PageScript& page) {
  using namespace std::chrono_literals;
  if (!window.wait_loaded(60s) || page.until("document.querySelector('#home[data-state]')!==null||null") != true) {
    throw std::runtime_error("the page did not load");
  }
}

// The median, the `pct` percentile and the largest of `v` (milliseconds) as
// the counters NAME_ms, NAME_pPCT_ms and NAME_max_ms.
inline void report_ms(benchmark::State& state, const std::string& name, const std::vector<double>& v, int pct) {
  state.counters[name + "_ms"] = median(v);
  state.counters[name + "_p" + std::to_string(pct) + "_ms"] = percentile(v, pct);
  state.counters[name + "_max_ms"] = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace trv::bench
