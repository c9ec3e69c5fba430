/*
 * Holds Row to the behaviour of a map ordered by name, whether its names come from a shared
 * schema, from later assignment or from a list. Values compare by storage class as well as
 * content, so text, integer and real stay distinct. The mutation test applies the same changes to
 * a std::map and compares the two listings.
 */
#include "engine/base/row.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using trv::engine::Row;
using trv::engine::RowSchema;
using trv::engine::Value;
namespace sq = trv::common::sqlite;

namespace {

Row schema_row() {
  // Names and values pair up by position, and the names stand in ascending order.
  auto schema = std::make_shared<const RowSchema>(std::vector<std::string>{"age", "horse_id", "umaban", "weight"});
  return Row(schema, {Value(std::int64_t{4}), Value(std::string("H1")), Value(std::string("7")), Value(480.0)});
}

// The row as an ordinary map, in its iteration order.
std::vector<std::pair<std::string, Value>> listed(const Row& row) {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [name, value] : row) out.emplace_back(name, value);
  return out;
}

}  // namespace

TEST(Row, SchemaValuesKeepTheirStorageClass) {
  const Row row = schema_row();
  ASSERT_NE(row.get("umaban"), nullptr);
  EXPECT_EQ(*row.get("umaban"), Value(std::string("7")));
  EXPECT_NE(*row.get("umaban"), Value(std::int64_t{7}));
  EXPECT_EQ(row.at("weight"), Value(480.0));
  EXPECT_NE(row.at("weight"), Value(std::int64_t{480}));
  // The three absent names sort between, before and after the schema's names, covering the middle
  // and both ends of a lookup. For such a name get gives a null pointer, at throws and find gives
  // end.
  EXPECT_EQ(row.get("sex"), nullptr);
  EXPECT_EQ(row.get(""), nullptr);
  EXPECT_EQ(row.get("zzz"), nullptr);
  EXPECT_THROW((void)row.at("sex"), std::out_of_range);
  EXPECT_EQ(row.count("age"), 1u);
  EXPECT_EQ(row.size(), 4u);
  const auto it = row.find("horse_id");
  ASSERT_NE(it, row.end());
  EXPECT_EQ(it->first, "horse_id");
  EXPECT_EQ(row.find("sex"), row.end());
}

// Names added later interleave with the schema's in name order, as in a map;
// assignment to a schema name changes the value in place.
TEST(Row, AddedNamesBehaveAsInAMap) {
  Row row = schema_row();
  std::map<std::string, Value, std::less<>> model;
  for (const auto& [name, value] : row) model.emplace(name, value);
  // Changes row and model together, so any difference in the listings comes from Row.
  const auto both = [&](const std::string& name, Value v) {
    row[name] = v;
    model[name] = v;
  };
  // An underscore sorts before the lowercase letters, so both of these names land ahead of age.
  both("_headcount_at_sale", Value(std::int64_t{16}));
  both("_index_x1000", Value(sq::Null{}));
  both("horse_weight", Value(std::int64_t{2}));
  both("umaban", Value(std::int64_t{7}));
  both("zz", Value(std::string("last")));
  // A refused emplace must leave age at 4. The model isn't touched here, so an overwrite would
  // show in the listing below.
  EXPECT_FALSE(row.emplace("age", Value(std::int64_t{9})));
  EXPECT_TRUE(row.emplace("b", Value(std::int64_t{1})));
  model.emplace("b", Value(std::int64_t{1}));
  EXPECT_EQ(listed(row), (std::vector<std::pair<std::string, Value>>(model.begin(), model.end())));
  EXPECT_EQ(row.find("horse_weight")->second, Value(std::int64_t{2}));
  // Steps from a schema name straight to an added one, where iteration has to switch between the
  // two.
  auto after = row.find("horse_id");
  ++after;
  EXPECT_EQ(after->first, "horse_weight");

  // Erasing a schema name or an added one.
  EXPECT_EQ(row.erase("horse_id"), 1u);
  EXPECT_EQ(row.erase("b"), 1u);
  EXPECT_EQ(row.erase("b"), 0u);
  model.erase("horse_id");
  model.erase("b");
  EXPECT_EQ(listed(row), (std::vector<std::pair<std::string, Value>>(model.begin(), model.end())));
  EXPECT_EQ(row.at("umaban"), Value(std::int64_t{7}));
}

TEST(Row, ListRowsAndEquality) {
  const Row listed_row{{"age", std::int64_t{4}}, {"horse_id", std::string("H1")}, {"umaban", std::string("7")},
                       {"weight", 480.0}, {"age", std::int64_t{5}}};
  EXPECT_EQ(listed_row.at("age"), Value(std::int64_t{4}));  // a repeated name keeps its first value
  // A row built from a list equals one built on a schema: equality looks at names and values, not
  // at how they are held.
  EXPECT_EQ(listed_row, schema_row());
  Row other = schema_row();
  // The number is the same, but integer 480 replaces real 480.0, which is enough to make the rows
  // differ.
  other["weight"] = std::int64_t{480};
  EXPECT_FALSE(other == schema_row());
  EXPECT_TRUE(Row{}.empty());
  EXPECT_EQ(Row{}.begin(), Row{}.end());
}
