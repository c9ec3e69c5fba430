#pragma once
// The editable AND/OR tree of condition rows behind the race conditions
// (`race_cond`) and the horse filter (`filter`). Rows keep what the user
// typed, as text in display units; `validate` lists the problems before
// compilation and `to_tree` gives the element the rule compiler judges, with
// unreadable values as null so that the compiler refuses them itself.
//
// The limits are the compiler's: nesting, conditions and bands per table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/column_choice.hpp"

namespace trv::screens::builder_core {

// Deepest nesting of groups (the root is level 1).
inline constexpr int MAX_NEST = engine::LIMIT_NEST;
// Most condition rows in one tree.
inline constexpr std::size_t MAX_CONDITIONS = engine::LIMIT_CONDITIONS;
// Most bands in one score table.
inline constexpr std::size_t MAX_BANDS = engine::LIMIT_BANDS_PER_TABLE;

// The comparisons a column type allows (eq only for an unknown type).
std::vector<std::string> allowed_cmps(std::string_view col_type);

struct CondRow {
  std::string nid;
  std::optional<std::string> col;
  std::string col_type;
  std::string cmp;
  std::string lo;
  std::string hi;
  std::string value;
  std::string values;
  // null, or the row's own copy of a transform mapping (unchecked here).
  json transform = nullptr;
};

struct Group {
  std::string nid;
  std::string op;
  std::vector<std::string> items;
};

using TreeNode = std::variant<CondRow, Group>;

// A position among a group's items as a list insertion takes it: negative
// counts from the end, out of range clamps; nullopt appends.
using InsertAt = std::optional<std::ptrdiff_t>;

class ConditionTree {
 public:
  // `columns` defaults to available_columns(element).
  explicit ConditionTree(std::string element = "filter", std::optional<std::vector<ColumnChoice>> columns = std::nullopt,
                         std::string root_op = "and");

  const std::string& element() const { return element_; }
  const std::vector<ColumnChoice>& columns() const { return columns_; }
  // The offered choice of a column, or nullptr.
  const ColumnChoice* column(std::string_view name) const;
  // Accepts one more column (an external index registered after the tree
  // was made); a column the tree has already is left as it is.
  void add_column(ColumnChoice choice);
  const std::string& root_id() const { return root_; }

  // The element's preferred column when offered, else the first offered, else null.
  std::optional<std::string> default_column() const;

  // A condition row under a group (the root by default); returns its id.
  std::string add_condition(std::optional<std::string> parent_id = std::nullopt,
                            std::optional<std::string> col = std::nullopt,
                            std::optional<std::string> cmp = std::nullopt, InsertAt index = std::nullopt);
  // A group under a group (the root by default); returns its id.
  std::string add_group(std::optional<std::string> parent_id = std::nullopt, std::string op = "or",
                        InsertAt index = std::nullopt);

  // Lookups; an id that is not in the tree is a common::KeyError.
  const TreeNode& node(const std::string& nid) const;
  std::optional<std::string> parent_of(const std::string& nid) const;
  int depth(const std::string& nid) const;
  std::vector<std::string> items_of(const std::string& nid) const;
  // The ids below `start` (default the root), depth first in display order.
  std::vector<std::string> flat_order(std::optional<std::string> start = std::nullopt) const;
  std::vector<std::string> conditions() const;

  bool remove(const std::string& nid);
  bool move(const std::string& nid, std::ptrdiff_t delta);
  std::string group_nodes(const std::vector<std::string>& nids, std::string op = "or");
  std::string ungroup(const std::string& gid);
  void set_op(const std::string& gid, const std::string& op);
  void set_column(const std::string& nid, const std::string& col);
  void set_cmp(const std::string& nid, const std::string& cmp);
  void set_transform(const std::string& nid, const json& transform);
  void set_text(const std::string& nid, const std::string& field, std::string text);

  // The row's offered choice, seen through its transform when it has one.
  std::optional<ColumnChoice> choice_of(const std::string& nid) const;
  std::int64_t scale_of(const std::string& nid) const;

  json to_tree() const;
  std::vector<Issue> validate() const;

 private:
  std::string next_id(char prefix);
  Group& group_at(const std::string& nid);
  const Group& group_of(const std::string& nid) const;
  CondRow& row_at(const std::string& nid);
  const CondRow& row_of(const std::string& nid) const;
  std::vector<std::string>& siblings_of(const std::string& nid);
  void forget(const std::string& nid);
  void walk(const std::string& nid, std::vector<std::string>& out) const;
  json element_of(const std::string& nid) const;
  void validate_node(const std::string& nid, int depth, std::size_t& rows, std::vector<Issue>& out) const;
  void validate_row(const CondRow& row, std::vector<Issue>& out) const;

  std::string element_;
  std::vector<ColumnChoice> columns_;
  std::map<std::string, std::size_t, std::less<>> column_at_;
  std::uint64_t counter_ = 0;
  std::map<std::string, TreeNode> nodes_;
  std::map<std::string, std::string> parent_;
  std::string root_;
};

// Inserts `value` into `items` as a list insertion at `index` does.
void insert_at(std::vector<std::string>& items, std::string value, InsertAt index);

// The race-date column of the race conditions, and the refusal of a rule
// whose race-date leaves are not all at the top level.
inline constexpr std::string_view RACE_DATE_COL = "date";
inline constexpr std::string_view RACE_DATE_NOT_SINGLE = "UI_RACE_DATE_NOT_SINGLE";

// The race-date leaves of a plain race-condition tree: those at the top
// level (items of an "and" root) and the number found anywhere deeper.
struct RaceDateLeaves {
  std::vector<common::json> top;
  std::int64_t deeper = 0;
};
RaceDateLeaves race_date_leaves(const common::json& tree);

}  // namespace trv::screens::builder_core
