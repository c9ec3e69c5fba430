#pragma once
// The JV-Data record decoder: raw record bytes to rows of the race database
// tables, entirely under the control of the layout file. It holds no byte
// offset of its own; only race-day horse weights (WH) have a routine of
// their own, since they go to the race-day snapshot's `weights` table.
//
// A decoder does not change after construction; threads may share one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "jvlink/offsets.hpp"
#include "jvlink/records.hpp"
#include "jvlink/schema.hpp"

namespace trv::jvlink {

// The entries row and the horses row of one SE record.
struct SeRows {
  Row entry;
  Row horse;
};

// The table of odds rows, and one combination of an odds record's rows of
// one bet type: the values of that row's combo, odds_low_x10, status and
// popularity columns.
inline constexpr std::string_view ODDS_TABLE = "odds_final";
struct OddsEntry {
  std::string combo;
  Value odds_low_x10;
  Value status;
  Value popularity;
  friend bool operator==(const OddsEntry&, const OddsEntry&) = default;
};

// Columns of the race-day snapshot's `weights` rows, in order.
inline constexpr std::string_view WEIGHTS_TABLE = "weights";
extern const std::vector<std::string> WEIGHT_COLUMNS;

class Decoder {
 public:
  // Reads the layout file.
  Decoder();
  // A null or empty layout reads the layout file. Building the table
  // definitions checks the layout (the value errors of the layout file);
  // a layout without RA, SE, HC, WC or WH throws KeyError.
  explicit Decoder(const common::ordered_json& offsets);
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // One record each. Null when the record has no usable race identity (or
  // horse, or workout key). A race identity that is not valid cp932 throws
  // CodecError. Bytes past the end of a short record read as blank.
  std::optional<Row> decode_ra(std::string_view rb) const;
  std::optional<SeRows> decode_se(std::string_view rb) const;
  std::optional<Row> decode_hc(std::string_view rb) const;
  std::optional<Row> decode_wc(std::string_view rb) const;
  std::optional<TableRows> decode_hr(std::string_view rb) const;
  std::optional<TableRows> decode_h1(std::string_view rb) const;
  std::optional<TableRows> decode_o1(std::string_view rb) const;
  std::optional<TableRows> decode_o2(std::string_view rb) const;
  std::optional<TableRows> decode_o3(std::string_view rb) const;
  // The odds rows of one bet type of an odds record (type O1, O2 or O3), as
  // decode_o1/o2/o3 give them in ODDS_TABLE (same combinations and values;
  // null likewise), read from that bet type's repeat groups alone: what
  // one board needs, without the record's other groups and tables.
  std::optional<std::vector<OddsEntry>> decode_odds(std::string_view type, int bet_type, std::string_view rb) const;
  // Race-day weights: TableRows with the one table `weights`.
  std::optional<TableRows> decode_wh(std::string_view rb) const;

  // Column names of a table's definition, in order (KeyError when the
  // layout has no such table).
  std::vector<std::string> columns_of(std::string_view table) const;
  const TableSpecs& table_specs() const;
  const Layout& layout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Text of one field: the bytes [start, end) clamped to the record, decoded
// as cp932 (invalid bytes replaced), surrounding blanks (U+3000 included)
// removed; null when blank.
std::optional<std::string> field_text(std::string_view rb, std::int64_t start, std::int64_t end);

// A row as a JSON object in column order (null, integer, float or text).
common::ordered_json row_json(const Row& row);

}  // namespace trv::jvlink
