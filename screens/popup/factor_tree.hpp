#pragma once
// Condition-tree helpers with which the rule editor prepares the other
// filter conditions of a per-value statistics request (every filter
// condition but the row the popup is opened on), and the states of the
// popup's other-conditions switch. Pure: the given tree is never changed.
//
// Trees are canonical condition elements: a group is a record with `op`
// ("and" or "or") and `items`, a leaf a record without `op`. A path is the
// list of item positions from the root down to a leaf.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace trv::screens::factor {

using TreePath = std::vector<std::int64_t>;

// The other-conditions switch and the reasons of its unavailable state.
inline constexpr std::string_view STATE_NONE = "none";
inline constexpr std::string_view STATE_UNAVAILABLE = "unavailable";
inline constexpr std::string_view STATE_APPLIED = "applied";
inline constexpr std::string_view STATE_NOT_APPLIED = "not_applied";
inline constexpr std::string_view STATE_CANCELLED = "cancelled";
inline constexpr std::string_view REASON_OR = "or";
inline constexpr std::string_view REASON_INDEX = "index";
inline constexpr std::string_view REASON_INCOMPLETE = "incomplete";
inline constexpr std::string_view REASON_STOPPED = "stopped";

// The number of leaves (0 for an empty group).
std::size_t count_leaves(const common::json& tree);
// The `col` of every leaf, depth first in item order, repeats kept.
std::vector<std::string> leaf_columns(const common::json& tree);

// A copy without the one leaf at `path`; groups emptied by the removal go
// too, up the chain, while groups that were empty before stay; an emptied
// root becomes an empty "and" group. FactorStatsError FACTOR_NOT_LEAF for a
// path that leaves the tree, is empty or ends on a group.
common::json filter_without(const common::json& tree, const TreePath& path);
// Whether a group on the way to the leaf is an OR group with another member
// that holds a leaf (an OR whose other members are all empty counts as AND).
// FACTOR_NOT_LEAF as filter_without.
bool or_row(const common::json& tree, const TreePath& path);

}  // namespace trv::screens::factor
