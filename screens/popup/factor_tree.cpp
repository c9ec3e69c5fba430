/*
 * Inspects a condition tree and cuts one leaf out of a copy of it. A node with `op` is a group and
 * anything else counts as a leaf. filter_without and or_row both send their path through
 * groups_to_leaf first, and its checks are what let them index by path entries afterwards without
 * testing again. The given tree is read but not changed.
 */
#include "screens/popup/factor_tree.hpp"

#include "engine/rules/rule_elements.hpp"
#include "screens/popup/factor_bins.hpp"

namespace trv::screens::factor {

using common::json;

namespace {

bool is_group(const json& node) { return node.is_object() && node.contains("op"); }

const json& items_of(const json& group) {
  // A static empty array lets a reference be returned even when `items` is missing or no array.
  static const json kNone = json::array();
  const auto it = group.find("items");
  return it != group.end() && it->is_array() ? *it : kNone;
}

bool has_leaf(const json& node) {
  if (!is_group(node)) return true;
  for (const json& child : items_of(node)) {
    if (has_leaf(child)) return true;
  }
  return false;
}

std::string path_text(const TreePath& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) out += (i ? ", " : "") + std::to_string(path[i]);
  return out + "]";
}

// The groups from the root down to the leaf's parent; refuses a path that
// leads to no leaf.
std::vector<const json*> groups_to_leaf(const json& tree, const TreePath& path) {
  std::vector<const json*> groups;
  const json* node = &tree;
  for (std::int64_t index : path) {
    if (!is_group(*node)) throw FactorStatsError("FACTOR_NOT_LEAF", "path が木に無い: " + path_text(path));
    const json& items = items_of(*node);
    if (index < 0 || static_cast<std::uint64_t>(index) >= items.size()) {
      throw FactorStatsError("FACTOR_NOT_LEAF", "path が木に無い: " + path_text(path));
    }
    groups.push_back(node);
    node = &items[static_cast<std::size_t>(index)];
  }
  if (path.empty() || is_group(*node)) throw FactorStatsError("FACTOR_NOT_LEAF", "葉でない path: " + path_text(path));
  return groups;
}

}  // namespace

std::size_t count_leaves(const json& tree) {
  return engine::walk_cond_leaves(tree).size();
}

std::vector<std::string> leaf_columns(const json& tree) {
  std::vector<std::string> out;
  for (const json* leaf : engine::walk_cond_leaves(tree)) {
    const auto it = leaf->find("col");
    out.push_back(it != leaf->end() && it->is_string() ? it->get<std::string>() : std::string());
  }
  return out;
}

json filter_without(const json& tree, const TreePath& path) {
  // Called for its checks alone; the pointers it returns lead into the original, not the copy.
  groups_to_leaf(tree, path);
  json out = tree;
  // The groups on the path inside the copy, root first.
  std::vector<json*> chain{&out};
  // chain[d] is the group that holds member path[d]: path [1, 0] gives the root and its member 1.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) chain.push_back(&(*chain.back())["items"][static_cast<std::size_t>(path[i])]);
  for (std::size_t depth = chain.size(); depth-- > 0;) {
    json& items = (*chain[depth])["items"];
    // Erases the leaf first; a group this empties is erased from its parent on the next pass. The
    // first group that keeps a member ends the climb, so sibling groups that were already empty
    // stay.
    items.erase(static_cast<std::size_t>(path[depth]));
    if (!items.empty() || depth == 0) break;
  }
  if (out["items"].empty()) out = json{{"op", "and"}, {"items", json::array()}};
  return out;
}

bool or_row(const json& tree, const TreePath& path) {
  const std::vector<const json*> groups = groups_to_leaf(tree, path);
  for (std::size_t depth = 0; depth < groups.size(); ++depth) {
    const json& group = *groups[depth];
    const auto op = group.find("op");
    if (op == group.end() || *op != "or") continue;
    const json& items = items_of(group);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != static_cast<std::size_t>(path[depth]) && has_leaf(items[i])) return true;
    }
  }
  return false;
}

}  // namespace trv::screens::factor
