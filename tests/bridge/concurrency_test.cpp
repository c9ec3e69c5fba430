// Many page calls and pushes at once through the bridge, with the shutdown
// racing them: every answer keeps its shape and every push arrives whole.
// Run under ThreadSanitizer as well (scripts/test).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bridge/api.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/race_db.hpp"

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

// The real preset and remaining-race sources behind the page API over a
// database in the data folder: edits from several threads, every pushed
// answer passed back as the page does (late and crossing ones included), and
// the shutdown racing them. Every answer keeps its shape, and the session is
// whole afterwards.
TEST(Concurrency, QuerySourcesWithEditsAnswersAndShutdown) {
  trv::testing::CrashLogFolder log;
  {
    trv::engine::testing::RaceDb db;
    for (int i = 0; i < 240; ++i) {
      const auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
      const std::string id = "2024" + two(1 + i / 24) + two(1 + i % 24) + "050101" + two(1 + i % 12);
      db.race(id, {{"distance", std::int64_t{1200 + 200 * (i % 5)}}});
      for (int h = 1; h <= 8; ++h) {
        db.entry(id, "h" + std::to_string(i * 8 + h), h, {{"horse_weight", std::int64_t{420 + (i * 7 + h * 3) % 80}}});
      }
    }
    trv::testing::place_master_db(log.path(), db.path());
  }
  RecordingWindow window;
  bridge::ApiParts parts;
  parts.master_sources = true;
  bridge::Api api(parts);
  bridge::ApiAccess::set_window(api, &window);
  const auto edit = [&](const char* op, json args) {
    return json::parse(bridge::handle_page_message(api, json{{"op", "edit_op"}, {"args", {{"op", op}, {"args", args}}}}.dump()));
  };
  const auto shaped = [](const json& answer) {
    return answer["ok"] == true ||
           (answer.contains("identifier") && answer.contains("message") && answer.contains("hint"));
  };
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, presets{0}, counts{0};
  std::vector<std::thread> threads;
  // Race conditions and their counts.
  threads.emplace_back([&] {
    for (int i = 0; i < 15 && !stop; ++i) {
      const json added = edit("add_condition", {{"parent_id", nullptr}, {"element", "race_cond"}});
      bad += !shaped(added);
      const json nodes = added.contains("snapshot") ? added["snapshot"]["race"]["nodes"] : json::array();
      if (!nodes.empty()) {
        const std::string nid = nodes.back().value("nid", "");
        bad += !shaped(edit("set_range", {{"nid", nid}, {"cmp", "between"}, {"lo", std::to_string(1200 + i % 3 * 200)},
                                          {"hi", "2000"}, {"element", "race_cond"}}));
      }
      bad += !shaped(edit("race_remain", json::object()));
    }
  });
  // Score tables whose presets are asked for.
  threads.emplace_back([&] {
    for (int i = 0; i < 120 && !stop; ++i) {
      bad += !shaped(edit("score_add_table", {{"col", "horse_weight"}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The page: every answer pushed goes back, some twice.
  threads.emplace_back([&] {
    while (!stop) {
      for (const json& event : window.take_events()) {
        const std::string type = event.value("type", "");
        presets += type == "preset";
        counts += type == "remain";
        for (int twice = 0; twice < 2; ++twice) {
          if (type == "preset" || type == "preset_error") {
            bad += !shaped(edit("score_apply_preset", {{"tid", event.value("tid", "")},
                                                       {"token", event.value("token", json())},
                                                       {"bands", type == "preset" ? event.value("bands", json::array()) : json::array()},
                                                       {"else_points", event.value("else_points", json())}}));
          } else if (type == "remain" || type == "remain_error") {
            bad += !shaped(edit("race_apply_remain", {{"token", event.value("token", json())},
                                                      {"count", type == "remain" ? event.value("count", json()) : json()}}));
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The shutdown once both sources have answered (a count comes after the
  // race edits settle), with score tables and answers still under way.
  for (int i = 0; i < 3000 && (presets == 0 || counts == 0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bridge::ApiAccess::shutdown(api);
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(presets.load(), 0) << "no preset answered before the shutdown";
  EXPECT_GT(counts.load(), 0) << "no count answered before the shutdown";
  const json snapshot = json::parse(bridge::handle_page_message(api, R"({"op":"edit_snapshot","args":{}})"));
  EXPECT_TRUE(shaped(snapshot)) << snapshot.dump().substr(0, 400);
  EXPECT_TRUE(log.kinds().empty()) << log.text();
}
