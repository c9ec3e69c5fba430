#pragma once
// Which rules can be applied the day before the race. A rule is stage "A"
// when every column it reads is known from the pre-day card, else stage "B"
// (it needs race-day information). Separately, the stakes need race-day odds
// unless the allocation never reads them, and a rule reading an external
// index depends on the user's rows for the day.
//
// The judgement reads the rule's elements and the stage-A availability
// table (compiled in, loaded and checked once) and nothing else. Every doubt
// falls to stage B: an unknown column, a shape that cannot be read.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace trv::screens::operate {

TRV_IDENTIFIER_ERROR(StageTableError)

inline constexpr std::array<std::string_view, 6> FIELDS = {"column", "logical_name", "stage_a", "basis", "source", "note"};
inline constexpr std::array<std::string_view, 7> BASIS_TOKENS = {"registry",   "asof_odds",   "db_survey",      "past_race",
                                                                 "derivation", "official_dk2", "external_supply"};
inline constexpr std::array<std::string_view, 5> SOURCE_PREFIXES = {"registry:", "prev_registry:", "official:", "board:",
                                                                    "user_csv:"};
inline constexpr std::array<std::string_view, 2> ODDS_FREE_ALLOC_MODES = {"equal", "fixed_amount"};
inline constexpr std::string_view INDEX_TEMPLATE_COLUMN = "index_x1000";
inline constexpr int MAX_WALK_DEPTH = 64;

// One row: the six fields in FIELDS order.
using StageRow = std::array<std::string, 6>;

struct StageTable {
  std::vector<StageRow> rows;
  std::map<std::string, std::size_t, std::less<>> by_logical;  // row index
  std::string version;  // SHA-256 of the canonical bytes
  std::string source;
  // "true", "false", or nullopt for an unknown column.
  std::optional<std::string> stage_a_of(std::string_view logical_name) const;
  std::vector<std::string> basis_tokens(std::string_view logical_name) const;
};

// The rows as compiled in (unchecked), with their source label.
std::pair<std::vector<std::vector<std::string>>, std::string> stage_table_rows();
// Checks rows (header first) and computes the version; StageTableError.
StageTable load_table_from(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                           const std::string& source);
StageTable load_table();
// The default table, loaded once per process.
const StageTable& table();
// The base table (the default one when null) with one row per index column
// it lacks, copied from the index_x1000 row; the base itself when none.
StageTable derived_table(const std::vector<std::string>& index_columns, const StageTable* base = nullptr);

struct Judgement {
  std::string stage;  // "A" or "B"
  std::vector<std::string> blocking;
  bool index_dependent = false;
  bool stake_needs_race_day = true;
  std::vector<std::string> unknown_columns;
  std::vector<std::string> columns;
  std::optional<std::string> alloc_mode;
  std::vector<std::string> reasons;
  std::string table_version;
  common::ordered_json to_json() const;
};

// (columns in the order met, duplicates kept; shape faults).
std::pair<std::vector<std::string>, std::vector<std::string>> referenced_columns(const common::json& elements);
Judgement judge_elements(const common::json& elements, const StageTable* stage_table = nullptr);
Judgement judge_rule(const common::json& rule_doc, const StageTable* stage_table = nullptr);

}  // namespace trv::screens::operate
