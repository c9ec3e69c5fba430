#pragma once
// The bins of the per-value statistics popup: for every numeric column the
// popup can show (and the two transform rows), fixed cut points and the two
// ends of the column's range. The table is the system's own data
// (factor_bins_v1.tsv beside this file, compiled into the program); it is
// checked as a whole on first use, and one bad row refuses all of it, so the
// editor then offers the popup on no row. Bins never come from the data.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "engine/catalog/fixed_table.hpp"

namespace trv::screens::factor {

// Refusals of the per-value statistics: "IDENT: detail".
TRV_IDENTIFIER_ERROR(FactorStatsError)
// A broken bins table: a per-value refusal that is also a plain value failure.
TRV_IDENTIFIER_ERROR_AS(FactorBinsError, FactorStatsError, ValueError)

inline constexpr std::string_view BINS_TABLE_NAME = "factor_bins_v1";
inline const std::vector<std::string> BINS_FIELDS = {"col", "edges", "write_lo", "write_hi", "note"};
// Most bins of one column.
inline constexpr std::size_t MAX_STEPS = 40;
// The row of a transformed column: TRANSFORM_ROW_PREFIX and the kind.
inline constexpr std::string_view TRANSFORM_ROW_PREFIX = "transform:";

// One column's bins: closed integer intervals on the column's canonical
// integer; bin 0 starts at write_lo, each cut starts the next bin, the last
// ends at write_hi.
struct Bins {
  std::string col;
  std::vector<std::int64_t> cuts;
  std::int64_t write_lo = 0;
  std::int64_t write_hi = 0;
  std::vector<std::int64_t> lowers;
  std::vector<std::int64_t> uppers;
  std::size_t n = 1;

  // The number of cuts at or below the value: a value below write_lo falls
  // in bin 0, one above write_hi in the last bin.
  std::size_t index_of(std::int64_t value) const;
};

using BinsMap = std::map<std::string, Bins, std::less<>>;

// Checks a table and builds its bins (no caching). FactorBinsError with
// FACTOR_BINS_TABLE_MISSING when the source yields nothing, FACTOR_BINS_ROW_ARITY
// for another field list or a row of another width, FACTOR_BINS_VALUE for a
// bad value; the detail names the check, the value and the row (rows counted
// from 2, as the lines of the source file after its header).
BinsMap load_bins_from(const engine::FixedTableSource& source);

// A table read from tab-separated text with a header line (the form of the
// shipped file); empty text gives an empty table.
engine::FixedTable bins_table_from_text(std::string_view text);
// The shipped table.
engine::FixedTable factor_bins_table();

// The checked bins of one source, built on the first successful call and
// kept; a failed load keeps nothing, so the next call loads again.
class BinsCache {
 public:
  explicit BinsCache(engine::FixedTableSource source) : source_(std::move(source)) {}
  const BinsMap& get();

 private:
  engine::FixedTableSource source_;
  std::mutex mutex_;
  std::shared_ptr<const BinsMap> map_;
};

// The shipped table's bins, loaded once per process; fails as load_bins_from.
const BinsMap& load_bins();
// The bins of one column, or null when the table has no row for it (absent
// and empty names find nothing); fails as load_bins.
const Bins* bins_for(std::optional<std::string_view> col);

}  // namespace trv::screens::factor
