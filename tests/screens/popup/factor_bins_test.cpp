// The per-value bins table: the shipped table checked row by row against
// its groups of columns, bin ends and bin lookup, and the refusals of a
// broken table (each refusing the whole table) and the reload after one.

#include "screens/popup/factor_bins.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace fb = trv::screens::factor;
using trv::engine::FixedTable;

namespace {

// The last value is included when the steps land on it: step_range(420, 540, 20) gives seven
// values, 420 to 540.
std::vector<std::int64_t> step_range(std::int64_t first, std::int64_t last, std::int64_t step) {
  std::vector<std::int64_t> out;
  for (std::int64_t v = first; v <= last; v += step) out.push_back(v);
  return out;
}

// The expected numbers for a set of columns. The cuts are the first values of the second and later
// bins; lo and hi are the outer ends, compared with write_lo and write_hi.
struct Group {
  std::vector<std::string> cols;
  std::vector<std::int64_t> cuts;
  std::int64_t lo, hi;
};

// The shipped table, as groups of columns that share their numbers.
std::vector<Group> shipped_groups() {
  // With cuts 2 to 8 and ends 1 and 8, waku gets eight bins of one value each. These groups name
  // 21 columns; the rates, starts and laps built below bring the total to the 50 rows of the
  // table.
  std::vector<Group> g = {
      {{"waku"}, step_range(2, 8, 1), 1, 8},
      {{"umaban", "transform:rank"}, step_range(2, 18, 1), 1, 18},
      {{"weight_carried_x10"}, {530, 540, 550, 560, 570, 580}, 1, 999},
      {{"age"}, step_range(3, 8, 1), 0, 99},
      {{"tansho_odds_x10"}, {20, 30, 50, 70, 100, 150, 200, 300, 500, 1000}, 10, 9999},
      {{"popularity_at_sale", "prev_finish_pos", "prev_popularity"}, step_range(2, 18, 1), 1, 99},
      {{"prev_gap_days"}, {7, 14, 28, 56, 91, 182}, 0, 99999},
      {{"horse_weight"}, step_range(420, 540, 20), 1, 998},
      {{"prev_distance"}, {1200, 1400, 1600, 1800, 2000, 2400, 3000}, 0, 9999},
      {{"prev_n3_avg_finish_x10", "prev_n5_avg_finish_x10"}, step_range(20, 140, 20), 0, 999},
      {{"transform:zscore"}, step_range(300, 700, 50), 0, 1000},
      {{"training_hanro_haron4_x10", "training_wood_haron4_x10"}, step_range(440, 680, 10), 1, 9998},
      {{"training_hanro_haron3_x10", "training_wood_haron3_x10"}, step_range(330, 510, 10), 1, 9998},
      {{"training_hanro_haron2_x10", "training_wood_haron2_x10"}, step_range(220, 340, 10), 1, 9998},
  };
  // The column lists start empty and are filled by the loop: seven keys give 14 rate columns and 7
  // starts columns. Nine cuts from 1000 to 9000 make ten bins.
  Group rates{{}, step_range(1000, 9000, 1000), 0, 10000};
  Group starts{{}, {1, 2, 3, 5, 10, 20}, 0, 9999};
  for (const char* k : {"n5", "course", "distband", "trackkind", "career", "jockey", "trainer"}) {
    rates.cols.push_back(std::string("prev_") + k + "_win_rate_bp");
    rates.cols.push_back(std::string("prev_") + k + "_place_rate_bp");
    starts.cols.push_back(std::string("prev_") + k + "_starts");
  }
  // Two courses with four laps each give eight columns, all with the cuts 110 to 170.
  Group laps{{}, step_range(110, 170, 10), 1, 998};
  for (const char* w : {"hanro", "wood"}) {
    for (const char* l : {"lap4", "lap3", "lap2", "lap1"}) laps.cols.push_back(std::string("training_") + w + "_" + l + "_x10");
  }
  // Appended only after the loops, because push_back copies the group and later additions to its
  // columns would be lost.
  g.push_back(rates);
  g.push_back(starts);
  g.push_back(laps);
  return g;
}

// Supplies the correct field names, so a refusal of such a table comes from its rows.
FixedTable table_of(std::vector<std::vector<std::string>> rows) {
  return FixedTable{fb::BINS_FIELDS, std::move(rows)};
}

// A row that loads, with the bins 0 to 2, 3, 4 and 5 to 99. It also serves as the valid first row
// in front of a broken second one.
const std::vector<std::string> kGood = {"age", "3;4;5", "0", "99", "years"};

// The message of the load's refusal, "ok" when it loads.
std::string load_message(const FixedTable& table) {
  // Only FactorBinsError is turned into text; an exception of another type escapes and fails the
  // test. The lambda may hold the table by reference because it is called before the load returns.
  try {
    fb::load_bins_from([&] { return table; });
  } catch (const fb::FactorBinsError& e) {
    return e.what();
  }
  return "ok";
}

}  // namespace

TEST(FactorBins, ShippedTableMatchesItsGroupsInOrder) {
  const FixedTable table = fb::factor_bins_table();
  ASSERT_EQ(table.fields, fb::BINS_FIELDS);
  // Has to stop the test on failure, since the checks below index the rows up to 49.
  ASSERT_EQ(table.rows.size(), 50u);
  std::vector<std::string> order;
  for (const auto& row : table.rows) order.push_back(row[0]);
  const std::vector<std::string> head = {"waku", "umaban", "weight_carried_x10", "age", "tansho_odds_x10",
                                         "popularity_at_sale", "prev_finish_pos", "prev_gap_days", "horse_weight",
                                         "prev_popularity", "prev_distance", "prev_n3_avg_finish_x10",
                                         "prev_n5_avg_finish_x10", "prev_n5_win_rate_bp", "prev_n5_place_rate_bp",
                                         "prev_n5_starts", "prev_course_starts", "prev_course_win_rate_bp"};
  // Compares the first 18 names only; the later positions are sampled one by one below.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), order.begin()));
  EXPECT_EQ(order[34], "transform:rank");
  EXPECT_EQ(order[35], "transform:zscore");
  EXPECT_EQ(order[36], "training_hanro_haron4_x10");
  EXPECT_EQ(order[37], "training_hanro_lap4_x10");
  EXPECT_EQ(order[49], "training_wood_lap1_x10");

  const fb::BinsMap& all = fb::load_bins();
  // Counts the grouped columns found. Equality with the size of the map at the end shows that no
  // shipped column is left out of the groups.
  std::size_t seen = 0;
  for (const Group& group : shipped_groups()) {
    for (const std::string& col : group.cols) {
      SCOPED_TRACE(col);
      const fb::Bins* b = fb::bins_for(col);
      // Ends the test on a missing column, because the pointer is dereferenced right after.
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->col, col);
      EXPECT_EQ(b->cuts, group.cuts);
      EXPECT_EQ(b->write_lo, group.lo);
      EXPECT_EQ(b->write_hi, group.hi);
      EXPECT_EQ(b->n, group.cuts.size() + 1);
      ++seen;
    }
  }
  EXPECT_EQ(seen, all.size());
  // A second load returns the very same map, so the pointers and references taken from it above
  // stay usable.
  EXPECT_EQ(&fb::load_bins(), &all);
}

// A bin starts at its cut and ends one below the next cut; the first starts at write_lo and the
// last ends at write_hi.
TEST(FactorBins, EndsAndLookup) {
  const fb::Bins& waku = *fb::bins_for("waku");
  // The lower and upper ends coincide because each waku bin holds a single value.
  EXPECT_EQ(waku.lowers, step_range(1, 8, 1));
  EXPECT_EQ(waku.uppers, step_range(1, 8, 1));

  const fb::Bins& odds = *fb::bins_for("tansho_odds_x10");
  EXPECT_EQ(odds.lowers.front(), 10);
  // The first cut is 20, so the first bin ends at 19.
  EXPECT_EQ(odds.uppers.front(), 19);
  EXPECT_EQ(odds.lowers.back(), 1000);
  EXPECT_EQ(odds.uppers.back(), 9999);
  // A cut belongs to the bin it opens: 19 is in bin 0 and 20 in bin 1. Values outside the written
  // ends are not refused but fall into the outer bins, 5 into the first and 12000 into the last.
  const std::vector<std::pair<std::int64_t, std::size_t>> lookups = {
      {5, 0}, {19, 0}, {20, 1}, {29, 1}, {999, 9}, {1000, 10}, {12000, 10}};
  for (const auto& [value, bin] : lookups) EXPECT_EQ(odds.index_of(value), bin) << value;

  // A column without a row, an empty name and no name at all give a null pointer, not an error.
  EXPECT_EQ(fb::bins_for("fukusho_odds_low_x10"), nullptr);
  EXPECT_EQ(fb::bins_for(""), nullptr);
  EXPECT_EQ(fb::bins_for(std::nullopt), nullptr);
}

TEST(FactorBins, BrokenTablesAreRefusedWhole) {
  // Forty cuts make 41 bins, one above the limit of 40. Cutting the text at its last semicolon
  // leaves 39 cuts and 40 bins, which still load.
  std::vector<std::string> cuts40;
  for (int i = 1; i <= 40; ++i) cuts40.push_back(std::to_string(i));
  // Starts from the first number and joins from the second on, so the text has no leading
  // semicolon, which would read as an empty cut.
  const std::string forty = std::accumulate(std::next(cuts40.begin()), cuts40.end(), cuts40[0],
                                            [](std::string a, const std::string& b) { return a + ";" + b; });
  struct Case {
    std::string name;
    FixedTable table;
    std::string prefix;  // "ok" when the table loads
  };
  // The ends are not symmetric: write_hi may equal the last cut, but write_lo must lie below the
  // first, or the first bin would be empty. Blanks are trimmed before names are compared, so "age
  // " duplicates "age". The row numbers in the messages count the header as row 1.
  const std::vector<Case> cases = {
      {"write_hi equal to the last cut", table_of({{"age", "3;4", "0", "4", ""}}), "ok"},
      {"blanks around values", table_of({{" age ", " 3 ; 4 ", " -1 ", "9", ""}}), "ok"},
      {"39 cuts", table_of({{"x", forty.substr(0, forty.rfind(';')), "0", "99", ""}}), "ok"},
      {"fields", FixedTable{{"col", "edges", "write_lo", "write_hi"}, {kGood}}, "FACTOR_BINS_ROW_ARITY: "},
      {"short row", table_of({kGood, {"waku", "2;3", "1", "8"}}), "FACTOR_BINS_ROW_ARITY: 列数が 4（期待: 5）（3行目）"},
      {"duplicate col", table_of({kGood, {"age ", "5", "0", "9", ""}}), "FACTOR_BINS_VALUE: col が重複しています: 'age'（3行目）"},
      {"empty col", table_of({{" ", "3", "0", "9", ""}}), "FACTOR_BINS_VALUE: col が空です（2行目）"},
      {"empty edges", table_of({{"age", "", "0", "9", ""}}), "FACTOR_BINS_VALUE: edges が空です"},
      {"empty cut", table_of({{"age", "3;;5", "0", "9", ""}}), "FACTOR_BINS_VALUE: edges が整数ではありません"},
      {"fraction", table_of({{"age", "3;4.5", "0", "9", ""}}), "FACTOR_BINS_VALUE: edges が整数ではありません: '4.5'"},
      {"full-width digit", table_of({{"age", "3", "０", "9", ""}}), "FACTOR_BINS_VALUE: write_lo が整数ではありません"},
      {"plus sign", table_of({{"age", "3", "0", "+9", ""}}), "FACTOR_BINS_VALUE: write_hi が整数ではありません"},
      {"beyond 64 bits", table_of({{"age", "3", "0", "9223372036854775808", ""}}), "FACTOR_BINS_VALUE: write_hi"},
      {"equal cuts", table_of({{"age", "3;3", "0", "9", ""}}), "FACTOR_BINS_VALUE: edges が狭義の昇順ではありません: 3;3"},
      {"descending cuts", table_of({{"age", "4;3", "0", "9", ""}}), "FACTOR_BINS_VALUE: edges が狭義の昇順"},
      {"write_lo at the first cut", table_of({{"age", "3;4", "3", "9", ""}}), "FACTOR_BINS_VALUE: 端が edges を囲んでいません"},
      {"write_hi below the last cut", table_of({{"age", "3;4", "0", "3", ""}}), "FACTOR_BINS_VALUE: 端が"},
      {"41 bins", table_of({{"x", forty, "0", "99", ""}}), "FACTOR_BINS_VALUE: 区間の数が上限を超えています: 41 > 40"},
      {"empty table", FixedTable{}, "FACTOR_BINS_TABLE_MISSING: "},
  };
  for (const Case& c : cases) {
    const std::string message = load_message(c.table);
    // Compares only as many characters as the case gives, so a case can pin the identifier alone
    // or the whole message.
    EXPECT_EQ(message.substr(0, c.prefix.size()), c.prefix) << c.name << ": " << message;
  }
}

// The row ends in a tab, which gives the fifth, empty note cell. The cuts 3 and 4 with the ends 0
// and 9 make the upper ends 2, 3 and 9.
TEST(FactorBins, TextFormAndMissingSource) {
  const fb::BinsMap map = fb::load_bins_from(
      [] { return fb::bins_table_from_text("col\tedges\twrite_lo\twrite_hi\tnote\nage\t3;4\t0\t9\t\n"); });
  EXPECT_EQ(map.at("age").uppers, (std::vector<std::int64_t>{2, 3, 9}));
  // Without the trailing tab the row has four cells; the missing note is refused, not filled in as
  // empty.
  EXPECT_EQ(load_message(fb::bins_table_from_text("col\tedges\twrite_lo\twrite_hi\tnote\nage\t3\t0\t9\n")),
            "FACTOR_BINS_ROW_ARITY: 列数が 4（期待: 5）（2行目）");
  EXPECT_EQ(load_message(fb::bins_table_from_text("")).substr(0, 26), "FACTOR_BINS_TABLE_MISSING:");
  try {
    // The reading error of the source comes out as a ValueError that keeps the original text,
    // "gone", at the end of its message.
    fb::load_bins_from([]() -> FixedTable { throw trv::common::FileSystemError("gone"); });
    FAIL();
  } catch (const trv::common::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "FACTOR_BINS_TABLE_MISSING: factor_bins_v1 を読めません: gone");
  }
}

// The source gives a table with equal cuts on the first call and a good one afterwards, so the
// second get succeeds only if the cache asks again after a failure.
TEST(FactorBins, FailedLoadIsNotKept) {
  int calls = 0;
  fb::BinsCache cache([&] {
    ++calls;
    if (calls == 1) return table_of({{"age", "3;3", "0", "9", ""}});
    return table_of({kGood});
  });
  EXPECT_THROW(cache.get(), fb::FactorBinsError);
  const fb::BinsMap& loaded = cache.get();
  EXPECT_EQ(loaded.size(), 1u);
  // The third get returns the kept map without calling the source, hence two calls in all.
  EXPECT_EQ(&cache.get(), &loaded);
  EXPECT_EQ(calls, 2);
}
