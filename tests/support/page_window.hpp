#pragma once
// A page test's run of the application's window: the driver on a thread
// beside the GTK main loop, once the home screen is drawn.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/app_window.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/scoped_env.hpp"

namespace trv::testing {

// A page test's data folder of its own under the build folder
// (`group`/`name`), emptied at the start but for the entry `keep` names, and
// the window's environment over it: no crash dialog, no operation guide.
class PageDataFolder {
 public:
  PageDataFolder(const std::string& group, const std::string& name, const std::string& keep = "")
      : dir_(std::filesystem::path(TRV_BINARY_DIR) / group / name),
        env_({{"TRV_GUI_WORKDIR", dir_.string()}, {"TRV_NO_CRASH_DIALOG", "1"}, {"TRV_NO_GUIDE", "1"}}) {
    std::filesystem::create_directories(dir_);
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (keep.empty() || e.path().filename() != keep) std::filesystem::remove_all(e.path());
    }
  }
  std::filesystem::path path() const { return dir_; }
  std::filesystem::path master() const { return dir_ / "master" / "trv_master.db"; }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
};

// The same over the sample database `sample`, linked in as the master
// database; its caches are kept, so that the database is identified and its
// derived tables built once, not at every run of the test.
class SampleDataFolder : public PageDataFolder {
 public:
  SampleDataFolder(const std::filesystem::path& sample, const std::string& group, const std::string& name)
      : PageDataFolder(group, name, "cache") {
    std::filesystem::create_directories(path() / "cache");
    link_master_db(path(), sample);
  }
};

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
  // A call the page sent last may still be handled: it ends before the test
  // goes on (or the process exits under it).
  EXPECT_TRUE(platform::wait_page_calls(std::chrono::seconds(30)));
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
