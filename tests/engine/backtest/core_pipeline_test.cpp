// Bet determination and settlement over a race database of the real schema,
// read through the back-test entry source and the final-odds boards.
#include <gtest/gtest.h>

#include "engine/bets/bets.hpp"
#include "engine/base/combos.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/source/prev_resolution.hpp"
#include "engine/bets/settle.hpp"
#include "tests/engine/fakes.hpp"
#include "tests/support/race_db.hpp"

namespace trv::engine {
namespace {

using namespace trv::engine::testing;
using common::json;
using common::parse_json;

// The last two characters are the race number, which fill() cuts off with substr(14) to name
// horses: horse 3 of R1 is "H013" and horse 3 of R2 is "H023", so no horse runs in both races.
const std::string R1 = "2020010506010101";
const std::string R2 = "2020010506010102";

sq::Value I(std::int64_t v) { return v; }
sq::Value T(const std::string& s) { return s; }

// Two eight-horse races. R1: horse 3 wins, 5 second, 1 third. R2: horse 4
// scratched after the sale (refunded), horse 6 wins.
void fill(RaceDb& db) {
  sq::Transaction tx(db.rw());
  for (const std::string& r : {R1, R2}) {
    db.race(r, {{"n_starters", I(r == R1 ? 8 : 7)}});
    for (int u = 1; u <= 8; ++u) {
      // Weights rise with the horse number, from 445 for horse 1 to 480 for horse 8, so the box
      // rule below must pick 8, 7 and 6 in that order.
      db.entry(r, "H" + r.substr(14) + std::to_string(u), u,
               {{"ijo_kubun", I(r == R2 && u == 4 ? 1 : 0)}, {"horse_weight", I(440 + 5 * u)}});
      const bool scratched = r == R2 && u == 4;
      // Win odds are in tenths and rise with the number: 35, 50, 65 for horses 1 to 3. Ranking by
      // odds or by popularity therefore gives the same order. A scratched cell keeps its row but
      // holds null and "cancel_post".
      db.odds(r, 1, canon1(u), scratched ? sq::Value(sq::Null{}) : I(20 + 15 * u), scratched ? "cancel_post" : "ok",
              {{"popularity", scratched ? sq::Value(sq::Null{}) : I(u)}});
      db.odds(r, 2, canon1(u), scratched ? sq::Value(sq::Null{}) : I(11 + 3 * u), scratched ? "cancel_post" : "ok");
      for (int v = u + 1; v <= 8; ++v) {
        // A pair is void when either horse is the scratched one. The outer flag covers u == 4 and
        // this line adds v == 4, so all seven pairs with horse 4 in R2 lose their odds.
        const bool gone = scratched || (r == R2 && v == 4);
        for (int bt : {4, 5}) {
          db.odds(r, bt, canon2(u, v), gone ? sq::Value(sq::Null{}) : I((bt == 4 ? 40 : 15) + 7 * u * v),
                  gone ? "cancel_post" : "ok");
        }
      }
    }
    for (int bt : {1, 2, 4, 5}) {
      db.put("race_bet_status_h1", {{"race_id", T(r)}, {"bet_type", I(bt)}, {"hatsubai_flag", T("7")}});
      db.put("race_bet_status_hr", {{"race_id", T(r)}, {"bet_type", I(bt)}, {"fuseiritsu", T("0")},
                                    {"tokubarai", T("0")}, {"henkan", T("0")}});
    }
  }
  auto pay = [&](const std::string& r, int bt, int slot, const std::string& combo, std::int64_t yen) {
    db.put("payouts", {{"race_id", T(r)}, {"bet_type", I(bt)}, {"slot_no", I(slot)}, {"combo", T(combo)},
                       {"pay_yen", I(yen)}, {"status", T("ok")}});
  };
  // Payouts are per 100 yen staked and do not all follow the boards: wide 0103 pays 250 while its
  // board odds of 36 would give 360. A settlement that used the odds by mistake would fail the
  // return checks.
  pay(R1, 1, 1, "03", 650);
  pay(R1, 2, 1, "03", 200);
  pay(R1, 2, 2, "05", 260);
  pay(R1, 2, 3, "01", 140);
  pay(R1, 4, 1, "0305", 1230);
  pay(R1, 5, 1, "0305", 420);
  pay(R1, 5, 2, "0103", 250);
  pay(R1, 5, 3, "0105", 380);
  // An unused second win slot sits beside the real winner. Settlement has to leave horse 3 with
  // its 650 and the other horses as misses despite this row.
  db.put("payouts", {{"race_id", T(R1)}, {"bet_type", I(1)}, {"slot_no", I(2)}, {"combo", T("0000")},
                     {"pay_yen", I(0)}, {"status", T("empty")}});
  pay(R2, 1, 1, "06", 1100);
  pay(R2, 2, 1, "06", 300);
  pay(R2, 2, 2, "01", 130);
  pay(R2, 2, 3, "02", 150);
  pay(R2, 4, 1, "0106", 2500);
  pay(R2, 5, 1, "0106", 700);
  pay(R2, 5, 2, "0206", 800);
  pay(R2, 5, 3, "0102", 300);
  // The refund names a single horse, not a combination, so settling a pair has to look at each of
  // its horses.
  db.put("race_refunds", {{"race_id", T(R2)}, {"refund_kind", T("uma")}, {"number", I(4)}, {"rectype", T("HR")}});
  tx.commit();
}

// Parallel vectors: combos and stakes come from the bets, status and returns from the settlement
// rows, and the checks rely on both being in the same order.
struct Outcome {
  std::vector<std::string> combos;
  std::vector<std::int64_t> stakes;
  std::vector<std::string> status;
  std::vector<std::int64_t> returns;
};

TEST(CorePipeline, FourRulesOverTheRaceDatabase) {
  RaceDb db;
  fill(db);
  // The rows must be committed before the views open, and the previous-race table is built before
  // the entry source reads through the same connection.
  auto conn = db.open_views();
  build_prev_resolution(conn);
  BacktestEntrySource source(conn, false);
  FinalOddsProvider odds(conn);
  const ColumnMeta meta = load();
  PayoutReader payouts(conn);

  auto run = [&](const json& r, const std::string& race) {
    const CompiledRule c = compile_rule(r, {}, &meta);
    const BetsResult br = bets_for_race(c, race, source, odds, meta);
    Outcome o;
    for (const auto& b : br.bets) {
      o.combos.push_back(b.combo);
      o.stakes.push_back(b.stake_yen);
    }
    for (const auto& s : payouts.settle(br.bets)) {
      o.status.push_back(s.settle_status);
      o.returns.push_back(s.return_yen);
    }
    return std::make_pair(o, br);
  };

  // Win, single horses, equal stakes: the three lowest win odds.
  const json win = rule_of(R"({"bet_type":"tansho","construction":"point","U":5})",
                        R"({"form":"top_n","n_top":3,"key":{"kind":"column","col":"tansho_odds_x10"}})",
                        R"({"mode":"equal","B":1000})");
  auto [w1, wl1] = run(win, R1);
  EXPECT_EQ(w1.combos, (std::vector<std::string>{"01", "02", "03"}));
  // 1000 yen is ten units of 100 yen. Three bets get three units each and the unit left over goes
  // to the first, giving 400, 300, 300.
  EXPECT_EQ(w1.stakes, (std::vector<std::int64_t>{400, 300, 300}));
  EXPECT_EQ(w1.status, (std::vector<std::string>{"miss", "miss", "hit"}));
  // Horse 3 pays 650 per 100 yen, so a 300 yen stake returns 3 x 650 = 1950.
  EXPECT_EQ(w1.returns, (std::vector<std::int64_t>{0, 0, 1950}));
  EXPECT_EQ(wl1.bets[0].odds_provenance, "final_ref");
  EXPECT_EQ(wl1.ledger.start_time, "1500");
  // R2: the scratched horse has no odds and drops out of the ranking.
  auto [w2, wl2] = run(win, R2);
  EXPECT_EQ(w2.combos, (std::vector<std::string>{"01", "02", "03"}));
  // Horse 4 would rank fourth anyway, so the combos alone do not prove it was dropped. The ledger
  // does: one win cell was unreadable as "cancel_post", and none was counted as removed before the
  // sale.
  EXPECT_EQ(wl2.ledger.odds_status_counts, (std::map<std::string, std::int64_t>{{"cancel_post", 1}}));
  EXPECT_EQ(wl2.ledger.cancel_pre_removed, 0);

  // Place, fixed amount, by popularity.
  const json place = rule_of(R"({"bet_type":"fukusho","construction":"point","U":3})",
                          R"({"form":"top_n","n_top":3,"key":{"kind":"column","col":"popularity_at_sale"}})",
                          R"({"mode":"fixed_amount","fixed":200})");
  auto [p1, pl1] = run(place, R1);
  EXPECT_EQ(p1.status, (std::vector<std::string>{"hit", "miss", "hit"}));
  // The place slots are stored as 03, 05, 01, yet the returns follow the bets: 2 x 140 for horse
  // 1, nothing for horse 2, 2 x 200 for horse 3.
  EXPECT_EQ(p1.returns, (std::vector<std::int64_t>{280, 0, 400}));
  EXPECT_EQ(pl1.bets[0].odds_provenance, "final_ref");  // only the win board was read

  // Quinella box of the three heaviest, equal payout over a budget.
  const json box = rule_of(
      R"({"bet_type":"umaren","construction":"box","U":10})",
      R"({"form":"top_n","n_top":3,"key":{"kind":"column","col":"horse_weight","direction":"larger_better"}})",
      R"({"mode":"equal_payout","B":3000})");
  auto [b1, bl1] = run(box, R1);
  // Pairs come out in rank order (8-7, 8-6, 7-6), but each is written with the smaller number
  // first.
  EXPECT_EQ(b1.combos, (std::vector<std::string>{"0708", "0608", "0607"}));
  std::int64_t total = 0;
  for (auto s : b1.stakes) total += s;
  EXPECT_EQ(total, 3000);
  EXPECT_EQ(bl1.bets[0].odds_used_x10, 40 + 7 * 56);
  EXPECT_EQ(b1.status, (std::vector<std::string>{"miss", "miss", "miss"}));

  // Quinella place wheel from the favourite to the next two, with a payout target.
  const json wheel = rule_of(R"({"bet_type":"wide","construction":"nagashi","U":5})",
                          R"({"form":"axis_partners","m_partners":2,"key":{"kind":"column","col":"tansho_odds_x10"}})",
                          R"({"mode":"equal_payout","payout":2000})");
  auto [h1, hl1] = run(wheel, R1);
  EXPECT_EQ(h1.combos, (std::vector<std::string>{"0102", "0103"}));
  // 2000 / (10 x odds) half up: odds 29 gives 6.9 -> 7 units, odds 36 gives 5.6 -> 6.
  EXPECT_EQ(h1.stakes, (std::vector<std::int64_t>{700, 600}));
  EXPECT_EQ(h1.status, (std::vector<std::string>{"miss", "hit"}));
  // The second bet returns 6 x 250 = 1500, short of the 2000 target because the target was sized
  // on the board odds of 36 and not on the payout.
  EXPECT_EQ(h1.returns, (std::vector<std::int64_t>{0, 1500}));
  EXPECT_EQ(hl1.bets[0].odds_provenance, "final_ref+range_low");
  auto [h2, hl2] = run(wheel, R2);
  EXPECT_EQ(h2.combos, (std::vector<std::string>{"0102", "0103"}));

  // A bet on the scratched horse is refunded.
  BetRow refunded = wl2.bets[0];
  refunded.combo = "04";
  refunded.stake_yen = 500;
  BetRow quinella = refunded;
  quinella.bet_type = 4;
  quinella.combo = "0406";
  const auto rows = payouts.settle({refunded, quinella});
  EXPECT_EQ(rows[0].settle_status, "refunded");
  EXPECT_EQ(rows[0].return_yen, 500);
  EXPECT_EQ(rows[1].settle_status, "refunded");
}

}  // namespace
}  // namespace trv::engine
