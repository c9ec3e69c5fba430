#pragma once
// A page benchmark's window: a display and the toolkit to open it on, and a
// run of the page driven from a thread beside the GTK main loop, the page
// API shut down after it.

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bridge/api.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/support/app_window.hpp"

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

}  // namespace trv::bench
