#pragma once
// The gatekeeper report: where a rule's conditions and columns run into
// missing or implausible data over the selected population. It warns and
// never stops a run; only a broken premise (a population race without its
// race row) or a column name that is no identifier fails it.
//
// Its column helpers are the one definition of a column's view, of an
// evaluable value and of canonical observed values for every SQL that other
// parts build over the derived views.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/odds/odds_board.hpp"
#include "engine/rules/rule_compiler.hpp"

namespace trv::engine {

inline constexpr std::int64_t GATE_REPORT_VERSION = 1;
inline constexpr std::int64_t DEFAULT_SAMPLE_LIMIT = 1000;
inline constexpr std::int64_t GATE_CLASS_MIN_ROWS = 30;
inline constexpr std::int64_t CATEGORY_VALUE_LIMIT = 512;
inline constexpr std::int64_t VALUE_DOMAIN_LIMIT = 10000;
inline const std::vector<std::string> DOMAIN_COL_TYPES = {"category", "numeric", "option_numeric", "date"};

// The report cannot be built (a message only, no identifier).
class GateError : public common::Error {
 public:
  explicit GateError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "GateError"; }
};

// One condition of a rule as the report judges it.
struct GateCondition {
  std::string cond_id;  // a path: "filter.items[2]", "score.tables[0]", "rank.key"
  std::string element;  // race_cond, filter, score, rank_key
  std::string column;
  std::string cmp;      // between, eq, in, bands, rank_key
  common::json lo, hi, value, values;
  std::vector<std::pair<common::json, common::json>> bands;  // range bands (lo, hi) of a score table
  bool transform = false;
};

std::vector<GateCondition> enumerate_conditions(const CompiledRule& compiled);

// Positions (i * n) / N for i < N = min(limit, n) of the ascending ids.
std::vector<std::string> equal_interval_sample(const std::vector<std::string>& ids_sorted, std::int64_t sample_limit);

// The relation a column's values are read from over a period: races_v,
// entries_v, prev_resolution or a last-workout view; nullopt for supply and
// external columns.
std::optional<std::string> view_of(const ColumnMetaRow& row);

struct StatExprs {
  std::string evaluable;   // SQL condition over alias t
  std::string value;       // distinct-value expression
  bool min_max = false;    // min and max apply
};
// Raises GateError for a physical name that is not made of letters, digits and underscores.
StatExprs stat_exprs(const ColumnMetaRow& row);
// The SQL expression of a column's canonical observed value over alias t.
std::string domain_expr(const ColumnMetaRow& row);
// A condition value in the form observed values take: its text for category
// and date columns, unchanged otherwise (truth values stay).
common::json canon_value(const common::json& value, std::string_view col_type);
// A text as an SQL string literal, quotes doubled: the one place texts of
// our catalogue are written into SQL.
std::string sql_text_literal(std::string_view text);

// With `period_rows` (the population's rows read ahead), the period
// figures of the views it holds are counted from those rows where every
// value that counts is an integer; the SQL aggregates count the rest.
common::json build_gate_report(common::sqlite::Connection& conn, const CompiledRule& compiled, const ColumnMeta& meta,
                               EntrySource& entry_source, OddsProvider& odds_provider,
                               const std::vector<std::string>& race_ids,
                               std::int64_t sample_limit = DEFAULT_SAMPLE_LIMIT,
                               const PeriodRows* period_rows = nullptr);

}  // namespace trv::engine
