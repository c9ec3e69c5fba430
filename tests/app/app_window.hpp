#pragma once
// The application's window over a new page API at the minimum size, and a
// page test's run of it: the driver on a thread beside the GTK main loop.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/shell_texts.hpp"
#include "bridge/api.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/support/page_driver.hpp"

namespace trv::testing {

struct AppWindow {
  std::shared_ptr<bridge::Api> api = std::make_shared<bridge::Api>();
  std::shared_ptr<platform::Window> view;
  AppWindow() {
    platform::WebWindowOptions options;
    options.title = "page test";
    options.app_dir = TRV_APP_FILES;
    options.page = std::string(app::INDEX_HTML);
    options.width = options.min_width = app::MIN_W;
    options.height = options.min_height = app::MIN_H;
    std::weak_ptr<bridge::Api> weak = api;
    view = platform::create_web_window(options, [weak](std::string_view message) -> std::string {
      const auto held = weak.lock();
      return held ? bridge::handle_page_message(*held, message) : R"({"ok":false,"kind":"Closed","detail":""})";
    });
    bridge::ApiAccess::set_window(*api, view.get());
  }
};

// Runs `drive` beside the GTK main loop over a new window in the light or
// dark theme, once the home screen is drawn; destroys the window afterwards
// unless `drive` did.
inline void with_window(const std::function<void(AppWindow&, PageDriver&)>& drive, bool dark = false) {
  using namespace std::chrono_literals;
  set_dark_theme(dark);
  AppWindow window;
  std::thread driver([&] {
    PageDriver page(*window.view, 20s);
    EXPECT_TRUE(window.view->wait_loaded(30s));
    EXPECT_TRUE(page.wait_for("#home h1"));
    drive(window, page);
    window.view->destroy();
  });
  platform::run_main_loop();
  driver.join();
}

}  // namespace trv::testing
