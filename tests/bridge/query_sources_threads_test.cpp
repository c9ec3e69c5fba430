// The preset and remain sources under the editing session as the window
// drives them: edits from several page threads, the pushed answers passed
// back as edit operations by a page thread of their own, and the shutdown
// racing both. Run under ThreadSanitizer as well (scripts/test).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/api.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/race_db.hpp"

namespace bridge = trv::bridge;
using trv::common::json;
using trv::common::ordered_json;
using namespace std::chrono_literals;

namespace {

// Goes through the text entry of the page, so arguments and answers pass through JSON both ways,
// as they do for a real page. The inner op names the edit, the outer one is always edit_op.
json edit(bridge::Api& api, const std::string& op, json args) {
  return json::parse(bridge::handle_page_message(api, json{{"op", "edit_op"}, {"args", {{"op", op}, {"args", args}}}}.dump()));
}

}  // namespace

TEST(QuerySourcesThreads, EditsAnswersAndShutdownTogether) {
  trv::testing::CrashLogFolder folder;
  trv::engine::testing::RaceDb db;
  for (int i = 0; i < 40; ++i) {
    // Day and race number come from i % 28 and i / 28: i = 35 gives 2024010805010102. The 40 races
    // with 8 horses each make 320 weights, above the 200 values a preset needs.
    const std::string id = "2024" + std::string(i < 36 ? "01" : "02") + (i % 28 < 9 ? "0" : "") +
                           std::to_string(1 + i % 28) + "0501010" + std::to_string(1 + i / 28);
    db.race(id, {{"distance", std::int64_t{1200 + 100 * (i % 10)}}});
    for (int u = 1; u <= 8; ++u) db.entry(id, "h" + std::to_string(i * 10 + u), u, {{"horse_weight", std::int64_t{420 + i + u}}});
  }
  trv::testing::place_master_db(folder.path(), db.path());

  // The API keeps a pointer to the window, so the window is declared first and outlives it.
  trv::testing::RecordingWindow window;
  bridge::ApiParts parts;
  parts.master_sources = true;
  bridge::Api api(std::move(parts));
  bridge::ApiAccess::set_window(api, &window);

  std::atomic<bool> editing{true};
  std::atomic<int> answered{0}, shaped{0};
  std::thread page([&] {
    while (editing.load()) {
      for (const json& event : window.take_events()) {
        json reply;
        if (event["type"] == "preset" || event["type"] == "preset_error") {
          reply = edit(api, "score_apply_preset",
                       {{"tid", event["tid"]}, {"token", event["token"]}, {"bands", event["bands"]},
                        {"else_points", event["else_points"]}});
        } else {
          reply = edit(api, "race_apply_remain", {{"token", event["token"]}, {"count", event["count"]}});
        }
        // Counts accepted answers alone; one whose table has been removed or whose token is out of
        // date may be refused.
        answered += reply["ok"] == true;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> editors;
  for (int t = 0; t < 3; ++t) {
    editors.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        json out;
        // Adding t to the pass number puts the three threads on different operations in the same
        // pass.
        switch ((t + i) % 4) {
          case 0:
            out = edit(api, "add_condition", {{"parent_id", nullptr}, {"element", "race_cond"}});
            break;
          case 1:
            out = edit(api, "score_add_table", {{"col", "horse_weight"}});
            break;
          case 2:
            out = edit(api, "set_range", {{"nid", "c2"}, {"cmp", "between"}, {"lo", std::to_string(1200 + i * 10)},
                                          {"hi", "2400"}, {"element", "race_cond"}});
            break;
          default:
            out = edit(api, "score_remove_table", {{"tid", "t" + std::to_string(1 + i / 4)}});
        }
        // A refused edit counts too: what matters is that each call gets a well-formed answer,
        // also after the shutdown. Three threads of 25 edits make 75.
        shaped += out.contains("ok");
        // The first thread shuts down after its 16th edit, while the other editors and the page
        // thread may still be calling in.
        if (t == 0 && i == 15) bridge::ApiAccess::shutdown(api);
      }
    });
  }
  for (auto& e : editors) e.join();
  // A second shutdown, after the editors are done, must be harmless and report no errors.
  const bridge::ShutdownSummary again = bridge::ApiAccess::shutdown(api);
  // Ten polls' worth of time for the page thread to pass back the last events before it is told to
  // stop.
  std::this_thread::sleep_for(50ms);
  editing = false;
  page.join();
  EXPECT_EQ(shaped.load(), 75);
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(again.errors.empty());
  // The editing session must still answer after the sources are shut down.
  const json snapshot = json::parse(bridge::handle_page_message(api, R"({"op":"edit_snapshot","args":{}})"));
  EXPECT_EQ(snapshot["ok"], true);
}
