#pragma once
// The direction table: a ranking direction word for every catalogue column.
// It decides which columns may be rank keys and the initial order and
// direction the editor writes into transforms. Bet determination never reads
// it: only what is written into a rule takes effect.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/catalog/column_meta.hpp"

namespace trv::engine {

// Loader failures: a RuleReject that is also a ValueError.
TRV_IDENTIFIER_ERROR_AS(ColumnDirectionsReject, RuleReject, ValueError)

// Direction words in this order.
inline const std::vector<std::string> VOCABULARY = {"smaller_better", "larger_better", "neutral",
                                                    "not_rankable", "user_declared_required"};
inline const std::set<std::string, std::less<>> RANKABLE = {"smaller_better", "larger_better", "neutral",
                                                            "user_declared_required"};
inline constexpr std::string_view NEUTRAL_DEFAULT = "larger_better";
// Source tags in this order.
inline const std::vector<std::string> SOURCES = {"77_col", "77_stat", "no_direction", "col_type",
                                                 "column_meta"};
inline const std::set<std::string, std::less<>> NOT_RANKABLE_COL_TYPES = {"bool", "date", "category"};
// Words allowed for a column whose catalogue row has no direction.
inline const std::set<std::string, std::less<>> META_UNREGISTERED_OK = {"smaller_better", "larger_better",
                                                                        "neutral", "not_rankable"};
// Catalogue direction to the word it requires.
inline const std::map<std::string, std::string, std::less<>> META_DIRECTION_MAP = {
    {"smaller_better", "smaller_better"},
    {"smaller_better_default_invertible", "smaller_better"},
    {"user_declared_required", "user_declared_required"},
};

// The loaded table: logical name to word, in catalogue order.
struct DirectionTable {
  std::vector<std::pair<std::string, std::string>> entries;
  std::map<std::string, std::string, std::less<>> by_name;
};

// The direction word of a catalogue column; nullopt for any other name.
std::optional<std::string> direction_of(std::string_view logical_name);
// smaller_better or larger_better (neutral resolved to larger_better);
// nullopt for not_rankable, user_declared_required and unknown columns.
std::optional<std::string> effective_direction(std::string_view logical_name);
// "asc" for smaller_better, "desc" for larger_better, else nullopt.
std::optional<std::string> default_rank_order(std::string_view logical_name);
// The direction a deviation-score transform gets by default.
std::optional<std::string> default_zscore_direction(std::string_view logical_name);
// The whole table (loaded once per process).
const DirectionTable& load_directions();

// Loads and checks a direction table against a catalogue (no caching).
DirectionTable load_directions_from(const FixedTableSource& source, const ColumnMeta& meta);
// The compiled-in direction table.
FixedTable column_directions_table();

}  // namespace trv::engine
