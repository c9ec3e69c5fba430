// The page API's shutdown: the order of its steps, one close per resource
// however often it runs, failures recorded without stopping the next step,
// and every wait bounded (a source that never closes, a pool that keeps
// working).

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "bridge/api.hpp"
#include "tests/bridge/support.hpp"

namespace bridge = trv::bridge;
using trv::common::json;
using trv::common::ordered_json;
using trv::testing::CrashLogFolder;
using namespace std::chrono_literals;

namespace {

// The order in which the fakes were touched.
struct Journal {
  // The shutdown's threads and the test's own both reach the journal, so adding and reading take
  // this lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy, so a test can search the lines without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// How a fake source's close ends. A refusal is a plain false, raise becomes an entry in the
// summary's errors, and pool_gone sets only the summary's flag of that name.
enum class Close { ok, refuse, raise, pool_gone, hang };

template <class Request>
class FakeSource final : public bridge::QuerySource<Request> {
 public:
  FakeSource(Journal& j, std::string name, Close how) : j_(j), name_(std::move(name)), how_(how) {}
  // The line is written before the outcome is chosen, so a close that throws or hangs is counted
  // too.
  bool close() override {
    j_.add(name_ + ".close");
    switch (how_) {
      case Close::ok: return true;
      case Close::refuse: return false;
      case Close::raise: throw trv::common::DatabaseError("disk gone");
      case Close::pool_gone: throw bridge::PoolGone();
      case Close::hang: {
        std::unique_lock lock(m_);
        // The predicate covers spurious wake-ups, and a release that came before the close.
        cv_.wait(lock, [&] { return released_; });
        return true;
      }
    }
    return true;
  }
  // Only noted: an interrupt does not free a hanging close, so the shutdown has to give up on it
  // by itself.
  void interrupt() override { j_.add(name_ + ".interrupt"); }
  // Lets a hanging close return at last (the test's own clean-up).
  void release() {
    // Setting the flag under the lock keeps it from slipping in between the wait's check and its
    // sleep.
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Journal& j_;
  std::string name_;
  Close how_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A helper process whose running state is fixed. stop_tree leaves it unchanged, so a second
// shutdown that stops nothing shows that the child was let go, not that it reported itself ended.
class FakeChild final : public bridge::HelperChild {
 public:
  FakeChild(Journal& j, std::string name, bool running) : j_(j), name_(std::move(name)), running_(running) {}
  bool running() override { return running_; }
  void stop_tree() override { j_.add(name_ + ".stop"); }

 private:
  Journal& j_;
  std::string name_;
  bool running_;
};

class FakeMaster final : public bridge::FetchChildren {
 public:
  explicit FakeMaster(Journal& j) : j_(j) {}
  bool shutdown_children() override {
    j_.add("master.shutdown_children");
    // True on the first call and false afterwards, so only the first summary of a rig carries
    // "master", while the journal gains a line on both calls.
    return std::exchange(had_, false);
  }

 private:
  Journal& j_;
  bool had_ = true;
};

// A pool whose join returns at once with a fixed number of workers still running, so a stuck
// worker can be tested without a real one. The budget goes into the journal as part of the line.
class FakePool final : public bridge::OperatePool {
 public:
  FakePool(Journal& j, int alive) : j_(j), alive_(alive) {}
  bool has_operate_state() override { return true; }
  void queue_operate_reset() override { j_.add("pool.queue_reset"); }
  void shutdown_nowait() override { j_.add("pool.shutdown"); }
  int join(long budget_ms) override {
    j_.add("pool.join " + std::to_string(budget_ms));
    return alive_;
  }

 private:
  Journal& j_;
  int alive_;
};

// The fakes hold references to the journal, so it is declared first and destroyed last; the Api is
// declared last and goes first.
struct Rig {
  Journal journal;
  std::shared_ptr<FakeSource<bridge::PresetRequest>> preset;
  std::shared_ptr<FakeSource<bridge::RemainRequest>> remain;
  std::shared_ptr<FakeSource<bridge::FactorRequest>> factor;
  std::unique_ptr<bridge::Api> api;

  Rig(Close preset_close, Close remain_close, Close factor_close, int pool_alive, bool with_children) {
    // A close that never returns is given up after two budgets; the others must not come near one.
    const bool hangs = preset_close == Close::hang;
    // The rig keeps its own pointers to the sources, because its destructor must reach them to
    // release a hanging close.
    preset = std::make_shared<FakeSource<bridge::PresetRequest>>(journal, "preset", preset_close);
    remain = std::make_shared<FakeSource<bridge::RemainRequest>>(journal, "remain", remain_close);
    factor = std::make_shared<FakeSource<bridge::FactorRequest>>(journal, "factor", factor_close);
    bridge::ApiParts parts;
    // The factories capture the rig's address, so a Rig has to stay where it was built.
    parts.preset = [this] { return preset; };
    parts.remain = [this] { return remain; };
    parts.factor = [this] { return factor; };
    if (with_children) parts.master = [this] { return std::make_shared<FakeMaster>(journal); };
    parts.operate_pool = [this, pool_alive] { return std::make_shared<FakePool>(journal, pool_alive); };
    // The pool's wait does not follow this budget: its join is given 500 ms even when a step has
    // 10000 ms.
    parts.step_budget = hangs ? 1000ms : 10000ms;
    api = std::make_unique<bridge::Api>(std::move(parts));
    // The shutdown makes no source itself, so they have to exist beforehand for their closes to be
    // seen.
    bridge::ApiAccess::make_sources(*api);
    if (with_children) {
      // detect2 is not running and must get no stop; the expected journal names detect1 alone.
      bridge::ApiAccess::helpers(*api).add(
          std::make_shared<FakeChild>(journal, "jv_settings", true),
          {std::make_shared<FakeChild>(journal, "detect1", true), std::make_shared<FakeChild>(journal, "detect2", false)});
    }
  }
  // Runs before the members are destroyed, so a close still hanging is freed before the Api goes.
  // For the other sources it only sets a flag.
  ~Rig() {
    preset->release();
    remain->release();
    factor->release();
  }
};

// The summary as one line: the steps that ran, in the shutdown's order.
std::string text(const bridge::ShutdownSummary& s) {
  // An ordered object keeps the insertion order, so the tests can compare the dump with a literal
  // string.
  ordered_json out = {{"ok", s.ok}};
  if (s.jv_settings) out["jv_settings"] = true;
  if (s.jv_detect) out["jv_detect"] = true;
  if (s.master) out["master"] = true;
  if (s.factor) out["factor"] = *s.factor;
  // Null means there was no source to close and false that its close refused or was given up, so
  // both keys are written in either case.
  out["preset"] = s.preset ? ordered_json(*s.preset) : ordered_json(nullptr);
  out["remain"] = s.remain ? ordered_json(*s.remain) : ordered_json(nullptr);
  out["operate_pool"] = s.operate_pool;
  out["pool_alive"] = s.pool_alive;
  out["pool_gone"] = s.pool_gone;
  out["errors"] = s.errors;
  return out.dump();
}

}  // namespace

TEST(Shutdown, NothingMadeClosesNothing) {
  CrashLogFolder log;
  bridge::Api api;
  const bridge::ShutdownSummary summary = bridge::ApiAccess::shutdown(api);
  EXPECT_EQ(text(summary), R"({"ok":true,"preset":null,"remain":null,"operate_pool":false,"pool_alive":0,)"
                            R"("pool_gone":false,"errors":[]})");
  EXPECT_TRUE(log.kinds().empty());
}

TEST(Shutdown, StepsRunInOrderAndOnceOnly) {
  CrashLogFolder log;
  // The refusing remain source shows that a false from close is reported but is no error: ok stays
  // true and the crash log stays empty.
  Rig rig(Close::ok, Close::refuse, Close::ok, 0, true);
  const bridge::ShutdownSummary first = bridge::ApiAccess::shutdown(*rig.api);
  EXPECT_EQ(text(first), R"({"ok":true,"jv_settings":true,"jv_detect":true,"master":true,"factor":true,)"
                          R"("preset":true,"remain":false,"operate_pool":true,"pool_alive":0,"pool_gone":false,"errors":[]})");
  EXPECT_EQ(rig.journal.get(),
            (std::vector<std::string>{"jv_settings.stop", "detect1.stop", "master.shutdown_children", "factor.close",
                                      "preset.close", "remain.close", "pool.queue_reset", "pool.shutdown",
                                      "pool.join 500"}));
  // The second call finds nothing left but asks the fetch controller again.
  const bridge::ShutdownSummary second = bridge::ApiAccess::shutdown(*rig.api);
  EXPECT_EQ(text(second), R"({"ok":true,"preset":null,"remain":null,"operate_pool":false,"pool_alive":0,)"
                           R"("pool_gone":false,"errors":[]})");
  // Nine lines from the first call and one from the second.
  EXPECT_EQ(rig.journal.get().size(), 10u);
  EXPECT_EQ(rig.journal.get().back(), "master.shutdown_children");
  EXPECT_TRUE(log.kinds().empty());
}

TEST(Shutdown, FailuresAreRecordedAndTheNextStepsStillRun) {
  // The closes stand in the order of Rig's parameters; records is the number of crash log entries.
  // A worker still alive gives a record but no error, and in the second row both the error and the
  // record come from the factor source, not from PoolGone.
  struct Case {
    Close preset, remain, factor;
    int pool_alive;
    const char* errors;
    bool pool_gone;
    std::size_t records;
  } cases[] = {
      {Close::raise, Close::ok, Close::ok, 0, R"(["DatabaseError"])", false, 1},
      {Close::pool_gone, Close::ok, Close::raise, 0, R"(["DatabaseError"])", true, 1},
      {Close::ok, Close::ok, Close::ok, 1, "[]", false, 1},
      {Close::hang, Close::ok, Close::ok, 0, R"(["ShutdownTimeout"])", false, 1},
  };
  for (const Case& c : cases) {
    // Declared before the rig, so the data folder outlasts the Api that logs into it.
    CrashLogFolder log;
    Rig rig(c.preset, c.remain, c.factor, c.pool_alive, false);
    const bridge::ShutdownSummary summary = bridge::ApiAccess::shutdown(*rig.api);
    EXPECT_EQ(json(summary.errors), json::parse(c.errors));
    EXPECT_EQ(summary.pool_gone, c.pool_gone);
    EXPECT_EQ(summary.pool_alive, c.pool_alive);
    // Given-up work: the start ends the process without waiting for it.
    EXPECT_EQ(summary.abandoned(), c.pool_alive != 0 || c.preset == Close::hang);
    EXPECT_EQ(log.kinds(), std::vector<std::string>(c.records, "js_api"));
    const auto lines = rig.journal.get();
    // The remain source and the pool are reached whatever happened before.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "remain.close"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pool.shutdown"), lines.end());
    if (c.pool_alive != 0) {
      // The 0.5 seconds are the 500 ms handed to the pool's join.
      EXPECT_NE(log.text().find("UI_SHUTDOWN_UNBOUND: operate_pool worker still running (alive=1 budget_s=0.5)"),
                std::string::npos);
    }
    if (c.preset == Close::hang) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "preset.interrupt"), lines.end());
      // An empty optional does not equal false, so this also checks that the given-up close was
      // reported at all.
      EXPECT_EQ(summary.preset, false);
      EXPECT_NE(log.text().find("UI_SHUTDOWN_UNBOUND: preset source close did not return (budget_s=1.0)"),
                std::string::npos);
    }
  }
}

TEST(Shutdown, ConcurrentCallsCloseEachSourceOnce) {
  CrashLogFolder log;
  Rig rig(Close::ok, Close::ok, Close::ok, 0, true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { bridge::ApiAccess::shutdown(*rig.api); });
  for (auto& t : threads) t.join();
  const auto lines = rig.journal.get();
  // master.shutdown_children is left out on purpose, since later calls ask it again.
  for (const char* once : {"preset.close", "remain.close", "factor.close", "pool.shutdown", "jv_settings.stop"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), once), 1) << once;
  }
}

TEST(Shutdown, NothingIsMadeAfterIt) {
  CrashLogFolder log;
  Journal journal;
  int made = 0;
  bridge::ApiParts parts;
  parts.remain = [&] {
    ++made;
    return std::make_shared<FakeSource<bridge::RemainRequest>>(journal, "remain", Close::ok);
  };
  parts.master = [&] {
    ++made;
    return std::make_shared<FakeMaster>(journal);
  };
  // The factories refer to made and journal, which are declared earlier and so outlive the Api.
  bridge::Api api(std::move(parts));
  bridge::ApiAccess::shutdown(api);
  // A late edit asks for a count: no source is made for it, so none is left unclosed.
  const ordered_json out = api.call("edit_op", json{{"op", "race_remain"}});
  EXPECT_EQ(out["snapshot"]["race"]["remain"]["state"], "unavailable") << out.dump();
  // Asks for the sources directly as well; after the shutdown this must not reach a factory.
  bridge::ApiAccess::make_sources(api);
  EXPECT_EQ(made, 0);
  // The fetch controller was not made before the shutdown, so there was none to ask and no line
  // from it.
  EXPECT_TRUE(journal.get().empty());
  EXPECT_TRUE(log.kinds().empty());
}
