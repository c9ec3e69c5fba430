#pragma once
// One numeric score table of half-open bands [lo, hi), as the user typed
// it: bounds and points in display units, read only when issues are listed
// or the table element is written. Bands overlap under the compiler's own
// half-open rule, so the screen marks exactly what the compiler refuses.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "common/json.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/condition_tree.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::builder_core {

namespace detail {
inline constexpr std::string_view BAND_OVERLAP_TEXT = "ほかの帯と重なっています";
inline constexpr std::string_view BAND_EMPTY_RANGE_TEXT = "下限が上限以上です（[下限,上限)は上限を含みません）";
inline constexpr std::string_view BAND_BAD_NUMBER_TEXT = "下限・上限が数値ではありません";
inline constexpr std::string_view BAND_BAD_POINTS_TEXT = "点数が数値ではありません";
}  // namespace detail

// The message of each band-row state code.
inline constexpr auto BAND_CODE_MESSAGE = labels({
    {"OVERLAP", detail::BAND_OVERLAP_TEXT},
    {"EMPTY_RANGE", detail::BAND_EMPTY_RANGE_TEXT},
    {"BAD_NUMBER", detail::BAND_BAD_NUMBER_TEXT},
    {"BAD_POINTS", detail::BAND_BAD_POINTS_TEXT},
});

struct BandRow {
  std::string rid;
  std::string lo;
  std::string hi;
  std::string points;
};

// The row ids of overlapping rows, earlier row first, pairs in row order.
using RowPairs = std::vector<std::pair<std::string, std::string>>;
// Every row id that stands in a pair.
std::set<std::string> rows_in(const RowPairs& pairs);
// Per row, in row order: its sorted state codes.
using RowCodes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// UI_NO_SUCH_BAND for a row id.
[[noreturn]] void no_such_band(std::string_view rid);
// The integer of a points text, or null.
json points_json(std::string_view text);

// The rows of a score table in order, with ids made of a letter and a
// counter that only grows.
template <class Row>
class RowList {
 public:
  explicit RowList(char prefix) : prefix_(prefix) {}

  const std::vector<Row>& rows() const { return rows_; }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const Row& r : rows_) out.push_back(r.rid);
    return out;
  }
  // The row with the next id at `index` (appended by default); returns the id.
  std::string insert(Row row, InsertAt index) {
    row.rid = std::string(1, prefix_) + std::to_string(++counter_);
    std::vector<std::string> ids = order();
    insert_at(ids, row.rid, index);
    const auto at = std::find(ids.begin(), ids.end(), row.rid) - ids.begin();
    return rows_.insert(rows_.begin() + at, std::move(row))->rid;
  }
  // Drops the row with that id, if any.
  void remove(const std::string& rid) {
    std::erase_if(rows_, [&](const Row& r) { return r.rid == rid; });
  }
  // Swaps with the row `delta` places away; false when that place is outside.
  bool move(const std::string& rid, std::ptrdiff_t delta) {
    const auto at = static_cast<std::ptrdiff_t>(index_of(rid));
    const std::ptrdiff_t to = at + delta;
    if (to < 0 || to >= static_cast<std::ptrdiff_t>(rows_.size())) return false;
    std::swap(rows_[static_cast<std::size_t>(at)], rows_[static_cast<std::size_t>(to)]);
    return true;
  }
  Row& at(const std::string& rid) { return rows_[index_of(rid)]; }
  const Row& at(const std::string& rid) const { return rows_[index_of(rid)]; }
  void clear() { rows_.clear(); }

 private:
  std::size_t index_of(const std::string& rid) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].rid == rid) return i;
    }
    no_such_band(rid);
  }
  char prefix_;
  std::uint64_t counter_ = 0;
  std::vector<Row> rows_;
};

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

  const std::vector<BandRow>& rows() const { return rows_.rows(); }
  std::string add_row(std::string lo = "", std::string hi = "", std::string points = "",
                      InsertAt index = std::nullopt);
  bool remove_row(const std::string& rid);
  bool move_row(const std::string& rid, std::ptrdiff_t delta);
  // Every row gone (a change of value domain); ids are still never reused.
  void clear_rows() { rows_.clear(); }
  const BandRow& row(const std::string& rid) const;
  void set_text(const std::string& rid, const std::string& field, std::string text);
  std::vector<std::string> order() const { return rows_.order(); }

  // (lo, hi, points): bounds as the table's operands read them (null when
  // unreadable), points as an integer (nullopt when unreadable).
  std::tuple<json, json, std::optional<mpz_class>> parsed(const std::string& rid) const;

  RowPairs overlap_pairs() const;
  bool has_overlap() const { return !overlap_pairs().empty(); }
  RowCodes row_codes() const;
  std::vector<Issue> table_issues() const;
  json to_element() const;

 private:
  RowList<BandRow> rows_{'b'};
};

// The table-level findings shared by band and set tables (else points, no
// rows, too many rows), then one finding per row code.
std::vector<Issue> table_findings(std::string_view else_points, std::size_t rows, const RowCodes& codes,
                                  std::string_view (*message)(std::string_view code));

}  // namespace trv::screens::builder_core
