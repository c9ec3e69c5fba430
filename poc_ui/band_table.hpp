#pragma once
// One numeric score table of half-open bands [lo, hi), as the user typed
// it: bounds and points in display units, read only when issues are listed
// or the table element is written. Bands overlap under the compiler's own
// half-open rule, so the screen marks exactly what the compiler refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "common/json.hpp"
#include "gui_core/wording.hpp"
#include "poc_ui/builder_core.hpp"
#include "poc_ui/condition_tree.hpp"

namespace trv::poc_ui::builder_core {

// The message of each band-row state code.
inline constexpr auto BAND_CODE_MESSAGE = labels({
    {"OVERLAP", "ほかの帯と重なっています"},
    {"EMPTY_RANGE", "下限が上限以上です（[下限,上限)は上限を含みません）"},
    {"BAD_NUMBER", "下限・上限が数値ではありません"},
    {"BAD_POINTS", "点数が数値ではありません"},
});

struct BandRow {
  std::string rid;
  std::string lo;
  std::string hi;
  std::string points;
};

// The row ids of overlapping rows, earlier row first, pairs in row order.
using RowPairs = std::vector<std::pair<std::string, std::string>>;
// Per row, in row order: its sorted state codes.
using RowCodes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A row id's position in `ids`, or nullopt.
std::optional<std::size_t> position_of(const std::vector<std::string>& ids, std::string_view rid);
// UI_NO_SUCH_BAND for a row id.
[[noreturn]] void no_such_band(std::string_view rid);
// The integer of a points text, or null.
json points_json(std::string_view text);

class BandTable {
 public:
  // A scale of 0 or null counts as 1; the caller passes the transformed
  // value's scale when a transform is set.
  explicit BandTable(std::string col = "prev_finish_pos", std::string col_type = "numeric",
                     std::string else_points = "0", bool missing_as_zero = false,
                     std::optional<std::int64_t> unit_scale = 1, json transform = nullptr);

  std::string col;
  std::string col_type;
  std::string else_points;
  bool missing_as_zero = false;
  std::int64_t unit_scale = 1;
  json transform = nullptr;

  const std::vector<BandRow>& rows() const { return rows_; }
  std::string add_row(std::string lo = "", std::string hi = "", std::string points = "",
                      InsertAt index = std::nullopt);
  bool remove_row(const std::string& rid);
  bool move_row(const std::string& rid, std::ptrdiff_t delta);
  // Every row gone (a change of value domain); ids are still never reused.
  void clear_rows() { rows_.clear(); }
  const BandRow& row(const std::string& rid) const;
  void set_text(const std::string& rid, const std::string& field, std::string text);
  std::vector<std::string> order() const;

  // (lo, hi, points): bounds as the table's operands read them (null when
  // unreadable), points as an integer (nullopt when unreadable).
  std::tuple<json, json, std::optional<mpz_class>> parsed(const std::string& rid) const;

  RowPairs overlap_pairs() const;
  bool has_overlap() const { return !overlap_pairs().empty(); }
  RowCodes row_codes() const;
  std::vector<Issue> table_issues() const;
  json to_element() const;

 private:
  std::size_t index_of(const std::string& rid) const;
  std::uint64_t counter_ = 0;
  std::vector<BandRow> rows_;
};

// The table-level findings shared by band and set tables (else points, no
// rows, too many rows), then one finding per row code.
std::vector<Issue> table_findings(std::string_view else_points, std::size_t rows, const RowCodes& codes,
                                  std::string_view (*message)(std::string_view code));

}  // namespace trv::poc_ui::builder_core
