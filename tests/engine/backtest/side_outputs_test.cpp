// Side outputs: race and horse axes, votes, final odds and the as-of gap.
#include "engine/backtest/side_outputs.hpp"

#include <gtest/gtest.h>

#include "engine/source/entry_source.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/source/prev_resolution.hpp"
#include "engine/backtest/runner_inputs.hpp"
#include "tests/engine/runner_card.hpp"

namespace trv::engine {
namespace {

using common::json;
using testing::card_race;
using testing::card_race_id;
using testing::card_rule;
using testing::RaceDb;
namespace sq = common::sqlite;

// As-of boards of a test: one win odds value for every horse.
class FlatOdds : public OddsProvider {
 public:
  // Only bet type 4 gets a cell, and only for 0102, so a lookup of another combo or bet type meets
  // an empty place on the board.
  OddsBoard race_board(const std::string& race_id, int bet_type) override {
    OddsCells cells;
    if (bet_type == 4) cells["0102"] = {77, "ok"};
    return OddsBoard(race_id, bet_type, cells, "ts");
  }
};

// Builds three races and runs one backtest over them before each test, so the tests read finished
// records and don't place bets themselves. The odds provider and entry source live only inside
// SetUp; what remains is the connection and the records.
class SideOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      card_race(db_, i);
      ids_.push_back(card_race_id(i));
    }
    // Race 1: horse 3 scratched before the sale, horse 4 cancelled after it.
    db_.entry(ids_[1], "2019010003", 3, {{"ijo_kubun", std::int64_t{1}}, {"jockey_name", std::string("騎手三")}});
    // Both horses have NULL odds and differ only in status text; horse 3 also carries ijo_kubun 1
    // in its entry.
    db_.odds(ids_[1], 1, "03", sq::Null{}, "cancel_pre");
    db_.odds(ids_[1], 1, "04", sq::Null{}, "cancel_post");
    // Eight runners less the scratched horse 3 gives 7; horse 4 still counts.
    db_.rw().prepare("UPDATE races SET n_starters = 7 WHERE race_id = ?").bind(1, ids_[1]).run();
    db_.entry(ids_[0], "2019000001", 1, {{"jockey_name", std::string("騎手一")}, {"trainer_name", std::string("")}});
    // All writes to the card come before this, and the entry source, the odds and the run then
    // share the one connection.
    conn_ = db_.open_views();
    build_prev_resolution(conn_);
    BacktestEntrySource es(conn_, false);
    FinalOddsProvider odds(conn_);
    // Race 2 is in the population but buys nothing.
    const CompiledRule rule = card_rule({{"race_cond", {{"op", "and"}, {"items", {{{"col", "date"}, {"cmp", "between"},
                                                                                  {"lo", "2024-01-01"}, {"hi", "2024-01-02"}}}}}}});
    // All three ids go in, so race 2 also gets a record, with an empty bet list.
    records_ = run_backtest(rule, ids_, es, odds, load(), conn_).races;
  }

  // Members are destroyed in reverse order, so conn_ goes before the db_ it was opened from.
  RaceDb db_;
  sq::Connection conn_;
  std::vector<std::string> ids_;
  std::vector<RaceRecord> records_;
};

TEST_F(SideOutputs, AxesOfEveryRaceAndOfTheBoughtHorses) {
  const AxesTables tables = collect_axes(conn_, ids_, records_);
  const json& axes = tables.race_axes;
  ASSERT_EQ(axes.size(), 3u);
  EXPECT_EQ(axes[ids_[0]], (json{{"class_code", "005"}, {"baba_code", "1"}, {"distance", 1600}, {"track_kind", "shiba"}, {"headcount", 8}}));
  EXPECT_EQ(axes[ids_[1]]["headcount"], 7);  // the scratched horse is not counted, the late cancel is
  try {
    // One of the two ids exists, hence 1/2. The records are empty, so the refusal comes from the
    // race join and not from the horses.
    collect_axes(conn_, {ids_[0], "2024010106019999"}, {});
    ADD_FAILURE();
  } catch (const RunRefusal& e) {
    EXPECT_EQ(e.message(), "CLI_AXES_JOIN_MISMATCH: race_axes結合の件数不一致: 1/2");
  }

  ASSERT_EQ(records_[2].bets.size(), 0u);
  const json& horses = tables.horse_axes;
  // Only races with a bought horse get a key; race 2 is left out altogether, not given an empty
  // object.
  EXPECT_EQ(horses.size(), 2u);
  EXPECT_FALSE(horses.contains(ids_[2]));
  // SetUp stored an empty trainer_name for this horse, and the key is absent here: an empty name
  // is dropped, while the ids stay.
  EXPECT_EQ(horses[ids_[0]]["01"], (json{{"jockey_id", "01001"}, {"trainer_id", "01001"}, {"jockey_name", "騎手一"}}));
  EXPECT_EQ(horses[ids_[0]]["02"], (json{{"jockey_id", "01001"}, {"trainer_id", "01001"}}));

  // A bought number the race does not hold, and one written otherwise.
  for (const std::string combo : {"0109", "01x2"}) {
    // A fresh copy per combo, with only the settlement changed and the bet left alone, which shows
    // that the horses are taken from settlements.
    std::vector<RaceRecord> odd = records_;
    odd[0].settlements[0].combo = combo;
    try {
      collect_axes(conn_, ids_, odd);
      ADD_FAILURE() << combo;
    } catch (const RunRefusal& e) {
      // Two races with one pair each ask for 4 horses. The altered pair still finds 01 but not its
      // second half, so 3 of 4 match, with no duplicate and one missing.
      EXPECT_EQ(e.message(), "CLI_HORSE_AXES_JOIN_MISMATCH: horse_axes結合の件数不一致: 3/4（重複=0 欠落=1）") << combo;
    }
  }
}

TEST_F(SideOutputs, VotesAndOdds) {
  // Only 0102 has a votes row; the pool comes from the sale-flags row.
  const json votes = collect_votes(conn_, records_);
  EXPECT_EQ(votes.size(), 2u);
  // Keys run race, bet type, combo; _pool sits beside the combos under the same bet type.
  EXPECT_EQ(votes[ids_[0]]["4"]["0102"], (json{{"votes_x100", 5000}, {"popularity", 1}}));
  EXPECT_EQ(votes[ids_[0]]["4"]["_pool"], (json{{"total_votes_x100", 100000}, {"refund_votes_x100", 0}}));

  FinalOddsProvider final_odds(conn_);
  std::vector<RaceRecord> recs = records_;
  // The added bet copies the first and then becomes 0109, a pair without odds, so one race holds
  // both a priced and an unpriced bet.
  recs[0].bets.push_back(recs[0].bets[0]);
  recs[0].bets.back().combo = "0109";
  const json ref = collect_final_odds(final_odds, recs);
  EXPECT_EQ(ref[ids_[0]]["0102"], (json{{"final_x10", 52}, {"final_status", "ok"}}));
  EXPECT_EQ(ref[ids_[0]]["0109"], (json{{"final_x10", nullptr}, {"final_status", "none"}}));
  FlatOdds asof;
  const json gap = collect_odds_gap(asof, final_odds, recs);
  // 77 and 52 differ on purpose of the check: swapped sources would fail here.
  EXPECT_EQ(gap[ids_[0]]["0102"], (json{{"asof_x10", 77}, {"final_x10", 52}, {"asof_status", "ok"}, {"final_status", "ok"}}));
  EXPECT_EQ(gap[ids_[0]]["0109"]["asof_status"], "none");
  // A missing price alone still yields a row with status none, as 0109 showed, so the empty result
  // below comes from the bet type.
  for (RaceRecord& r : recs) {
    for (BetRow& b : r.bets) b.bet_type = 2;
  }
  EXPECT_TRUE(collect_odds_gap(asof, final_odds, recs).empty());

  const ColumnMeta meta = load();
  EXPECT_FALSE(rule_uses_training(card_rule({}), meta));
  // The training column appears only in the filter, and that is enough to count as use.
  EXPECT_TRUE(rule_uses_training(
      card_rule({{"filter", {{"op", "and"}, {"items", {{{"col", "training_wood_lap1_x10"}, {"cmp", "between"}, {"lo", 1}, {"hi", 130}}}}}}}),
      meta));
}

}  // namespace
}  // namespace trv::engine
