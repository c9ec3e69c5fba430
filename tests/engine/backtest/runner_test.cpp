// The runner over a small card: the document and its run record, the
// phases and console lines in their order, caches and side keys that change
// no result, fixed race lists, refusals, cancels and external indexes; the
// output name and the stakes checked before any work, databases of another
// kind or with a write under way, a database changed during the run,
// databases in WAL mode that no -shm file can be made beside, and leftovers
// of killed runs.
#include "engine/backtest/runner.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "engine/source/db_facts.hpp"
#include "engine/source/derived_cache.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/odds/odds_board.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/row_cache.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/backtest/runner_inputs.hpp"
#include "engine/base/fail_loud.hpp"
#include "tests/engine/runner_card.hpp"
#include "tests/support/sealed_wal.hpp"

namespace trv::engine {
namespace {

using common::json;
using testing::card_elements;
using testing::card_race;
using testing::RaceDb;
namespace fs = std::filesystem;

// Gives each test its own database of twelve races, a folder for outputs and side files, and a
// saved rule. Tests change the options through opts, and read results back from disk through
// written.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 12; ++i) card_race(db_, i);
    // The writer is closed before a run starts, because a run refuses a database that has a write
    // under way beside it.
    db_.rw().close();
    rule_ = dir_ / "rule.json";
    save_rule(new_rule_document(card_elements({}), "テスト"), rule_);
  }

  // The options of a run over the card, for an output name of its own.
  RunOptions opts(const std::string& out, const std::function<void(RunOptions&)>& change = {}) {
    RunOptions o;
    o.rule = rule_;
    o.period = {"2024-01-01", "2024-01-31"};
    // Has to equal the allocation mode of the rule; a test that saves a rule with another mode
    // must change this too, or the run ends with CLI_MODE_MISMATCH.
    o.mode = "equal";
    o.out = dir_ / out;
    o.master_db = db_.path();
    o.argv = {o.out.string()};
    // The change comes last, so it can override each default. The argument list was filled before
    // it and keeps the original output name even when the change sets another.
    if (change) change(o);
    return o;
  }

  json written(const std::string& out) { return common::parse_json(common::read_file(dir_ / out)); }

  // Runs and returns the refusal's text, or "ran" when nothing was refused, so a comparison with
  // an expected message also fails for a run that went through. Exceptions without an identifier
  // pass on and fail the test.
  std::string refusal(const RunOptions& o, const RunCallbacks& cb = {}) {
    try {
      run(o, cb);
    } catch (const common::IdentifierError& e) {
      return e.message();
    }
    return "ran";
  }

  RaceDb db_;
  trv::testing::TempDir dir_;
  fs::path rule_;
};

// Takes the document by value, so the caller's copy keeps the erased keys. It serves to compare
// documents apart from what differs between equal runs.
json without(json doc, std::initializer_list<const char*> cli_keys) {
  for (const char* k : cli_keys) doc["cli"].erase(k);
  return doc;
}

TEST_F(Runner, OneCanonicalDocumentPerRun) {
  std::vector<std::string> announced;
  RunCallbacks cb;
  cb.status = [&](const std::string& phase, const json& info) {
    // Only a call with empty info is taken as the announcement of a phase; calls that carry info
    // are left out of the order checked below.
    if (info.empty()) announced.push_back(phase);
  };
  int progress = 0;
  cb.progress = [&](std::int64_t, std::int64_t) { ++progress; };
  std::vector<std::string> lines;
  cb.console = [&](const std::string& line) { lines.push_back(line); };
  // The run prints nothing itself: its lines go to the console callback.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const RunOutput a = run(opts("a.json"), cb);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // One call for each of the twelve races.
  EXPECT_EQ(progress, 12);
  std::vector<std::string> tags;
  // The tag is the text before the first space, so the order of lines is checked without their
  // figures.
  for (const std::string& line : lines) tags.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(tags, (std::vector<std::string>{"[RULE]", "[RULE]", "[DB]", "[PREP]", "[ODDS]", "[POP]", "[GATE]", "[OUT]", "[CI]"}));
  EXPECT_EQ(lines[0], "[RULE] rule.json rule_id=" + load_rule(rule_)["rule_id"].get<std::string>());
  EXPECT_EQ(lines[4], "[ODDS] 確定オッズ供給（製品の正の供給）");
  // Only the beginning is compared, since the digest that follows depends on the run's content.
  EXPECT_EQ(lines[7].rfind("[OUT] " + (dir_ / "a.json").string() + " n_races=12 n_bets=12 n_settlements=12 run_digest=", 0), 0u);
  const std::string text = common::read_file(dir_ / "a.json");
  // The file holds exactly the canonical text of the returned document, without a newline at its
  // end.
  EXPECT_EQ(text, canonical_dump(a.document.to_json()));
  EXPECT_NE(text.back(), '\n');
  const json doc = common::parse_json(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cli", "confidence", "gate_report", "header", "races", "run_digest"}));
  // The digest covers the header and the races alone. The confidence interval, the gate report and
  // the cli member, which holds the argument list and the seconds, can differ without changing it.
  EXPECT_EQ(doc["run_digest"], dump_digest(json{{"header", doc["header"]}, {"races", doc["races"]}}));
  EXPECT_EQ(doc["header"]["population"]["included_races"], 12);
  EXPECT_EQ(doc["header"]["master_db"]["name"], "race.db");
  EXPECT_EQ(doc["header"]["master_db"]["sha256"].get<std::string>().size(), 64u);
  // The phases whose seconds the document itself can hold. "write" is announced after them, and
  // its time is known only once the document is on disk, so it appears in the returned phases but
  // not in the file.
  const std::vector<std::string> order = {"rule_load", "compile", "identity_master", "open_db", "views",
                                          "validate_derivations", "prev_resolution", "population", "gate",
                                          "run_backtest", "digest"};
  EXPECT_EQ(announced, [&] {
    auto all = order;
    all.push_back("write");
    return all;
  }());
  std::vector<std::string> phase_keys;
  for (const auto& [k, v] : a.phases) phase_keys.push_back(k);
  EXPECT_EQ(phase_keys.back(), "write");
  // Files are recorded by name and content hash, not by their folder. The sample limit of 1000 is
  // the default, as opts does not set it.
  json expected_cli = {{"rule_file", "rule.json"},
                       {"rule_file_sha256", sha256_of(rule_)},
                       {"rule_id", load_rule(rule_)["rule_id"]},
                       {"odds", "final"},
                       {"warmup", true},
                       {"bootstrap", true},
                       {"gate_sample_limit", 1000},
                       {"race_list_file", nullptr},
                       {"n_races", 12},
                       {"n_bets", 12},
                       {"n_settlements", 12}};
  EXPECT_EQ(without(doc, {"argv", "phases_sec"})["cli"], expected_cli);
  EXPECT_EQ(doc["cli"]["argv"], json::array({(dir_ / "a.json").string()}));
  // Eleven phases, without "write".
  EXPECT_EQ(doc["cli"]["phases_sec"].size(), order.size());

  // Equal inputs, another output name: only the argument list and the seconds differ.
  run(opts("b.json"));
  // The argument list holds the output name, so it differs between the two runs, and the seconds
  // are measured; all else must be equal.
  EXPECT_EQ(without(written("b.json"), {"argv", "phases_sec"}), without(doc, {"argv", "phases_sec"}));
  EXPECT_NE(written("b.json")["cli"]["argv"], doc["cli"]["argv"]);
  // The name of a written document is never reused.
  EXPECT_EQ(refusal(opts("a.json")), "CLI_OUT_EXISTS: 結果JSONが既にある: " + (dir_ / "a.json").string() + "（同じ名前には書かない）");
  EXPECT_EQ(common::read_file(dir_ / "a.json"), text);
}

TEST_F(Runner, CachesAndSideKeysChangeNoResult) {
  // The run without cache folders is the measure for the others. The next one starts with empty
  // folders and fills them, and the third finds them filled, so both ways through each cache are
  // compared.
  run(opts("plain.json"));
  const auto cached_opts = [&](RunOptions& o) {
    o.identity_cache_dir = dir_ / "identity";
    o.derived_cache_dir = dir_ / "derived";
  };
  run(opts("first.json", cached_opts));
  run(opts("second.json", cached_opts));
  std::set<std::string> derived = trv::testing::names_in(dir_ / "derived");
  // erase returns 1 only when the name was there, so these lines check that the two files exist
  // and take them out of the set at once. One name is then left, known only by its suffix.
  EXPECT_EQ(derived.erase(derived_cache_path(db_.path(), dir_ / "derived").filename().string()), 1u);
  EXPECT_EQ(derived.erase(db_facts_path(db_.path(), dir_ / "derived").filename().string()), 1u);
  ASSERT_EQ(derived.size(), 1u);  // the packed rows
  EXPECT_TRUE(derived.begin()->ends_with(ROW_CACHE_SUFFIX));
  EXPECT_EQ(trv::testing::names_in(dir_ / "identity").size(), 1u);
  const json plain = written("plain.json");
  for (const char* name : {"first.json", "second.json"}) {
    const json doc = written(name);
    for (const char* key : {"header", "races", "confidence", "gate_report", "run_digest"}) {
      // Compared as canonical text and not as JSON values, so that a number written differently,
      // such as 1 and 1.0, would show.
      EXPECT_EQ(canonical_dump(doc[key]), canonical_dump(plain[key])) << name << " " << key;
    }
  }
  run(opts("axes.json", [](RunOptions& o) { o.axes_votes = true; }));
  const json axes = written("axes.json");
  // The added members stand beside the header and the races, so the run digest stays as it was.
  for (const char* key : {"header", "races", "run_digest"}) EXPECT_EQ(axes[key], plain[key]) << key;
  for (const char* key : {"race_axes", "horse_axes", "votes", "odds_final_ref"}) EXPECT_TRUE(axes.contains(key)) << key;
  EXPECT_FALSE(axes.contains("odds_gap"));
  EXPECT_EQ(axes["race_axes"].size(), 12u);
  EXPECT_TRUE(axes["cli"]["phases_sec"].contains("axes_votes"));

  // Without a sample there is no gate report, and without the bootstrap no confidence member.
  // Neither is part of the digest, which therefore equals that of the plain run.
  run(opts("bare.json", [](RunOptions& o) {
    o.gate_sample.reset();
    o.bootstrap = false;
  }));
  const json bare = written("bare.json");
  EXPECT_FALSE(bare.contains("gate_report"));
  EXPECT_FALSE(bare.contains("confidence"));
  EXPECT_EQ(bare["cli"]["gate_sample_limit"], nullptr);
  EXPECT_EQ(bare["cli"]["bootstrap"], false);
  EXPECT_EQ(bare["run_digest"], plain["run_digest"]);

  run(opts("training.json", [](RunOptions& o) {
    o.training_params.wood = {7, 135};
  }));
  // Unlike the switches above, the training parameters are part of the result: they add a note to
  // the header, and the seed of the confidence interval changes with them.
  EXPECT_EQ(written("training.json")["header"]["training"].size(), 4u);
  EXPECT_NE(written("training.json")["confidence"]["seed"], plain["confidence"]["seed"]);
}

// An equal-payout run prices the bought cells alone once the database's
// doubtful boards are known (kept in the derived-cache folder), with the
// document of a run that reads every board whole; a board with an "ok" cell
// without a value still refuses the database where the run buys another
// cell of it, on the run that finds the doubtful boards and on the next.
TEST_F(Runner, CellsPricedAloneAndDoubtfulBoardsReadWhole) {
  // Replaces the rule that SetUp saved, so the options below must name the mode equal_payout as
  // well.
  save_rule(new_rule_document(card_elements({{"allocation", {{"mode", "equal_payout"}, {"B", 1000}}}}), "テスト"), rule_);
  const auto equal_payout = [&](const fs::path& db, bool caches) {
    // The returned function runs later, inside opts, after the parameters of this call are gone;
    // capturing by value copies the path and the flag.
    return [=, this](RunOptions& o) {
      o.mode = "equal_payout";
      o.master_db = db;
      o.gate_sample.reset();  // its board test reads the boards whole
      if (caches) o.derived_cache_dir = dir_ / "derived";
    };
  };
  // The first run reads each board whole, the second starts with an empty cache folder and has to
  // find the doubtful boards, and the third uses what the second kept.
  run(opts("whole.json", equal_payout(db_.path(), false)));
  run(opts("cells.json", equal_payout(db_.path(), true)));
  run(opts("cells_again.json", equal_payout(db_.path(), true)));
  EXPECT_TRUE(fs::exists(db_facts_path(db_.path(), dir_ / "derived")));
  const json whole = written("whole.json");
  // Without a bet no cell would be priced, and the comparisons below would hold for nothing.
  ASSERT_FALSE(whole["races"][0]["bets"].empty());
  for (const char* name : {"cells.json", "cells_again.json"}) {
    for (const char* key : {"header", "races", "confidence", "run_digest"}) {
      EXPECT_EQ(canonical_dump(written(name)[key]), canonical_dump(whole[key])) << name << " " << key;
    }
  }

  RaceDb bad;
  for (int i = 0; i < 12; ++i) card_race(bad, i);
  // One cell of the board of race 5 is marked "ok" with odds of zero. The run does not buy it, so
  // pricing only the bought cell would miss the fault.
  bad.odds(testing::card_race_id(5), 4, "0708", std::int64_t{0}, "ok");  // never bought: 0102 is
  bad.rw().close();
  // The first pass meets the fault while it looks for doubtful boards, the second after that
  // search has left its facts in the cache folder. Both must name the same race, bet type and
  // cell. The output name can be used twice because neither pass writes.
  for (int pass = 0; pass < 2; ++pass) {
    try {
      run(opts("bad.json", equal_payout(bad.path(), true)));
      ADD_FAILURE() << "pass " << pass;
    } catch (const SupplyContractError& e) {
      EXPECT_EQ(e.message().rfind("SUPPLY_OK_NONPOS: " + testing::card_race_id(5) + " bt=4 0708 ", 0), 0u) << e.message();
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "bad.json"));

  // A bad entry row refuses the database on the run that packs the rows and
  // on the next, which reads them packed.
  RaceDb bad_entry;
  for (int i = 0; i < 12; ++i) card_race(bad_entry, i);
  // Horse 3 of race 7 gets a code outside the known ones, by plain SQL on the finished card.
  bad_entry.rw().exec("UPDATE entries SET ijo_kubun = 2 WHERE race_id = '" + testing::card_race_id(7) +
                      "' AND umaban = 3");
  bad_entry.rw().close();
  // A row read from the packed cache must fail the same check as one read from the database, or a
  // second run would accept what the first refused.
  for (int pass = 0; pass < 2; ++pass) {
    try {
      run(opts("bad_entry.json", equal_payout(bad_entry.path(), true)));
      ADD_FAILURE() << "pass " << pass;
    } catch (const FailLoud& e) {
      EXPECT_EQ(e.message(), "ASSERT_IJO_DOMAIN: 未知の異常区分 2（" + testing::card_race_id(7) + "）");
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "bad_entry.json"));
}

TEST_F(Runner, FixedRaceListAndRefusals) {
  // Four lines with one empty, one with spaces around the id and one repeated. The run holds two
  // races, in the order of their ids and not of the list.
  common::atomic_write(dir_ / "races.txt", "2024010306010101\n\n 2024010106010101 \n2024010306010101\n");
  std::vector<std::string> announced;
  RunCallbacks cb;
  cb.status = [&](const std::string& phase, const json&) { announced.push_back(phase); };
  run(opts("list.json", [&](RunOptions& o) { o.races = dir_ / "races.txt"; }), cb);
  const json doc = written("list.json");
  EXPECT_FALSE(doc["header"].contains("population"));
  EXPECT_EQ(doc["cli"]["race_list_file"], "races.txt");
  ASSERT_EQ(doc["races"].size(), 2u);
  EXPECT_EQ(doc["races"][0]["race_id"], "2024010106010101");
  EXPECT_EQ(doc["races"][1]["race_id"], "2024010306010101");
  // The list takes the place of the selection. The phase is never announced, but its key stays in
  // the document with zero seconds, so the set of keys does not depend on the options.
  EXPECT_EQ(doc["cli"]["phases_sec"]["population"], 0.0);
  EXPECT_EQ(std::count(announced.begin(), announced.end(), "population"), 0);

  common::atomic_write(dir_ / "blank.txt", "\n  \n");
  // Reading a FIFO would wait for a writer, so the list's file kind must be checked before it is
  // opened.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.txt").c_str(), 0600), 0);
  // Faults of the options are worded by the options' builder; without words
  // the detail is the facts.
  const auto words = [](const OptionFault& f) { return "words of " + std::to_string(f.facts.size()) + " facts"; };
  struct Case {
    std::function<void(RunOptions&)> change;
    std::string refusal;
  };
  // Each case changes one thing in valid options, apart from those that show which of two faults
  // is reported first. An expected text that ends after the colon belongs to a fault without
  // facts.
  const std::vector<Case> cases = {
      {[&](RunOptions& o) { o.races = dir_ / "blank.txt"; }, "CLI_RACES_EMPTY: レース列ファイルが空: " + (dir_ / "blank.txt").string()},
      {[&](RunOptions& o) {
         // A fixed list and a segment both choose races, so giving the two together is refused.
         o.races = dir_ / "races.txt";
         o.oos_segment = "in";
       },
       "CLI_OOS_WITH_RACES: "},
      {[](RunOptions& o) { o.oos_segment = "all"; }, "CLI_OOS_INVALID: all"},
      {[&](RunOptions& o) {
         o.oos_segment = "all";
         o.words = words;
       },
       "CLI_OOS_INVALID: words of 1 facts"},
      {[&](RunOptions& o) { o.rule = dir_ / "none.json"; }, "CLI_FILE_NOT_FOUND: ルールJSONが無い: " + (dir_ / "none.json").string()},
      // The declared mode is checked before the database is looked at.
      {[](RunOptions& o) {
         o.mode = "fixed_amount";
         o.master_db = "/nonexistent.db";
       },
       "CLI_MODE_MISMATCH: fixed_amount, equal"},
      {[](RunOptions& o) { o.master_db.clear(); }, "CLI_FILE_NOT_FOUND: master DBが無い: "},
      {[&](RunOptions& o) { o.races = dir_ / "fifo.txt"; },
       "CLI_FILE_NOT_FOUND: レース列ファイルが通常のファイルでない（not a regular file）: " + (dir_ / "fifo.txt").string()},
      {[](RunOptions& o) {
         // The odds archive is only needed for this kind of odds, so its path is checked here
         // though the other cases leave it unset.
         o.odds = OddsKind::ts;
         o.ts_db = "/nonexistent.db";
       },
       "CLI_FILE_NOT_FOUND: 時系列オッズDBが無い: /nonexistent.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(opts("x.json", c.change)), c.refusal);
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
}

// A race list is read as UTF-8; what it holds is shown escaped where a
// message names it, so that a byte-order mark or a control byte is seen.
TEST_F(Runner, RaceListTextIsDecodedAndShownEscaped) {
  // Returns the exception's kind before its message, which refusal() does not: bytes that cannot
  // be decoded are another kind of error than a refused list.
  const auto failure = [&](const std::string& list_bytes, bool gate) {
    // The name holds an escape character and a terminal code. Messages must show it as the visible
    // text \x1b, as the expected path below spells it, so that printing them does not change the
    // terminal.
    const fs::path list = dir_ / "list\x1b[1m.txt";
    common::atomic_write(list, list_bytes);
    try {
      run(opts("x.json", [&](RunOptions& o) {
        o.races = list;
        // Leaves out the gatekeeper, which also looks at races, so that the refusal can only come
        // from the check of the list.
        if (!gate) o.gate_sample.reset();
      }));
    } catch (const common::Error& e) {
      return std::string(e.kind()) + ": " + e.message();
    }
    return std::string("ran");
  };
  const std::string shown_path = (dir_ / "list\\x1b[1m.txt").string();
  // Each case gives the list's bytes and the full failure. A literal is split after a hex escape,
  // because the digits that follow would otherwise be read as part of it. The decoding error names
  // the line, 2 for a bad byte in the second; of six unknown ids five are named and an ellipsis
  // stands for the sixth.
  const struct {
    const char* name;
    std::string bytes;
    bool gate;
    std::string failure;
  } cases[] = {
      {"bytes that are not UTF-8", "2024010106010101\n20240103\xff" "06010101\n", true,
       "RaceListDecodeError: レース列ファイルがUTF-8として読めない: " + shown_path + "（2行目）"},
      {"byte-order mark", "\xEF\xBB\xBF" "2024010106010101\n", true,
       "RunRefusal: CLI_RACES_INVALID: レース列ファイルの先頭にバイト順マーク（BOM）がある: " + shown_path +
           "（BOMなしのUTF-8で保存する）"},
      {"control byte", "2024010106010101\x01" "\n", false,
       "RunRefusal: CLI_RACES_UNKNOWN: レース列ファイルに競走データベースに無いレースがある: " + shown_path +
           "（1件: 2024010106010101\\x01）"},
      {"unknown race ids", "2024010106010101\n2099010106010101\n2099010106010102\n2099010106010103\n"
       "2099010106010104\n2099010106010105\n2099010106010106\n", true,
       "RunRefusal: CLI_RACES_UNKNOWN: レース列ファイルに競走データベースに無いレースがある: " + shown_path +
           "（6件: 2099010106010101, 2099010106010102, 2099010106010103, 2099010106010104, 2099010106010105, …）"},
      {"no line", " \n\n", true, "RunRefusal: CLI_RACES_EMPTY: レース列ファイルが空: " + shown_path},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.bytes, c.gate), c.failure) << c.name;
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
}

TEST_F(Runner, CancelledRunsWriteNothing) {
  // The three boundaries of the pipeline, then the first race.
  const std::vector<std::string> details = {"母集団選定の後で停止", "指数の接続・実行前検査の後で停止",
                                            "データの欠けのチェックの後で停止",
                                            "レース処理の直前で停止（処理済み0/12・次=2024010106010101）"};
  // The callback counts how often it is asked and says yes at question number "at", counted from
  // 0. Each pass thus stops the run one boundary later: after the selection, after the index
  // checks, after the gatekeeper and before the first race.
  for (std::size_t at = 0; at < details.size(); ++at) {
    std::size_t asked = 0;
    RunCallbacks cb;
    cb.cancel = [&] { return asked++ == at; };
    EXPECT_EQ(refusal(opts("c.json"), cb), "BACKTEST_CANCELLED: " + details[at]);
    EXPECT_FALSE(fs::exists(dir_ / "c.json"));
  }
  // The gatekeeper's boundary is asked without the gatekeeper too.
  std::size_t asked = 0;
  RunCallbacks cb;
  // Question 2 is still the one after the gatekeeper's place, so the numbering of the boundaries
  // does not depend on the options.
  cb.cancel = [&] { return asked++ == 2; };
  EXPECT_EQ(refusal(opts("c.json", [](RunOptions& o) { o.gate_sample.reset(); }), cb), "BACKTEST_CANCELLED: データの欠けのチェックの後で停止");
  // Neither a document nor a temporary file stays in the folder.
  EXPECT_EQ(trv::testing::names_in(dir_.path()), (std::set<std::string>{"rule.json"}));
}

TEST_F(Runner, ExternalIndexes) {
  std::string csv;
  for (int i = 0; i < 12; ++i) {
    // A row's key is the race id followed by the two-digit horse number, and its value is that
    // number plus a half: horse 3 gets 3.5. Twelve races of eight horses make the 96 rows counted
    // below.
    for (int u = 1; u <= 8; ++u) csv += testing::card_race_id(i) + "0" + std::to_string(u) + "," + std::to_string(u) + ".5\n";
  }
  common::atomic_write(dir_ / "speed.csv", csv);
  common::atomic_write(dir_ / "speed.meta.json",
                       R"({"id": "index_x1000", "name": "速度", "direction": "larger_better", "sentinel_values": []})");
  const auto with_csv = [&](RunOptions& o) {
    o.index_csv = dir_ / "speed.csv";
    o.index_meta = dir_ / "speed.meta.json";
  };
  // A loaded index the rule does not use is dropped: no index note.
  run(opts("unused.json", with_csv));
  EXPECT_FALSE(written("unused.json")["header"].contains("index"));

  const fs::path indexed = dir_ / "indexed.json";
  // The column holds thousandths, so 3.5 is compared as 3500. The bounds 3000 and 9000 leave out
  // horse 2 with 2500 and keep horses 3 to 8, with 3500 to 8500.
  save_rule(new_rule_document(card_elements({{"filter", {{"op", "and"},
                                                          {"items", {{{"col", "index_x1000"}, {"cmp", "between"},
                                                                      {"lo", 3000}, {"hi", 9000}}}}}}}),
                              "指数"),
            indexed);
  RunOptions o = opts("index.json", with_csv);
  o.rule = indexed;
  run(o);
  const json doc = written("index.json");
  const json& note = doc["header"]["index"];
  EXPECT_EQ(note["n_races"], 12);
  EXPECT_EQ(note["n_races_covered"], 12);
  // The source is noted by file name and content hash. None of the 96 values is null, and one
  // decimal fits into thousandths without rounding.
  EXPECT_EQ(note["sources"], (json::array({{{"col", "index_x1000"}, {"source", "speed.csv"},
                                            {"source_sha256", sha256_of(dir_ / "speed.csv")}, {"n_rows", 96},
                                            {"n_null", 0}, {"n_rounded", 0}}})));
  // Horses 3 to 8 pass the filter; the two shortest odds among them are 3 and 4.
  EXPECT_EQ(doc["races"][0]["bets"][0]["combo"], "0304");
  EXPECT_TRUE(doc["cli"]["phases_sec"].contains("index_preflight"));

  common::atomic_write(dir_ / "registry.copy",
                       R"({"index_registry": [{"id": "index_x1000", "csv_path": ")" + (dir_ / "speed.csv").string() +
                           R"(", "direction": "larger_better"}]})");
  // The CSV option and the registry both supply the column index_x1000. Neither is preferred over
  // the other; the run is refused with the id as its only fact.
  RunOptions both = o;
  both.out = dir_ / "both.json";
  both.index_registry = dir_ / "registry.copy";
  EXPECT_EQ(refusal(both), "INDEX_ID_CONFLICT: index_x1000");
  RunOptions registry_only = opts("registry.json", [&](RunOptions& r) {
    r.index_registry = dir_ / "registry.copy";
    r.rule = indexed;
  });
  run(registry_only);
  // The same file reached through the registry gives the same races as through the options.
  EXPECT_EQ(written("registry.json")["races"], doc["races"]);
}

TEST_F(Runner, OutputNameAndStakesCheckedBeforeAnyWork) {
  common::atomic_write(dir_ / "taken.json", "{}");
  fs::create_directory(dir_ / "folder.json");
  // 252 letters and the five of ".json" make 257 bytes, two over the limit of 255 named in the
  // refusal.
  const std::string long_name = std::string(252, 'n') + ".json";
  struct Case {
    std::function<void(RunOptions&)> change;
    std::string refusal;
  };
  // The path is copied into the returned function, because the argument is often a temporary that
  // is gone when the function runs.
  const auto out = [&](const fs::path& p) { return [p](RunOptions& o) { o.out = p; }; };
  const auto big_rule = [&](const json& element, RunOptions& o) {
    o.rule = dir_ / "big.json";
    // The file is used by one case after another, so the rule of the case before is removed first.
    fs::remove(o.rule);
    save_rule(new_rule_document(card_elements({{"allocation", element}}), "大口"), o.rule);
    // The mode follows the rule, or the run would be refused for a mode mismatch before the stake
    // is looked at.
    o.mode = element["mode"].get<std::string>();
  };
  const auto allocation = [&](json element) {
    // Copies the allocation but refers to big_rule, which lives to the end of the test, as long as
    // the cases do.
    return [&big_rule, element](RunOptions& o) {
      big_rule(element, o);
      o.master_db = "/nonexistent.db";  // refused before the database is looked at
    };
  };
  const std::string bound = "円が上限100000000円を超える（賭け金・払戻・ブートストラップの和を64ビットに収める上限）";
  // The first cases are faults of the output name, the rest of the stake. They include a value
  // just over the bound, 100000100, and 1 followed by thirty zeros, which no 64-bit integer holds
  // and which the message must still show in full.
  const std::vector<Case> cases = {
      {out(dir_ / "taken.json"), "CLI_OUT_EXISTS: 結果JSONが既にある: " + (dir_ / "taken.json").string() + "（同じ名前には書かない）"},
      {out(dir_ / "folder.json"), "CLI_OUT_EXISTS: 結果JSONが既にある: " + (dir_ / "folder.json").string() + "（同じ名前には書かない）"},
      {out(dir_ / "r\xff.json"), "CLI_OUT_INVALID: 結果JSONの名前がUTF-8でない: " + (dir_ / "r\\xFF.json").string()},
      {out(dir_ / long_name), "CLI_OUT_INVALID: 結果JSONの名前が長すぎる: " + long_name + "（257バイト・上限255）"},
      {out(dir_ / "sub/"), "CLI_OUT_INVALID: 結果JSONのファイル名が無い: " + (dir_ / "sub/").string()},
      {out(dir_ / "taken.json" / "deeper" / "a.json"),
       "CLI_OUT_INVALID: 結果JSONのフォルダが作れない: " + (dir_ / "taken.json" / "deeper").string() + "（" +
           (dir_ / "taken.json").string() + " はフォルダでない）"},
      {allocation({{"mode", "equal"}, {"B", 100000100}}), "CLI_STAKE_TOO_LARGE: B=100000100" + bound},
      {allocation({{"mode", "equal"}, {"B", 1000000000000000}}), "CLI_STAKE_TOO_LARGE: B=1000000000000000" + bound},
      {allocation({{"mode", "equal"}, {"B", common::make_big_integer("1" + std::string(30, '0'))}}),
       "CLI_STAKE_TOO_LARGE: B=1" + std::string(30, '0') + bound},
      {allocation({{"mode", "fixed_amount"}, {"fixed", 1000000000000000}}), "CLI_STAKE_TOO_LARGE: fixed=1000000000000000" + bound},
      {allocation({{"mode", "equal_payout"}, {"payout", 1000000000000000}}),
       "CLI_STAKE_TOO_LARGE: payout=1000000000000000" + bound},
  };
  for (const Case& c : cases) {
    std::vector<std::string> announced;
    RunCallbacks cb;
    cb.status = [&](const std::string& phase, const json&) { announced.push_back(phase); };
    const RunOptions o = opts("x.json", c.change);
    EXPECT_EQ(refusal(o, cb), c.refusal);
    // Nothing but the rule's load and compile ran before a stake's refusal.
    const std::vector<std::string> before =
        c.refusal.rfind("CLI_STAKE", 0) == 0 ? std::vector<std::string>{"rule_load", "compile"} : std::vector<std::string>{};
    // For a fault of the output name the list is empty: it is found before even the rule is read.
    EXPECT_EQ(announced, before) << c.refusal;
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
  // A refused name must not leave behind the folder it would have needed.
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
  // The superuser may write in a folder whatever its permission bits say, so this case cannot be
  // set up there.
  if (::geteuid() != 0) {
    fs::create_directory(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // The message names the folder that was to be made and the nearest existing one above it,
    // which is where the permission is lacking.
    EXPECT_EQ(refusal(opts("locked/new/a.json")), "CLI_OUT_INVALID: 結果JSONのフォルダが作れない: " +
                                                      (dir_ / "locked" / "new").string() + "（" +
                                                      (dir_ / "locked").string() + " に書き込めない）");
  }
  // The bound itself is a valid stake, and missing folders are made.
  run(opts("new/deeper/at_bound.json", [&](RunOptions& o) { big_rule({{"mode", "equal"}, {"B", 100000000}}, o); }));
  // The whole amount lies on the race's one bet, so the stake equals B.
  EXPECT_EQ(written("new/deeper/at_bound.json")["races"][0]["bets"][0]["stake_yen"], 100000000);
}

TEST_F(Runner, DatabasesOfAnotherKindOrWithAWriteUnderWay) {
  namespace sq = common::sqlite;
  const auto sqlite_file = [&](const std::string& name, const std::string& ddl) {
    // The connection closes when the function returns, so the finished file has no journal beside
    // it and is refused for its tables alone.
    sq::Connection c(dir_ / name, sq::OpenMode::ReadWriteCreate);
    c.exec(ddl);
    return dir_ / name;
  };
  const fs::path empty = dir_ / "empty.db";
  // SQLite takes a file of zero bytes for a database without tables, so this one is refused for
  // the tables it lacks. The 4096 letters below are no database at all and get another message.
  common::atomic_write(empty, "");
  const fs::path garbage = dir_ / "garbage.db";
  common::atomic_write(garbage, std::string(4096, 'g'));
  const fs::path other = sqlite_file("other.db", "CREATE TABLE t (x)");
  const fs::path archive = sqlite_file("archive.db", "CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, dataspec, key16, "
                                                     "fetched_at_utc); CREATE TABLE raw_records (seq, rectype)");
  // A copy of the card with a writer in WAL mode still open on it.
  fs::copy_file(db_.path(), dir_ / "open.db");
  // The writer stays open until the test ends. Closing the last connection would move the WAL's
  // content into the database and delete the -wal file that the case is about.
  sq::Connection writer(dir_ / "open.db", sq::OpenMode::ReadWrite);
  writer.exec("PRAGMA journal_mode = WAL; UPDATE races SET distance = 1800");
  fs::copy_file(archive, dir_ / "open_ts.db");
  sq::Connection ts_writer(dir_ / "open_ts.db", sq::OpenMode::ReadWrite);
  ts_writer.exec("PRAGMA journal_mode = WAL; INSERT INTO fetch_log VALUES (1, '0B41', 'k', 't')");
  // A rollback journal left by a writer killed inside its transaction, and
  // one that a finished writer truncated.
  fs::copy_file(db_.path(), dir_ / "killed.db");
  // The file is 8 + 504 = 512 bytes long; the explicit lengths are needed because the text holds
  // zero bytes. The settled journal below differs in being empty.
  common::atomic_write(dir_ / "killed.db-journal", std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + std::string(504, '\0'));
  fs::copy_file(db_.path(), dir_ / "settled.db");
  common::atomic_write(dir_ / "settled.db-journal", "");

  // The message lists the tables in this fixed order, and all of them when none is there.
  const std::string all_tables =
      "races, entries, horses, training_hanro, training_wood, payouts, race_bet_status_hr, race_refunds, race_meta_hr, "
      "votes_final, race_bet_status_h1, odds_final, race_bet_status_odds, race_bet_status";
  const auto master = [](const fs::path& p) { return [p](RunOptions& o) { o.master_db = p; }; };
  struct Case {
    std::function<void(RunOptions&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {master(empty), "CLI_DB_WRONG_KIND: master DBが競走データベースでない: " + empty.string() + "（無い表: " + all_tables + "）"},
      {master(other), "CLI_DB_WRONG_KIND: master DBが競走データベースでない: " + other.string() + "（無い表: " + all_tables + "）"},
      {master(archive), "CLI_DB_WRONG_KIND: master DBが競走データベースでない: " + archive.string() + "（無い表: " + all_tables + "）"},
      {master(garbage), "CLI_DB_WRONG_KIND: master DBがSQLiteのデータベースでない: " + garbage.string()},
      {[&](RunOptions& o) {
         // The card is a good database of the wrong kind for this option, so each of the two is
         // checked against its own tables.
         o.odds = OddsKind::ts;
         o.ts_db = db_.path();
       },
       "CLI_DB_WRONG_KIND: 時系列オッズDBが時系列オッズの保管庫でない: " + db_.path().string() +
           "（無い表: fetch_log, raw_records）"},
      {master(dir_ / "open.db"), "CLI_DB_JOURNAL_PRESENT: master DBの横に -wal ファイルがある: " + (dir_ / "open.db-wal").string() +
                                     "（書き手が開いたままか異常終了した。書き手を閉じてから実行）"},
      {[&](RunOptions& o) {
         o.odds = OddsKind::ts;
         o.ts_db = dir_ / "open_ts.db";
       },
       "CLI_DB_JOURNAL_PRESENT: 時系列オッズDBの横に -wal ファイルがある: " + (dir_ / "open_ts.db-wal").string() +
           "（書き手が開いたままか異常終了した。書き手を閉じてから実行）"},
      {master(dir_ / "killed.db"), "CLI_DB_JOURNAL_PRESENT: master DBの横に書きかけの -journal がある: " +
                                       (dir_ / "killed.db-journal").string() +
                                       "（書き手が書き込み中か異常終了した。書き手を閉じてから実行）"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(opts("x.json", c.change)), c.refusal);
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
  // Nothing was written beside the databases either.
  EXPECT_FALSE(fs::exists(dir_ / "other.db-journal"));
  EXPECT_FALSE(fs::exists(dir_ / "killed.db-wal"));
  // An empty journal holds no transaction.
  run(opts("settled.json", master(dir_ / "settled.db")));
  // The run goes through with all races although a -journal file stands beside the database.
  EXPECT_EQ(written("settled.json")["races"].size(), 12u);
}

TEST_F(Runner, DatabaseChangedDuringTheRunWritesNothing) {
  namespace sq = common::sqlite;
  // An untouched copy from which the database is restored before each case, since the cases alter,
  // cut or delete it.
  const fs::path copy = dir_ / "copy.db";
  fs::copy_file(db_.path(), copy);
  // Opens and closes its own connection, as another program would, so the change is complete in
  // the file before the run goes on.
  const auto commit = [&] {
    sq::Connection c(db_.path(), sq::OpenMode::ReadWrite);
    c.exec("UPDATE payouts SET pay_yen = pay_yen + 10");
  };
  struct Case {
    std::string phase;  // the change comes when this phase is announced
    std::function<void()> change;
    std::string what;
  };
  // The changes come at different phases, because they have to be noticed wherever they happen.
  // The swapped file has the same bytes as the original and is still refused: another file in its
  // place counts, not only other content.
  const std::vector<Case> cases = {
      // Another program's commit: the pages read no longer belong together.
      {"run_backtest", commit, "中身が書き換わった"},
      {"gate", [&] { fs::copy_file(copy, dir_ / "swap.db"), fs::rename(dir_ / "swap.db", db_.path()); },
       "別のファイルに置き換わった"},
      // Cut short before the open: SQLite's own complaint is answered with what happened.
      {"open_db", [&] { fs::resize_file(db_.path(), 100); }, "サイズが変わった（" + std::to_string(fs::file_size(copy)) + "→100）"},
      {"digest", [&] { fs::remove(db_.path()); }, "無くなった"},
      // What the change then broke (here a data check that fails) is that change.
      {"gate",
       [&] {
         // The commit comes first and the failure after it, inside the same callback. The run must
         // report the change and not the failure, which may only follow from it.
         commit();
         throw FailLoud("CM_VAL_BABA_PARTITION", "馬場の区分が割れた");
       },
       "中身が書き換わった"},
      {"run_backtest",
       [&] {
         commit();
         throw common::ValueError("a figure out of range");
       },
       "中身が書き換わった"},
  };
  for (const Case& c : cases) {
    // copy_file throws when the target exists, so the old file goes first. After the case that
    // deleted it there is nothing to remove, which remove accepts.
    fs::remove(db_.path());
    fs::copy_file(copy, db_.path());
    RunCallbacks cb;
    cb.status = [&](const std::string& phase, const json& info) {
      // Only the announcement triggers the change, not a later call with info for the same phase.
      if (phase == c.phase && info.empty()) c.change();
    };
    EXPECT_EQ(refusal(opts("x.json"), cb), "CLI_DB_CHANGED: master DBが実行中に変わった: " + db_.path().string() + "（" +
                                               c.what + "＝読んだ内容が保てないので結果は書かない）")
        << c.phase;
    EXPECT_FALSE(fs::exists(dir_ / "x.json")) << c.phase;
  }
}

// A fault of a run whose database stayed as it was is reported as it is;
// the loser of two runs racing for one output name is told the name is taken.
TEST_F(Runner, FaultsWithoutAChangeAndARaceForTheOutput) {
  RunCallbacks fault;
  fault.status = [&](const std::string& phase, const json& info) {
    // The same failure as in the test above, but without a commit. The database is unchanged, so
    // the failure's own identifier and text come through.
    if (phase == "gate" && info.empty()) throw FailLoud("CM_VAL_BABA_PARTITION", "馬場の区分が割れた");
  };
  EXPECT_EQ(refusal(opts("x.json"), fault), "CM_VAL_BABA_PARTITION: 馬場の区分が割れた");

  RunCallbacks race;
  race.status = [&](const std::string& phase, const json& info) {
    // The name is still free when the run checks it at the start and is taken just before the
    // document is written. The write itself has to notice this and give the same refusal as the
    // early check.
    if (phase == "write" && info.empty()) common::write_new_file(dir_ / "taken.json", "{}");
  };
  EXPECT_EQ(refusal(opts("taken.json"), race),
            "CLI_OUT_EXISTS: 結果JSONが既にある: " + (dir_ / "taken.json").string() + "（同じ名前には書かない）");
  EXPECT_EQ(common::read_file(dir_ / "taken.json"), "{}");
}

TEST_F(Runner, DatabasesInWalModeThatNoSharedMemoryFileCanBeMadeBeside) {
  namespace sq = common::sqlite;
  const fs::path plain_archive = dir_ / "archive.db";
  {
    // This connection ends with the block, so the archive is complete and closed before it is
    // copied below.
    sq::Connection c(plain_archive, sq::OpenMode::ReadWriteCreate);
    c.exec("CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, dataspec TEXT, key16 TEXT, fetched_at_utc TEXT);"
           "CREATE TABLE raw_records (seq INTEGER PRIMARY KEY, rectype TEXT, data_kubun TEXT, happyo_mdhm TEXT, "
           "rec_len, raw, dataspec TEXT, key16 TEXT);"
           "INSERT INTO fetch_log VALUES (1, '0B41', '2024010506010101', '2024-01-02T00:00:00Z')");
  }
  const fs::path master = trv::testing::sealed_wal_copy(db_.path(), dir_ / "master", 'm');
  const fs::path archive = trv::testing::sealed_wal_copy(plain_archive, dir_ / "archive", 'a');
  run(opts("plain.json"));
  run(opts("sealed.json", [&](RunOptions& o) { o.master_db = master; }));
  // Only the races and the time of intake are compared, not the whole header, because that also
  // holds the database file's own name and hash.
  EXPECT_EQ(written("sealed.json")["races"], written("plain.json")["races"]);
  EXPECT_EQ(written("sealed.json")["header"]["master_db"]["ingested_at"],
            written("plain.json")["header"]["master_db"]["ingested_at"]);
  run(opts("ts.json", [&](RunOptions& o) {
    o.master_db = master;
    o.odds = OddsKind::ts;
    o.ts_db = archive;
  }));
  EXPECT_EQ(written("ts.json")["header"]["ts_source"]["ingested_at"], "2024-01-02T00:00:00Z");
  // The archive has a fetch but no records, and the twelve races still appear in the document.
  EXPECT_EQ(written("ts.json")["races"].size(), 12u);
}

TEST_F(Runner, LeftoversOfKilledRunsInTheResultsFolderGo) {
  // Gives a process number that belongs to no running process. The child leaves by _exit, so it
  // runs none of the test program's exit handlers, and waitpid collects it, since an ended child
  // that is not collected still holds its number.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const fs::path results = dir_ / "results";
  fs::create_directory(results);
  // The temporary name carries the process number of its writer. This one names the child that has
  // ended.
  const std::string killed = ".old.json." + std::to_string(child) + "." + std::to_string(child) + ".tmp";
  // Process 1 runs as long as the system does, so this file looks like the work of a run still
  // under way.
  const std::string running = ".busy.json.1.1.tmp";
  common::atomic_write(results / killed, "{\"header\":");
  common::atomic_write(results / running, "{");
  run(opts("results/new.json"));
  // The leftover of the ended process is gone, while the file of the living one stays; removing it
  // would take away a document that is being written.
  EXPECT_EQ(trv::testing::names_in(results), (std::set<std::string>{"new.json", running}));
}

}  // namespace
}  // namespace trv::engine
