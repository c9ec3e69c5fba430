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

// Compound edits made of the session's operations, as the page sends them
// one after another; only one thread runs each kind, so the ids it reads
// from the snapshot are its own.
void edit_race(EditSession& s, int lo) {
  const ordered_json rows = s.snapshot()["race"]["nodes"];
  const std::string nid = rows.empty() ? s.f_add_condition(std::nullopt, ELEMENT_RACE) : rows[0]["nid"].get<std::string>();
  s.f_set_text(nid, "lo", lo % 5 == 0 ? "" : std::to_string(1000 + lo), ELEMENT_RACE);  // now and then an error
  s.f_set_text(nid, "hi", "3600", ELEMENT_RACE);
}

void churn_table(EditSession& s) {
  const ordered_json tables = s.snapshot()["score"]["tables"];
  if (!tables.empty()) {
    s.s_remove_table(tables[0]["tid"]);
    return;
  }
  s.s_add_table("horse_weight");
}

// What a provider queued: a remaining-race or a preset answer to give back.
struct Answer {
  bool remain;
  std::string tid;
  std::int64_t token;
};

TEST(SessionThreads, OperationsSnapshotsAndAnswersOverlap) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  EditSession s;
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
    for (int i = 0; i < ROUNDS; ++i) edit_race(s, i);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) churn_table(s);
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
