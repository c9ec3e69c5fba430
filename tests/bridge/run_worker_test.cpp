// The run worker: the real runner in process over a small card (its
// messages in order, one terminal message last, the summary, the run record),
// a refused run, a cancel before the first stop point, failures
// with and without an identifier, the queue handed out in batches, and the
// refusals of a worker without an output path or started twice.

#include "bridge/run_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "common/files.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/editor/run_settings.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/engine/runner_card.hpp"

namespace bridge = trv::bridge;
namespace fs = std::filesystem;
using bridge::WorkerMessage;
using trv::common::json;
using Kind = WorkerMessage::Kind;
using namespace std::chrono_literals;

namespace {

// A small card and a saved rule over it.
class Card {
 public:
  Card() {
    for (int i = 0; i < 12; ++i) trv::engine::testing::card_race(db_, i);
    db_.rw().close();
    rule_ = dir_ / "rule.json";
    trv::engine::save_rule(trv::engine::new_rule_document(trv::engine::testing::card_elements({}), "カード"), rule_);
  }
  // The options of a page run over the card into `name`.
  trv::engine::RunOptions options(const std::string& name) const {
    trv::screens::builder_core::RunSettings s = trv::screens::builder_core::default_run_settings("equal");
    s.period_start = "2024-01-01";
    s.period_end = "2024-01-31";
    s.odds = trv::engine::OddsKind::final;
    s.axes_votes = true;  // as every page run asks
    s.master_db = db_.path();
    return trv::screens::builder_core::run_options(s, rule_, out(name));
  }
  fs::path out(const std::string& name) const { return dir_ / name; }
  const fs::path& db() const { return db_.path(); }
  const fs::path& rule() const { return rule_; }

 private:
  trv::engine::testing::RaceDb db_;
  trv::testing::TempDir dir_;
  fs::path rule_;
};

// Every message of a run that is waited for to its end.
std::vector<WorkerMessage> run_to_end(bridge::RunJob& worker) {
  worker.start();
  EXPECT_TRUE(worker.wait_ended(60s));
  EXPECT_FALSE(worker.is_running());
  return worker.poll(1000000);
}

std::vector<Kind> kinds(const std::vector<WorkerMessage>& messages) {
  std::vector<Kind> out;
  for (const WorkerMessage& m : messages) out.push_back(m.kind);
  return out;
}

std::string refusal_of(const std::function<void()>& act) {
  try {
    act();
  } catch (const trv::common::IdentifierError& e) {
    return e.message();
  }
  return "none";
}

// Options that a stand-in runner never reads.
trv::engine::RunOptions stand_in(const std::string& out = "out.json") {
  trv::engine::RunOptions o;
  o.rule = "rule.json";
  o.mode = "equal";
  o.out = out;
  return o;
}

}  // namespace

TEST(RunWorker, RunsTheRunnerInProcessAndEndsWithDone) {
  Card card;
  const fs::path out = card.out("r.json");
  bridge::RunWorker worker(card.options("r.json"));
  const std::vector<WorkerMessage> messages = run_to_end(worker);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().kind, Kind::done);
  EXPECT_EQ(messages.back().text, out.string());
  // Phases and races in the runner's order, each race once, before done.
  std::vector<std::string> phases;
  std::vector<std::int64_t> races;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const WorkerMessage& m = messages[i];
    ASSERT_TRUE(m.kind == Kind::status || m.kind == Kind::progress) << i;
    if (m.kind == Kind::status && m.detail.empty()) phases.push_back(m.text);
    if (m.kind == Kind::progress) {
      races.push_back(m.done);
      EXPECT_EQ(m.total, 12);
    }
  }
  EXPECT_EQ(phases.front(), "rule_load");
  EXPECT_EQ(phases.back(), "summary");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "axes_votes"), phases.end());
  // Every phase is shown in words, none by its key.
  for (const std::string& phase : phases) {
    EXPECT_TRUE(trv::screens::builder_core::RUN_STATUS_WORDING.contains(phase)) << phase;
  }
  EXPECT_EQ(races, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // The document records the argument list that asks for the same run, quiet included.
  const json doc = trv::common::parse_json(trv::common::read_file(out));
  EXPECT_EQ(doc["cli"]["argv"],
            json({"--rule", card.rule().string(), "--period", "2024-01-01:2024-01-31", "--mode", "equal", "--odds",
                  "final", "--out", out.string(), "--quiet", "--axes-votes", "--master-db", card.db().string()}));
  const auto summary = worker.summary();
  EXPECT_EQ(summary["mode"], "equal");
  EXPECT_EQ(summary["summary"]["n_bets"], doc["cli"]["n_bets"]);
  EXPECT_EQ(worker.error_detail(), "");
  EXPECT_TRUE(worker.poll().empty());
}

TEST(RunWorker, ARefusedRunPostsOneErrorLastAndWritesNothing) {
  Card card;
  trv::engine::RunOptions options = card.options("r.json");
  options.mode = "fixed_amount";  // not the rule's
  bridge::RunWorker worker(options);
  const std::vector<WorkerMessage> messages = run_to_end(worker);
  ASSERT_FALSE(messages.empty());
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i].kind, Kind::status) << i;
  EXPECT_EQ(messages.back().kind, Kind::error);
  EXPECT_EQ(messages.back().text, "CLI_MODE_MISMATCH");
  // Worded as the console entry words it.
  EXPECT_EQ(worker.error_detail().rfind("RunRefusal: CLI_MODE_MISMATCH: --mode='fixed_amount' だが", 0), 0u)
      << worker.error_detail();
  EXPECT_TRUE(worker.summary().is_null());
  EXPECT_FALSE(fs::exists(card.out("r.json")));
}

TEST(RunWorker, ACancelBeforeTheFirstStopPointEndsCancelledWithoutADocument) {
  Card card;
  bridge::RunWorker worker(card.options("r.json"));
  EXPECT_TRUE(worker.cancel());
  const std::vector<WorkerMessage> messages = run_to_end(worker);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().kind, Kind::cancelled);
  for (const WorkerMessage& m : messages) EXPECT_NE(m.kind, Kind::progress);
  EXPECT_FALSE(fs::exists(card.out("r.json")));
  EXPECT_EQ(worker.error_detail(), "");
  EXPECT_TRUE(worker.cancel());  // harmless after the end
}

TEST(RunWorker, FailuresPostTheirIdentifierElseTheirKindAndMessage) {
  const struct {
    const char* name;
    std::function<void()> fail;
    std::string payload;
    std::string detail;
  } cases[] = {
      {"identifier", [] { throw trv::screens::builder_core::UIReject("UI_SOMETHING", "詳細"); }, "UI_SOMETHING",
       "UIReject: UI_SOMETHING: 詳細"},
      {"plain", [] { throw std::runtime_error("boom"); }, "std::runtime_error: boom", "std::runtime_error: boom"},
      {"value", [] { throw trv::common::ValueError("bad"); }, "ValueError: bad", "ValueError: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runner = [&](const trv::engine::RunOptions&, const bridge::RunnerCallbacks& cb) {
      cb.status("rule_load", json::object());
      c.fail();
    };
    bridge::RunWorker worker(stand_in(), runner);
    const std::vector<WorkerMessage> messages = run_to_end(worker);
    ASSERT_EQ(kinds(messages), (std::vector<Kind>{Kind::status, Kind::error}));
    EXPECT_EQ(messages[1].text, c.payload);
    EXPECT_EQ(worker.error_detail(), c.detail);
  }
}

TEST(RunWorker, PollHandsOutTheOldestFirstInBatches) {
  const auto runner = [](const trv::engine::RunOptions&, const bridge::RunnerCallbacks& cb) {
    for (int i = 1; i <= 100; ++i) cb.progress(i, 100);
    throw std::runtime_error("stop");
  };
  bridge::RunWorker worker(stand_in(), runner);
  worker.start();
  ASSERT_TRUE(worker.wait_ended(10s));
  const std::vector<WorkerMessage> first = worker.poll(64);
  const std::vector<WorkerMessage> rest = worker.poll(64);
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(rest.size(), 37u);  // 36 progress messages and the error
  EXPECT_EQ(first.front().done, 1);
  EXPECT_EQ(first.back().done, 64);
  EXPECT_EQ(rest.front().done, 65);
  EXPECT_EQ(rest.back().kind, Kind::error);
  EXPECT_TRUE(worker.poll().empty());
}

TEST(RunWorker, RefusesAMissingOutputPathAndASecondStart) {
  for (const char* blank : {"", "  "}) {
    EXPECT_EQ(refusal_of([&] { bridge::RunWorker{stand_in(blank)}; }),
              "UI_OUT_PATH_REQUIRED: " + std::string(bridge::OUT_PATH_REQUIRED_TEXT));
  }
  const auto quick = [](const trv::engine::RunOptions&, const bridge::RunnerCallbacks&) {
    throw std::runtime_error("x");
  };
  bridge::RunWorker worker(stand_in(), quick);
  worker.start();
  EXPECT_EQ(refusal_of([&] { worker.start(); }), "UI_WORKER_REUSE: " + std::string(bridge::WORKER_REUSE_TEXT));
  ASSERT_TRUE(worker.wait_ended(10s));
  EXPECT_EQ(refusal_of([&] { worker.start(); }), "UI_WORKER_REUSE: " + std::string(bridge::WORKER_REUSE_TEXT));
  EXPECT_EQ(kinds(worker.poll()), std::vector<Kind>{Kind::error});
}
