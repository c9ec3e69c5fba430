#pragma once
// The payout-rate table: the official payout rate of each bet type for a
// range of dates, held as data, validated on first use and identified by a
// version digest that every results header carries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "engine/catalog/fixed_table.hpp"

namespace trv::engine::takeout {

// A refusal of the table or of a lookup: a plain value failure whose message
// is "TAKEOUT_...: detail".
TRV_IDENTIFIER_ERROR_AS(TakeoutError, ::trv::common::IdentifierError, ValueError)

inline constexpr std::string_view OPEN_END = "9999-12-31";
inline constexpr std::int64_t RATE_BP_MIN_EXCLUSIVE = 0;
inline constexpr std::int64_t RATE_BP_MAX = 10000;
inline const std::vector<std::string> FIELDS = {"from_date", "to_date", "bet_type", "payout_rate_bp", "note"};

// The table as stored: a header and rows of text cells.
using Table = FixedTable;
// Hands out the table; throws when it cannot be had.
using TableSource = FixedTableSource;

struct Row {
  std::string from_date;
  std::string to_date;  // empty: in force (compared as OPEN_END)
  std::string bet_type;
  std::int64_t payout_rate_bp = 0;
  std::string note;
};

struct TakeoutRates {
  std::vector<Row> rows;  // table order
  std::string version;    // SHA-256 of the stored cells

  // Rate in basis points of the row of `bet_type` covering `date_iso`.
  std::int64_t rate_for(std::string_view date_iso, std::string_view bet_type) const;
};

// The compiled-in table, built and validated on first use and kept for the
// process; a failed load is not kept.
const TakeoutRates& load();
std::int64_t rate_for(std::string_view date_iso, std::string_view bet_type);
const std::string& version();

// A fresh, validated TakeoutRates from another table (not kept).
TakeoutRates load_from(const TableSource& source);

// The compiled-in table and its digest.
Table compiled_table();
extern const std::string_view TABLE_DIGEST;

}  // namespace trv::engine::takeout
