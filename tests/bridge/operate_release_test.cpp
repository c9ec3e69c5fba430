// The release before an import: a set-up or update started from the home
// screen or the operate view finds the operate day's source closed, even
// while the operate worker is busy with other work when it is asked.
#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "bridge/api.hpp"
#include "bridge/master_control.hpp"
#include "bridge/operate_worker.hpp"
#include "screens/shared/db_facts.hpp"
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
namespace fs = std::filesystem;

fs::path master_db() { return screens::db_facts::customer_master_db(); }

// Whether this process holds `path` open.
bool holds_open(const fs::path& path) {
  const fs::path target = fs::canonical(path);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == target) return true;
  }
  return false;
}

TEST(OperateRelease, AnImportStartsWithTheDaySourceClosed) {
  tt::CrashLogFolder folder;
  tt::write_operate_master();
  Api* window = nullptr;
  Api api(tt::operate_parts(window, tt::stand_in_bin(folder.path() / "bin", "ok")));
  window = &api;
  for (const char* op : {"home_diff_start", "operate_fetch"}) {
    SCOPED_TRACE(op);
    const ordered_json view = api.call("operate_view", {{"target_date", tt::OPERATE_DAY}});
    ASSERT_EQ(view["ok"], true) << view.dump();
    ASSERT_TRUE(view["operate"]["build_error"].is_null()) << view.dump();
    ASSERT_TRUE(holds_open(master_db()));
    const auto worker = std::dynamic_pointer_cast<OperateWorker>(ApiAccess::operate_pool_made(api));
    ASSERT_TRUE(worker);
    // The worker busy: a reset queued behind this task would run after the start.
    std::promise<void> go;
    std::atomic<bool> busy{false};
    worker->post([&busy, done = go.get_future().share()] {
      busy = true;
      done.wait();
    });
    while (!busy.load()) std::this_thread::sleep_for(1ms);
    auto start = std::async(std::launch::async, [&api, op] {
      const ordered_json answer = api.call(op, json::object());
      return std::pair(answer, holds_open(master_db()));
    });
    start.wait_for(500ms);
    go.set_value();
    const auto [answer, still_open] = start.get();
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_FALSE(still_open);
    ASSERT_TRUE(ApiAccess::fetch(api)->wait_idle(10s));
  }
}

}  // namespace
