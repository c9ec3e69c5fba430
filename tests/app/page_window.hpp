#pragma once
// The page tests' window: a new page API in the real window at its minimum
// size, driven from a thread beside the GTK main loop, and the looks a test
// takes of what the page shows (texts, screenshots, nothing sticking out).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/shell_texts.hpp"
#include "bridge/api.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/scoped_env.hpp"

namespace trv::testing {

// The data folder of a page test over the sample database: the master
// database is a link to it. The folder is the test's own under the build
// folder, emptied at the start but for its caches, so that the database is
// identified and its derived tables built once, not at every run.
class PageDataFolder {
 public:
  PageDataFolder(const std::filesystem::path& sample, const std::string& group, const std::string& name)
      : dir_(std::filesystem::path(TRV_BINARY_DIR) / group / name),
        env_({{"TRV_GUI_WORKDIR", dir_.string()}, {"TRV_NO_CRASH_DIALOG", "1"}}) {
    std::filesystem::create_directories(dir_ / "cache");
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename() != "cache") std::filesystem::remove_all(e.path());
    }
    std::filesystem::create_directories(dir_ / "master");
    std::filesystem::create_symlink(sample, master());
  }
  std::filesystem::path path() const { return dir_; }
  std::filesystem::path master() const { return dir_ / "master" / "trv_master.db"; }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
};

inline std::filesystem::path page_shots() { return std::filesystem::path(TRV_BINARY_DIR) / "screenshots"; }

// The window over a new page API made of `parts`, at the minimum size.
struct AppWindow {
  std::shared_ptr<bridge::Api> api;
  std::shared_ptr<platform::Window> view;
  explicit AppWindow(bridge::ApiParts parts = {}) : api(std::make_shared<bridge::Api>(std::move(parts))) {
    platform::WebWindowOptions options;
    options.title = "page";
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

// Runs `drive` beside the GTK main loop over a new window; destroys the
// window afterwards unless `drive` did.
inline void with_window(const std::function<void(AppWindow&, PageDriver&)>& drive, bool dark = false,
                        bridge::ApiParts parts = {}) {
  set_dark_theme(dark);
  AppWindow window(std::move(parts));
  std::thread driver([&] {
    PageDriver page(*window.view, std::chrono::seconds(20));
    EXPECT_TRUE(window.view->wait_loaded(std::chrono::seconds(30)));
    EXPECT_TRUE(page.wait_for("#home h1"));
    drive(window, page);
    window.view->destroy();
  });
  platform::run_main_loop();
  driver.join();
}

// What a person sees of the page.
class PageLook {
 public:
  explicit PageLook(PageDriver& page) : page_(page) {}

  std::string text(const std::string& selector) {
    const common::json out = page_.eval("(function(){var e=document.querySelector(" + PageDriver::literal(selector) +
                                        ");return e?e.textContent:null;})()");
    return out.is_string() ? out.get<std::string>() : "<missing " + selector + ">";
  }

  // Waits until every drawing the page started has ended.
  void settle() { page_.run("await new Promise(function(r){requestAnimationFrame(function(){setTimeout(r,150);});});"); }

  // Sets a <select> to the value of `expression` as its menu would: the
  // list of a <select> opens as a menu of the toolkit, outside the page.
  void choose(const std::string& selector, const std::string& expression) {
    const common::json done =
        page_.eval("(function(){var s=document.querySelector(" + PageDriver::literal(selector) +
                   ");if(!s)return false;s.focus();s.value=" + expression +
                   ";s.dispatchEvent(new Event('change',{bubbles:true}));return true;})()");
    EXPECT_EQ(done, true) << "no select " << selector;
  }

  void shot(const std::string& name) {
    settle();
    EXPECT_TRUE(page_.screenshot(page_shots() / (name + ".png"))) << name;
  }
  void shot_scrolled(const std::string& name, const std::string& selector) {
    page_.eval("document.querySelector(" + PageDriver::literal(selector) + ").scrollIntoView({block:'start'})");
    shot(name);
  }

  // Nothing sticks out sideways: not the page, not a panel or card.
  void expect_no_overflow(const std::string& where) {
    EXPECT_EQ(page_.eval("document.documentElement.scrollWidth<=innerWidth"), true) << where;
    EXPECT_EQ(page_.eval("[...document.querySelectorAll('.panel,.card,.block,.axis-card,.ring-card,.tab-panel')]"
                         ".filter(function(e){return e.getClientRects().length&&e.scrollWidth>e.clientWidth+1;})"
                         ".map(function(e){return (e.id||e.className)+':'+e.scrollWidth+'>'+e.clientWidth;})"),
              common::json::array())
        << where;
  }

  PageDriver& driver() { return page_; }

 protected:
  PageDriver& page_;
};

}  // namespace trv::testing
