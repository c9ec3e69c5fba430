#pragma once
// A page test's run of the application's window: the driver on a thread
// beside the GTK main loop, once the home screen is drawn.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/app_window.hpp"
#include "tests/support/page_driver.hpp"

namespace trv::testing {

// Runs `drive` beside the GTK main loop once the page of `window` has drawn
// its home screen, then destroys the window (unless `drive` did); returns
// when the loop ends.
template <class W>
void drive_window(W& window, std::chrono::milliseconds limit, const std::function<void(W&, PageDriver&)>& drive) {
  std::thread driver([&] {
    PageDriver page(*window.view, limit);
    EXPECT_TRUE(window.view->wait_loaded(std::chrono::seconds(30)));
    EXPECT_TRUE(page.wait_for("#home[data-state]"));
    drive(window, page);
    window.view->destroy();
  });
  platform::run_main_loop();
  driver.join();
}

// Runs `drive` over a new window of the page in `app_dir`, in the light or
// dark theme, its page API made with `parts`. On the GTK main thread, after
// install_dialogs.
inline void with_window(const std::string& title, const std::filesystem::path& app_dir,
                        const std::function<void(AppWindow&, PageDriver&)>& drive, bool dark = false,
                        bridge::ApiParts parts = {}) {
  set_dark_theme(dark);
  AppWindow window(title, app_dir, std::move(parts));
  drive_window<AppWindow>(window, std::chrono::seconds(20), drive);
}

}  // namespace trv::testing
