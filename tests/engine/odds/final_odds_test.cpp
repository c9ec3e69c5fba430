// Final odds read per race and bet type: the row SQL's sort would take, in
// key order.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/odds/final_odds.hpp"

namespace trv::engine {
namespace {

namespace sq = trv::common::sqlite;

const std::string R = "2020010106010101";

// The rows the reader must give, from the table sorted in SQL and then
// taken one per combination text.
std::vector<FinalOddsRow> sorted_in_sql(sq::Connection& conn, int bet_type, bool rowid = true) {
  sq::Statement st = conn.prepare(
      std::string("SELECT combo, odds_low_x10, status, popularity FROM odds_final WHERE race_id = ? AND bet_type = ?"
                  " ORDER BY combo, data_kubun DESC, COALESCE(happyo_time, '') <> '', happyo_time DESC") +
      (rowid ? ", rowid" : ""));
  st.bind(1, R).bind(2, bet_type);
  std::vector<FinalOddsRow> out;
  while (st.step()) {
    if (st.is_null(0)) continue;
    std::string combo = st.column_text(0);
    if (!out.empty() && out.back().combo == combo) continue;
    const sq::Value odds = st.column_value(1), status = st.column_value(2), pop = st.column_value(3);
    const auto* o = std::get_if<std::int64_t>(&odds);
    const auto* s = std::get_if<std::string>(&status);
    const auto* p = std::get_if<std::int64_t>(&pop);
    out.push_back({combo, o ? std::optional<std::int64_t>(*o) : std::nullopt, s ? *s : std::string(),
                   p ? std::optional<std::int64_t>(*p) : std::nullopt});
  }
  return out;
}

bool same(const std::vector<FinalOddsRow>& a, const std::vector<FinalOddsRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].combo != b[i].combo || a[i].odds_low_x10 != b[i].odds_low_x10 || a[i].status != b[i].status ||
        a[i].popularity != b[i].popularity)
      return false;
  }
  return true;
}

// A table of repeated combinations with every storage class in the key
// columns, under the loader's column types (`t` "TEXT") or without any,
// stored with or without rowid.
sq::Connection random_odds_table(std::mt19937& rng, const std::string& t, bool rowid) {
  const std::vector<sq::Value> combos = {sq::Null{}, "01", "02", "1", "", sq::Blob{"01"}, std::int64_t{1}, 1.0, 1.5};
  const std::vector<sq::Value> kubun = {sq::Null{}, "4", "5", "", std::int64_t{5}, sq::Blob{"5"}, 4.5};
  const std::vector<sq::Value> times = {sq::Null{}, "", "03101200", "03111200", std::int64_t{0}, sq::Blob{""}};
  const std::vector<sq::Value> odds = {sq::Null{}, std::int64_t{35}, std::int64_t{0}, "35"};
  const std::vector<sq::Value> status = {"ok", "cancel_pre", "", sq::Null{}, sq::Blob{"ok"}};
  const std::vector<sq::Value> pops = {sq::Null{}, std::int64_t{1}, "2"};
  auto pick = [&rng](const std::vector<sq::Value>& from) { return from[rng() % from.size()]; };
  sq::Connection conn = sq::Connection::open_memory();
  conn.exec("CREATE TABLE odds_final (race_id " + t + ", bet_type " + (t.empty() ? "" : "INTEGER") + ", combo " + t +
            ", happyo_time " + t + ", data_kubun " + t + ", odds_low_x10, status " + t +
            ", popularity, odds_high_x10, PRIMARY KEY (race_id, bet_type, combo, happyo_time))" +
            (rowid ? "" : " WITHOUT ROWID"));
  sq::Statement ins = conn.prepare(
      "INSERT OR IGNORE INTO odds_final (race_id, bet_type, combo, happyo_time, data_kubun, odds_low_x10, status,"
      " popularity) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  const int n = 1 + static_cast<int>(rng() % 16);
  for (int i = 0; i < n; ++i) {
    const int bet_type = rng() % 4 == 0 ? 2 : 1;
    ins.reset();
    ins.bind_all(rng() % 8 == 0 ? std::string("2020010106010102") : R, bet_type);
    ins.bind(3, pick(combos)).bind(4, pick(times)).bind(5, pick(kubun));
    ins.bind(6, pick(odds)).bind(7, pick(status)).bind(8, pick(pops));
    ins.run();
  }
  return conn;
}

const std::vector<std::pair<std::string, bool>> kTableKinds = {{"TEXT", true}, {"", true}, {"TEXT", false}};

// The reader's choice equals the SQL sort's, row for row.
TEST(FinalOddsReader, TakesTheRowTheSqlSortTakes) {
  std::mt19937 rng(20201);
  for (const auto& [t, rowid] : kTableKinds) {
    for (int round = 0; round < 150; ++round) {
      sq::Connection conn = random_odds_table(rng, t, rowid);
      FinalOddsReader reader(conn);
      for (int bet_type : {1, 2, 1}) {
        const auto expect = sorted_in_sql(conn, bet_type, rowid);
        EXPECT_TRUE(same(reader.read(R, bet_type), expect))
            << "types=" << t << " rowid=" << rowid << " round=" << round << " bt=" << bet_type;
      }
    }
  }
}

// Cells read by themselves are the whole board's cells, or are not given:
// for the doubtful pairs, where the whole board may refuse the database;
// for a combination stored several times; for win boards.
TEST(FinalOddsProvider, CellsReadAloneAreTheWholeBoards) {
  std::mt19937 rng(20202);
  const std::vector<std::string> asked = {"01", "02", "1", "", "03"};
  int given = 0, refused = 0;
  for (const auto& [t, rowid] : kTableKinds) {
    for (int round = 0; round < 300; ++round) {
      sq::Connection conn = random_odds_table(rng, t, rowid);
      const DoubtfulBoards doubtful = doubtful_final_boards(conn);
      FinalOddsProvider whole(conn), alone(conn);
      alone.price_cells(doubtful);
      EXPECT_FALSE(alone.race_cells(R, 1, asked)) << "win boards are read whole";
      const bool doubted = doubtful.count({R, 2}) > 0;
      std::optional<OddsBoard> board;
      try {
        board.emplace(whole.race_board(R, 2));
      } catch (const SupplyContractError&) {
        ++refused;
        EXPECT_TRUE(doubted) << "a board that refuses the database is doubtful; round=" << round;
      }
      const std::optional<OddsBoard> cells = alone.race_cells(R, 2, asked);
      if (doubted) {
        EXPECT_FALSE(cells);
      }
      if (!cells) continue;
      ++given;
      ASSERT_TRUE(board) << "round=" << round;
      EXPECT_EQ(cells->provenance(), board->provenance());
      EXPECT_EQ(cells->value_kind(), board->value_kind());
      EXPECT_EQ(cells->asof_time(), board->asof_time());
      for (const std::string& c : asked) EXPECT_EQ(cells->get(c), board->get(c)) << "round=" << round << " " << c;
    }
  }
  // Both ways were taken.
  EXPECT_GT(given, 50);
  EXPECT_GT(refused, 10);
}

// The final-odds read walks the key and sorts nothing.
TEST(FinalOddsReader, ReadsInKeyOrder) {
  sq::Connection conn = sq::Connection::open_memory();
  conn.exec("CREATE TABLE odds_final (race_id TEXT, bet_type INTEGER, combo TEXT, happyo_time TEXT, data_kubun TEXT,"
            " odds_low_x10 INTEGER, status TEXT, popularity INTEGER, odds_high_x10 INTEGER,"
            " PRIMARY KEY (race_id, bet_type, combo, happyo_time))");
  for (const std::string& line : sq::query_plan(conn, FinalOddsReader::SQL)) {
    EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace trv::engine
