// The stage-A availability table and the judgement of rules by it.
#include "screens/operate/stage_judge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/catalog/column_meta.hpp"

namespace trv::screens::operate {
namespace {

using common::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds one leaf condition. The bounds 1 and 3 are arbitrary, since the expectations below depend
// on which column is named and not on the range.
json leaf(const std::string& col) { return {{"cmp", "between"}, {"col", col}, {"lo", 1}, {"hi", 3}}; }
// Appends to an explicit array, so that even a single item stays a list under items. Calls can be
// nested, which the depth test below uses.
json all_of(std::initializer_list<json> items) {
  json list = json::array();
  for (const json& i : items) list.push_back(i);
  return {{"op", "and"}, {"items", list}};
}
// Takes the elements by value, so the base shared by several cases stays as it is. Any allocation
// already there is replaced; fixed is set for every mode, which leaves the mode as the only
// difference between two such cases.
json with_mode(json e, const std::string& mode) {
  e["allocation"] = {{"mode", mode}, {"fixed", 100}};
  return e;
}

// Reads the rows by position: cell 1 is the column name, cell 2 the flag as text and cell 4 the
// source list. A change in the order of the fields has to be carried into these indexes.
TEST(StageTable, OneRowPerCatalogueColumnAndSixNotKnownTheDayBefore) {
  const StageTable& t = table();
  EXPECT_EQ(t.rows.size(), 64u);
  std::vector<std::string> late;
  for (const StageRow& r : t.rows) {
    if (r[2] == "false") late.push_back(r[1]);
  }
  // Sorted before the comparison, so the six names are pinned but not their order in the table.
  std::sort(late.begin(), late.end());
  EXPECT_THAT(late, ElementsAre("baba_code", "fukusho_odds_low_x10", "headcount_at_sale", "horse_weight",
                                "popularity_at_sale", "tansho_odds_x10"));
  // The catalogue's rule columns, in its order.
  const engine::ColumnMeta meta = engine::load();
  std::vector<std::string> in_table;
  for (const StageRow& r : t.rows) in_table.push_back(r[1]);
  // A table name the catalogue cannot resolve would give a null pointer here; the message prints
  // that name.
  for (const std::string& c : in_table) EXPECT_NE(meta.by_logical(c), nullptr) << c;
  // This 64 is the length of the version text and has nothing to do with the 64 rows counted
  // above.
  EXPECT_EQ(t.version.size(), 64u);
  // The lookup gives a row index counted from zero, so 57 is the 58th row, the one whose source is
  // read on the next line.
  EXPECT_EQ(t.by_logical.at("training_wood_haron4_x10"), 57u);
  EXPECT_THAT(t.rows[57][4], HasSubstr("registry:training_wood.haron4"));
  // In the last row, the lap1 source must not be followed by a second registry source after the
  // semicolon.
  EXPECT_EQ(t.rows[63][4].find("registry:training_wood.lap1;registry"), std::string::npos);
}

// Starts from one valid header and one valid row and damages one thing per case, so the identifier
// that comes back belongs to that damage alone.
TEST(StageTable, BrokenRowsAreRefused) {
  const std::vector<std::string> header(FIELDS.begin(), FIELDS.end());
  const std::vector<std::string> good = {"races.date", "date", "true", "registry", "registry:races.date", "note"};
  // Copies the good row and replaces the cell at index i. For example, with(2, "yes") leaves five
  // valid cells and a flag that is neither true nor false.
  auto with = [&good](std::size_t i, std::string v) {
    auto r = good;
    r[i] = std::move(v);
    return r;
  };
  struct Case {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::string identifier;
  } cases[] = {
      {{"column"}, {good}, "STAGE_TABLE_HEADER"},
      {header, {{"races.date", "date"}}, "STAGE_TABLE_CELL_MISSING"},
      {header, {}, "STAGE_TABLE_EMPTY"},
      {header, {with(2, "yes")}, "STAGE_TABLE_FLAG"},
      {header, {good, good}, "STAGE_TABLE_DUP"},
      {header, {with(0, "races.day")}, "STAGE_TABLE_NAME"},
      {header, {with(3, "registry+guess")}, "STAGE_TABLE_BASIS"},
      {header, {with(4, ";;")}, "STAGE_TABLE_SOURCE"},
      {header, {with(4, "web:x")}, "STAGE_TABLE_SOURCE"},
      {header, {with(5, "")}, "STAGE_TABLE_NOTE"},
  };
  for (const Case& c : cases) {
    try {
      load_table_from(c.header, c.rows, "test");
      // Reached only when the broken table loads. The failure is recorded without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << c.identifier;
    } catch (const StageTableError& e) {
      EXPECT_EQ(e.identifier(), c.identifier) << e.message();
    }
  }
}

// The stage and the stake flag are judged separately: a rule can be stage A by its columns and
// still need the race day for its stakes, as the equal_payout case shows. Parts of the wrong shape
// give stage B with empty blocking and unknown lists instead of an exception.
TEST(StageJudge, Judgements) {
  const json base = {{"race_cond", all_of({leaf("date"), leaf("course_code")})}, {"filter", all_of({leaf("prev_finish_pos")})}};
  // Of the two names, index_2 is the one the default table lacks. The same filter on it is B with
  // the default table and A with this one.
  const StageTable derived = derived_table({"index_x1000", "index_2"});
  struct Case {
    const char* name;
    json elements;
    // A null pointer stands for the default table.
    const StageTable* table;
    std::string stage;
    bool stake;
    std::vector<std::string> blocking, unknown;
  } cases[] = {
      {"pre-day columns, fixed amount", with_mode(base, "fixed_amount"), nullptr, "A", false, {}, {}},
      {"pre-day columns, payout-equal stakes", with_mode(base, "equal_payout"), nullptr, "A", true, {}, {}},
      {"race-day columns, each once",
       with_mode({{"filter", all_of({leaf("horse_weight"), leaf("horse_weight"), leaf("horse_weight")})},
                  {"score", {{"tables", json::array({{{"col", "tansho_odds_x10"}, {"bands", json::array()}}})}}}},
                 "equal"),
       nullptr, "B", false, {"horse_weight", "tansho_odds_x10"}, {}},
      {"index unknown to the default table", with_mode({{"filter", all_of({leaf("index_2")})}}, "equal"), nullptr, "B",
       false, {"index_2"}, {"index_2"}},
      {"index of the derived table", with_mode({{"filter", all_of({leaf("index_2")})}}, "equal"), &derived, "A", false, {}, {}},
      {"transform without col", with_mode({{"filter", all_of({json{{"cmp", "between"}, {"col", "age"}, {"transform", {{"kind", "rank"}}}}})}}, "equal"),
       nullptr, "A", false, {}, {}},
      {"condition node without op or col", with_mode({{"filter", all_of({json{{"kind", "rank"}}})}}, "equal"), nullptr, "B",
       false, {}, {}},
      {"score tables a number", with_mode({{"score", {{"tables", 3}}}}, "equal"), nullptr, "B", false, {}, {}},
      {"rank key a text", with_mode({{"rank", {{"key", "x"}}}}, "equal"), nullptr, "B", false, {}, {}},
      {"race_cond a list", with_mode({{"race_cond", json::array()}}, "equal"), nullptr, "B", false, {}, {}},
      {"allocation without mode", {{"filter", all_of({leaf("age")})}, {"allocation", json::object()}}, nullptr, "A", true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Judgement j = judge_elements(c.elements, c.table);
    EXPECT_EQ(j.stage, c.stage);
    EXPECT_EQ(j.stake_needs_race_day, c.stake);
    EXPECT_EQ(j.blocking, c.blocking);
    EXPECT_EQ(j.unknown_columns, c.unknown);
    // Holds for the derived table as well: a judgement carries the version of the default table
    // even when index columns were added to it.
    EXPECT_EQ(j.table_version, table().version);
  }
  const Judgement idx = judge_elements(with_mode({{"filter", all_of({leaf("index_2")})}}, "equal"), &derived);
  EXPECT_TRUE(idx.index_dependent);
  const Judgement a = judge_elements(with_mode(base, "fixed_amount"));
  EXPECT_EQ(a.alloc_mode, "fixed_amount");
  // The columns of race_cond and filter come back merged in alphabetical order, not in the order
  // in which the rule names them.
  EXPECT_THAT(a.columns, ElementsAre("course_code", "date", "prev_finish_pos"));
  EXPECT_THAT(judge_elements(with_mode(base, "equal_payout")).reasons, ElementsAre("STAKE_NEEDS_RACE_DAY_ALLOC:equal_payout"));
}

// The three documents are a list, an object whose elements are a list, and an object without
// elements. None raises an error; each falls back to the cautious answer, stage B with stakes that
// need the race day.
TEST(StageJudge, UnreadableDocumentsAndDepth) {
  for (const json& doc : {json::array(), json{{"elements", json::array()}}, json{{"meta", json::object()}}}) {
    const Judgement j = judge_rule(doc);
    EXPECT_EQ(j.stage, "B");
    EXPECT_TRUE(j.stake_needs_race_day);
    EXPECT_EQ(j.alloc_mode, std::nullopt);
    EXPECT_EQ(j.reasons.size(), 2u);
  }
  json deep = leaf("age");
  // Wraps the leaf in 70 nested and nodes. The column age alone is judged A above, so the B
  // expected here comes from the depth.
  for (int i = 0; i < 70; ++i) deep = all_of({deep});
  EXPECT_EQ(judge_elements(with_mode({{"filter", deep}}, "equal")).stage, "B");
  // Repeated calls return the same object, so a reference to the table can be held.
  EXPECT_EQ(&table(), &table());
  // Deriving with index_x1000 alone adds no row and leaves the version unchanged.
  const StageTable same = derived_table({"index_x1000"});
  EXPECT_EQ(same.rows.size(), table().rows.size());
  EXPECT_EQ(same.version, table().version);
}

}  // namespace
}  // namespace trv::screens::operate
