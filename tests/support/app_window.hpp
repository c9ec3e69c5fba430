#pragma once
// The application's window as the page tests and benchmarks open it: the
// page of the application folder `app_dir` at the window's minimum size, and
// that window over a new page API. On the GTK main thread, after
// install_dialogs.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell_texts.hpp"
#include "bridge/api.hpp"
#include "platform/webview/web_window.hpp"

namespace trv::testing {

inline platform::WebWindowOptions minimum_window(const std::string& title, const std::filesystem::path& app_dir) {
  platform::WebWindowOptions options;
  options.title = title;
  options.app_dir = app_dir;
  options.page = std::string(app::INDEX_HTML);
  options.width = options.min_width = app::MIN_W;
  options.height = options.min_height = app::MIN_H;
  return options;
}

struct AppWindow {
  std::shared_ptr<bridge::Api> api;
  std::shared_ptr<platform::Window> view;
  AppWindow(const std::string& title, const std::filesystem::path& app_dir, bridge::ApiParts parts = {})
      : api(std::make_shared<bridge::Api>(std::move(parts))) {
    std::weak_ptr<bridge::Api> weak = api;
    view = platform::create_web_window(minimum_window(title, app_dir), [weak](std::string_view message) -> std::string {
      const auto held = weak.lock();
      return held ? bridge::handle_page_message(*held, message) : R"({"ok":false,"kind":"Closed","detail":""})";
    });
    bridge::ApiAccess::set_window(*api, view.get());
  }
};

}  // namespace trv::testing
