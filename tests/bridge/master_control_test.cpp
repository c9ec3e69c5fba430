// The fetch controller over stand-in children: verdicts and texts, limits,
// cancel and shutdown, refusals before anything starts, the after-import
// stage and its summary, and a crash of the application.
#include "bridge/master_control.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "tests/bridge/fetch_support.hpp"
#include "tests/support/child.hpp"

namespace {

using namespace trv;
namespace tt = trv::testing;
using namespace trv::bridge;
using namespace std::chrono_literals;
using common::json;
using common::ordered_json;
namespace fs = std::filesystem;

// --- pure pieces ---------------------------------------------------------------

TEST(FetchResult, LastJsonLine) {
  // The carriage return is dropped and the trailing lines of blanks are skipped, so the object
  // three lines from the end still counts as the last line.
  EXPECT_EQ(last_json_line("a\r\n{\"ok\": true}\r\n\r\n  \n").object, json({{"ok", true}}));
  // Only the last non-blank line is considered. An array there gives no object, and the valid
  // object above it is not used as a fallback, but the line's text is kept for display.
  const LastJson array = last_json_line("{\"ok\":true}\n[1,2]\n");
  EXPECT_FALSE(array.object);
  EXPECT_EQ(array.line, "[1,2]");
  EXPECT_FALSE(last_json_line("\n \n").object);
  EXPECT_EQ(last_json_line("\n \n").line, "");
}

TEST(FetchResult, FoldKeepsTheListedKeysAndNamesTheOthers) {
  // The fold has a fixed shape: each listed key is present, null when the child did not send it,
  // plus `extra_keys`, hence the size of one more. Unlisted keys give only their names, sorted, so
  // `zz` and `aa` come out as `aa`, `zz` and their values are dropped.
  const ordered_json f = fold_result(json{{"ok", true}, {"zz", 1}, {"aa", 2}, {"records_kept", 5}}, "diff");
  EXPECT_EQ(f.size(), RESULT_KEYS.size() + 1);
  EXPECT_EQ(f["records_kept"], 5);
  EXPECT_TRUE(f["windows"].is_null());
  EXPECT_EQ(f["extra_keys"], ordered_json::array({"aa", "zz"}));
  // A result that is not an object still folds to the full shape, so readers can index the keys
  // without checking first.
  EXPECT_EQ(fold_result(json::array(), "raceday").size(), RACEDAY_RESULT_KEYS.size() + 1);
}

TEST(FetchResult, CommandLines) {
  EXPECT_EQ(helper_argv("setup", "/m/db", 10, 4, "SID", "/m/logs", "", "", "RACE,SLOP"),
            (std::vector<std::string>{"--mode", "setup", "--db", "/m/db", "--sid", "SID", "--years", "10", "--option",
                                      "4", "--logdir", "/m/logs", "--dataspec", "RACE,SLOP"}));
  // Diff leaves out `--years` although 10 was passed, and the empty log folder and data kinds drop
  // their flags instead of sending empty arguments.
  EXPECT_EQ(helper_argv("diff", "/m/db", 10, std::nullopt, "SID", "", "", "", ""),
            (std::vector<std::string>{"--mode", "diff", "--db", "/m/db", "--sid", "SID"}));
  // The race-day program takes no `--mode`, and the data kinds given here do not reach its command
  // line.
  EXPECT_EQ(helper_argv("raceday", "/m/db", std::nullopt, std::nullopt, "SID", "/l", "20240525", "/r/x.sqlite", "RACE"),
            (std::vector<std::string>{"--date", "20240525", "--out", "/r/x.sqlite", "--sid", "SID", "--logdir", "/l"}));
}

TEST(FetchResult, TailsAreCutByCodePoint) {
  // Each of these characters takes three bytes in UTF-8, so a cut at two bytes would leave a
  // broken character; two code points keep six whole bytes.
  EXPECT_EQ(tail_code_points("あいうえお", 2), "えお");
  EXPECT_EQ(head_code_points("あいうえお", 2), "あい");
  EXPECT_EQ(tail_code_points("ab", 5), "ab");
}

// --- stand-in children -----------------------------------------------------------

class FetchControl : public ::testing::Test {
 protected:
  // A controller whose children behave as `behaviour`.
  MasterController& make(const std::string& behaviour, std::function<void(MasterConfig&)> adjust = {}) {
    MasterConfig c = tt::fetch_config(tt::stand_in_bin(dir_.path(), behaviour), dir_.path() / "master.db", log_);
    c.log_dir = dir_.path() / "logs";
    // The adjustment comes after the defaults, so a test can override any of them, and before
    // `jobs_` is copied, so the fixture shares the very lock the controller uses. The copy has to
    // come before the move empties `c`.
    if (adjust) adjust(c);
    jobs_ = c.jobs;
    // Assigning here destroys the controller of an earlier `make`, so references returned by that
    // call must not be used afterwards.
    controller_ = std::make_unique<MasterController>(std::move(c));
    return *controller_;
  }
  // Starts `mode` and waits for the done event.
  ordered_json run(MasterController& m, const std::string& mode = "diff", bool after = false) {
    FetchStart s;
    s.mode = mode;
    s.run_after_ingest = after;
    const ordered_json answer = m.start(s);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    // `done` is sent while the controller is still busy, so the helper also waits for `idle`.
    // Callers can then read the whole event list and start again without a busy answer.
    const ordered_json done = log_.wait_for("done");
    log_.wait_for("idle");
    EXPECT_TRUE(m.wait_idle(10s));
    return done;
  }

  tt::TempDir dir_;
  tt::EventLog log_;
  std::shared_ptr<JobLock> jobs_;
  // Declared last so that it is destroyed first, while the event log, the job lock and the
  // temporary folder it was set up with still exist.
  std::unique_ptr<MasterController> controller_;
};

TEST_F(FetchControl, ASuccessfulRunAndItsEvents) {
  MasterController& m = make("ok");
  const ordered_json done = run(m);
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["text"], "取り込み: FETCH_DONE: 取り込みました");
  EXPECT_EQ(done["returncode"], 0);
  EXPECT_EQ(done["reader"], "stand-in");
  // The only output line was the result and has been parsed, so no output is left to show; a run
  // without a readable result puts its last line here.
  EXPECT_EQ(done["stdout_tail"], "");
  EXPECT_EQ(done["stderr_tail"], "a line on standard error");
  // The view turns fresh only with `idle`: at `done` the run still counts as busy. The idle event
  // then has an empty `mode`, while its view goes on naming `diff` as the last run.
  EXPECT_EQ(done["busy"], true);
  EXPECT_EQ(done["view"]["fresh"], false);
  const std::vector<std::string> types = log_.types();
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(types.back(), "idle");
  const ordered_json idle = log_.wait_for("idle");
  EXPECT_EQ(idle["busy"], false);
  EXPECT_EQ(idle["mode"], "");
  EXPECT_EQ(idle["view"]["fresh"], true);
  EXPECT_EQ(idle["view"]["mode"], "diff");
  const ordered_json start = log_.wait_for("start");
  EXPECT_EQ(start["text"], "最新データの取得を始めました");
  EXPECT_EQ(start["argv"][1], "--mode");
  EXPECT_EQ(m.started_count(), 1);
  EXPECT_FALSE(m.busy());
  EXPECT_EQ(m.last_reader(), "stand-in");
  EXPECT_FALSE(jobs_->holder());
}

TEST_F(FetchControl, VerdictsFromTheLastLine) {
  // `text` is null where only the verdict matters. The `ok_false` row has no message, so its text
  // ends at the identifier, without a second colon.
  struct Case {
    const char* behaviour;
    bool ok;
    const char* identifier;
    const char* text;
  } cases[] = {
      {"ok_false", false, "X_REFUSED", "取り込み: X_REFUSED"},
      {"no_json", false, "UI_MASTER_NO_JSON",
       "取り込み: UI_MASTER_NO_JSON: 取得プログラムの応答を読み取れませんでした（最終行が結果のJSONではありません）＝成功として扱いません"},
      {"json_array", false, "UI_MASTER_NO_JSON", nullptr},
      {"blank_after", true, "FETCH_DONE", nullptr},
      {"bad_utf8", true, "FETCH_DONE", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The log is shared by all rows; without the clear, the wait for `done` could be answered by
    // the previous row's event.
    log_.clear();
    MasterController& m = make(c.behaviour);
    const ordered_json done = run(m);
    EXPECT_EQ(done["ok"], c.ok);
    EXPECT_EQ(done["identifier"], c.identifier);
    if (c.text) {
      EXPECT_EQ(done["text"], c.text);
    }
    // Ends this controller before the next row clears the log, so none of its events can land
    // among the next row's.
    controller_.reset();
  }
}

TEST_F(FetchControl, TheLastLineWithoutJsonIsShownAndTheExitCodeDecidesNothing) {
  MasterController& m = make("no_json");
  const ordered_json done = run(m);
  EXPECT_EQ(done["stdout_tail"], "all done, no result line");
  EXPECT_EQ(done["returncode"], 0);
  // An unreadable result is folded like any other, so the keys exist and hold null. `extra_keys`
  // is skipped because it is a list even when nothing was received.
  for (const auto& [k, v] : done["result"].items()) {
    if (k != "extra_keys") {
      EXPECT_TRUE(v.is_null()) << k;
    }
  }
  controller_.reset();
  log_.clear();
  // Blank lines after the result are ignored; exit code 3 changes nothing.
  const ordered_json after = run(make("blank_after"));
  EXPECT_EQ(after["ok"], true);
  EXPECT_EQ(after["returncode"], 3);
}

TEST_F(FetchControl, UndecodableBytesAreReplaced) {
  const ordered_json done = run(make("bad_utf8"));
  EXPECT_TRUE(common::is_valid_utf8(done["stderr_tail"].get<std::string>()));
  // These three bytes are U+FFFD, the replacement character. Finding it shows that the bad bytes
  // were marked and not silently dropped.
  EXPECT_NE(done["stderr_tail"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
  // The message is taken from the result line that follows the bad bytes, so reading went on past
  // them.
  EXPECT_EQ(done["message"], "壊れた行のあと");
}

TEST_F(FetchControl, LinesWrittenInPiecesAreReadWhole) {
  const ordered_json done = run(make("split"));
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["reader"], "split reader");
  EXPECT_EQ(done["progress"]["records"], 7);
  EXPECT_EQ(done["progress"]["percent"], 75);
  // No heartbeat shows a piece of a line.
  int shown = 0;
  for (const ordered_json& e : log_.events()) {
    // Heartbeats sent before the first complete progress line carry null records and are skipped.
    // The others must show the full 7 and 75, since a half-read line could give a shorter number.
    if (e["type"] != "progress" || e["progress"]["records"].is_null()) continue;
    EXPECT_EQ(e["progress"]["records"], 7) << e.dump();
    EXPECT_EQ(e["progress"]["percent"], 75) << e.dump();
    ++shown;
  }
  // Guards the loop above, which would also pass if no heartbeat had carried any records.
  EXPECT_GT(shown, 0);
}

TEST_F(FetchControl, AFloodKeepsBoundedLinesAndTails) {
  const ordered_json done = run(make("flood"));
  EXPECT_EQ(done["ok"], true);
  const std::string tail = done["stderr_tail"].get<std::string>();
  // The bound counts code points, and the flood is long enough to fill it exactly. Standard error
  // shares the limit named for standard output.
  EXPECT_EQ(common::code_point_length(tail), STDOUT_TAIL_MAX);
  // `substr` and `size` count bytes: the expected ending is two characters of three bytes and five
  // digits, 11 bytes. It is the end of the flood that survives, not its beginning.
  EXPECT_EQ(tail.substr(tail.size() - std::string("警告49999").size()), "警告49999");
  EXPECT_EQ(done["result"]["extra_keys"], ordered_json::array());
}

TEST_F(FetchControl, TimeLimitsStopTheTree) {
  // The pair is the total limit, then the no-output limit. With the second unset, only the total
  // time can stop this child.
  MasterController& m = make("never_ends", [](MasterConfig& c) { c.limits["diff"] = {500ms, std::nullopt}; });
  const ordered_json done = run(m);
  EXPECT_EQ(done["identifier"], "UI_MASTER_TIMEOUT");
  EXPECT_EQ(done["message"], MASTER_TIMEOUT_TEXT);
  // The child did not exit by itself: this is the code given to a process tree that the platform
  // layer stops.
  EXPECT_EQ(done["returncode"], platform::JOB_EXIT_CODE);
  EXPECT_NE(done["stdout_tail"].get<std::string>().find("[mem] ws_mb=1"), std::string::npos);
  controller_.reset();
  log_.clear();
  // A silent child is stopped by the no-output limit even without a total one.
  MasterController& s = make("silent", [](MasterConfig& c) { c.limits["setup"] = {std::nullopt, 500ms}; });
  const ordered_json silent = run(s, "setup");
  EXPECT_EQ(silent["identifier"], "UI_MASTER_TIMEOUT");
  EXPECT_EQ(silent["text"], std::string("取り込み: UI_MASTER_TIMEOUT: ") + std::string(MASTER_TIMEOUT_TEXT));
}

TEST_F(FetchControl, ACancelStopsTheWholeTreeWithinTheGrace) {
  const fs::path pids = dir_.path() / "pids";
  MasterController& m = make("grandchild", [&](MasterConfig& c) { c.child_env = {{"TRV_PROBE_PIDS", pids.string()}}; });
  FetchStart s;
  s.mode = "setup";
  ASSERT_EQ(m.start(s)["ok"], true);
  while (!fs::exists(pids)) std::this_thread::sleep_for(10ms);
  pid_t child = 0, grandchild = 0;
  std::ifstream(pids) >> child >> grandchild;
  // Checked before the cancel, so that finding the grandchild gone later means it was stopped and
  // not that it had never run.
  ASSERT_TRUE(platform::process_running(grandchild));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(m.cancel()["requested"], true);
  const ordered_json done = log_.wait_for("done");
  // The clock starts before the cancel is requested, and the extra second leaves room for the
  // event to arrive after the grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, platform::STOP_GRACE + 1s);
  EXPECT_EQ(done["identifier"], "UI_MASTER_CANCELLED");
  // Set-up has a cancel text of its own, which is why this run uses that mode.
  EXPECT_EQ(done["message"], SETUP_CANCELLED_TEXT);
  EXPECT_FALSE(platform::process_running(child));
  EXPECT_FALSE(platform::process_running(grandchild));
  log_.wait_for("idle");
  // With nothing left running, a cancel reports that it requested nothing and does not raise.
  EXPECT_EQ(m.cancel()["requested"], false);
}

TEST_F(FetchControl, TheShutdownStopsARunningChild) {
  MasterController& m = make("silent");
  FetchStart s;
  s.mode = "diff";
  ASSERT_EQ(m.start(s)["ok"], true);
  // Waits for a heartbeat, so the shutdown meets a run that is under way and not one that has only
  // been accepted.
  log_.wait_for("progress");
  const ordered_json r = m.shutdown_record();
  EXPECT_EQ(r["had_child"], true);
  EXPECT_EQ(r["fallback"], false);  // the pump stopped it within a heartbeat
  EXPECT_EQ(log_.wait_for("done")["identifier"], "UI_MASTER_CANCELLED");
  log_.wait_for("idle");
  // Closed: a later start is refused and launches nothing.
  const ordered_json again = m.start(s);
  EXPECT_EQ(again["identifier"], "UI_MASTER_SPAWN_FAILED");
  EXPECT_EQ(again["message"], std::string(MASTER_SPAWN_FAILED_TEXT) + "（終了処理中）");
  // The count is still that of the first run: the refused start did not raise it.
  EXPECT_EQ(m.started_count(), 1);
}

TEST_F(FetchControl, RefusalsBeforeAnythingStarts) {
  MasterController& m = make("ok");
  // Busy: the job lock held by a back-test.
  auto lease = jobs_->acquire(JOB_RUN);
  FetchStart s;
  s.mode = "diff";
  ordered_json r = m.start(s);
  EXPECT_EQ(r["identifier"], "UI_MASTER_BUSY");
  EXPECT_EQ(r["message"], screens::wording::HOME_BUSY_RUNNING_NOTE);
  EXPECT_EQ(r["text"], "UI_MASTER_BUSY: " + std::string(screens::wording::HOME_BUSY_RUNNING_NOTE));
  // The reason is also available without trying a start, and it matches the refusal's message, so
  // a screen can disable its button with the same words.
  EXPECT_EQ(m.blocked_by(), screens::wording::HOME_BUSY_RUNNING_NOTE);
  EXPECT_EQ(m.job_view("diff")["enabled"], false);
  // The seat is freed first, or the checks below could be answered with busy instead of their own
  // refusals.
  lease->release();
  // Data kinds are checked; a race-day start needs its date and output.
  s.dataspec = "RACE,HORSE";
  EXPECT_EQ(m.start(s)["identifier"], "UI_MASTER_BAD_DATASPEC");
  // `RACE` alone is a known kind; it is the repetition that is refused, with the same identifier
  // as an unknown kind.
  s.dataspec = "RACE,RACE";
  EXPECT_EQ(m.start(s)["identifier"], "UI_MASTER_BAD_DATASPEC");
  // Resetting the whole request also clears the bad data kinds, leaving the date as the only
  // fault: month 13 does not exist, though the output path is set.
  s = {};
  s.mode = "raceday";
  s.target_date = "2024-13-01";
  s.out_path = dir_.path() / "x.sqlite";
  EXPECT_EQ(m.start(s)["message"], std::string(MASTER_SPAWN_FAILED_TEXT) + "（対象日または書込先が未解決）");
  EXPECT_EQ(m.started_count(), 0);
  // None of the refusals may keep the job seat, or every later job would find it taken.
  EXPECT_FALSE(jobs_->holder());
  FetchStart unknown;
  unknown.mode = "update";
  // An unknown mode is a caller's error and throws, unlike the refusals above, which come back as
  // answers to show.
  EXPECT_THROW(m.start(unknown), common::ValueError);
  EXPECT_TRUE(log_.types().empty());
}

TEST_F(FetchControl, AMissingOrNonExecutableProgramIsRefused) {
  // A file without the execute bit gets the same answer as no file at all, both from a start and
  // from the views that are read beforehand.
  for (const bool present : {false, true}) {
    const fs::path bin = dir_.path() / (present ? "noexec" : "empty");
    fs::create_directories(bin);
    if (present) {
      std::ofstream(bin / "trv_jv_master_fetch") << "#!/bin/sh\necho '{\"ok\":true}'\n";
      ::chmod((bin / "trv_jv_master_fetch").c_str(), 0644);
    }
    MasterController& m = make("ok", [&](MasterConfig& c) { c.bin_dir = bin; });
    FetchStart s;
    s.mode = "setup";
    const ordered_json r = m.start(s);
    EXPECT_EQ(r["identifier"], "UI_FROZEN_HELPER_MISSING");
    EXPECT_EQ(r["message"], "データ取得プログラムが見つかりません。インストールし直してください。（trv_jv_master_fetch）");
    EXPECT_EQ(m.job_view("setup")["identifier"], "UI_FROZEN_HELPER_MISSING");
    EXPECT_EQ(jv32_view(bin)["ok"], false);
    EXPECT_EQ(m.started_count(), 0);
  }
  EXPECT_TRUE(log_.types().empty());
}

TEST_F(FetchControl, AProgramThatCannotBeExecutedGivesASpawnFailure) {
  const fs::path bin = dir_.path() / "broken";
  fs::create_directories(bin);
  // The literal is split because `E` is a hexadecimal digit: joined, the escape would read on as
  // `\x7fE` and not fit in one char.
  std::ofstream(bin / "trv_jv_master_fetch") << "\x7f" "ELF not really";
  ::chmod((bin / "trv_jv_master_fetch").c_str(), 0755);
  MasterController& m = make("ok", [&](MasterConfig& c) { c.bin_dir = bin; });
  // The file exists and is executable, so the start is accepted and the failure arrives later in
  // `done`. `run` relies on this, as it expects an ok answer.
  const ordered_json done = run(m);
  EXPECT_EQ(done["identifier"], "UI_MASTER_SPAWN_FAILED");
  EXPECT_EQ(done["text"], "取り込み: UI_MASTER_SPAWN_FAILED");
  // No process ever ran, so there is no exit code to report; null keeps this apart from a real 0.
  EXPECT_TRUE(done["returncode"].is_null());
  EXPECT_FALSE(done.contains("reader"));
  EXPECT_EQ(log_.types().back(), "idle");
  EXPECT_FALSE(jobs_->holder());
}

TEST_F(FetchControl, TheAfterImportStageAndItsSummary) {
  fs::create_directories(dir_.path() / "logs");
  // Atomic because the stage runs on another thread than the test. The controller outlives these
  // locals, so the stage must have ended before the test returns.
  std::atomic<bool> release{false}, in_stage{false};
  MasterController& m = make("ok", [&](MasterConfig& c) {
    c.after_ingest = [&](const fs::path&, const std::string& mode, const std::function<bool()>& stop) {
      in_stage = true;
      while (!stop() && !release) std::this_thread::sleep_for(10ms);
      return json{{"ok", true}, {"built", true}, {"reason", mode}, {"sec", 0.25}};
    };
  });
  // Set before the run, so the first stage returns at once with its own result.
  release = true;
  EXPECT_EQ(run(m, "diff", true)["ok"], true);
  EXPECT_EQ(*m.last_after_ingest(), (json{{"ok", true}, {"built", true}, {"reason", "diff"}, {"sec", 0.25}}));
  json summary = common::parse_json(common::read_file(dir_.path() / "logs" / AFTER_INGEST_SUMMARY_NAME));
  EXPECT_EQ(summary["mode"], "diff");
  EXPECT_EQ(summary["reason"], "diff");
  EXPECT_EQ(summary["sec"], 0.25);
  EXPECT_EQ(summary["at"].get<std::string>().size(), 20u);
  // A cancel during the stage leaves the import's done as it was.
  release = false;
  in_stage = false;
  log_.clear();
  FetchStart s;
  s.mode = "setup";
  s.run_after_ingest = true;
  ASSERT_EQ(m.start(s)["ok"], true);
  while (!in_stage) std::this_thread::sleep_for(10ms);
  m.cancel();
  EXPECT_EQ(log_.wait_for("done")["ok"], true);
  log_.wait_for("idle");
  // The callback returns its mode, `setup`, as the reason even when stopped, so `cancelled` is put
  // there by the controller. The import had already succeeded, and its `done` stays ok.
  EXPECT_EQ((*m.last_after_ingest())["reason"], "cancelled");
  summary = common::parse_json(common::read_file(dir_.path() / "logs" / AFTER_INGEST_SUMMARY_NAME));
  EXPECT_EQ(summary["reason"], "cancelled");
  EXPECT_EQ(summary["mode"], "setup");
}

TEST_F(FetchControl, TheAfterImportStageIsCappedAndNeverAsked) {
  std::atomic<int> calls{0};
  MasterController& m = make("ok", [&](MasterConfig& c) {
    c.after_ingest_limit = 300ms;
    // The callback loops until `stop` turns true, and nobody cancels here, so only the 300 ms cap
    // can end it. It answers ok without a reason; `timeout` is added by the controller.
    c.after_ingest = [&](const fs::path&, const std::string&, const std::function<bool()>& stop) {
      ++calls;
      while (!stop()) std::this_thread::sleep_for(10ms);
      return json{{"ok", true}};
    };
  });
  EXPECT_EQ(run(m, "diff", true)["ok"], true);
  EXPECT_EQ((*m.last_after_ingest())["reason"], "timeout");
  log_.clear();
  run(m, "diff", false);  // not asked
  // The second run did not ask for the stage, so the count stays at one although the callback is
  // still configured.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(FetchControl, ASecondStartWhileOneRunsIsBusy) {
  MasterController& m = make("silent");
  FetchStart s;
  s.mode = "setup";
  ASSERT_EQ(m.start(s)["ok"], true);
  EXPECT_EQ(m.busy(), true);
  EXPECT_EQ(m.mode(), "setup");
  // A different mode on purpose: the running set-up blocks it too, and the message describes the
  // set-up and not the race-day fetch that was asked for.
  s.mode = "raceday";
  s.target_date = "20240525";
  s.out_path = dir_.path() / "r.sqlite";
  const ordered_json r = m.start(s);
  EXPECT_EQ(r["identifier"], "UI_MASTER_BUSY");
  EXPECT_EQ(r["message"], screens::wording::HOME_BUSY_BUILDING_NOTE);
  EXPECT_EQ(m.started_count(), 1);
  EXPECT_EQ(m.job_view("raceday")["busy"], true);
  // The silent child would not end by itself, so it is cancelled and waited for before the fixture
  // is torn down.
  m.cancel();
  log_.wait_for("idle");
}

TEST_F(FetchControl, ARaceDayFetchRunsTheRaceDayProgram) {
  std::atomic<int> stages{0};
  MasterController& m = make("ok", [&](MasterConfig& c) {
    c.after_ingest = [&](const fs::path&, const std::string&, const std::function<bool()>&) {
      ++stages;
      return json{{"ok", true}};
    };
  });
  FetchStart s;
  s.mode = "raceday";
  // Given with dashes, but passed to the program as `20240525`.
  s.target_date = "2024-05-25";
  s.out_path = dir_.path() / "raceday" / "20240525.sqlite";
  s.run_after_ingest = true;
  const ordered_json answer = m.start(s);
  ASSERT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["text"], screens::wording::OPERATE_RACEDAY_STARTED_TEXT);
  const ordered_json argv = answer["argv"];
  // The answer's list begins with the program path, so the arguments sit one place later than in
  // `helper_argv`: the date is at 2 and the output path at 4.
  EXPECT_EQ(fs::path(argv[0].get<std::string>()).filename(), "trv_jv_raceday_fetch");
  EXPECT_EQ(argv[1], "--date");
  EXPECT_EQ(argv[2], "20240525");
  EXPECT_EQ(argv[4], s.out_path.string());
  const ordered_json done = log_.wait_for("done");
  log_.wait_for("idle");
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["result"].size(), RACEDAY_RESULT_KEYS.size() + 1);
  EXPECT_EQ(stages.load(), 0);  // no after-import stage for a snapshot
  controller_.reset();
  log_.clear();
  // Its own limit and texts.
  MasterController& slow = make("silent", [](MasterConfig& c) { c.limits["raceday"] = {300ms, 300ms}; });
  ASSERT_EQ(slow.start(s)["ok"], true);
  EXPECT_EQ(log_.wait_for("done")["message"], screens::wording::OPERATE_RACEDAY_TIMEOUT_TEXT);
  log_.wait_for("idle");
}

// The application killed with SIGKILL leaves neither the child nor its grandchild.
TEST(FetchCrash, NoChildOutlivesAKilledApplication) {
  tt::TempDir dir;
  const fs::path bin = tt::stand_in_bin(dir.path(), "grandchild");
  const fs::path pids = dir.path() / "pids";
  // The application runs as a process of its own, because the test could not survive killing
  // itself.
  tt::BackgroundChild app(TRV_FETCH_APP_PROBE, {bin.string(), pids.string(), (dir.path() / "m.db").string()});
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(pids) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pids));
  pid_t child = 0, grandchild = 0;
  std::ifstream(pids) >> child >> grandchild;
  ASSERT_TRUE(platform::process_running(child));
  ASSERT_TRUE(platform::process_running(grandchild));
  // SIGKILL cannot be caught, so no destructor or shutdown step of the application runs, and the
  // tree has to end without its help.
  app.kill(SIGKILL);
  const auto end = std::chrono::steady_clock::now() + 5s;
  // The two processes may take a moment to disappear, so they are polled for up to five seconds
  // and the expectations below decide.
  while ((platform::process_running(child) || platform::process_running(grandchild)) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(platform::process_running(child));
  EXPECT_FALSE(platform::process_running(grandchild));
}

}  // namespace
