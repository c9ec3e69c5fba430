#pragma once
// The SQL of the per-value statistics: the per-horse performance cache
// (factor_perf) and its filling by race-id ranges, the checks of its build,
// the race sets of the analysis period, where each column's values are read
// from, the frequency queries (numeric and category), the workout-last
// cache tables and the worker's two temporary tables. Text builders only:
// nothing here opens a database. Identifiers come from our own catalogue and
// constants (quoted); every value is a bound parameter.
//
// Money and weights are integers end to end: every sum and product is cast
// to integer, since SQLite would silently turn an overflowing one into a real.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace trv::engine {
struct ColumnMetaRow;
}

namespace trv::screens::factor {

inline constexpr std::string_view PERF_TABLE = "factor_perf";
inline constexpr std::string_view META_TABLE = "derived_meta";
inline constexpr std::string_view PASS_TABLE = "trv_fs_pass";
inline constexpr std::string_view TX_TABLE = "trv_fs_tx";
inline constexpr std::int64_t K_WEIGHT = 1000000000000;  // payout-equal weights: 10^12 / odds
inline constexpr std::string_view VOID_STATUS = "special_or_void";
inline const std::vector<std::string> PERF_VALUE_COLUMNS = {"tansho_odds_x10", "popularity_at_sale"};
inline const std::vector<std::string> PERF_COLUMNS = {
    "race_id",  "horse_id",  "umaban",          "date",      "year",
    "track_kind", "distance", "class_code",     "course_code", "win_pay",
    "place_pay", "tansho_odds_x10", "popularity_at_sale", "w", "wpay"};
// The two workout-last tables, by their source table.
inline const std::vector<std::string> TRN_SOURCES = {"training_hanro", "training_wood"};

// SQL text and its parameters, bound in order.
using SqlQuery = std::pair<std::string, common::json>;

// Whether a catalogue column's values come from the previous-race table.
bool needs_prev(const engine::ColumnMetaRow* row);

std::string perf_create_sql(std::string_view alias);
// Fills factor_perf for the races with official results whose id lies in
// [?1, ?2]: one row per runner with final win odds of status ok, refunded
// horses left out. Needs the condition views (races_v) on the connection.
std::string perf_insert_sql(std::string_view alias);
// The races of [?1, ?2] with a void or special win or place result.
std::string void_races_sql();
std::string build_race_ids_sql();
// The estimated row count of a build (the fill's joins without the refunds).
std::string population_rows_sql();
// (first id, last id, ids) of each slice of `size` ids (at least 1).
std::vector<std::tuple<std::string, std::string, std::int64_t>> chunk_ranges(const std::vector<std::string>& ids,
                                                                             std::int64_t size);

// Where one column's values come from in the frequency query: the join (over
// alias t), the evaluable condition and the value expression, and the
// parameters the join binds. FactorStatsError FACTOR_UNSUPPORTED_COLUMN for a
// column with no per-horse source.
struct ValueSource {
  std::string join;
  std::string evaluable;
  std::string value;
  common::json params = common::json::array();
  // The joined relation (none for a missing source), the runner's key
  // column besides the race id (horse_id or umaban) and the join's own
  // condition on t, whose parameters are `params`.
  std::string relation, key, where;
};
ValueSource value_source(const engine::ColumnMetaRow* row, std::string_view col, std::string_view perf_alias,
                         std::string_view trn_alias = {}, bool tx = false, bool absent = false);

// WITH r0 (the races passing the race conditions) and r1 (those inside the
// analysis period: at or after the warm-up cut-off, before the hold-out
// boundary), with its parameters.
SqlQuery analysis_races_cte(const std::string& race_sql, const common::json& race_params,
                            std::string_view warmup_cutoff = {}, std::string_view boundary = {});
// The analysis period's races with official results, ascending.
SqlQuery apply_races_sql(const std::string& race_sql, const common::json& race_params,
                         std::string_view warmup_cutoff = {}, std::string_view boundary = {});

// CREATE TABLE of one workout-last table (`source` is training_hanro or
// training_wood) under a qualified name.
std::string trn_table_sql(std::string_view qualified, std::string_view source);
// Drop, create and the insert of one row, for trv_fs_tx and trv_fs_pass.
std::vector<std::string> tx_ddl();
std::vector<std::string> pass_ddl();

// The frequency query: per value and race year the seven sums and the least
// and greatest date. `col` is the logical column; `row` its catalogue row.
struct FreqArgs {
  std::string race_sql;
  common::json race_params = common::json::array();
  std::string perf_alias;
  std::string warmup_cutoff;  // empty: none
  std::string boundary;       // empty: none
  bool pass = false;          // join the runners that passed the other conditions
  std::string trn_alias;      // empty: the connection's workout views
  bool tx = false;            // the transformed values of trv_fs_tx
  bool absent = false;        // the database lacks the column's source
};
SqlQuery freq_sql(const FreqArgs& args, const engine::ColumnMetaRow* row, std::string_view col);
// The same query keyed by the category text ("true"/"false" for a bool column).
SqlQuery cat_freq_sql(const FreqArgs& args, const engine::ColumnMetaRow* row, std::string_view col);

// The same counts from memory (factor_runners): the runners of factor_perf
// in rowid order (rowid, race id, horse id, horse number, year, date, the
// four money columns), the race ids of r1 (one row per row of r1) and the
// passing runners of trv_fs_pass (race id, horse number).
std::string runners_sql(std::string_view perf_alias);
// A column's values as the frequency query's value expression gives them:
// the rows of its source (race id, key, value) read whole, which is much
// faster than the join's lookup per runner, and the value of a runner the
// source has no row for (the expression over a row of nulls).
struct ValuesQuery {
  SqlQuery rows;
  std::string unmatched;
  bool by_umaban = false;  // the key is the horse number, else the horse id
};
ValuesQuery values_sql(const FreqArgs& args, const engine::ColumnMetaRow* row, std::string_view col, bool category);
SqlQuery analysis_race_rows_sql(const FreqArgs& args);
std::string pass_rows_sql();

}  // namespace trv::screens::factor
