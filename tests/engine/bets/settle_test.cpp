// Settlement: hits, misses, refunds and dead heats, empty boards, broken
// payout data, and per-race reads as index lookups.
#include "engine/bets/settle.hpp"

#include <gtest/gtest.h>

#include "engine/base/fail_loud.hpp"
#include "tests/engine/fakes.hpp"
#include "jvlink/schema.hpp"

namespace trv::engine {
namespace {

namespace sq = trv::common::sqlite;

// The three tables settlement reads, with the keys a race database gives them.
class SettleTest : public ::testing::Test {
 public:
  // BrokenPayoutDataStops also calls this by hand before each case. Assigning a new in-memory
  // connection drops the old database with its rows, so the tables can be created again without a
  // clash.
  void SetUp() override {
    db_ = sq::Connection::open_memory();
    // The payouts key covers the slot and not the combo, so one combo can sit in two slots. The
    // duplicate case depends on that.
    db_.exec(
        "CREATE TABLE payouts (race_id TEXT, bet_type INTEGER, slot_no INTEGER, combo TEXT, pay_yen INTEGER,"
        " status TEXT, PRIMARY KEY (race_id, bet_type, slot_no));"
        "CREATE TABLE race_bet_status_hr (race_id TEXT, bet_type INTEGER, fuseiritsu TEXT, tokubarai TEXT,"
        " henkan TEXT, PRIMARY KEY (race_id, bet_type));"
        "CREATE TABLE race_refunds (race_id TEXT, refund_kind TEXT, number INTEGER,"
        " PRIMARY KEY (race_id, refund_kind, number));");
  }
  // combo and pay are raw SQL values, so a test can store NULL as well as text and numbers. Rows
  // go in by call order, which need not be slot order.
  void payout(const std::string& race, int bt, int slot, const sq::Value& combo, const sq::Value& pay,
              const std::string& status = "ok") {
    db_.prepare("INSERT INTO payouts VALUES (?, ?, ?, ?, ?, ?)").bind_all(race, bt, slot, combo, pay, status).run();
  }
  // A payout needs a matching row here, since settlement refuses a race and bet type without one.
  // "0" in both flags is the normal state, and henkan stays '0' throughout.
  void flags(const std::string& race, int bt, const std::string& f = "0", const std::string& t = "0") {
    db_.prepare("INSERT INTO race_bet_status_hr VALUES (?, ?, ?, ?, '0')").bind_all(race, bt, f, t).run();
  }
  void refund(const std::string& race, int horse) {
    db_.prepare("INSERT INTO race_refunds VALUES (?, 'uma', ?)").bind_all(race, horse).run();
  }
  // Only race, bet type, combo and stake vary between tests. rule_hash and mode are fixed fillers.
  static BetRow bet(const std::string& race, int bt, const std::string& combo, std::int64_t stake) {
    BetRow b;
    b.race_id = race;
    b.rule_hash = "h";
    b.mode = "equal";
    b.bet_type = bt;
    b.combo = combo;
    b.stake_yen = stake;
    return b;
  }
  // Gives the refusal text, or "settled" when nothing was thrown, so a missing refusal shows up as
  // a text mismatch. An exception of another type escapes and fails the test.
  std::string stop(const std::vector<BetRow>& bets) {
    try {
      settle_bets(db_, bets);
    } catch (const FailLoud& e) {
      return e.what();
    }
    return "settled";
  }
  sq::Connection db_;
};

const std::string R = "2020010106010101";

TEST_F(SettleTest, HitsMissesRefundsAndDeadHeats) {
  // Win: a dead heat pays 01 and 05; horse 7 refunded.
  payout(R, 1, 1, "01", 250);
  // A second ok row with another combo makes the dead heat, and each combo pays its own amount.
  payout(R, 1, 2, "05", 310);
  payout(R, 1, 3, "0000", 0, "empty");
  flags(R, 1);
  // Quinella 0105 pays.
  payout(R, 4, 1, "0105", 1230);
  flags(R, 4);
  // Bet type 4 combos hold two two-digit horse numbers, so 0307 and 0713 both contain horse 7 and
  // are refunded. 0102 does not, and is a plain miss.
  refund(R, 7);

  const std::vector<BetRow> bets = {
      bet(R, 1, "01", 300),   bet(R, 1, "05", 100),   bet(R, 1, "02", 500), bet(R, 1, "07", 200),
      bet(R, 1, "01", 100),   bet(R, 4, "0105", 200), bet(R, 4, "0307", 100),
      bet(R, 4, "0713", 100), bet(R, 4, "0102", 100),
  };
  // Results come back one per bet in the order given, even when a combo is repeated: 01 is bet at
  // 300 and again at 100, and each is settled alone.
  const auto rows = settle_bets(db_, bets);
  ASSERT_EQ(rows.size(), bets.size());
  // Payouts are per 100 yen staked: 300 on 01 at 250 returns 3 * 250 = 750, and 200 on 0105 at
  // 1230 returns 2460. A refund returns the stake itself.
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"hit", 750},  {"hit", 310},      {"miss", 0},      {"refunded", 200}, {"hit", 250},
      {"hit", 2460}, {"refunded", 100}, {"refunded", 100}, {"miss", 0},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(bets[i].combo);
    EXPECT_EQ(rows[i].settle_status, want[i].first);
    EXPECT_EQ(rows[i].return_yen, want[i].second);
    EXPECT_EQ(rows[i].combo, bets[i].combo);
    EXPECT_EQ(rows[i].stake_yen, bets[i].stake_yen);
    EXPECT_EQ(rows[i].race_id, R);
  }
  // The "0000" row with status "empty" is not on the board.
  EXPECT_EQ(load_payout_board(db_, R, 1), (PayoutBoard{{"01", 250}, {"05", 310}}));
}

// The run's entry source has read the race's refunded horses already:
// settlement takes them from it, a number outside 0 to 99 left out as the
// table's read leaves it out.
TEST_F(SettleTest, RefundedHorsesFromTheEntrySource) {
  payout(R, 4, 1, "0105", 1230);
  flags(R, 4);
  // The table holds the refund too, because the comparison run through settle_bets has only the
  // database to read it from.
  refund(R, 7);
  testing::FakeEntrySource source;
  // 120 is out of range and must be dropped without stopping the read.
  source.races[R].refunds = {7, 120};
  PayoutReader shared(db_, source);
  EXPECT_EQ(shared.refunded_horses(R), (std::set<int>{7}));
  const std::vector<BetRow> bets = {bet(R, 4, "0105", 200), bet(R, 4, "0307", 100), bet(R, 4, "0102", 100)};
  // The same bets go through both routes, and status and return must agree bet by bet.
  const auto got = shared.settle(bets), want = settle_bets(db_, bets);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].settle_status, want[i].settle_status) << bets[i].combo;
    EXPECT_EQ(got[i].return_yen, want[i].return_yen) << bets[i].combo;
  }
  // Agreement alone would also hold if both routes missed the refund, so the expected status is
  // pinned here.
  EXPECT_EQ(got[1].settle_status, "refunded");
}

// Slots without a winner come in three shapes: "0000" with 0, "0000" with NULL, and an empty combo
// with status "unregistered". Unlike having no payout rows at all, which is refused, they leave an
// empty board on which a bet simply misses.
TEST_F(SettleTest, OnlyEmptySlotsGiveAnEmptyBoard) {
  payout(R, 2, 1, "0000", 0, "empty");
  payout(R, 2, 2, "0000", sq::Null{}, "empty");
  payout(R, 2, 3, "", sq::Null{}, "unregistered");
  flags(R, 2);
  EXPECT_TRUE(load_payout_board(db_, R, 2).empty());
  const auto rows = settle_bets(db_, {bet(R, 2, "03", 100)});
  EXPECT_EQ(rows[0].settle_status, "miss");
}

TEST_F(SettleTest, BrokenPayoutDataStops) {
  struct Case {
    const char* name;
    std::function<void(SettleTest&)> fill;
    std::vector<BetRow> bets;
    std::string message;
  };
  // Each case breaks one thing and expects the exact message. Of the amounts, 95 is under 100 yen,
  // while 105 is over it but not a multiple of ten. In "0703" the horses are out of ascending
  // order, and "7" lacks its leading zero.
  const std::vector<Case> cases = {
      {"no payout rows", [](SettleTest&) {}, {bet(R, 1, "01", 100)},
       "SETTLE_NO_PAYOUT_ROWS: payoutsに行がない: " + R + " bt=1（母集団外の疑い＝T-11）"},
      {"special or void",
       [](SettleTest& t) {
         t.payout(R, 1, 1, "0000", 500, "special_or_void");
         t.flags(R, 1);
       },
       {bet(R, 1, "01", 100)},
       "SETTLE_T12_VOID: 不成立・特払に遭遇（10年実例0＝未知事象として停止）: " + R + " bt=1"},
      {"duplicate ok combo",
       [](SettleTest& t) {
         t.payout(R, 1, 1, "03", 200);
         t.payout(R, 1, 2, "03", 200);
         t.flags(R, 1);
       },
       {bet(R, 1, "01", 100)}, "SETTLE_COMBO_DUP: ok行のcombo重複: " + R + " 03"},
      {"payout of 95 yen",
       [](SettleTest& t) {
         t.payout(R, 1, 1, "03", 95);
         t.flags(R, 1);
       },
       {bet(R, 1, "01", 100)}, "SETTLE_PAY_DOMAIN: pay_yen域外: " + R + " 03 95"},
      {"payout of 105 yen",
       [](SettleTest& t) {
         t.payout(R, 1, 1, "03", 105);
         t.flags(R, 1);
       },
       {bet(R, 1, "01", 100)}, "SETTLE_PAY_DOMAIN: pay_yen域外: " + R + " 03 105"},
      {"null payout",
       [](SettleTest& t) {
         t.payout(R, 1, 1, "03", sq::Null{});
         t.flags(R, 1);
       },
       {bet(R, 1, "01", 100)}, "SETTLE_PAY_DOMAIN: pay_yen域外: " + R + " 03 None"},
      {"payout combo not canonical",
       [](SettleTest& t) {
         t.payout(R, 4, 1, "0703", 1000);
         t.flags(R, 4);
       },
       {bet(R, 4, "0103", 100)}, "STRUCT_COMBO_FORMAT: 2頭組の正準形でない: '0703'"},
      {"no status row", [](SettleTest& t) { t.payout(R, 1, 1, "03", 200); }, {bet(R, 1, "01", 100)},
       "SETTLE_NO_STATUS_ROW: race_bet_status_hrに行がない: " + R + " bt=1（母集団外の疑い）"},
      {"flag set",
       [](SettleTest& t) {
         t.payout(R, 1, 1, "03", 200);
         t.flags(R, 1, "1", "0");
       },
       {bet(R, 1, "01", 100)}, "SETTLE_T12_FLAG: 不成立/特払フラグ: " + R + " bt=1 ('1', '0')"},
      {"stake not in 100-yen units",
       [](SettleTest& t) {
         t.payout(R, 1, 1, "03", 200);
         t.flags(R, 1);
       },
       {bet(R, 1, "01", 150)}, "SETTLE_STAKE_DOMAIN: stake域外: " + R + " 01 150"},
      {"bet combo not canonical",
       [](SettleTest& t) {
         t.payout(R, 1, 1, "03", 200);
         t.flags(R, 1);
       },
       {bet(R, 1, "7", 100)}, "STRUCT_COMBO_FORMAT: 桁数不正: '7'"},
      {"refunded horse on the board",
       [](SettleTest& t) {
         t.payout(R, 4, 1, "0307", 1500);
         t.flags(R, 4);
         t.refund(R, 7);
       },
       {bet(R, 4, "0307", 100)},
       "SETTLE_REFUND_HIT_CONTRADICTION: 返還絡み組がok行に実在: " + R + " 0307（凍結表の反例）"},
      {"refusals follow stored order, not key order",
       [](SettleTest& t) {
         // Slot 2 is inserted before slot 1. Read in stored order, the 95-yen payout is met first;
         // read in key order, the special_or_void row would be, and the message would differ.
         t.payout(R, 1, 2, "03", 95);
         t.payout(R, 1, 1, "0000", 500, "special_or_void");
         t.flags(R, 1);
       },
       {bet(R, 1, "01", 100)}, "SETTLE_PAY_DOMAIN: pay_yen域外: " + R + " 03 95"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse the same race, bet type and slot, so without a fresh database the second insert
    // would break the primary key.
    SetUp();
    c.fill(*this);
    EXPECT_EQ(stop(c.bets), c.message);
  }
}

}  // namespace
}  // namespace trv::engine

namespace trv::engine {
namespace {

// Over the race database's own schema, every per-race read is an index lookup.
TEST(SettlePlans, PerRaceReadsAreIndexLookups) {
  auto db = sq::Connection::open_memory();
  // Builds the real schema in place of the fixture's hand-written tables, so the plans reflect its
  // actual keys and indexes.
  jvlink::migrate(db);
  for (const char* sql : {SQL_PAYOUT_ROWS, SQL_PAYOUT_STATUS, SQL_REFUNDED_HORSES}) {
    SCOPED_TRACE(sql);
    const auto plan = sq::query_plan(db, sql);
    ASSERT_FALSE(plan.empty());
    // rfind with position 0 is a starts-with test. SQLite's plan says SEARCH when it looks rows up
    // by key or index and SCAN when it walks a whole table, so a SCAN in any later step fails as
    // well.
    EXPECT_EQ(plan[0].rfind("SEARCH ", 0), 0u) << plan[0];
    for (const auto& line : plan) EXPECT_EQ(line.find("SCAN"), std::string::npos) << line;
  }
  // The statements run on that schema.
  EXPECT_TRUE(PayoutReader(db).refunded_horses("2020010106010101").empty());
}

}  // namespace
}  // namespace trv::engine
