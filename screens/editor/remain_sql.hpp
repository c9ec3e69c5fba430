#pragma once
// The remaining-race count of the race conditions: the COUNT query over the
// races with official results, the matching race-id query, the two temporary
// objects the worker builds for them, the tree hash that ties an answer to
// its tree and the editor's `remain` section. Pure: no database is opened.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/catalog/column_meta.hpp"

namespace trv::screens::remain_sql {

using json = common::json;

inline constexpr std::string_view ELEMENT_RACE = "race_cond";
inline constexpr std::string_view STATE_OFF = "off";
inline constexpr std::string_view STATE_COMPUTING = "computing";
inline constexpr std::string_view STATE_READY = "ready";
inline constexpr std::string_view STATE_UNAVAILABLE = "unavailable";
inline constexpr std::string_view HC_TABLE = "trv_remain_hc";
inline constexpr std::string_view HC_COLUMN = "headcount_at_sale";
inline constexpr std::string_view VIEW = "trv_remain_v";
inline constexpr std::string_view POPULATION_JOIN = "JOIN race_meta_hr h ON h.race_id = t.race_id";
inline constexpr std::size_t HASH_LEN = 16;
inline constexpr std::string_view TRUE_SQL = "1=1";
inline constexpr std::string_view FALSE_SQL = "1=0";
inline const std::vector<std::string_view> BETWEEN_TYPES = {"numeric", "option_numeric", "date"};
// SQLite's default bound on the parameters of one statement: a tree that
// needs more is refused rather than sent to a worker that cannot run it.
inline constexpr std::size_t PARAM_LIMIT = 32766;

// A tree that cannot be counted: "IDENT: detail".
TRV_IDENTIFIER_ERROR(RemainReject)

// SQL text and its parameters, bound in order.
using Query = std::pair<std::string, json>;

// SELECT COUNT(*) over the view, restricted to races with official results,
// where the stage-1 tree is true. Raises RemainReject.
Query count_sql(const json& tree, const engine::ColumnMeta& meta);
// The same condition and parameters, selecting t.race_id AS race_id.
Query race_ids_sql(const json& tree, const engine::ColumnMeta& meta);
// A query's parameters as SQLite binds them (a truth value as 0 or 1);
// ValueError for one that is no plain value.
std::vector<common::sqlite::Value> bound_values(const json& params);
// Drop, create and index the head-count table, in this order.
std::vector<std::string> headcount_ddl();
// Drop and create the view, with or without the head-count column.
std::vector<std::string> view_ddl(bool with_headcount = true);
// Whether the query reads the sale-time head count.
bool needs_headcount(std::string_view sql);
// First 16 lower-case hex digits of the SHA-256 of the tree's canonical JSON.
std::string tree_hash(const json& tree);
// The snapshot's `remain` section; `count` only for "ready" and an integer.
json payload(std::string_view state, const json& count = json());

}  // namespace trv::screens::remain_sql
