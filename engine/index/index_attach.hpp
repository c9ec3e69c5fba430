#pragma once
// External indexes on a reading connection: the TEMP tables an accepted
// import is attached as, the process-wide generation that makes a replaced
// import visible, the per-race reader, and the pre-run check of a rule that
// uses external indexes.
//
// TEMP objects (temporary schema of the connection):
//   external_index (col, race_id, umaban, value), primary key (col, race_id,
//     umaban), with ix_external_index_race on (race_id);
//   external_index_meta, one row per attached column (name, direction,
//     sentinel_values as a JSON array text, meta_digest, generation,
//     source_name, source_sha256, n_rows, n_null).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/index/index_files.hpp"
#include "engine/rules/rule_compiler.hpp"

namespace trv::engine {

// The next attach generation: distinct across threads and never reused while
// the process runs, starting at 1.
std::uint64_t next_index_generation();

// One row of external_index_meta as a provider keeps it.
struct AttachedIndexMeta {
  std::string name;
  std::string direction;
  std::vector<std::string> sentinel_values;
  std::string meta_digest;
  std::optional<std::string> source_name;
  std::optional<std::string> source_sha256;
  std::int64_t n_rows = 0;
  std::int64_t n_null = 0;
};

// Reader of every external index column attached to one connection. It is
// used on the connection's thread only and must not outlive the connection.
class ExternalIndexProvider {
 public:
  // Horse number to value (nullopt for no value); a horse without a row is
  // absent, which callers treat as no value.
  using HorseValues = std::map<int, std::optional<std::int64_t>>;
  // Every attached column to its values of one race.
  using RaceValues = std::map<std::string, HorseValues>;

  // Reads external_index_meta of `conn` (no columns when nothing is attached).
  explicit ExternalIndexProvider(common::sqlite::Connection& conn);

  common::sqlite::Connection& conn() const noexcept { return *conn_; }
  const std::map<std::string, AttachedIndexMeta>& metas() const noexcept { return metas_; }
  const std::map<std::string, std::string>& generations() const noexcept { return generations_; }
  const std::vector<std::string>& cols() const noexcept { return cols_; }
  // Bundle digest of every attached column.
  const std::string& meta_digest() const noexcept { return meta_digest_; }

  // Bundle digest of the given attached columns (ascending column order);
  // KeyError for a column that is not attached.
  std::string digest_for(std::vector<std::string> cols) const;
  std::optional<std::string> direction_of(std::string_view col) const;
  std::optional<std::string> name_of(std::string_view col) const;

  // The values of one race, read once and kept until another race is asked
  // for. Raises INDEX_PROVIDER_STALE when a column was imported again.
  const RaceValues& values_for_race(std::string_view race_id);
  // How many of the given race ids have at least one row.
  std::int64_t covered_race_count(const std::vector<std::string>& race_ids);

  // SQL of the per-race read (for its query plan).
  static std::string_view race_values_sql();

 private:
  void check_fresh();

  common::sqlite::Connection* conn_;
  std::map<std::string, AttachedIndexMeta> metas_;
  std::map<std::string, std::string> generations_;
  std::vector<std::string> cols_;
  std::string meta_digest_;
  common::sqlite::Statement race_stmt_;
  common::sqlite::Statement generation_stmt_;
  std::optional<std::string> cached_race_;
  RaceValues cached_values_;
};

// The distinct external index columns a compiled rule references (all
// elements together), ascending; whether there is any.
std::vector<std::string> index_columns_of(const CompiledRule& compiled);
bool uses_index(const CompiledRule& compiled);

// The run-time check of a rule that uses external indexes against the
// attached imports, the declared period and the races of the run. Gives the
// index note for the results header, or nullopt for a rule without index
// columns. Race ids and race dates are optional: without either, the note's
// run fields (race_date_range, n_races, n_races_covered) stay null.
std::optional<common::json> preflight(const CompiledRule& compiled, ExternalIndexProvider* provider,
                                      const std::optional<std::string>& backtest_start,
                                      const std::optional<std::string>& backtest_end,
                                      const std::optional<std::vector<std::string>>& race_ids = std::nullopt,
                                      const std::optional<std::vector<std::string>>& race_dates = std::nullopt);

// "YYYY-MM-DD" from the first eight digits of a 16-digit race id.
std::string race_id_date(std::string_view race_id);

// Earliest and latest of the given dates and of the dates of the given race
// ids; nullopt when there are none.
std::optional<std::pair<std::string, std::string>> race_date_range(
    const std::vector<std::string>& race_ids, const std::vector<std::string>& race_dates);

}  // namespace trv::engine
