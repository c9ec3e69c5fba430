// The operate view's JV-Link settings offer: none before a fetch has ended,
// the settings button once a fetch of either mode started from the view
// stopped on the usage key. A race-day fetch drives the offer here but is
// never the home screen's last import.
#include <gtest/gtest.h>

#include "bridge/api.hpp"
#include "screens/shared/wording.hpp"
#include "tests/bridge/fetch_support.hpp"
#include "tests/bridge/operate_support.hpp"
#include "tests/bridge/support.hpp"

namespace {

using namespace trv;
namespace tt = trv::testing;
using namespace trv::bridge;
using namespace std::chrono_literals;
using common::json;
using common::ordered_json;

ordered_json offer_of(Api& api) {
  const ordered_json view = api.call("operate_view", {{"target_date", tt::OPERATE_DAY}});
  EXPECT_EQ(view["ok"], true) << view.dump();
  return view["operate"]["key_offer"];
}

TEST(OperateKeyOffer, AFetchStoppedOnTheUsageKeyOffersTheSettings) {
  const ordered_json none = {{"offer", false}, {"title", ""}, {"text", ""}, {"buttons", ordered_json::array()}};
  const ordered_json settings = {{"offer", true}, {"title", ""}, {"text", ""},
                                 {"buttons", ordered_json::array({{{"key", "jvlink_settings"},
                                                                   {"label", screens::wording::HOME_JVLINK_SETTINGS_BUTTON},
                                                                   {"kind", "secondary"},
                                                                   {"enabled", true},
                                                                   {"reason", ""}}})}};
  struct Case {
    const char* op;
    const char* behaviour;
    ordered_json offer;
    bool home_offer;  // the home screen's offer afterwards
  } cases[] = {
      {"operate_fetch", "usage_key", settings, true},
      {"operate_fetch_raceday", "usage_key", settings, false},
      {"operate_fetch", "ok_false", none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.behaviour);
    tt::CrashLogFolder folder;
    tt::write_operate_master();
    Api* window = nullptr;
    Api api(tt::operate_parts(window, tt::stand_in_bin(folder.path() / "bin", c.behaviour)));
    window = &api;
    EXPECT_EQ(offer_of(api), none);
    const bool raceday = std::string(c.op) == "operate_fetch_raceday";
    const ordered_json started = api.call(c.op, raceday ? json{{"target_date", tt::OPERATE_DAY}} : json::object());
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_TRUE(ApiAccess::fetch(api)->wait_idle(10s));
    EXPECT_EQ(offer_of(api), c.offer);
    const ordered_json home = api.call("home_view", json::object());
    EXPECT_EQ(home["home"]["key_offer"]["offer"], c.home_offer) << home["home"]["key_offer"].dump();
  }
}

}  // namespace
