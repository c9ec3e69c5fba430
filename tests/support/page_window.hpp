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

// Runs `drive` over a new window of the page in `app_dir`, in the light or
// dark theme, its page API made with `parts`; destroys the window afterwards
// unless `drive` did. On the GTK main thread, after install_dialogs.
inline void with_window(const std::string& title, const std::filesystem::path& app_dir,
                        const std::function<void(AppWindow&, PageDriver&)>& drive, bool dark = false,
                        bridge::ApiParts parts = {}) {
  using namespace std::chrono_literals;
  set_dark_theme(dark);
  AppWindow window(title, app_dir, std::move(parts));
  std::thread driver([&] {
    PageDriver page(*window.view, 20s);
    EXPECT_TRUE(window.view->wait_loaded(30s));
    EXPECT_TRUE(page.wait_for("#home[data-state]"));
    drive(window, page);
    window.view->destroy();
  });
  platform::run_main_loop();
  driver.join();
}

}  // namespace trv::testing
