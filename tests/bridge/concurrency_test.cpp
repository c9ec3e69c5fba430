// Many page calls and pushes at once through the bridge, with the shutdown
// racing them: every answer keeps its shape and every push arrives whole.
// Run under ThreadSanitizer as well (scripts/test).

#include <gtest/gtest.h>

#include <thread>

#include "bridge/api.hpp"
#include "tests/bridge/support.hpp"

namespace bridge = trv::bridge;
using trv::common::json;
using trv::common::ordered_json;

using trv::testing::RecordingWindow;

TEST(Concurrency, PageCallsPushesAndShutdownTogether) {
  trv::testing::CrashLogFolder log;
  RecordingWindow window(std::filesystem::path("/tmp/chosen.csv"));
  bridge::Api api;
  bridge::ApiAccess::set_window(api, &window);
  const char* messages[] = {
      R"({"op":"edit_snapshot","args":{}})",
      R"({"op":"set_mask","args":{"flag":1}})",
      R"({"op":"set_mask","args":{}})",
      R"({"op":"edit_op","args":{"op":"nope"}})",
      R"({"op":"edit_op","args":{"op":"set_text","args":{"nid":"n1","text":"x"}}})",
  };
  std::atomic<int> shaped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const json answer = json::parse(bridge::handle_page_message(api, messages[(t + i) % 5]));
        const bool ok_shape = answer["ok"] == true;
        const bool refusal = answer.contains("identifier") && answer.contains("message") && answer.contains("hint");
        shaped += ok_shape || refusal;
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        bridge::ApiAccess::push(api, "__trvRunEvent", ordered_json{{"type", "progress"}, {"n", t * 100 + i}});
      }
    });
  }
  threads.emplace_back([&] {
    bridge::ApiAccess::shutdown(api);
    bridge::ApiAccess::shutdown(api);
  });
  threads.emplace_back([&] { EXPECT_EQ(bridge::ApiAccess::file_dialog(api, {}), "/tmp/chosen.csv"); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shaped.load(), 360);
  const auto scripts = window.scripts();
  EXPECT_EQ(scripts.size(), 360u);
  for (const std::string& script : scripts) {
    ASSERT_TRUE(script.ends_with("});}})();")) << script;
  }
  EXPECT_TRUE(log.kinds().empty());
}
