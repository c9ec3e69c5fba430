// Remaining-race count query: counts on a small race database against hand
// counts (category values as text, unknowns under AND and OR, a race whose
// every horse was scratched), the head-count table built only on demand,
// the refusals, the tree hash and the snapshot section.

#include "screens/editor/remain_sql.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/catalog/column_meta.hpp"
#include "engine/source/derived_views.hpp"
#include "screens/shared/wording.hpp"
#include "tests/support/race_db.hpp"

namespace trv::screens::remain_sql {
namespace {

namespace sq = common::sqlite;
using engine::testing::RaceDb;

// Builds condition trees in JSON, turns them into a query text with parameters, and runs that on a
// small race database whose counts can be worked out by hand. The connection carries state from
// one count to the next: the temporary view and head-count table stay once made, so the helper
// that runs a query first looks at what exists. Rows go into the database before its views are
// opened. The refusal tests stop at building the query, and the hash and payload tests use no
// database.
json cond(const std::string& column, const std::string& cmp, json fields) {
  fields["col"] = column;
  fields["cmp"] = cmp;
  return fields;
}
// A braced list passed as items becomes a JSON array even with one element, which is why a single
// condition can be wrapped in braces by the callers.
json group(const std::string& op, json items) { return {{"op", op}, {"items", std::move(items)}}; }
json all_of(json items) { return group("and", std::move(items)); }

// SQLite has no boolean type, so true and false are bound as 1 and 0. A null would reach the last
// line and throw, as it is not a number.
sq::Value bound(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
  return v.get<double>();
}

// What the worker does on its connection: the head-count table only when
// the query needs it, the view when missing, then the query.
std::int64_t run(sq::Connection& conn, const Query& q) {
  const bool hc = engine::temp_object_exists(conn, "table", HC_TABLE);
  // A view made earlier for a query without head counts lacks that column, so the view is built
  // again right after the table. The table comes first because the new view is to read from it.
  if (needs_headcount(q.first) && !hc) {
    for (const std::string& s : headcount_ddl()) conn.exec(s);
    for (const std::string& s : view_ddl(true)) conn.exec(s);
  } else if (!engine::temp_object_exists(conn, "view", VIEW)) {
    for (const std::string& s : view_ddl(hc)) conn.exec(s);
  }
  std::vector<sq::Value> params;
  // The placeholders are positional, so the parameters keep the order in which the query lists
  // them.
  for (const json& p : q.second) params.push_back(bound(p));
  return std::get<std::int64_t>(*sq::query_scalar(conn, q.first, params));
}

class RemainSqlTest : public ::testing::Test {
 protected:
  // Four races can be counted, with head counts of 10, unknown, 7 and 6 in the order below.
  // GoogleTest makes a new fixture for each test, so temporary tables never carry over from one
  // test to another.
  void SetUp() override {
    // 05: distance 1600, ten horses.
    db_.race("2024010605010101", {{"distance", std::int64_t{1600}}});
    for (int u = 1; u <= 10; ++u) db_.entry("2024010605010101", "h05" + std::to_string(u), u);
    // 06: distance 2000, all three horses cancelled before the sale.
    db_.race("2024020306010101", {{"distance", std::int64_t{2000}}});
    for (int u = 1; u <= 3; ++u) {
      db_.entry("2024020306010101", "h06" + std::to_string(u), u);
      db_.odds("2024020306010101", 1, "0" + std::to_string(u), sq::Null{}, "cancel_pre");
    }
    // 05 again: distance unknown, eight horses of which one cancelled
    // (a cancelled place bet does not count).
    db_.race("2024071405020101", {{"distance", sq::Null{}}});
    for (int u = 1; u <= 8; ++u) db_.entry("2024071405020101", "h15" + std::to_string(u), u);
    db_.odds("2024071405020101", 1, "04", sq::Null{}, "cancel_pre");
    // Were this row counted, the race would have 6 horses instead of 7, and the exact head-count
    // case would fail.
    db_.odds("2024071405020101", 2, "05", sq::Null{}, "cancel_pre");
    // 10: distance 1200, six horses.
    db_.race("2024081010010101", {{"distance", std::int64_t{1200}}});
    for (int u = 1; u <= 6; ++u) db_.entry("2024081010010101", "h10" + std::to_string(u), u);
    // 09: no official results, never counted.
    db_.race("2024090109010101", {{"distance", std::int64_t{1600}}}, false);
    for (int u = 1; u <= 9; ++u) db_.entry("2024090109010101", "h09" + std::to_string(u), u);
    // Opened last, after the rows are in place.
    conn_ = db_.open_views();
  }

  std::int64_t count(const json& tree) { return run(conn_, count_sql(tree, meta_)); }
  bool hc_built() { return engine::temp_object_exists(conn_, "table", HC_TABLE); }

  // Members are destroyed in reverse order, so the connection goes before the database it was
  // opened from.
  RaceDb db_;
  sq::Connection conn_;
  engine::ColumnMeta meta_ = engine::load();
};

TEST_F(RemainSqlTest, CountsMatchHandCounts) {
  const json hc_5_18 = cond("headcount_at_sale", "between", {{"lo", 5}, {"hi", 18}});
  const json mid_distance = cond("distance", "between", {{"lo", 1500}, {"hi", 2500}});
  const json at_05 = cond("course_code", "eq", {{"value", 5}});
  // Unknown values explain most of the numbers. Distance 1500 to 2500 with course 05 gives 1 under
  // and, since the second 05 race has no distance, but 3 under or, where its course is enough. The
  // scratched race has an unknown head count, not 0: the last case asks for 0 to 18 and still
  // counts none. It does count when another or branch holds, which takes 3 up to 4.
  const struct {
    const char* name;
    json tree;
    std::int64_t expected;
  } cases[] = {
      {"empty tree: every race with results", all_of(json::array()), 4},
      {"empty or group", all_of({group("or", json::array())}), 0},
      {"category in, numbers given", all_of({cond("course_code", "in", {{"values", {5, 6}}})}), 3},
      {"category in, texts given", all_of({cond("course_code", "in", {{"values", {"5", "10"}}})}), 3},
      {"numeric in", all_of({cond("distance", "in", {{"values", {1600, 2000}}})}), 2},
      {"date range, both ends included", all_of({cond("date", "between", {{"lo", "2024-02-03"}, {"hi", "2024-08-10"}})}), 3},
      {"unknown distance under and", all_of({mid_distance, at_05}), 1},
      {"unknown distance under or", all_of({group("or", {mid_distance, at_05})}), 3},
      {"head count: the scratched race is unknown", all_of({hc_5_18}), 3},
      {"head count exact", all_of({cond("headcount_at_sale", "eq", {{"value", 7}})}), 1},
      {"scratched race counted through another or branch",
       all_of({group("or", {hc_5_18, cond("course_code", "eq", {{"value", 6}})})}), 4},
      {"scratched race not counted under and",
       all_of({cond("headcount_at_sale", "between", {{"lo", 0}, {"hi", 18}}), cond("course_code", "eq", {{"value", 6}})}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.tree), c.expected) << c.name;
}

TEST_F(RemainSqlTest, QueryTextAndParameters) {
  const Query empty = count_sql(all_of(json::array()), meta_);
  EXPECT_EQ(empty.first, "SELECT COUNT(*) FROM trv_remain_v t JOIN race_meta_hr h ON h.race_id = t.race_id WHERE 1=1");
  EXPECT_EQ(empty.second, json::array());
  // The empty query ends in the three characters "1=1". Cutting at that place leaves the condition
  // alone, and an or group without branches can never hold.
  EXPECT_EQ(count_sql(all_of({group("or", json::array())}), meta_).first.substr(empty.first.size() - 3), "(1=0)");

  const json in_cat = all_of({cond("course_code", "in", {{"values", {5, 6}}})});
  const Query cat = count_sql(in_cat, meta_);
  // Numbers given for a category column are bound as text and the column is cast to text, so both
  // sides compare alike. A numeric column keeps integers and no cast, as checked next.
  EXPECT_EQ(cat.second, json({"5", "6"}));
  EXPECT_NE(cat.first.find("CAST(t.course_code AS TEXT) IN (?, ?)"), std::string::npos) << cat.first;
  EXPECT_NE(cat.first.find("CASE WHEN t.course_code IS NOT NULL THEN ("), std::string::npos) << cat.first;
  const Query num = count_sql(all_of({cond("distance", "in", {{"values", {1600, 2000}}})}), meta_);
  EXPECT_EQ(num.second, json({1600, 2000}));
  EXPECT_NE(num.first.find("t.distance IN (?, ?)"), std::string::npos) << num.first;

  // The race-id query has the very condition and parameters of the count.
  const Query ids = race_ids_sql(in_cat, meta_);
  EXPECT_EQ(ids.first.substr(0, 32), "SELECT t.race_id AS race_id FROM");
  EXPECT_EQ(ids.first.substr(ids.first.find(" FROM ")), cat.first.substr(cat.first.find(" FROM ")));
  EXPECT_EQ(ids.second, cat.second);
  // This query bypasses run, so the view has to be made here by hand.
  for (const auto& s : view_ddl(false)) conn_.exec(s);
  std::vector<sq::Value> params{std::string("5"), std::string("6")};
  EXPECT_EQ(sq::query_all(conn_, ids.first, params).size(), 3u);
}

TEST_F(RemainSqlTest, HeadCountTableOnlyWhenNeeded) {
  const json by_course = all_of({cond("course_code", "eq", {{"value", 5}})});
  const json by_heads = all_of({cond("headcount_at_sale", "eq", {{"value", 10}})});
  EXPECT_FALSE(needs_headcount(count_sql(all_of(json::array()), meta_).first));
  EXPECT_FALSE(needs_headcount(count_sql(by_course, meta_).first));
  EXPECT_TRUE(needs_headcount(count_sql(by_heads, meta_).first));

  // The order of these counts matters. The first two must leave the head-count table unbuilt, the
  // third builds it, and the fourth shows that a query without head counts gives the same 2 on the
  // replaced view.
  EXPECT_EQ(count(all_of(json::array())), 4);
  EXPECT_EQ(count(by_course), 2);
  EXPECT_FALSE(hc_built());
  EXPECT_EQ(count(by_heads), 1);
  EXPECT_TRUE(hc_built());
  EXPECT_EQ(count(by_course), 2);
  EXPECT_EQ(sq::query_all(conn_, "SELECT race_id, headcount_at_sale FROM temp.trv_remain_hc ORDER BY race_id").size(), 4u);
  EXPECT_TRUE(engine::temp_object_exists(conn_, "index", "ix_trv_remain_hc"));
  // A second build on the same connection replaces the objects.
  for (const std::string& s : headcount_ddl()) conn_.exec(s);
  for (const std::string& s : view_ddl(true)) conn_.exec(s);
  EXPECT_EQ(count(by_heads), 1);
}

TEST_F(RemainSqlTest, RefusalsNameTheFault) {
  // A column that is missing and one that is empty give the same message, and so do a missing and
  // an empty list of values. A null is refused both alone and inside a list, so it never reaches
  // the binding step.
  const struct {
    json tree;
    const char* message;
  } cases[] = {
      {all_of({"x"}), "REMAIN_BAD_NODE: 条件木の節が dict でない: 'x'"},
      {json{{"op", "xor"}}, "REMAIN_BAD_NODE: 未知の結合: 'xor'"},
      {all_of({{{"cmp", "eq"}, {"value", 1}}}), "REMAIN_UNKNOWN_COLUMN: 列が選ばれていません"},
      {all_of({cond("", "eq", {{"value", 1}})}), "REMAIN_UNKNOWN_COLUMN: 列が選ばれていません"},
      {all_of({cond("weight_carried_x10", "eq", {{"value", 560}})}),
       "REMAIN_ELEMENT_SCOPE: 'weight_carried_x10' はレース単位の列ではありません"},
      {all_of({cond("course_code", "between", {{"lo", 1}, {"hi", 3}})}),
       "REMAIN_BAD_CMP: course_code（category）に範囲比較は受けない"},
      {all_of({cond("distance", "ne", {{"value", 1}})}), "REMAIN_BAD_CMP: distance: 未知の比較 'ne'"},
      {all_of({cond("course_code", "in", {{"values", json::array()}})}), "REMAIN_BAD_VALUE: course_code: 集合条件が空です"},
      {all_of({cond("course_code", "in", json::object())}), "REMAIN_BAD_VALUE: course_code: 集合条件が空です"},
      {all_of({cond("distance", "between", {{"lo", 1}})}), "REMAIN_BAD_VALUE: distance: hi がありません"},
      {all_of({cond("distance", "eq", {{"value", nullptr}})}), "REMAIN_BAD_VALUE: distance: 値が空です"},
      {all_of({cond("course_code", "in", {{"values", {5, nullptr}}})}), "REMAIN_BAD_VALUE: course_code: 値が空です"},
  };
  for (const auto& c : cases) {
    try {
      // The refusal comes while the query is built, with no connection involved. Getting past this
      // call is the failure.
      count_sql(c.tree, meta_);
      ADD_FAILURE() << "accepted: " << c.tree.dump();
    } catch (const RemainReject& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A column the catalogue refuses carries the catalogue's message.
  try {
    count_sql(all_of({cond("no_such_column", "eq", {{"value", 1}})}), meta_);
    ADD_FAILURE() << "unknown column accepted";
  } catch (const RemainReject& e) {
    EXPECT_EQ(e.identifier(), "REMAIN_UNKNOWN_COLUMN");
    // Finding the prefix at position 0 means the detail starts with the column name. The
    // catalogue's own wording after it is left open.
    EXPECT_EQ(std::string(e.detail()).rfind("'no_such_column': ", 0), 0u) << e.detail();
  }
}

TEST_F(RemainSqlTest, InListPastTheParameterLimitIsRefusedNotRun) {
  // The limit is within what this SQLite takes: a list at the limit runs.
  ASSERT_GE(static_cast<std::size_t>(conn_.variable_limit()), PARAM_LIMIT);
  json values = json::array();
  for (std::size_t i = 0; i < PARAM_LIMIT; ++i) values.push_back(static_cast<std::int64_t>(i));
  // The values run from 0 to PARAM_LIMIT - 1 and cover 1200, 1600 and 2000, hence 3. The race with
  // unknown distance matches no list.
  EXPECT_EQ(count(all_of({cond("distance", "in", {{"values", values}})})), 3);
  // No race has distance -1, so the length of the list is all that this changes.
  values.push_back(std::int64_t{-1});
  EXPECT_THROW(count_sql(all_of({cond("distance", "in", {{"values", values}})}), meta_), RemainReject);
}

TEST(RemainSql, TreeHashAndPayload) {
  const json a = all_of({cond("distance", "eq", {{"value", 1}}), cond("course_code", "eq", {{"value", 5}})});
  const json b = all_of({cond("course_code", "eq", {{"value", 5}}), cond("distance", "eq", {{"value", 1}})});
  EXPECT_EQ(tree_hash(a), tree_hash(json::parse(a.dump())));
  // The two trees select the same races, yet the order of conditions is part of the hash.
  EXPECT_NE(tree_hash(a), tree_hash(b));
  EXPECT_EQ(tree_hash(a).size(), HASH_LEN);
  EXPECT_EQ(tree_hash(a).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The SHA-256 of {"items":[],"op":"and"}.
  EXPECT_EQ(tree_hash(all_of(json::array())), "13b956fb374d6833");

  // Zero is a real count and must not be dropped as if it were absent.
  EXPECT_EQ(payload(STATE_READY, 0)["count"], 0);
  EXPECT_EQ(payload(STATE_READY, 12),
            json({{"state", "ready"}, {"label", "残り"}, {"computing", "計算中…"},
                  {"note", std::string(wording::REMAIN_PERIOD_NOTE)}, {"count", 12}}));
  // A boolean is not taken as the number 1, and a count given in any state other than ready is
  // left out.
  EXPECT_FALSE(payload(STATE_READY, true).contains("count"));
  EXPECT_FALSE(payload(STATE_COMPUTING, 3).contains("count"));
  EXPECT_FALSE(payload(STATE_UNAVAILABLE, 3).contains("count"));
  EXPECT_FALSE(payload(STATE_OFF).contains("count"));
}

}  // namespace
}  // namespace trv::screens::remain_sql
