// The page frame's share mask switch as a new user meets it, in the real page
// and web engine over the real page API and fetch programs: not offered in an
// empty data folder nor while the initial build runs from the home screen,
// offered once the database is built, and then it masks the home figures.
// Each state is a screenshot at the window's minimum size, light and dark.

#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop/dialogs.hpp"
#include "screens/shared/wording.hpp"
#include "tests/app/fetch_window.hpp"
#include "tests/app/support.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_look.hpp"
#include "tests/support/page_window.hpp"
#include "tests/support/sim_world.hpp"

namespace fs = std::filesystem;
namespace platform = trv::platform;
using trv::common::json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

struct ShellWindow : trv::testing::FetchWindow {
  explicit ShellWindow(const fs::path& bin) : trv::testing::FetchWindow("shell", TRV_APP_FILES, bin) {}
};

bool wait(PageDriver& page, const std::string& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (page.eval("(function(){try{return Boolean(" + condition + ");}catch(e){return false;}})()") == true) return true;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "never: " << condition;
  return false;
}

bool home_state(PageDriver& page, const std::string& state, std::chrono::seconds limit = 60s) {
  return wait(page, "document.getElementById('home').dataset.state===" + PageDriver::literal(state), limit);
}

// Whether the switch is there to see and to reach by Tab.
json offered(PageDriver& page) {
  return page.eval("(function(){var s=document.getElementById('mask-switch');"
                   "return s.getClientRects().length>0&&document.getElementById('mask-toggle').tabIndex>=0&&!s.hidden;})()");
}

TEST(PageShell, TheMaskSwitchIsOfferedOnlyOverABuiltDatabase) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  const fs::path world = trv::testing::sim_world("2023-12-09", "2024-01-14");
  ASSERT_TRUE(platform::install_dialogs());
  for (const bool dark : {false, true}) {
    const std::string theme = dark ? "_dark" : "";
    const trv::testing::FetchFolder folder(world, "", "2024-01-20T00:00", "slow=100");
    trv::testing::set_dark_theme(dark);
    ShellWindow window(folder.bin());
    trv::testing::drive_window<ShellWindow>(window, 60s, [&](ShellWindow&, PageDriver& page) {
      trv::testing::PageLook look(page);
      // No database: no switch.
      ASSERT_TRUE(home_state(page, "S1"));
      EXPECT_EQ(offered(page), false);
      look.shot("shell_no_database" + theme);

      // The initial build from the first-run steps: still none while it runs.
      page.click("#home button[data-key=jvlink_recheck]");
      ASSERT_TRUE(wait(page, "document.querySelector('#home .badge-present')", 90s));
      page.click("#home input[name=home-period][value='3']");
      page.click("#home button[data-key=setup_race]");
      ASSERT_TRUE(wait(page, "document.querySelector('dialog.dialog[open]')", 10s));
      page.click("dialog.dialog .btn-primary");
      ASSERT_TRUE(home_state(page, "S2", 30s));
      EXPECT_EQ(offered(page), false);
      look.shot("shell_building" + theme);

      // Built (fresh by the source's clock, six days after the world's last
      // race): the switch is there and masks the home figures.
      ASSERT_TRUE(home_state(page, "S4", 300s));
      EXPECT_EQ(offered(page), true);
      page.click("#mask-toggle");
      ASSERT_TRUE(wait(page, "document.querySelector('#home .home-cell').textContent.indexOf(" +
                                 PageDriver::literal(std::string(trv::screens::wording::MASK_TEXT)) + ")>=0",
                       10s));
      look.shot("shell_masked" + theme);
      page.click("#mask-toggle");
    });
  }
}

}  // namespace
