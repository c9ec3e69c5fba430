// The back-test's entry source: its questions, the columns it reads, horse
// order, cancellations, final-odds boards and index lookups.
#include "engine/source/entry_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/source/prev_resolution.hpp"
#include "tests/support/race_db.hpp"

namespace trv::engine {
namespace {

using testing::RaceDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sq = trv::common::sqlite;

const sq::Value N = sq::Null{};
sq::Value T(const std::string& s) { return s; }
sq::Value I(std::int64_t v) { return v; }

const std::string R1 = "2024031006010101";
const std::string R2 = "2024031006010102";

// One race with three horses, workouts, refunds, sale flags and win odds;
// a second race without results.
void card(RaceDb& db) {
  db.race(R1, {{"n_starters", I(2)}, {"start_time", T("1525")}});
  db.race(R2, {{"n_starters", N}}, false);
  db.entry(R1, "2019100003", 3);
  db.entry(R1, "2019100001", 1);
  db.entry(R1, "2019100002", 2, {{"ijo_kubun", I(1)}});
  db.entry(R2, "2019100001", 1);
  db.workout("training_hanro", "2019100001", "2024-03-07", "0700", "124");
  db.put("race_refunds", {{"race_id", T(R1)}, {"refund_kind", T("uma")}, {"number", I(2)}, {"rectype", T("HR")}});
  db.put("race_refunds", {{"race_id", T(R1)}, {"refund_kind", T("waku")}, {"number", I(5)}, {"rectype", T("HR")}});
  db.put("race_bet_status_h1", {{"race_id", T(R1)}, {"bet_type", I(1)}, {"hatsubai_flag", T("7")}});
  db.put("race_bet_status_h1", {{"race_id", T(R1)}, {"bet_type", I(2)}, {"hatsubai_flag", T("1")}});
  db.put("race_bet_status_h1", {{"race_id", T(R1)}, {"bet_type", I(4)}, {"hatsubai_flag", I(7)}});
}

sq::Connection prepared(RaceDb& db) {
  auto conn = db.open_views();
  build_prev_resolution(conn);
  return conn;
}

TEST(BacktestEntrySource, AnswersTheSevenQuestions) {
  RaceDb db;
  card(db);
  auto conn = prepared(db);
  BacktestEntrySource src(conn);
  EXPECT_TRUE(src.training_attached());

  auto race = src.race_row(R1);
  ASSERT_TRUE(race);
  EXPECT_EQ(race->at("track_kind"), T("shiba"));
  EXPECT_EQ(race->at("start_time"), T("1525"));
  EXPECT_EQ(race->size(), src.race_columns().size());
  EXPECT_FALSE(src.race_row("2024031006010199"));

  EXPECT_TRUE(src.in_population(R1));
  EXPECT_FALSE(src.in_population(R2));

  auto horses = src.entries(R1);
  ASSERT_EQ(horses.size(), 3u);  // the withdrawn horse included
  std::vector<sq::Value> numbers;
  for (const auto& h : horses) numbers.push_back(*h.find("umaban"));
  EXPECT_THAT(numbers, ElementsAre(I(1), I(2), I(3)));
  EXPECT_EQ(*horses[0].find("weight_carried_x10"), I(570));
  ASSERT_TRUE(horses[0].prev);
  EXPECT_EQ(horses[0].prev->at("prev_missing_reason"), T("prev_out_of_window"));
  EXPECT_EQ(horses[0].training.at("training_hanro_lap1_x10"), I(124));
  EXPECT_EQ(horses[0].training.count("training_wood_lap1_x10"), 0u);
  EXPECT_TRUE(horses[1].training.empty());
  // Rows are fresh each call: the caller may extend them.
  horses[0].values["_index_x1000"] = I(1500);
  EXPECT_EQ(src.entries(R1)[0].find("_index_x1000"), nullptr);
  // A race without results has no prev_resolution rows.
  auto other = src.entries(R2);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].prev);

  EXPECT_EQ(src.refund_uma_set(R1), (std::set<int>{2}));
  EXPECT_TRUE(src.refund_uma_set(R2).empty());
  EXPECT_EQ(src.n_starters(R1), 2);
  EXPECT_EQ(src.n_starters(R2), std::nullopt);
  EXPECT_EQ(src.n_starters("2024031006010199"), std::nullopt);
  EXPECT_TRUE(src.selling(R1, 1));
  EXPECT_FALSE(src.selling(R1, 2));  // a flag other than "7"
  EXPECT_TRUE(src.selling(R1, 4));   // stored as text by the column's affinity
  EXPECT_FALSE(src.selling(R1, 5));  // no status row

  // Without workouts every horse has an empty workout mapping.
  BacktestEntrySource bare(conn, false);
  EXPECT_FALSE(bare.training_attached());
  for (const auto& h : bare.entries(R1)) EXPECT_TRUE(h.training.empty());
}

// Narrowed to some columns, the rows hold just those (names the views lack
// are left out) with the values a full read gives them.
TEST(BacktestEntrySource, ReadsOnlyTheColumnsAsked) {
  RaceDb db;
  card(db);
  auto conn = prepared(db);
  BacktestEntrySource full(conn);
  BacktestEntrySource some(conn, true,
                           EntryColumns{{"start_time", "track_kind", "no_such"},
                                        {"weight_carried_x10"},
                                        {"horse_id", "prev_missing_reason"},
                                        std::nullopt});
  const auto race = some.race_row(R1);
  ASSERT_TRUE(race);
  EXPECT_EQ(race->size(), 2u);
  EXPECT_EQ(race->at("track_kind"), full.race_row(R1)->at("track_kind"));
  EXPECT_EQ(race->at("start_time"), T("1525"));
  const auto a = full.entries(R1), b = some.entries(R1);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(b[i].values.size(), 4u);  // with umaban, horse_id and ijo_kubun
    for (const char* c : {"umaban", "horse_id", "ijo_kubun", "weight_carried_x10"}) {
      EXPECT_EQ(*b[i].find(c), *a[i].find(c)) << c;
    }
    ASSERT_EQ(a[i].prev.has_value(), b[i].prev.has_value());
    if (b[i].prev) {
      EXPECT_EQ(b[i].prev->size(), 2u);
      EXPECT_EQ(b[i].prev->at("prev_missing_reason"), a[i].prev->at("prev_missing_reason"));
    }
    EXPECT_EQ(b[i].training, a[i].training);
  }
}

// The on-sale flag of the run's bet type comes with the race row; every
// other question of it (another bet type, another race, no race row read)
// is the statement's, with the same answers.
TEST(BacktestEntrySource, OnSaleFlagReadWithTheRaceRow) {
  RaceDb db;
  card(db);
  auto conn = prepared(db);
  BacktestEntrySource plain(conn);
  for (const int bt : {1, 2, 4, 5}) {
    BacktestEntrySource src(conn, true, EntryColumns{{"start_time"}, {}, {"horse_id"}, bt});
    EXPECT_EQ(src.selling(R1, bt), plain.selling(R1, bt)) << bt << " before the race row";
    ASSERT_TRUE(src.race_row(R1));
    for (const int asked : {1, 2, 4, 5}) EXPECT_EQ(src.selling(R1, asked), plain.selling(R1, asked)) << bt << " " << asked;
    ASSERT_TRUE(src.race_row(R2));
    EXPECT_FALSE(src.selling(R2, bt));
    EXPECT_EQ(src.selling(R1, bt), plain.selling(R1, bt)) << bt << " after another race";
  }
}
// Whatever the stored order and horse numbers, the rows come in the order
// ORDER BY umaban, horse_id gives, each with its own previous-race row.
TEST(BacktestEntrySource, EntriesInHorseNumberOrder) {
  RaceDb db;
  const std::string R3 = "2024031006010103", R4 = "2024031006010104", R5 = "2024031006010105";
  for (const auto& r : {R3, R4, R5}) db.race(r);
  // Distinct integers stored out of order.
  db.entry(R3, "2019100009", 9);
  db.entry(R3, "2019100004", 4);
  db.entry(R3, "2019100012", 12);
  // A repeated horse number, broken by the horse id.
  db.entry(R4, "2019100022", 2);
  db.entry(R4, "2019100021", 2);
  db.entry(R4, "2019100011", 1);
  // Horse numbers that are not integers.
  db.entry(R5, "2019100031", 3);
  db.entry(R5, "2019100032", 0, {{"umaban", T("x")}});
  db.entry(R5, "2019100033", 0, {{"umaban", N}});
  db.entry(R5, "2019100034", 0, {{"umaban", sq::Value(2.5)}});
  auto conn = prepared(db);
  BacktestEntrySource src(conn);
  for (const auto& r : {R3, R4, R5}) {
    std::vector<sq::Value> want;
    auto st = conn.prepare("SELECT horse_id FROM entries WHERE race_id = ? ORDER BY umaban, horse_id");
    st.bind(1, r);
    while (st.step()) want.push_back(st.column_value(0));
    std::vector<sq::Value> got;
    for (const auto& h : src.entries(r)) {
      got.push_back(*h.find("horse_id"));
      ASSERT_TRUE(h.prev) << r;
      EXPECT_EQ(h.prev->at("horse_id"), got.back());
    }
    EXPECT_EQ(got, want) << r;
  }
}

// The rows read ahead for a period are the rows the per-race statements
// give, in the same order with the same previous-race rows; a race let go
// is read again by the statements. Among them horse numbers that are not
// distinct integers, a horse id stored as an integer and values of every
// storage class.
TEST(BacktestEntrySource, ReadAheadGivesTheStatementsRows) {
  RaceDb db;
  card(db);
  const std::string R3 = "2024031006010103", R4 = "2024031006010104";
  for (const auto& r : {R3, R4}) db.race(r);
  db.entry(R3, "2019100022", 2);
  db.entry(R3, "2019100021", 2);
  db.entry(R3, "2019100011", 1, {{"horse_weight", sq::Value(440.5)}, {"trainer_name", sq::Blob{"\x01x"}}});
  db.entry(R4, "2019100031", 3, {{"horse_weight", I(-1000000)}});
  db.entry(R4, "x", 4, {{"horse_id", I(2019100041)}});
  auto conn = prepared(db);
  const std::vector<std::string> ids = {R4, R1, R3, R2, "2024031006010199"};
  BacktestEntrySource plain(conn), ahead(conn);
  ahead.read_ahead(ids);
  const auto same = [](const std::vector<HorseRow>& a, const std::vector<HorseRow>& b, const std::string& r) {
    ASSERT_EQ(a.size(), b.size()) << r;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].values, b[i].values) << r << " " << i;
      EXPECT_EQ(a[i].prev, b[i].prev) << r << " " << i;
      EXPECT_EQ(a[i].training, b[i].training) << r << " " << i;
    }
  };
  for (const auto& r : ids) same(plain.entries(r), ahead.entries(r), r);
  std::size_t rows = 0;
  EXPECT_TRUE(ahead.visit("entries_v", {"horse_weight", "umaban"}, [&](const std::vector<const Value*>& v) {
    EXPECT_EQ(v.size(), 2u);
    ++rows;
  }));
  EXPECT_EQ(rows, 9u);  // every entry of the four races
  EXPECT_FALSE(ahead.visit("entries_v", {"no_such"}, [](const std::vector<const Value*>&) { ADD_FAILURE(); }));
  EXPECT_FALSE(ahead.visit("races_v", {"race_id"}, [](const std::vector<const Value*>&) { ADD_FAILURE(); }));
  for (const auto& r : ids) ahead.finished(r);
  EXPECT_FALSE(ahead.visit("entries_v", {"umaban"}, [](const std::vector<const Value*>&) { ADD_FAILURE(); }));
  for (const auto& r : ids) same(plain.entries(r), ahead.entries(r), r);
}

TEST(BacktestEntrySource, CancelledBeforeTheSaleFromTheWinOdds) {
  RaceDb db;
  card(db);
  db.odds(R1, 1, "01", I(35), "ok");
  db.odds(R1, 1, "02", N, "cancel_pre");
  db.odds(R1, 1, "03", N, "cancel_post");  // scratched after the sale: not in the set
  db.odds(R1, 1, "7", N, "cancel_pre");    // not a two-digit text
  db.odds(R1, 2, "04", N, "cancel_pre");   // place odds do not count
  // The preferred row decides: a confirmed-Monday row over a confirmed one.
  db.odds(R1, 1, "05", N, "cancel_pre", {{"data_kubun", T("4")}});
  db.odds(R1, 1, "05", I(50), "ok", {{"data_kubun", T("5")}, {"happyo_time", T("03111200")}});
  db.odds(R1, 1, "06", I(60), "ok", {{"data_kubun", T("4")}, {"happyo_time", T("03101200")}});
  db.odds(R1, 1, "06", N, "cancel_pre", {{"data_kubun", T("4")}});
  auto conn = prepared(db);
  BacktestEntrySource src(conn);
  EXPECT_EQ(src.cancel_pre_umaban(R1), (std::set<int>{2, 6}));
  EXPECT_TRUE(src.cancel_pre_umaban(R2).empty());
}

TEST(FinalOddsProvider, BoardsFromStoredFinalOdds) {
  RaceDb db;
  card(db);
  db.odds(R1, 1, "01", I(35), "ok", {{"popularity", I(1)}});
  db.odds(R1, 1, "02", I(120), "ok", {{"popularity", I(0)}});
  db.odds(R1, 1, "03", I(999), "ok", {{"popularity", N}});
  db.odds(R1, 1, "04", I(80), "ok", {{"popularity", T("x")}});
  db.odds(R1, 1, "05", N, "no_vote");
  db.odds(R1, 1, "06", N, "cap");
  db.odds(R1, 1, "07", N, "cancel_pre");
  db.odds(R1, 1, "08", N, "cancel_post");
  db.odds(R1, 1, "09", N, "unregistered");
  db.odds(R1, 1, "10", N, "invalid");
  db.odds(R1, 2, "01", I(11), "ok", {{"popularity", I(1)}});
  db.odds(R1, 5, "0102", I(15), "ok");
  db.odds(R1, 4, "0102", N, "cap");
  auto conn = prepared(db);
  FinalOddsProvider odds(conn);

  auto win = odds.race_board(R1, 1);
  EXPECT_EQ(win.provenance(), "final_ref");
  EXPECT_FALSE(win.asof_time());
  EXPECT_EQ(win.value_kind(), "point");
  EXPECT_TRUE(win.degrade_flags().empty());
  const std::vector<std::pair<std::string, OddsCell>> cells = {
      {"01", {35, "ok"}},           {"02", {120, "ok"}},          {"03", {999, "ok"}},
      {"04", {80, "ok"}},           {"05", {std::nullopt, "no_vote"}}, {"06", {std::nullopt, "cap"}},
      {"07", {std::nullopt, "cancel_pre"}}, {"08", {std::nullopt, "cancel_post"}},
      {"09", {std::nullopt, "unregistered"}}, {"10", {std::nullopt, "invalid"}},
      {"11", {std::nullopt, "none"}}};
  for (const auto& [combo, cell] : cells) EXPECT_EQ(win.get(combo), cell) << combo;
  EXPECT_EQ(win.ninki(), (Popularity{{"01", 1}}));  // only positive integer popularity

  auto place = odds.race_board(R1, 2);
  EXPECT_EQ(place.value_kind(), "range_low");
  EXPECT_TRUE(place.ninki().empty());  // popularity only on win boards
  EXPECT_EQ(odds.race_board(R1, 5).value_kind(), "range_low");
  auto quinella = odds.race_board(R1, 4);
  EXPECT_EQ(quinella.value_kind(), "point");
  EXPECT_EQ(quinella.get("0102"), (OddsCell{std::nullopt, "cap"}));
  EXPECT_TRUE(odds.race_board(R2, 1).empty());
}

TEST(FinalOddsProvider, OneRowPerCombinationWhateverTheStoredOrder) {
  // Several data divisions and announcement times of one combination: the
  // highest division, then the empty time, then the latest time.
  struct Row {
    const char* kubun;
    const char* happyo;
    std::int64_t odds;
  };
  const std::vector<std::pair<std::vector<Row>, std::int64_t>> cases = {
      {{{"4", "", 10}, {"5", "03111200", 20}}, 20},
      {{{"4", "03101300", 10}, {"4", "", 20}}, 20},
      {{{"4", "03101300", 10}, {"4", "03101400", 20}, {"3", "", 30}}, 20},
      {{{"2", "03101300", 30}, {"1", "", 10}}, 30},
  };
  for (const auto& [rows, expect] : cases) {
    for (bool reversed : {false, true}) {
      RaceDb db;
      card(db);
      auto ordered = rows;
      if (reversed) std::reverse(ordered.begin(), ordered.end());
      for (const Row& r : ordered)
        db.odds(R1, 1, "01", I(r.odds), "ok", {{"data_kubun", T(r.kubun)}, {"happyo_time", T(r.happyo)}});
      auto conn = prepared(db);
      FinalOddsProvider odds(conn);
      EXPECT_EQ(odds.race_board(R1, 1).get("01").odds_x10, expect) << expect << " reversed=" << reversed;
    }
  }
}

TEST(FinalOddsProvider, OkWithoutAPositiveValueBreaksTheContract) {
  for (const sq::Value& v : {I(0), N}) {
    RaceDb db;
    card(db);
    db.odds(R1, 1, "03", v, "ok");
    auto conn = prepared(db);
    FinalOddsProvider odds(conn);
    try {
      odds.race_board(R1, 1);
      ADD_FAILURE();
    } catch (const SupplyContractError& e) {
      EXPECT_THAT(e.message(), HasSubstr("SUPPLY_OK_NONPOS: " + R1 + " bt=1 03 ok値="));
    }
  }
}

// Every per-race read is an index prefix lookup: no plan line scans a table.
TEST(PerRaceStatements, AreIndexLookups) {
  RaceDb db;
  card(db);
  auto conn = prepared(db);
  std::vector<std::string> sql = BacktestEntrySource::per_race_sql();
  for (auto v : TRAINING_VIEWS) sql.push_back("SELECT * FROM temp." + std::string(v) + " WHERE race_id = ?");
  for (const auto& s : sql) {
    const auto plan = sq::query_plan(conn, s);
    ASSERT_FALSE(plan.empty()) << s;
    bool searched = false;
    for (const auto& line : plan) {
      EXPECT_EQ(line.rfind("SCAN", 0), std::string::npos) << s << "\n  " << line;
      searched = searched || line.rfind("SEARCH", 0) == 0;
    }
    EXPECT_TRUE(searched) << s;
  }
}

}  // namespace
}  // namespace trv::engine
