// Many threads on one editing session at once: stage-1 edits, score tables
// added and removed, snapshots, recount requests and the answers of fake
// providers coming back in any order. Run under ThreadSanitizer too; the
// session must stay consistent and every answer must be harmless.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screens/editor/edit_session.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_session {
namespace {

// Operations made of the protected steps, each under the session lock as a
// page operation runs.
struct Session : EditSession {
  void edit_race(int lo) {
    const Lock lock = hold();
    auto& tree = bundle_.race_tree;
    const std::vector<std::string> rows = tree.conditions();
    const std::string nid = rows.empty() ? tree.add_condition(std::nullopt, "distance", "between") : rows.front();
    tree.set_text(nid, "lo", lo % 5 == 0 ? "" : std::to_string(1000 + lo));  // now and then an error
    tree.set_text(nid, "hi", "3600");
    _touch(ELEMENT_RACE);
  }
  void churn_table() {
    const Lock lock = hold();
    if (!bundle_.score.tables().empty()) {
      const std::string tid = bundle_.score.tables().front().tid;
      bundle_.score.remove_table(tid);
      preset_drop(tid);
      return;
    }
    const std::string tid = bundle_.score.add_table(*bundle_.filter_tree.column("horse_weight"));
    preset_initial(tid);
  }
};

// What a provider queued: a remaining-race or a preset answer to give back.
struct Answer {
  bool remain;
  std::string tid;
  std::int64_t token;
};

TEST(SessionThreads, OperationsSnapshotsAndAnswersOverlap) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  Session s;
  std::mutex queue_lock;
  std::deque<Answer> queue;
  const auto enqueue = [&](Answer a) {
    std::lock_guard guard(queue_lock);
    queue.push_back(std::move(a));
  };
  s.attach_providers({.preset = [&](const PresetRequest& r) { enqueue({false, r.tid, r.token}); },
                      .remain = [&](const RemainRequest& r) { enqueue({true, "", r.token}); },
                      .factor = [](const FactorRequest&) {}});

  constexpr int ROUNDS = 40;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) s.edit_race(i);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) s.churn_table();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) s.remain_request();
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        const ordered_json snap = s.snapshot(i % 2 == 0);
        EXPECT_TRUE(snap["race"]["remain"].contains("state"));
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      const json bands = json::array({{{"lo", "400"}, {"hi", "500"}, {"points", "2"}}});
      for (int i = 0; i < ROUNDS * 2; ++i) {
        std::optional<Answer> next;
        {
          std::lock_guard guard(queue_lock);
          if (!queue.empty()) {
            next = queue.front();
            queue.pop_front();
          }
        }
        if (!next) {
          std::this_thread::yield();
          continue;
        }
        const bool ok = next->remain ? s.s_apply_remain(next->token, i) : s.s_apply_preset(next->tid, next->token, bands);
        taken += ok ? 1 : 0;
        // A repeated answer is always dropped.
        EXPECT_FALSE(next->remain ? s.s_apply_remain(next->token, i) : s.s_apply_preset(next->tid, next->token, bands));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const ordered_json snap = s.snapshot();
  const std::string state = snap["race"]["remain"]["state"];
  EXPECT_TRUE(state == "computing" || state == "ready" || state == "unavailable") << state;
  EXPECT_EQ(snap["race"]["remain"].contains("count"), state == "ready");
}

}  // namespace
}  // namespace trv::screens::edit_session
