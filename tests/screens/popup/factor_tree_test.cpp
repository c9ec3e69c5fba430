// Per-value popup helpers: the condition-tree helpers (leaf counts and
// columns, removal of one leaf with emptied groups pruned up the chain, the
// OR test, FACTOR_NOT_LEAF), the admission of catalogue columns to the two
// popup forms with their comparisons, and the category display order.

#include "screens/popup/factor_tree.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "screens/popup/factor_bins.hpp"
#include "screens/popup/factor_columns.hpp"

namespace fs = trv::screens::factor;
using trv::common::json;
using trv::common::parse_json;

namespace {

// The comparison and value are fixed because the tree helpers are tested only on structure and
// column names.
json leaf(const std::string& col) { return json{{"col", col}, {"cmp", "eq"}, {"value", 1}}; }
json group(const std::string& op, json items) { return json{{"op", op}, {"items", std::move(items)}}; }
const json kEmptyAnd = group("and", json::array());

// Returns the error text, or ok when nothing was thrown; another exception type passes through and
// fails the test.
std::string not_leaf(const std::function<void()>& call) {
  try {
    call();
  } catch (const fs::FactorStatsError& e) {
    return e.what();
  }
  return "ok";
}

}  // namespace

TEST(FactorTree, LeavesAndColumns) {
  const json tree = group("and", {leaf("age"), group("or", {leaf("waku"), kEmptyAnd, group("and", {leaf("age")})})});
  EXPECT_EQ(fs::count_leaves(tree), 3u);
  // The columns come in depth-first order with repeats kept, and the empty group adds nothing.
  EXPECT_EQ(fs::leaf_columns(tree), (std::vector<std::string>{"age", "waku", "age"}));
  EXPECT_EQ(fs::count_leaves(kEmptyAnd), 0u);
  EXPECT_TRUE(fs::leaf_columns(kEmptyAnd).empty());
}

TEST(FactorTree, FilterWithoutPrunesOnlyTheEmptiedChain) {
  // Path {1, 1, 0} reaches waku here: removing it empties the inner and, which goes, but the or
  // above still holds its empty and, so it stays.
  const json nested = group("and", {leaf("age"), group("or", {kEmptyAnd, group("and", {leaf("waku")})})});
  struct Case {
    std::string name;
    json tree;
    // Child positions from the root down; the last one names the leaf.
    fs::TreePath path;
    json want;
  };
  const std::vector<Case> cases = {
      {"only leaf under an OR root", group("or", {leaf("age")}), {0}, kEmptyAnd},
      {"one of two leaves", group("and", {leaf("age"), leaf("age")}), {1}, group("and", {leaf("age")})},
      {"emptied nested chain goes, the sibling that was empty stays", nested, {1, 1, 0},
       group("and", {leaf("age"), group("or", {kEmptyAnd})})},
      {"last leaf of a two-level chain", group("or", {group("and", {group("or", {leaf("waku")})})}), {0, 0, 0},
       kEmptyAnd},
      {"leaf beside the groups", nested, {0}, group("and", {group("or", {kEmptyAnd, group("and", {leaf("waku")})})})},
  };
  for (const Case& c : cases) {
    // The copy is there to show that the caller's tree stays as it was and the result is a tree of
    // its own.
    const json before = c.tree;
    EXPECT_EQ(fs::filter_without(c.tree, c.path), c.want) << c.name;
    EXPECT_EQ(c.tree, before) << c.name;
  }
}

TEST(FactorTree, OrRow) {
  const json other_leaf = group("or", {leaf("age"), group("and", {leaf("waku")})});
  // The or has no other leaf beneath it, only empty groups, so age has no alternative and the
  // answer is no.
  const json only_empties = group("or", {leaf("age"), kEmptyAnd, group("and", {kEmptyAnd})});
  // age sits directly in an and, yet the or further up offers waku instead, which is enough. sex
  // has only the and root above it.
  const json deep = group("and", {leaf("sex"), group("or", {group("and", {leaf("age")}), leaf("waku")})});
  EXPECT_TRUE(fs::or_row(other_leaf, {0}));
  EXPECT_TRUE(fs::or_row(other_leaf, {1, 0}));
  EXPECT_FALSE(fs::or_row(only_empties, {0}));
  EXPECT_TRUE(fs::or_row(deep, {1, 0, 0}));
  EXPECT_FALSE(fs::or_row(deep, {0}));
  EXPECT_FALSE(fs::or_row(group("and", {leaf("age"), leaf("waku")}), {1}));
}

TEST(FactorTree, PathsThatLeadToNoLeaf) {
  // Position 1 is a group, so a path ending there names no leaf; {0, 0} goes on below the leaf
  // age, and {1, 3} runs past the end of the or group.
  const json tree = group("and", {leaf("age"), group("or", {leaf("waku")})});
  const std::vector<std::pair<fs::TreePath, std::string>> cases = {
      {{}, "FACTOR_NOT_LEAF: 葉でない path: []"},
      {{1}, "FACTOR_NOT_LEAF: 葉でない path: [1]"},
      {{2}, "FACTOR_NOT_LEAF: path が木に無い: [2]"},
      {{-1}, "FACTOR_NOT_LEAF: path が木に無い: [-1]"},
      {{0, 0}, "FACTOR_NOT_LEAF: path が木に無い: [0, 0]"},
      {{1, 3}, "FACTOR_NOT_LEAF: path が木に無い: [1, 3]"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(not_leaf([&] { fs::filter_without(tree, path); }), message);
    EXPECT_EQ(not_leaf([&] { fs::or_row(tree, path); }), message);
  }
}

TEST(FactorColumns, AdmissionOverTheCatalogue) {
  const trv::engine::ColumnMeta meta = trv::engine::load();
  std::set<std::string> category, numeric;
  for (const auto& row : meta.rows()) {
    if (fs::cat_target_ok(&row)) category.insert(row.logical_name);
    if (fs::target_ok(&row)) numeric.insert(row.logical_name);
  }
  EXPECT_EQ(category, (std::set<std::string>{"sex", "prev_course_code", "is_stable_change_first",
                                             "training_hanro_tresen", "training_wood_tresen"}));
  // Every numeric popup column has bins, except the external index whose
  // bins come from its file.
  std::set<std::string> binned;
  for (const auto& [col, bins] : fs::load_bins()) {
    // Keys with the transform prefix are not plain column names, so they stay out of the
    // comparison with the catalogue.
    if (!col.starts_with(fs::TRANSFORM_ROW_PREFIX)) binned.insert(col);
  }
  numeric.erase("index_x1000");
  // Set equality checks both directions: an admitted column without bins fails, and so do bins
  // without an admitted column.
  EXPECT_EQ(numeric, binned);

  EXPECT_FALSE(fs::target_ok(nullptr));
  EXPECT_FALSE(fs::target_ok(meta.by_logical("fukusho_odds_low_x10")));
  EXPECT_FALSE(fs::target_ok(meta.by_logical("distance")));
  EXPECT_FALSE(fs::cat_target_ok(nullptr));
  EXPECT_FALSE(fs::cat_target_ok(meta.by_logical("training_hanro_haron4_x10")));
  EXPECT_FALSE(fs::cat_target_ok(meta.by_logical("course_code")));
  // A copy of the admitted sex row with only its logical name changed, so the refusal can come
  // from nothing but that name.
  trv::engine::ColumnMetaRow index_row = *meta.by_logical("sex");
  index_row.logical_name = "index_7";
  EXPECT_FALSE(fs::cat_target_ok(&index_row));
  trv::engine::ColumnMetaRow hidden = *meta.by_logical("age");
  hidden.catalog = "no";
  EXPECT_FALSE(fs::target_ok(&hidden));

  EXPECT_EQ(fs::cat_cmps(meta.by_logical("sex")), (std::vector<std::string>{"eq", "in"}));
  EXPECT_EQ(fs::cat_cmps(meta.by_logical("is_stable_change_first")), (std::vector<std::string>{"eq"}));
  EXPECT_TRUE(fs::cat_cmps(meta.by_logical("age")).empty());
  EXPECT_TRUE(fs::cat_cmps(nullptr).empty());
}

TEST(FactorColumns, CategoryOrder) {
  EXPECT_EQ(fs::cat_order({"2", "9", "10", "1", "3"}, {"1", "2", "3"}),
            (std::vector<std::string>{"1", "2", "3", "10", "9"}));
  // The null entry is dropped and repeats collapse in both lists.
  EXPECT_EQ(fs::cat_order({"b", std::nullopt, "b", "a", "x"}, {"x", "b", "b"}),
            (std::vector<std::string>{"x", "b", "a"}));
  // Without a listed order the codes sort by their UTF-8 bytes, which puts the katakana before the
  // two kanji.
  EXPECT_EQ(fs::cat_order({"牝", "牡", "セ"}, {}), (std::vector<std::string>{"セ", "牝", "牡"}));
  // Unlike in cat_codes, a listed code that does not occur is not added.
  EXPECT_TRUE(fs::cat_order({}, {"1"}).empty());
}
