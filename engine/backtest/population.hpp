#pragma once
// Population selection: a period of race dates to the ascending list of race
// ids a back-test processes, and the population report of the run header.
// The 12-month warm-up for rules that look at previous races and the
// hold-out boundaries are applied here and nowhere else.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_compiler.hpp"

namespace trv::engine {

// "IDENT: detail".
TRV_IDENTIFIER_ERROR(PopulationError)

inline constexpr int WARMUP_MONTHS = 12;

// (start, end), both "YYYY-MM-DD" and included.
using Period = std::pair<std::string, std::string>;

struct Population {
  std::vector<std::string> race_ids;  // ascending, without repeats
  common::json report;
};

// Reads only the hold-out (oos) and referenced_columns of the rule
// and by_logical of the catalogue. `conn` must hold the TEMP table
// prev_resolution when the warm-up is off for a rule that uses previous
// races. `oos_segment` is "in" or "out" for the legacy segment split.
Population select_population(trv::common::sqlite::Connection& conn, const CompiledRule& compiled,
                             const ColumnMeta& meta, const Period& period, bool warmup = true,
                             const std::optional<std::string>& oos_segment = std::nullopt);

// True when a referenced column's catalogue row names a physical column
// beginning with "prev_" or "is_stable" (names without a row are skipped).
bool rule_uses_prev(const CompiledRule& compiled, const ColumnMeta& meta);

// The earliest race date among races with official results; a plain
// failure (ValueError) when there is none.
std::string db_left_edge(trv::common::sqlite::Connection& conn);

// A "YYYY-MM-DD" date plus `months` (negative allowed), the day clamped to
// the last day of the resulting month (2016-01-31 + 1 = 2016-02-29).
std::string add_months(const std::string& date, int months);

// count / total as a percentage with one decimal ("12.5"), integers only;
// nullopt for a total of 0.
std::optional<std::string> percent_one_decimal(std::int64_t count, std::int64_t total);

}  // namespace trv::engine
