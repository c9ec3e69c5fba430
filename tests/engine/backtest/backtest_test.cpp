// The back-test loop: races in ascending id with the header and the interval,
// an empty list, cancels and the population note check, and the canonical
// text of a race record.
#include "engine/backtest/backtest.hpp"

#include <gtest/gtest.h>

#include "engine/source/entry_source.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/source/prev_resolution.hpp"
#include "engine/backtest/results_doc.hpp"
#include "engine/catalog/takeout.hpp"
#include "tests/engine/runner_card.hpp"

namespace trv::engine {
namespace {

using common::json;
using testing::card_race;
using testing::card_race_id;
using testing::card_rule;
using testing::RaceDb;
namespace sq = common::sqlite;

class BacktestLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      card_race(db_, i);
      ids_.push_back(card_race_id(i));
    }
    // The views are opened after all six races are stored, and the previous-race resolution is
    // built on that same connection before any run uses it.
    conn_ = db_.open_views();
    build_prev_resolution(conn_);
  }

  // Each call builds a new entry source and odds provider over the shared connection, so repeated
  // runs have only the database in common. The master identity is overwritten here, which keeps it
  // equal across runs and lets their headers be compared.
  BacktestResult run(std::vector<std::string> ids, BacktestOptions options = {}) {
    BacktestEntrySource es(conn_, false);
    FinalOddsProvider odds(conn_);
    options.master_identity = json{{"name", "race.db"}, {"sha256", std::string(64, 'A')}, {"size", 1}, {"ingested_at", nullptr}};
    return run_backtest(compiled_, ids, es, odds, meta_, conn_, options);
  }

  // Joins the header, the races and, when present, the interval into one canonical text, so that
  // two results can be compared byte for byte.
  std::string bytes(const BacktestResult& r) {
    json doc = {{"header", r.header}, {"races", json::array()}};
    for (const RaceRecord& rec : r.races) doc["races"].push_back(to_json(rec));
    if (r.confidence) doc["confidence"] = *r.confidence;
    return canonical_dump(doc);
  }

  // Members are destroyed in reverse order, so conn_ goes before the database it was opened from.
  RaceDb db_;
  sq::Connection conn_;
  std::vector<std::string> ids_;
  const CompiledRule compiled_ = card_rule({});
  const ColumnMeta meta_ = load();
};

TEST_F(BacktestLoop, RacesInOrderWithHeaderAndInterval) {
  BacktestOptions o;
  o.bootstrap_spec = frozen_spec();
  o.period = {"2024-01-01", "2024-01-06"};
  // The ids go in shuffled; the checks below expect the races back in ascending order.
  const BacktestResult r = run({ids_[3], ids_[0], ids_[5], ids_[1], ids_[4], ids_[2]}, o);
  ASSERT_EQ(r.races.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.races[i].race_id, ids_[i]);
  // Top two by odds, a quinella box of one combination, settled as a hit.
  EXPECT_EQ(r.races[0].bets.size(), 1u);
  EXPECT_EQ(r.races[0].bets[0].combo, "0102");
  EXPECT_EQ(r.races[0].settlements[0].settle_status, "hit");
  EXPECT_EQ(r.races[0].settlements[0].return_yen, 12000);

  const json& h = r.header;
  EXPECT_EQ(h["engine_version"], "0.1.0");
  EXPECT_EQ(h["mode"], "equal");
  EXPECT_EQ(h["bet_type"], "umaren");
  EXPECT_EQ(h["rule_hash"], compiled_.rule_hash);
  EXPECT_EQ(h["column_meta_version"], compiled_.column_meta_version);
  EXPECT_EQ(h["takeout_table_version"], takeout::version());
  EXPECT_EQ(h["t_asof"], 10);
  EXPECT_EQ(h["period"], json::array({"2024-01-01", "2024-01-06"}));
  EXPECT_EQ(h["n_races"], 6);
  EXPECT_EQ(h["ts_source"], (json{{"kind", "none"}}));
  EXPECT_EQ(h["notes"], "");
  // Sections that were not asked for are left out of the header entirely, not written as null.
  for (const char* k : {"population", "index", "training"}) EXPECT_FALSE(h.contains(k)) << k;
  ASSERT_TRUE(r.confidence);
  EXPECT_EQ((*r.confidence)["available"], true);
  // Basis points are ten thousand times return over stake, so 120000 means twelve times the stake
  // came back.
  EXPECT_EQ((*r.confidence)["point_bp"], 120000);
  EXPECT_EQ((*r.confidence)["n_units"], 6);

  // Hooks change no byte; the interval leaves the digest alone.
  int progress = 0;
  BacktestOptions hooked = o;
  // Comparing done with a counter raised on each call proves that progress runs 1, 2, 3 and so on
  // up to 6, with no step skipped or repeated.
  hooked.progress_cb = [&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(done, ++progress);
    EXPECT_EQ(total, 6);
  };
  hooked.cancel_cb = [] { return false; };
  // This run takes the ids in ascending order while r took them shuffled, so equal bytes also show
  // that the input order has no effect.
  const BacktestResult again = run(ids_, hooked);
  EXPECT_EQ(progress, 6);
  EXPECT_EQ(bytes(again), bytes(r));
  EXPECT_EQ(result_digest(again.header, again.races), result_digest(r.header, r.races));
  // Without a bootstrap spec no interval is computed, and a period that was not set is written as
  // two empty strings.
  const BacktestResult plain = run(ids_, {});
  EXPECT_FALSE(plain.confidence);
  json with_period = plain.header;
  EXPECT_EQ(with_period["period"], json::array({"", ""}));
  // The digest covers the header, so the period has to match r before the two can be compared.
  // What still differs is the interval, which must not affect the digest.
  BacktestOptions same_period;
  same_period.period = o.period;
  const BacktestResult bare = run(ids_, same_period);
  EXPECT_EQ(result_digest(bare.header, bare.races), result_digest(r.header, r.races));
  // Here the interval is part of the document, yet dump_digest must give the same value as hashing
  // only header and races.
  json whole = {{"header", r.header}, {"races", json::array()}, {"confidence", *r.confidence}};
  for (const RaceRecord& rec : r.races) whole["races"].push_back(to_json(rec));
  EXPECT_EQ(dump_digest(whole), result_digest(r.header, r.races));
}

TEST_F(BacktestLoop, EmptyListCancelAndPopulationNote) {
  BacktestOptions o;
  o.bootstrap_spec = frozen_spec();
  // An empty list is a valid run: it yields a header with zero races and an interval that states
  // its reason instead of figures.
  const BacktestResult empty = run({}, o);
  EXPECT_TRUE(empty.races.empty());
  EXPECT_EQ(empty.header["n_races"], 0);
  EXPECT_EQ((*empty.confidence)["reason"], "no_decided_races");

  BacktestOptions cancel;
  // The callback is asked before the first race, so the message reports 0 of 6 done and names the
  // first id as next. A run that returned normally would reach ADD_FAILURE.
  cancel.cancel_cb = [] { return true; };
  try {
    run(ids_, cancel);
    ADD_FAILURE();
  } catch (const BacktestCancelled& e) {
    EXPECT_EQ(e.identifier(), "BACKTEST_CANCELLED");
    EXPECT_EQ(e.message(), "BACKTEST_CANCELLED: レース処理の直前で停止（処理済み0/6・次=" + ids_[0] + "）");
  }
  int asked = 0;
  // Returning true only on the third call shows that the callback is asked repeatedly, not just at
  // the start.
  cancel.cancel_cb = [&] { return ++asked == 3; };
  EXPECT_THROW(run(ids_, cancel), BacktestCancelled);

  // Runs all six races with the given note and returns the refusal text, or "accepted" when the
  // run completes.
  const auto refusal = [&](json note) -> std::string {
    BacktestOptions p;
    p.population_note = note;
    try {
      run(ids_, p);
    } catch (const FailLoud& e) {
      return e.message();
    }
    return "accepted";
  };
  EXPECT_EQ(refusal({{"included_races", 5}}), "POPULATION_NOTE_MISMATCH: 申告included=5 != 実体6");
  // The first race falls on 2024-01-01, before this cutoff, so the note contradicts the races.
  // With the cutoff on that same day the note is accepted: only earlier races count as mixed in.
  EXPECT_EQ(refusal({{"included_races", 6}, {"warmup_applied", true}, {"warmup_cutoff", "2024-01-02"}}),
            "POPULATION_NOTE_MISMATCH: warmup申告なのにcutoff前レース混入: " + ids_[0]);
  EXPECT_EQ(refusal({{"included_races", 6}, {"warmup_applied", true}, {"warmup_cutoff", "2024-01-01"}}), "accepted");
  BacktestOptions noted;
  noted.population_note = json{{"included_races", 6}};
  noted.training_note = json{{"wood_window_days", 7}};
  // Accepted notes are copied into the header as they were given.
  const json h = run(ids_, noted).header;
  EXPECT_EQ(h["population"], (json{{"included_races", 6}}));
  EXPECT_EQ(h["training"], (json{{"wood_window_days", 7}}));
}

// The direct canonical text of a record equals the canonical form of its JSON,
// over absent and present optionals, empty and filled counts, non-ASCII text
// and a JSON-valued cap.
TEST(RaceRecordText, SameBytesAsCanonicalJson) {
  RaceRecord bare;
  bare.race_id = "2024010106010101";
  RaceRecord full = bare;
  full.ledger.race_id = full.race_id;
  // A quote and a backslash in the value force the direct writer to escape just as the JSON writer
  // does.
  full.ledger.rule_hash = "ab\"c\\";
  full.ledger.mode = "equal_payout";
  full.ledger.result = "bets";
  full.ledger.no_candidates_stage = "filter";
  full.ledger.U = json::array({3, nullptr});
  full.ledger.units_B = 10;
  full.ledger.B_eff = -1000;
  full.ledger.start_time = "1525";
  full.ledger.odds_status_counts = {{"ok", 3}, {"missing", 1}, {"Z", 0}};
  full.ledger.missing_counts = {{"前走着順", 2}};
  full.ledger.degrade_flags = "units_shortfall";
  BetRow bet;
  bet.race_id = full.race_id;
  bet.combo = "01-02";
  bet.stake_yen = 300;
  bet.asof_time = "2024-01-06T15:25";
  bet.odds_used_x10 = 123;
  // A filled bet is followed by a default one, so both set and unset fields are written inside the
  // same array.
  full.bets = {bet, BetRow{}};
  SettlementRow s;
  s.combo = "01-02";
  s.settle_status = "hit";
  s.return_yen = -5;
  full.settlements = {s};
  for (const RaceRecord* r : {&bare, &full}) {
    // The leading "x" shows that append_canonical adds to the string and does not replace what it
    // holds.
    std::string text = "x";
    append_canonical(*r, text);
    EXPECT_EQ(text, "x" + common::canonical_json(to_json(*r)));
  }
}

}  // namespace
}  // namespace trv::engine
