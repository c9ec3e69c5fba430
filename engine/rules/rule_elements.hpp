#pragma once
// Rule elements: the vocabularies and limits of the rule language, the
// canonical form of the nine elements, and the rule hash (SHA-256 of the
// canonical JSON of {"rule_format": 1, "elements": ...}) that identifies a
// rule everywhere.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "jvlink/bet_types.hpp"

namespace trv::engine {

inline constexpr int RULE_FORMAT = 1;
// Leading hexadecimal digits of a rule hash that stand for the rule (file names, lists).
inline constexpr std::size_t HASH_PREFIX_LEN = 16;

// The nine elements, in the order the compiler walks them.
inline const std::vector<std::string> ELEMENT_KEYS = {"race_cond", "filter", "score", "rank", "construction",
                                                      "allocation", "asof", "oos", "origin"};

inline const std::vector<std::string>& BET_TYPES = jvlink::rule_bet_type_names();
inline const std::vector<std::string> CONSTRUCTIONS = {"point", "nagashi", "box"};
inline const std::map<std::string, std::set<std::string>> BETTYPE_CONSTRUCTION_OK = {
    {"tansho", {"point"}}, {"fukusho", {"point"}}, {"umaren", {"nagashi", "box"}}, {"wide", {"nagashi", "box"}}};
inline const std::vector<std::string> FORMS = {"top_n", "axis_partners"};
// Allowed (form, construction) pairs; every other pair is refused.
inline const std::set<std::pair<std::string, std::string>> FORM_MATRIX_OK = {
    {"top_n", "point"}, {"top_n", "box"}, {"axis_partners", "nagashi"}};
inline const std::vector<std::string> RANK_KEY_KINDS = {"score", "column"};
inline const std::vector<std::string> MODES = {"equal", "equal_payout", "fixed_amount"};
inline const std::vector<std::string> ALLOC_DIRECTIONS = {"inverse", "proportional"};
inline const std::vector<std::string> TRANSFORM_KINDS = {"rank", "zscore"};
inline const std::vector<std::string> TRANSFORM_ORDERS = {"desc", "asc"};
inline const std::vector<std::string> TRANSFORM_COL_TYPES = {"numeric", "option_numeric"};
inline const std::vector<std::string> DIRECTIONS = {"larger_better", "smaller_better"};
inline const std::vector<std::string>& RANK_KEY_DIRECTIONS = DIRECTIONS;
inline const std::vector<std::string>& TRANSFORM_DIRECTIONS = DIRECTIONS;
inline constexpr std::string_view TRANSFORM_DIRECTION_DEFAULT = "larger_better";
inline const std::map<std::string, std::vector<std::string>> CMP_BY_TYPE = {
    {"numeric", {"between", "eq", "in"}},
    {"option_numeric", {"between", "eq", "in"}},
    {"category", {"eq", "in"}},
    {"bool", {"eq"}},
    {"date", {"between", "eq"}},
};
inline const std::vector<std::pair<std::string, int>> OOS_EXCLUDE_MONTHS = {{"half_year", 6}, {"one_year", 12}};
inline const std::vector<std::string> OOS_EXCLUDE_VALUES = {"half_year", "one_year"};
inline constexpr int DEFAULT_T_ASOF = 10;
inline constexpr int DEFAULT_OOS_PCT = 20;
inline constexpr std::string_view INDEX_COLUMN_PREFIX = "index_";

struct IntRange {
  std::int64_t lo;
  std::int64_t hi;
};
inline constexpr IntRange LIMIT_U = {1, 100};
inline constexpr IntRange LIMIT_T_ASOF = {1, 60};
inline constexpr IntRange LIMIT_N_TOP = {1, 18};
inline constexpr IntRange LIMIT_M_PARTNERS = {1, 17};
inline constexpr IntRange LIMIT_HOLDOUT_PCT = {0, 50};
inline constexpr std::int64_t LIMIT_THRESHOLD_ABS = 100000;
inline constexpr std::int64_t LIMIT_POINTS_ABS = 1000;
inline constexpr std::size_t LIMIT_BANDS_PER_TABLE = 20;
inline constexpr std::size_t LIMIT_SCORE_TABLES = 10;
inline constexpr std::size_t LIMIT_SET_SIZE = 50;
inline constexpr std::size_t LIMIT_CONDITIONS = 50;
inline constexpr int LIMIT_NEST = 2;
inline constexpr std::int64_t LIMIT_STAKE_MIN = 100;
inline constexpr std::int64_t LIMIT_STAKE_STEP = 100;

// Containers nested deeper than this in rule elements are refused before any
// walk (REJECT_SCHEMA); far above anything the compiler accepts.
inline constexpr std::size_t MAX_RULE_JSON_DEPTH = 64;

// The canonical elements (a new value) or RuleReject.
common::json canonicalize_elements(const common::json& elements);

// Lower-case hexadecimal SHA-256 of the canonical JSON of
// {"rule_format": 1, "elements": canonical_elements}.
std::string rule_hash_of(const common::json& canonical_elements);

// {"race_cond": [...], "filter": [...], "score": [...], "rank_key": [...]}:
// the columns of the leaves in tree order, of the score tables in order, and
// of the rank and tiebreak keys of kind column; repeats kept.
common::json referenced_columns(const common::json& canonical_elements);

// Leaves of race_cond and filter together.
std::size_t count_conditions(const common::json& canonical_elements);

// Every leaf of a canonical condition tree, depth first in item order.
std::vector<const common::json*> walk_cond_leaves(const common::json& tree);

// True for a text beginning with "index_".
bool is_index_column(const common::json& name);
bool is_index_column(std::string_view name);
inline bool is_index_column(const std::string& name) { return is_index_column(std::string_view(name)); }
inline bool is_index_column(const char* name) { return is_index_column(std::string_view(name)); }

// SHA-256 of the canonical JSON of the array of digests, in the order given.
std::string index_digest_of(const std::vector<std::string>& digests);

// The canonical sentinel list: null gives []; a value that is not an array
// is a ValueError; otherwise each value as text, repeats removed, sorted.
std::vector<std::string> canonical_sentinels(const common::json& values);

}  // namespace trv::engine
