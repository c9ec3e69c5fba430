/*
 * Checks the two fixed tables that lean on the column catalogue: the ranking direction of each
 * catalogue column and the Japanese labels of category codes. Lookups run against the built-in
 * tables, also from eight threads at once. The refusal tests copy a built-in table, break it, and
 * pass it to the loader through a callable along with a column catalogue, then compare the exact
 * message. Row numbers in those messages count the header as 1, so rows[0] is reported as 2.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/catalog/category_labels.hpp"
#include "engine/catalog/column_directions.hpp"

namespace trv::engine {
namespace {

// direction_of gives the word stored in the table. effective_direction and default_rank_order
// answer only where that word settles an order: larger_better sorts "desc", smaller_better "asc".
TEST(Directions, Lookups) {
  // going exists in the column table but is not in the catalogue, and index_3 would be a dynamic
  // column. Neither has an entry here.
  EXPECT_FALSE(direction_of("going"));
  EXPECT_FALSE(direction_of("index_3"));
  EXPECT_EQ(effective_direction("distance"), "larger_better");
  EXPECT_EQ(default_rank_order("distance"), "desc");
  EXPECT_EQ(effective_direction("prev_finish_pos"), "smaller_better");
  EXPECT_EQ(default_rank_order("prev_finish_pos"), "asc");
  EXPECT_EQ(default_zscore_direction("prev_career_win_rate_bp"), "larger_better");
  // Three ways to have no default: the user must declare the direction, the column cannot be
  // ranked, or the name is unknown.
  for (const char* name : {"index_x1000", "sex", "no_such"}) {
    EXPECT_FALSE(effective_direction(name)) << name;
    EXPECT_FALSE(default_rank_order(name)) << name;
  }
  const DirectionTable& table = load_directions();
  // One entry per catalogue column, 64 in all.
  ASSERT_EQ(table.entries.size(), 64u);
  EXPECT_EQ(table.entries.front().first, "date");
  EXPECT_EQ(table.entries.back().first, "training_wood_lap1_x10");
  EXPECT_EQ(direction_of("training_wood_haron4_x10"), "smaller_better");
  // The stored word is still returned here, although the effective lookup above gives nothing for
  // this column.
  EXPECT_EQ(direction_of("index_x1000"), "user_declared_required");
}

TEST(Directions, FirstUseFromManyThreadsSeesOneTable) {
  // The threads only count successes in an atomic, and the one assertion runs on the main thread
  // after they finish.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Touches both tables, so each one's loading is exercised under contention.
      if (load_directions().entries.size() == 64 && labels_for("grade").size() == 10) ++good;
    });
  }
  // Joining must come before the count is read, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

// Applies one edit to a copy of the direction table and loads it against the real catalogue.
// Returns the refusal text, or "ok" if the table was accepted.
std::string direction_failure(const std::function<void(FixedTable&)>& edit) {
  FixedTable table = column_directions_table();
  edit(table);
  try {
    load_directions_from([&] { return table; }, load());
  } catch (const ColumnDirectionsReject& e) {
    return e.what();
  }
  return "ok";
}

// Finds a row by its logical name, so a case does not depend on the row's position. The reference
// points into the table and lasts only until rows are added or removed. An unknown name throws,
// which stops a mistyped case from passing unnoticed.
std::vector<std::string>& row_of(FixedTable& table, const std::string& name) {
  for (auto& row : table.rows) {
    if (row[0] == name) return row;
  }
  throw std::runtime_error("no row " + name);
}

TEST(Directions, BrokenTablesAreRefused) {
  struct Case {
    std::function<void(FixedTable&)> edit;
    const char* message;
  };
  // Cells are logical name, direction and source. age is rows[13], hence row 15 in the messages. A
  // full-width space counts as an empty cell. Renaming waku to distance also leaves waku
  // uncovered, yet the duplicate is reported, so row checks come before coverage. The conflict
  // cases set the table against the catalogue: odds must stay smaller_better, a category column
  // must be not_rankable, and each source word is tied to the kind of column it may explain.
  const Case cases[] = {
      {[](FixedTable& t) { t.fields = {"logical_name", "direction"}; },
       "COLUMN_DIRECTIONS_SCHEMA: 向き定義表のヘッダ不一致: ['logical_name', 'direction']"},
      {[](FixedTable& t) { t.rows.clear(); }, "COLUMN_DIRECTIONS_SCHEMA: 向き定義表が空"},
      {[](FixedTable& t) { t.rows[1].push_back("x"); }, "COLUMN_DIRECTIONS_SCHEMA: セル数4（期待=3）（行3）"},
      {[](FixedTable& t) { t.rows[0][2] = "\u3000"; }, "COLUMN_DIRECTIONS_SCHEMA: 空フィールド 'source'（行2）"},
      {[](FixedTable& t) { row_of(t, "age")[1] = "up"; },
       "COLUMN_DIRECTIONS_VOCAB: 未知の向き 'up'（['smaller_better', 'larger_better', 'neutral', "
       "'not_rankable', 'user_declared_required']・行15）"},
      {[](FixedTable& t) { row_of(t, "age")[2] = "guess"; },
       "COLUMN_DIRECTIONS_VOCAB: 未知の出典 'guess'（['77_col', '77_stat', 'no_direction', 'col_type', "
       "'column_meta']・行15）"},
      {[](FixedTable& t) { row_of(t, "age")[0] = "age_days"; },
       "COLUMN_DIRECTIONS_UNKNOWN_COLUMN: column_metaに無い列: 'age_days'（行15）"},
      {[](FixedTable& t) { row_of(t, "age")[0] = "going"; },
       "COLUMN_DIRECTIONS_UNKNOWN_COLUMN: catalog=yesでない列: 'going'（catalog=no・行15）"},
      {[](FixedTable& t) { row_of(t, "waku")[0] = "distance"; },
       "COLUMN_DIRECTIONS_DUPLICATE: logical_name重複: 'distance'（行7）"},
      {[](FixedTable& t) { row_of(t, "tansho_odds_x10")[1] = "larger_better"; },
       "COLUMN_DIRECTIONS_CONFLICT: column_metaのdirection 'tansho_odds_x10'（column_meta="
       "'smaller_better_default_invertible'・向き='larger_better'・期待='smaller_better'・行23）"},
      {[](FixedTable& t) { row_of(t, "age")[1] = "user_declared_required"; },
       "COLUMN_DIRECTIONS_CONFLICT: column_metaのdirection 'age'（column_meta=''・向き='user_declared_required'・行15）"},
      {[](FixedTable& t) { row_of(t, "sex")[1] = "neutral"; },
       "COLUMN_DIRECTIONS_CONFLICT: 列型と向きの食い違い: 'sex'（col_type=category・向き='neutral'・行9）"},
      {[](FixedTable& t) { row_of(t, "age")[2] = "column_meta"; },
       "COLUMN_DIRECTIONS_CONFLICT: source=column_metaはdirection登録済み列のみ: 'age'（column_meta=''・source='column_meta'・行15）"},
      {[](FixedTable& t) { row_of(t, "age")[2] = "col_type"; },
       "COLUMN_DIRECTIONS_CONFLICT: source=col_typeはnot_rankableのみ: 'age'（向き='neutral'・source='col_type'・行15）"},
      {[](FixedTable& t) { t.rows.erase(t.rows.begin() + 13); },
       "COLUMN_DIRECTIONS_COVERAGE: 被覆の過不足: 不足=['age'] 余剰=[]（対象=catalog=yes 64列）"},
  };
  for (const auto& c : cases) EXPECT_EQ(direction_failure(c.edit), c.message);

  try {
    load_directions_from([]() -> FixedTable { throw std::runtime_error("no data"); }, load());
    // Reached only if the loader did not throw.
    FAIL();
  } catch (const common::ValueError& e) {
    // A kind of RuleReject that is also a plain value failure.
    EXPECT_STREQ(e.what(), "COLUMN_DIRECTIONS_TABLE_MISSING: 向き定義表のデータモジュールが読めない（no data）");
    // Caught as a ValueError, then cast across to show that the same object is a RuleReject too.
    // Callers may rely on either type.
    EXPECT_NE(dynamic_cast<const RuleReject*>(&e), nullptr);
  }
}

TEST(Directions, UnknownCatalogueDirectionIsAConflict) {
  FixedTable meta_table = column_meta_table();
  for (auto& row : meta_table.rows) {
    // Cell 3 is the logical name and cell 8 the direction.
    if (row[3] == "age") row[8] = "larger_first";
  }
  // The column loader accepts the unknown direction word, so this line must succeed. It is the
  // direction loader that refuses it when the two tables are compared.
  const ColumnMeta meta = load_column_meta_from([&] { return meta_table; });
  try {
    load_directions_from(column_directions_table, meta);
    FAIL();
  } catch (const ColumnDirectionsReject& e) {
    // detail() is the message without its identifier. Row 15 is the place of age in the direction
    // table.
    EXPECT_EQ(e.detail(), "column_metaの未知のdirection 'larger_first'（列='age'・行15）");
  }
}

TEST(Labels, Lookups) {
  // A column without labels, here a numeric one, gives an empty list and not an error.
  EXPECT_TRUE(labels_for("distance").empty());
  // Codes keep the table's order and are not sorted: 701 and 703 come before 005.
  EXPECT_EQ(values_for("class_code"), (std::vector<std::string>{"701", "703", "005", "010", "016", "999"}));
  const LabelList& grade = labels_for("grade");
  ASSERT_EQ(grade.size(), 10u);
  // The ungraded race has an entry of its own, with the same wording the column table uses for a
  // null grade.
  EXPECT_EQ(grade.back().code_value, "(none)");
  EXPECT_EQ(grade.back().label_ja, "一般競走（平場）");
  EXPECT_EQ(values_for("track_code").size(), 14u);
  EXPECT_EQ(labels_for("track_code")[5].label_ja, "平地 芝 右回り 外－内回り");
  const LabelTable& all = load_labels();
  std::vector<std::string> columns;
  // The ten category columns come out in catalogue order.
  for (const auto& [name, labels] : all.columns) columns.push_back(name);
  EXPECT_EQ(columns, (std::vector<std::string>{"course_code", "grade", "track_code", "sex", "class_code", "baba_code",
                                               "track_kind", "prev_course_code", "training_hanro_tresen",
                                               "training_wood_tresen"}));
}

TEST(Labels, BrokenTablesAreRefused) {
  struct Case {
    std::function<void(FixedTable&)> edit;
    const char* message;
  };
  // The built-in table has 64 label rows, so the appended date row is number 66. It is refused
  // because date, though in the catalogue, is not a category column. Setting the second row's code
  // to "1" repeats the first course_code row.
  const Case cases[] = {
      {[](FixedTable& t) { t.fields.pop_back(); },
       "CATEGORY_LABELS_SCHEMA: ラベル実表のヘッダ不一致: ['logical_name', 'code_value', 'label_ja']"},
      {[](FixedTable& t) { t.rows.clear(); }, "CATEGORY_LABELS_SCHEMA: ラベル実表が空"},
      {[](FixedTable& t) { t.rows[0].pop_back(); }, "CATEGORY_LABELS_SCHEMA: セル数3（期待=4）（行2）"},
      {[](FixedTable& t) { t.rows[3][2] = " "; }, "CATEGORY_LABELS_SCHEMA: 空フィールド 'label_ja'（行5）"},
      {[](FixedTable& t) { t.rows[0][0] = "racecourse"; },
       "CATEGORY_LABELS_UNKNOWN_COLUMN: column_metaに無い列: 'racecourse'（行2）"},
      {[](FixedTable& t) { t.rows.push_back({"date", "2020-01-01", "元日", "x"}); },
       "CATEGORY_LABELS_UNKNOWN_COLUMN: catalog=yes×categoryでない列: 'date'（catalog=yes・col_type=date・行66）"},
      {[](FixedTable& t) { t.rows[1][1] = "1"; },
       "CATEGORY_LABELS_DUPLICATE: (logical_name, code_value)重複: ('course_code', '1')（行3）"},
      {[](FixedTable& t) {
         // Removes every baba_code row, which leaves the column without any label and makes it
         // show up as missing.
         std::erase_if(t.rows, [](const auto& r) { return r[0] == "baba_code"; });
       },
       "CATEGORY_LABELS_COVERAGE: 被覆の過不足: 不足=['baba_code'] 余剰=[]（対象=catalog=yes×category 10列）"},
  };
  for (const auto& c : cases) {
    FixedTable table = category_labels_table();
    c.edit(table);
    try {
      load_labels_from([&] { return table; }, load());
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const CategoryLabelsReject& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    load_labels_from([]() -> FixedTable { throw std::runtime_error("no data"); }, load());
    FAIL();
  } catch (const RuleReject& e) {
    // Identifier and detail are checked apart here, while the cases above compare the joined text.
    EXPECT_EQ(e.identifier(), "CATEGORY_LABELS_TABLE_MISSING");
    EXPECT_EQ(e.detail(), "ラベル実表のデータモジュールが読めない（no data）");
  }
}

}  // namespace
}  // namespace trv::engine
