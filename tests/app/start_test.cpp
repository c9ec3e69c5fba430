// The application start as a program: the smoke check over the shipped
// page (it reaches its home state) and over one that never does, the missing runtime,
// a page that cannot be found, a second start while the first runs
// (also after the first is killed), and one window per data folder whatever
// the runtime folder says.
// Also the route the start installs for threads: a page call that fails on
// its own thread reaches the crash log; and the end of the start: the
// shutdown after the event loop, however the loop ends, and the wait for a
// worker the shutdown left running.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/start/start.hpp"
#include "bridge/crash_hooks.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/app/support.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

namespace {

const std::string kTravanta = TRV_TRAVANTA;
const std::string kLauncher = TRV_LAUNCHER;
const std::string kReadyPage = std::string(TRV_TEST_DATA) + "/smoke_ready";
const std::string kRealPage = TRV_APP_FILES;
// A page whose home view is never drawn.
const std::string kBlankPage = std::string(TRV_TEST_DATA) + "/smoke_blank";

// A file that cannot be opened gives an empty text and no exception, so start_first can poll for a
// file the child has not created yet.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Folders {
  trv::testing::TempDir data, runtime;
  // Returns a new map at each call, so a test can override entries for one start without changing
  // the next.
  Env env(const std::string& page) const {
    return {{"TRV_NO_CRASH_DIALOG", "1"},
            {"TRV_GUI_WORKDIR", data.path().string()},
            {"XDG_RUNTIME_DIR", runtime.path().string()},
            {"TRV_APP_DIR", page}};
  }
};

}  // namespace

TEST(Start, SmokeCheckOverTheHomeState) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  struct Case {
    std::string page;
    int exit_code;
    std::string out_tail;
    std::string err;
  } cases[] = {
      {kRealPage, 0, "[SMOKE] home_state=S1\n", ""},
      {kBlankPage, 1, "", "[SMOKE] home_state 未取得（最後に見えた値: None）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    Folders f;
    Env env = f.env(c.page);
    // The blank page can only end by running out of this time, so the limit is short; the real
    // page has to reach S1 within the same second.
    env["TRV_SMOKE_READY_TIMEOUT_S"] = "1";
    const auto run = trv::testing::run_child(kTravanta, {"--smoke"}, env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // The runtime's version follows webview2_pv= and depends on the machine, so only the fixed
    // text before it is compared here and the last line is checked separately.
    EXPECT_TRUE(run.out.starts_with("[SMOKE] single_instance=acquired held=True mutex=TRV_TRAVANTA_SINGLETON\n"
                                    "[SMOKE] webview2_pv="))
        << run.out;
    EXPECT_TRUE(run.out.ends_with(c.out_tail)) << run.out;
    if (!c.err.empty()) {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
}

TEST(Start, MissingRuntimeEndsWithItsLine) {
  Folders f;
  Env env = f.env(kReadyPage);
  // A path that does not exist makes the runtime count as missing even on a machine that has it
  // installed.
  env["TRV_WEB_ENGINE_LIB"] = "/nonexistent/libengine.so";
  const auto run = trv::testing::run_child(kTravanta, {"--smoke"}, env);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("[SMOKE] webview2_pv=None\n"), std::string::npos);
  // The package to install is named, not another platform's runtime.
  EXPECT_NE(run.err.find("[UI_WEBVIEW2_RUNTIME_MISSING] WebKitGTK ランタイムが見つかりません。"
                         "パッケージ libwebkit2gtk-4.1-0 をインストールしてください"),
            std::string::npos)
      << run.err;
}

namespace {

// The first start goes through the launcher, whose output file shows when it
// holds the lock; its smoke check may wait 60 s for `page`.
void start_first(const Folders& f, const std::string& page, std::optional<trv::testing::BackgroundChild>& first) {
  const std::filesystem::path out = f.data / "first.txt";
  Env env = f.env(page);
  env["TRV_SMOKE_OUT"] = out.string();
  env["TRV_SMOKE_READY_TIMEOUT_S"] = "60";
  // The child is built in the caller's optional because it has to go on running after this
  // function returns.
  first.emplace(kLauncher, std::vector<std::string>{"--smoke"}, env);
  ASSERT_TRUE(first->running());
  // At most 300 pauses of 100 ms, about 30 s, for the lock line to appear. Starting the second
  // process before that line would leave open which of the two gets the lock.
  for (int i = 0; i < 300 && read_file(out).find("single_instance=acquired") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // A fatal assertion leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_NE(read_file(out).find("[SMOKE] single_instance=acquired"), std::string::npos) << read_file(out);
}

void expect_refused(const trv::testing::ChildResult& second) {
  EXPECT_EQ(second.exit_code, 1);
  // The whole output is compared, not a part of it: a refused start must print nothing after the
  // lock line, so it never gets as far as reporting the runtime.
  EXPECT_EQ(second.out, "[SMOKE] single_instance=already_running held=False mutex=TRV_TRAVANTA_SINGLETON\n");
  EXPECT_NE(second.err.find("[UI_ALREADY_RUNNING] トラヴァンタは既に起動しています。"), std::string::npos) << second.err;
}

}  // namespace

TEST(Start, SecondStartWhileTheFirstRuns) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  Folders f;
  std::optional<trv::testing::BackgroundChild> first;
  ASSERT_NO_FATAL_FAILURE(start_first(f, kRealPage, first));

  expect_refused(trv::testing::run_child(kTravanta, {"--smoke"}, f.env(kReadyPage)));

  // SIGKILL cannot be caught, so the killed process does no cleanup of its own. The third start
  // uses the same two folders and must still get the lock.
  first->kill(SIGKILL);
  const auto third = trv::testing::run_child(kTravanta, {"--smoke"}, f.env(kReadyPage));
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_NE(third.out.find("single_instance=acquired"), std::string::npos);
}

TEST(Start, OneWindowPerDataFolderWhateverTheRuntimeFolder) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  Folders f;
  trv::testing::TempDir other_runtime, other_data, links;
  // A first window that stays up (its page never gets ready) holds the data folder.
  std::optional<trv::testing::BackgroundChild> first;
  ASSERT_NO_FATAL_FAILURE(start_first(f, kBlankPage, first));
  // The same folder under a second path: comparing the path texts alone would take it for another
  // data folder.
  std::filesystem::create_directory_symlink(f.data.path(), links / "data");

  // The first and last cases share a runtime folder and differ only in the data folder, so the
  // data folder alone decides between refused and acquired.
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    std::filesystem::path data;
    bool refused;
  } cases[] = {
      {"another runtime folder", other_runtime.path().string(), f.data.path(), true},
      {"no runtime folder", std::nullopt, f.data.path(), true},
      {"the data folder through a link", other_runtime.path().string(), links / "data", true},
      {"another data folder", other_runtime.path().string(), other_data.path(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = f.env(kReadyPage);
    env["XDG_RUNTIME_DIR"] = c.runtime;
    env["TRV_GUI_WORKDIR"] = c.data.string();
    const auto second = trv::testing::run_child(kTravanta, {"--smoke"}, env);
    if (c.refused) {
      expect_refused(second);
    } else {
      EXPECT_EQ(second.exit_code, 0) << second.err;
      EXPECT_TRUE(second.out.starts_with("[SMOKE] single_instance=acquired held=True")) << second.out;
    }
  }
}

TEST(Start, APageThatCannotBeFoundEndsTheStart) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  // An application folder without web/index.html: no window stays open on
  // the engine's own error page; the start fails, recorded.
  Folders f;
  trv::testing::TempDir empty;
  // Without --smoke this is a normal start, so the process has to end by itself, within the 60 s
  // given here.
  const auto run = trv::testing::run_child(kTravanta, {}, f.env(empty.path().string()), 60s);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string log = read_file(f.data / "crash.log");
  EXPECT_NE(log.find("経路: excepthook"), std::string::npos) << log;
  EXPECT_NE(log.find("trv://app/web/index.html"), std::string::npos) << log;
}

TEST(Start, JvAutodetectOnlyForAnAttendedNormalStart) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> no_dialog;
    bool wanted;
  } cases[] = {
      {{}, std::nullopt, true},
      {{"--other"}, "", true},
      {{"--smoke"}, std::nullopt, false},
      {{"--no-jv-autodetect"}, std::nullopt, false},
      {{}, "1", false},
  };
  for (const Case& c : cases) {
    // The function under test runs in this process, so the variable is set here, for one case at a
    // time.
    trv::testing::ScopedEnv env({{"TRV_NO_CRASH_DIALOG", c.no_dialog}});
    EXPECT_EQ(trv::app::jv_autodetect_wanted(c.args), c.wanted) << c.args.size();
  }
}

TEST(Start, AFailedPageCallReachesTheCrashLog) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  trv::testing::CrashLogFolder log;
  ASSERT_TRUE(trv::platform::install_dialogs());
  // The hook has to be in place before the page sends its message, or the handler's exception
  // would have no route to the log.
  trv::bridge::install_threading_excepthook();
  trv::platform::WebWindowOptions options;
  options.app_dir = kReadyPage;
  options.page = "web/index.html";
  options.hidden = true;
  const auto window = trv::platform::create_web_window(options, [](std::string_view) -> std::string {
    throw trv::common::LookupError("page call broke");
  });
  std::string rejected;
  // run_main_loop holds the test's thread, so the page is driven from a second one.
  std::thread driver([&] {
    EXPECT_TRUE(window->wait_loaded(30s));
    // The script ends in 0 so that it gives a plain value at once; the promise's outcome is kept
    // in window.__r, which the loop below polls.
    window->evaluate("window.webkit.messageHandlers.trv.postMessage('{}')"
                     ".then(function(){window.__r='answered';},function(e){window.__r='rejected';});0",
                     10s);
    for (int i = 0; i < 200 && rejected.empty(); ++i) {
      const trv::platform::EvalResult out = window->evaluate("window.__r||null", 10s);
      // value_json is JSON text, so a string arrives with its quotes, which is why the final
      // comparison expects them too.
      if (out.ok && out.value_json != "null") rejected = out.value_json;
      std::this_thread::sleep_for(50ms);
    }
    // The page's rejection and the log record need not come in a fixed order, so the record gets
    // up to 5 s more before the window goes.
    for (int i = 0; i < 100 && log.kinds().empty(); ++i) std::this_thread::sleep_for(50ms);
    window->destroy();
  });
  trv::platform::run_main_loop();
  // The driver writes rejected, so it is read only after the join.
  driver.join();
  EXPECT_EQ(rejected, R"("rejected")");
  EXPECT_EQ(log.kinds(), std::vector<std::string>{"thread"});
  EXPECT_NE(log.text().find("LookupError: page call broke"), std::string::npos) << log.text();
}

namespace {

// The home and operate pool's one worker, busy for `busy` after the
// shutdown began (forever when none: until the test lets it go).
class BusyPool final : public trv::bridge::OperatePool {
 public:
  // The end is a fixed point in time counted from construction. With no duration it is the clock's
  // maximum, which is never reached, so only release() ends the worker.
  explicit BusyPool(std::optional<std::chrono::milliseconds> busy)
      : ends_(busy ? std::chrono::steady_clock::now() + *busy : std::chrono::steady_clock::time_point::max()) {}
  bool has_operate_state() override { return false; }
  void queue_operate_reset() override {}
  void shutdown_nowait() override { shut_ = true; }
  // Waits for the budget, the worker's end or release(), whichever comes first, and returns the
  // number of workers still alive. With a worker of 400 ms, a join of 100 ms returns 1, and a
  // following one of 1000 ms returns 0 once the 400 ms are over.
  int join(long budget_ms) override {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    cv_.wait_until(lock, std::min(until, ends_), [&] { return released_.load(); });
    return ended() ? 0 : 1;
  }
  // Called both with and without the mutex held, so released_ is atomic.
  bool ended() { return released_.load() || std::chrono::steady_clock::now() >= ends_; }
  // The flag is set under the mutex so that a join between its check and its sleep cannot miss the
  // wake-up.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> shut_{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point ends_;
  std::atomic<bool> released_{false};
};

}  // namespace

TEST(Start, TheShutdownRunsOnEveryWayOutOfTheLoopAndTheProcessWaitsForItsWorker) {
  struct Case {
    const char* name;
    bool loop_fails;
    std::optional<std::chrono::milliseconds> busy;  // none: the worker never ends
    bool still_running;
    std::size_t records;  // UI_SHUTDOWN_UNBOUND records
  } cases[] = {
      {"idle worker", false, 0ms, false, 0},
      {"the loop fails", true, 0ms, false, 0},
      {"a worker that outlives the join", false, 400ms, false, 1},
      {"the loop fails beside such a worker", true, 400ms, false, 1},
      {"a worker that never ends", false, std::nullopt, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trv::testing::CrashLogFolder log;
    auto pool = std::make_shared<BusyPool>(c.busy);
    trv::bridge::ApiParts parts;
    parts.operate_pool = [pool] { return pool; };
    // The busy times are chosen around these two budgets. 0 ms ends before the join and leaves no
    // record; 400 ms outlives the 100 ms join but ends within the 1000 ms exit wait, one record; a
    // worker without end outlives both, two records and still_running true.
    parts.join_budget = 100ms;
    parts.exit_budget = 1000ms;
    // No window is needed, because the lambda given to run_until_closed stands in for the event
    // loop.
    trv::app::AppWindow window{nullptr, std::make_shared<trv::bridge::Api>(std::move(parts))};
    trv::bridge::ApiAccess::make_sources(*window.api);
    bool passed_on = false, still_running = false;
    try {
      still_running = trv::app::run_until_closed(window, [&] {
        if (c.loop_fails) throw trv::common::LookupError("the loop broke");
      });
    } catch (const trv::common::LookupError&) {
      // When the loop throws, still_running keeps its initial false, as the assignment never
      // happens; the pool's state below shows whether the wait took place.
      passed_on = true;
    }
    EXPECT_EQ(passed_on, c.loop_fails);
    EXPECT_TRUE(pool->shut_);
    EXPECT_EQ(still_running, c.still_running);
    // Waited for unless it never ends.
    EXPECT_EQ(pool->ended(), !c.still_running);
    const std::vector<std::string> kinds = log.kinds();
    EXPECT_EQ(kinds, std::vector<std::string>(c.records, "js_api")) << log.text();
    if (c.records == 2) {
      // budget_s is the exit budget of 1000 ms in seconds.
      EXPECT_NE(log.text().find("UI_SHUTDOWN_UNBOUND: work still running at exit (alive=1 budget_s=1.0)"),
                std::string::npos)
          << log.text();
    }
    // Lets the endless worker go, so that a join still waiting on it can return.
    pool->release();
  }
}
