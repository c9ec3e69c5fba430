/*
 * Keeps a tree of and/or groups and condition rows while it is edited, checks it, and turns it
 * into rule JSON. Nodes sit in one map keyed by id; the shape is stored twice, as ordered child
 * lists and as a child-to-parent map, so an edit that adds, removes or regroups nodes must update
 * both. The root is the one node without a parent entry. Rows hold their operands as typed text,
 * which is parsed on validation and on export with the scale of the column or its transform. A
 * refused edit leaves the tree as it was. The last function works on exported JSON instead and
 * separates race-date conditions by level.
 */
#include "screens/shared/condition_tree.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "engine/base/value_text.hpp"

namespace trv::screens::builder_core {

namespace {

using engine::literal_text;

bool is_numeric_type(std::string_view t) { return t == "numeric" || t == "option_numeric"; }

std::string nest_limit_detail() { return "入れ子は" + std::to_string(MAX_NEST) + "階層までです（03_ LIMIT_NEST）"; }

[[noreturn]] void not_a_group(const std::string& nid) {
  throw UIReject("UI_NOT_A_GROUP", "グループではないノード: " + literal_text(nid));
}

Issue issue(const std::string& nid, std::string code, std::string message, std::string severity = "error") {
  return Issue{nid, std::move(code), std::move(message), std::move(severity)};
}

// lo > hi for two read values of one type (integers by value, texts by code point).
bool greater(const json& lo, const json& hi) {
  const auto a = engine::int_value(lo);
  const auto b = engine::int_value(hi);
  if (a && b) return *a > *b;
  // Strings compare byte by byte, which for UTF-8 equals code point order, so "9" is greater than
  // "10" here. A mixed pair, such as an integer and a text, falls through to false and raises no
  // range issue.
  if (lo.is_string() && hi.is_string()) return lo.get_ref<const std::string&>() > hi.get_ref<const std::string&>();
  return false;
}

}  // namespace

// A type missing from the table gets equality only. Callers take front() of the result as the
// default comparison, so a list in the table must not be empty.
std::vector<std::string> allowed_cmps(std::string_view col_type) {
  const auto it = engine::CMP_BY_TYPE.find(std::string(col_type));
  if (it == engine::CMP_BY_TYPE.end()) return {"eq"};
  return it->second;
}

// Without an index the value is appended. A negative index counts from the end and results outside
// the list are clamped: with three items, -1 inserts before the last one, -5 at the start and 9 at
// the end.
void insert_at(std::vector<std::string>& items, std::string value, InsertAt index) {
  const auto n = static_cast<std::ptrdiff_t>(items.size());
  std::ptrdiff_t at = index.value_or(n);
  if (at < 0) at = std::max<std::ptrdiff_t>(0, at + n);
  at = std::min(at, n);
  items.insert(items.begin() + at, std::move(value));
}

ConditionTree::ConditionTree(std::string element, std::optional<std::vector<ColumnChoice>> columns,
                             std::string root_op)
    : element_(std::move(element)),
      columns_(columns ? std::move(*columns) : available_columns(element_)) {
  // Positions are stored instead of pointers, so they survive growth of columns_. emplace keeps
  // the first position when a name occurs twice.
  for (std::size_t i = 0; i < columns_.size(); ++i) column_at_.emplace(columns_[i].name, i);
  // The root gets no parent_ entry; parent_of, depth and the edits rely on that to recognise the
  // top.
  root_ = next_id('g');
  nodes_.emplace(root_, Group{root_, std::move(root_op), {}});
}

const ColumnChoice* ConditionTree::column(std::string_view name) const {
  const auto it = column_at_.find(name);
  return it == column_at_.end() ? nullptr : &columns_[it->second];
}

// A name already present keeps its existing choice. Appending may reallocate columns_, so a
// pointer obtained earlier from column() must not be used after this call.
void ConditionTree::add_column(ColumnChoice choice) {
  if (column_at_.count(choice.name) != 0) return;
  column_at_.emplace(choice.name, columns_.size());
  columns_.push_back(std::move(choice));
}

// Groups and rows draw on the same counter and numbers are not given out again after a removal, so
// after c4 the next group is g5.
std::string ConditionTree::next_id(char prefix) { return std::string(1, prefix) + std::to_string(++counter_); }

// Takes the first preferred column that is on offer, then the first offered one, and nullopt when
// the list is empty.
std::optional<std::string> ConditionTree::default_column() const {
  const std::vector<std::string_view> preferred =
      element_ == "race_cond" ? std::vector<std::string_view>{"distance", "track_kind"}
                              : std::vector<std::string_view>{"prev_finish_pos", "tansho_odds_x10"};
  for (std::string_view col : preferred) {
    if (column(col)) return std::string(col);
  }
  if (!columns_.empty()) return columns_.front().name;
  return std::nullopt;
}

const TreeNode& ConditionTree::node(const std::string& nid) const {
  const auto it = nodes_.find(nid);
  if (it == nodes_.end()) throw common::KeyError("condition tree: no node " + literal_text(nid));
  return it->second;
}

Group& ConditionTree::group_at(const std::string& nid) {
  // The cast only drops the const that group_of adds; this method is non-const, so the node itself
  // may be changed.
  return const_cast<Group&>(group_of(nid));
}

const Group& ConditionTree::group_of(const std::string& nid) const {
  const auto it = nodes_.find(nid);
  // An unknown id and the id of a row get the same refusal here. Methods that want KeyError for an
  // unknown id call node() first.
  if (it == nodes_.end() || !std::holds_alternative<Group>(it->second)) not_a_group(nid);
  return std::get<Group>(it->second);
}

const CondRow& ConditionTree::row_of(const std::string& nid) const {
  const TreeNode& n = node(nid);
  if (!std::holds_alternative<CondRow>(n)) throw common::KeyError("condition tree: not a condition row " + literal_text(nid));
  return std::get<CondRow>(n);
}

CondRow& ConditionTree::row_at(const std::string& nid) { return const_cast<CondRow&>(row_of(nid)); }

std::optional<std::string> ConditionTree::parent_of(const std::string& nid) const {
  // Called for its check: without it an unknown id would look like the root, as neither has a
  // parent entry.
  node(nid);
  const auto it = parent_.find(nid);
  if (it == parent_.end()) return std::nullopt;
  return it->second;
}

// The root has depth 1, and rows count as a level too: a row in a group directly under the root
// has depth 3.
int ConditionTree::depth(const std::string& nid) const {
  int d = 1;
  for (auto p = parent_of(nid); p; p = parent_of(*p)) ++d;
  return d;
}

std::vector<std::string> ConditionTree::items_of(const std::string& nid) const {
  node(nid);
  return group_of(nid).items;
}

// parent_.at throws for the root, so callers deal with the root before they come here.
std::vector<std::string>& ConditionTree::siblings_of(const std::string& nid) {
  return group_at(parent_.at(nid)).items;
}

// Lists a parent before its children and leaves out the starting node. A root holding c2 and g3,
// with c4 inside g3, gives c2, g3, c4.
void ConditionTree::walk(const std::string& nid, std::vector<std::string>& out) const {
  const TreeNode& n = node(nid);
  if (const auto* g = std::get_if<Group>(&n)) {
    for (const std::string& child : g->items) {
      out.push_back(child);
      walk(child, out);
    }
  }
}

std::vector<std::string> ConditionTree::flat_order(std::optional<std::string> start) const {
  std::vector<std::string> out;
  walk(start.value_or(root_), out);
  return out;
}

std::vector<std::string> ConditionTree::conditions() const {
  std::vector<std::string> out;
  for (const std::string& nid : flat_order()) {
    if (std::holds_alternative<CondRow>(nodes_.at(nid))) out.push_back(nid);
  }
  return out;
}

std::string ConditionTree::add_condition(std::optional<std::string> parent_id, std::optional<std::string> col,
                                         std::optional<std::string> cmp, InsertAt index) {
  // Resolved first, so a wrong parent is refused before an id is used up.
  Group& parent = group_at(parent_id.value_or(root_));
  if (!col) col = default_column();
  const ColumnChoice* choice = col ? column(*col) : nullptr;
  CondRow row;
  row.col = col;
  // A column that is not on offer is still stored, with numeric as a stand-by type; validate_row
  // then reports the row as having no column.
  row.col_type = choice ? choice->col_type : "numeric";
  const auto allowed = allowed_cmps(row.col_type);
  // A comparison the type does not allow is replaced without an error by the first allowed one,
  // whereas set_cmp refuses it.
  row.cmp = cmp && std::find(allowed.begin(), allowed.end(), *cmp) != allowed.end() ? *cmp : allowed.front();
  row.nid = next_id('c');
  // Copied because the row, and its nid with it, is moved into the map before the return.
  const std::string nid = row.nid;
  insert_at(parent.items, nid, index);
  parent_[nid] = parent.nid;
  nodes_.emplace(nid, std::move(row));
  return nid;
}

std::string ConditionTree::add_group(std::optional<std::string> parent_id, std::string op, InsertAt index) {
  const std::string pid = parent_id.value_or(root_);
  Group& parent = group_at(pid);
  // The new group would sit one level below its parent, so a group directly under the root is at
  // depth 2. Testing before next_id and insert_at keeps a refusal free of traces.
  if (depth(pid) + 1 > MAX_NEST) throw UIReject("UI_GROUP_NEST_LIMIT", nest_limit_detail());
  const std::string gid = next_id('g');
  insert_at(parent.items, gid, index);
  parent_[gid] = pid;
  nodes_.emplace(gid, Group{gid, std::move(op), {}});
  return gid;
}

// Drops a node and everything below it from both maps, children first. It does not touch the child
// list of the node's parent; remove takes care of that.
void ConditionTree::forget(const std::string& nid) {
  if (const auto* g = std::get_if<Group>(&nodes_.at(nid))) {
    // The loop runs over a copy of the child list, so erasing descendants from nodes_ meanwhile
    // cannot disturb it.
    for (const std::string& child : std::vector<std::string>(g->items)) forget(child);
  }
  nodes_.erase(nid);
  parent_.erase(nid);
}

bool ConditionTree::remove(const std::string& nid) {
  node(nid);
  if (nid == root_) throw UIReject("UI_REMOVE_ROOT", "いちばん外側の枠は消せません");
  // Must come before forget, which erases the parent entry this lookup needs.
  auto& items = siblings_of(nid);
  items.erase(std::find(items.begin(), items.end(), nid));
  forget(nid);
  return true;
}

// Stays within the node's own group. A target outside the list returns false and changes nothing;
// it is not clamped.
bool ConditionTree::move(const std::string& nid, std::ptrdiff_t delta) {
  node(nid);
  if (nid == root_) return false;
  auto& items = siblings_of(nid);
  const auto at = std::find(items.begin(), items.end(), nid) - items.begin();
  const std::ptrdiff_t to = at + delta;
  if (to < 0 || to >= static_cast<std::ptrdiff_t>(items.size())) return false;
  // The two places are exchanged, not shifted: moving a by 2 in a, b, c, d gives c, b, a, d.
  std::swap(items[static_cast<std::size_t>(at)], items[static_cast<std::size_t>(to)]);
  return true;
}

// Wraps sibling rows in a new group that takes the place of the first one. Going through
// flat_order puts the rows in display order whatever the order of nids, counts duplicates once and
// ignores unknown ids and the root.
std::string ConditionTree::group_nodes(const std::vector<std::string>& nids, std::string op) {
  const std::set<std::string> wanted(nids.begin(), nids.end());
  std::vector<std::string> chosen;
  for (const std::string& nid : flat_order()) {
    if (wanted.contains(nid)) chosen.push_back(nid);
  }
  if (chosen.size() < 2) throw UIReject("UI_GROUP_NEED_TWO", "2行以上を選んでからまとめてください");
  // With groups ruled out, no chosen node can contain another, and the new group adds just one
  // level above the rows.
  for (const std::string& nid : chosen) {
    if (std::holds_alternative<Group>(nodes_.at(nid))) {
      throw UIReject("UI_GROUP_ONLY_ROWS", "枠そのものはまとめられません（条件行だけ）");
    }
  }
  const std::string pid = parent_.at(chosen.front());
  for (const std::string& nid : chosen) {
    if (parent_.at(nid) != pid) throw UIReject("UI_GROUP_NOT_SIBLING", "同じ枠の中にある行だけをまとめられます");
  }
  if (depth(pid) + 1 > MAX_NEST) throw UIReject("UI_GROUP_NEST_LIMIT", nest_limit_detail());
  const std::string gid = next_id('g');
  // Grouping c5 and c3 in c2, c3, c4, c5 first puts the new g6 where c3 was, then drops c5,
  // leaving c2, g6, c4 with c3 and c5 inside g6.
  auto& items = group_at(pid).items;
  *std::find(items.begin(), items.end(), chosen.front()) = gid;
  // wanted may hold ids that were not in the tree; the first test keeps the new group even if one
  // of them equals its fresh id.
  std::erase_if(items, [&](const std::string& id) { return id != gid && wanted.contains(id); });
  for (const std::string& nid : chosen) parent_[nid] = gid;
  parent_[gid] = pid;
  nodes_.emplace(gid, Group{gid, std::move(op), chosen});
  return gid;
}

// Puts the children where the group stood, in their order, and returns the parent's id. The
// group's own operator is lost, so the children are now joined by the parent's. No depth test is
// needed because nodes only move up.
std::string ConditionTree::ungroup(const std::string& gid) {
  const TreeNode& n = node(gid);
  if (gid == root_) throw UIReject("UI_UNGROUP_ROOT", "いちばん外側の枠は外せません");
  if (!std::holds_alternative<Group>(n)) not_a_group(gid);
  // Copied because the list belongs to the node that is erased below.
  const std::vector<std::string> children = std::get<Group>(n).items;
  const std::string pid = parent_.at(gid);
  auto& items = group_at(pid).items;
  const auto at = std::find(items.begin(), items.end(), gid);
  // erase returns the position after the group, so c2, g3, c6 with c4 and c5 in g3 becomes c2, c4,
  // c5, c6. An empty group simply disappears.
  items.insert(items.erase(at), children.begin(), children.end());
  for (const std::string& child : children) parent_[child] = pid;
  nodes_.erase(gid);
  parent_.erase(gid);
  return pid;
}

void ConditionTree::set_op(const std::string& gid, const std::string& op) {
  node(gid);
  if (op != "and" && op != "or") throw UIReject("UI_BAD_OP", "未知の演算子: " + literal_text(op));
  group_at(gid).op = op;
}

void ConditionTree::set_column(const std::string& nid, const std::string& col) {
  CondRow& row = row_at(nid);
  const ColumnChoice* choice = column(col);
  if (!choice) throw UIReject("UI_UNKNOWN_COLUMN", "選択肢にない列: " + literal_text(col));
  row.col = col;
  row.col_type = choice->col_type;
  // The old transform is dropped with the old column, while the comparison survives if the new
  // type allows it. The typed texts stay and are read with the new column's type and scale.
  row.transform = nullptr;
  const auto allowed = allowed_cmps(row.col_type);
  if (std::find(allowed.begin(), allowed.end(), row.cmp) == allowed.end()) row.cmp = allowed.front();
}

// Only the comparison changes. Switching from between to eq and back finds the old bounds again,
// since export and validation read just the fields of the current comparison.
void ConditionTree::set_cmp(const std::string& nid, const std::string& cmp) {
  CondRow& row = row_at(nid);
  const auto allowed = allowed_cmps(row.col_type);
  if (std::find(allowed.begin(), allowed.end(), cmp) == allowed.end()) {
    throw UIReject("UI_BAD_CMP", row.col_type + "に使えない比較: " + literal_text(cmp));
  }
  row.cmp = cmp;
}

// Stored as given. The record is checked when choice_of builds the transformed choice, so a
// malformed one on an offered column is refused with UI_BAD_FIELD there, not here.
void ConditionTree::set_transform(const std::string& nid, const json& transform) { row_at(nid).transform = transform; }

// The text is not parsed here, so a half-typed value can be kept and shown again.
void ConditionTree::set_text(const std::string& nid, const std::string& field, std::string text) {
  CondRow& row = row_at(nid);
  std::string* slot = field == "lo"       ? &row.lo
                      : field == "hi"     ? &row.hi
                      : field == "value"  ? &row.value
                      : field == "values" ? &row.values
                                          : nullptr;
  if (!slot) throw UIReject("UI_BAD_FIELD", "未知の入力欄: " + literal_text(field));
  *slot = std::move(text);
}

// Gives the column in the units the row's operands are typed in. For a column of scale 10 under a
// rank transform the scale becomes 1; without an offered column the result is nullopt.
std::optional<ColumnChoice> ConditionTree::choice_of(const std::string& nid) const {
  const CondRow& row = row_of(nid);
  const ColumnChoice* choice = row.col ? column(*row.col) : nullptr;
  if (!choice) return std::nullopt;
  if (row.transform.is_null()) return *choice;
  return choice_for_bands(choice, row.transform);
}

std::int64_t ConditionTree::scale_of(const std::string& nid) const {
  const auto choice = choice_of(nid);
  return choice ? choice->unit_scale : 1;
}

// Builds the JSON of a node and its descendants without judging it: an operand that cannot be read
// is written as null, and an empty group as an empty items array. Callers wanting messages use
// validate, which parses with the same type and scale.
json ConditionTree::element_of(const std::string& nid) const {
  const TreeNode& n = nodes_.at(nid);
  if (const auto* g = std::get_if<Group>(&n)) {
    json items = json::array();
    for (const std::string& child : g->items) items.push_back(element_of(child));
    return json{{"op", g->op}, {"items", std::move(items)}};
  }
  const CondRow& row = std::get<CondRow>(n);
  const std::int64_t scale = scale_of(nid);
  json out{{"col", row.col ? json(*row.col) : json(nullptr)}, {"cmp", row.cmp}};
  if (row.cmp == "between") {
    out["lo"] = parse_scaled_operand(row.col_type, row.lo, scale);
    out["hi"] = parse_scaled_operand(row.col_type, row.hi, scale);
  } else if (row.cmp == "eq") {
    out["value"] = parse_scaled_operand(row.col_type, row.value, scale);
  } else if (row.cmp == "in") {
    out["values"] = parse_scaled_operand_list(row.col_type, row.values, scale);
  }
  if (!row.transform.is_null()) out["transform"] = row.transform;
  return out;
}

json ConditionTree::to_tree() const { return element_of(root_); }

void ConditionTree::validate_row(const CondRow& row, std::vector<Issue>& out) const {
  // Stops at once, because without a column there is no scale to read the operands with.
  if (!row.col || !column(*row.col)) {
    out.push_back(issue(row.nid, "UI_NO_COLUMN", "列が選ばれていません"));
    return;
  }
  const auto choice = choice_of(row.nid);
  const std::int64_t scale = choice ? choice->unit_scale : 1;
  // choice can be dereferenced here because a scale above 1 only comes from an existing choice.
  const std::string tail = scale > 1 ? "（例: " + choice->example() + "）" : "";
  if (row.cmp == "between") {
    const json lo = parse_scaled_operand(row.col_type, row.lo, scale);
    const json hi = parse_scaled_operand(row.col_type, row.hi, scale);
    if (lo.is_null()) out.push_back(issue(row.nid, "UI_BAD_VALUE", "下限が読めません" + tail));
    if (hi.is_null()) out.push_back(issue(row.nid, "UI_BAD_VALUE", "上限が読めません" + tail));
    // Compared only when both bounds were read. Equal bounds pass; 30 to 10 is reported.
    if (!lo.is_null() && !hi.is_null() && greater(lo, hi)) {
      out.push_back(issue(row.nid, "UI_RANGE", "下限が上限より大きいです"));
    }
  } else if (row.cmp == "eq") {
    if (parse_scaled_operand(row.col_type, row.value, scale).is_null()) {
      out.push_back(issue(row.nid, "UI_BAD_VALUE", "値が読めません" + tail));
    }
  } else if (row.cmp == "in") {
    const json values = parse_scaled_operand_list(row.col_type, row.values, scale);
    if (values.empty()) {
      out.push_back(issue(row.nid, "UI_BAD_VALUE", "値が空です"));
    } else if (is_numeric_type(row.col_type)) {
      std::vector<std::string> bad;
      for (const json& v : values) {
        // A non-integer entry must be a string at this point, as get<std::string>() throws for
        // other JSON types.
        if (!engine::is_int(v)) bad.push_back(v.get<std::string>());
      }
      if (!bad.empty()) {
        // At most three offending entries are quoted, to keep the message short.
        if (bad.size() > 3) bad.resize(3);
        out.push_back(issue(row.nid, "UI_BAD_VALUE", "数値でない値: " + engine::literal_list(bad) + tail));
      }
    }
  }
}

// Walks in display order. depth is passed down and agrees with depth(), and rows is one counter
// shared by the whole recursion.
void ConditionTree::validate_node(const std::string& nid, int depth, std::size_t& rows, std::vector<Issue>& out) const {
  const TreeNode& n = nodes_.at(nid);
  if (const auto* g = std::get_if<Group>(&n)) {
    if (depth > MAX_NEST) {
      out.push_back(issue(nid, "UI_NEST_DEPTH",
                          "入れ子が" + std::to_string(depth) + "階層です（上限" + std::to_string(MAX_NEST) + "）"));
    }
    if (g->op == "or" && g->items.empty()) {
      out.push_back(issue(nid, "UI_EMPTY_OR", "OR枠が空です（何にも当たらない条件になります）"));
    }
    // An empty AND at the root is accepted as a rule without conditions; elsewhere it is only a
    // warning, whereas an empty OR is an error at the root too.
    if (nid != root_ && g->op == "and" && g->items.empty()) {
      out.push_back(issue(nid, "UI_EMPTY_GROUP", "空のAND枠です（条件なしと同じ）", "warn"));
    }
    for (const std::string& child : g->items) validate_node(child, depth + 1, rows, out);
    return;
  }
  ++rows;
  validate_row(std::get<CondRow>(n), out);
}

std::vector<Issue> ConditionTree::validate() const {
  std::vector<Issue> out;
  std::size_t rows = 0;
  validate_node(root_, 1, rows, out);
  // Counted over the whole tree, with groups left out, so the issue is attached to the root.
  // Exactly MAX_CONDITIONS rows still pass.
  if (rows > MAX_CONDITIONS) {
    out.push_back(issue(root_, "UI_LIMIT_CONDITIONS",
                        "条件が" + std::to_string(rows) + "個です（上限" + std::to_string(MAX_CONDITIONS) + "）"));
  }
  return out;
}

// Copies the race-date conditions directly under a top-level and into top, and only counts the
// others. An and holding one date leaf and an or with two more gives one entry in top and a deeper
// count of 2.
RaceDateLeaves race_date_leaves(const common::json& tree) {
  RaceDateLeaves out;
  if (!tree.is_object()) return out;
  // A std::function captured by reference, so that the lambda can call itself.
  const std::function<void(const common::json&, int)> visit = [&](const common::json& node, int depth) {
    if (!node.is_object()) return;
    if (node.contains("items") && node.contains("op")) {
      const common::json& items = node["items"];
      if (items.is_array()) {
        for (const common::json& item : items) visit(item, depth + 1);
      }
      return;
    }
    if (!node.contains("col")) return;
    if (node["col"] != RACE_DATE_COL) return;
    if (depth == 1) {
      out.top.push_back(node);
    } else {
      ++out.deeper;
    }
  };
  if (tree.contains("op") && tree["op"] == "and" && tree.contains("items") && tree["items"].is_array()) {
    for (const common::json& item : tree["items"]) visit(item, 1);
  } else {
    // Starting at 2 keeps depth 1 for direct items of a top-level and, so a lone leaf or leaves
    // under a top-level or are counted as deeper.
    visit(tree, 2);
  }
  return out;
}

}  // namespace trv::screens::builder_core
