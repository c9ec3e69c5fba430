#pragma once
// The positions the numeric popup's slider, step buttons and typed field
// stop at: every bin end and every multiple of the column's unit step inside
// a bin. The ticks are computed, never listed (a column can have 100,000 of
// them, an external index tens of millions): a binary search over the bin
// starts finds a tick's bin, everything else is constant time. Also the
// position row of any pair of ticks, the settling of a typed bound, the
// opening position over a row's bounds, and the bins of an external index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "common/json.hpp"
#include "screens/popup/factor_bins.hpp"
#include "screens/popup/factor_freq.hpp"

namespace trv::engine {
struct ColumnMetaRow;
}

namespace trv::screens::factor {

inline constexpr std::int64_t INDEX_WRITE_LO = INT64_MIN;
inline constexpr std::int64_t INDEX_WRITE_HI = INT64_MAX;
inline constexpr std::int64_t INDEX_BIN_PARTS = 10;
inline constexpr std::int64_t INDEX_STEP = 100;  // 0.1 of an index value in thousandths
inline constexpr std::int64_t RATE_STEP = 10;
inline constexpr std::string_view RATE_UNIT_PREFIX = "万分率";
inline constexpr std::int64_t MAX_TICKS = 9007199254740991;  // 2^53 - 1
inline constexpr std::int64_t SPAN_PER_BIN = 1000;
inline constexpr std::string_view NOTE_NONE = "none";
inline constexpr std::string_view NOTE_FINE = "fine";
inline constexpr std::string_view NOTE_CLAMPED = "clamped";
inline constexpr std::string_view NOTE_SNAPPED = "snapped";
inline constexpr std::string_view NOTE_REVERTED = "reverted";

// The least and greatest value of a window.
using Window = std::pair<std::int64_t, std::int64_t>;

class Ticks {
 public:
  // FactorStatsError FACTOR_BINS_VALUE for a step below 1 or a tick count
  // out of bounds. `window` is the grid's window before narrowing (null:
  // no grid).
  Ticks(Bins bins, std::int64_t step, std::optional<Window> window);

  const Bins& bins() const { return bins_; }
  std::int64_t step() const { return step_; }
  std::int64_t n() const { return n_; }
  const std::vector<std::int64_t>& starts() const { return starts_; }
  const std::optional<Window>& grid() const { return grid_; }

  // BRIDGE_OP_BAD_ARGS for an index outside 0..n-1.
  std::size_t bin_of(std::int64_t t) const;
  std::int64_t value_at(std::int64_t t) const;
  std::int64_t left_pm(std::int64_t t) const;
  std::int64_t right_pm(std::int64_t t) const;
  // The tick whose value is v, or none.
  std::optional<std::int64_t> find(const mpz_class& v) const;
  // The tick a typed value settles on and the note (none, fine, snapped);
  // `p` is its exact value num/den (den > 0).
  std::pair<std::int64_t, std::string_view> locate(const mpz_class& v, bool exact,
                                                   const std::pair<mpz_class, mpz_class>& p) const;

 private:
  void check(std::int64_t t) const;

  Bins bins_;
  std::int64_t step_ = 1;
  std::optional<Window> grid_;
  std::vector<std::int64_t> starts_;
  std::vector<std::optional<std::int64_t>> first_grid_;
  std::int64_t n_ = 0;
};

// Whether the catalogue's unit text marks a rate column (basis points).
bool is_rate_column(const engine::ColumnMetaRow* row, const common::json& transform, std::string_view col);
std::int64_t step_of(const engine::ColumnMetaRow* row, std::string_view col, const common::json& transform,
                     std::int64_t scale);
// "1", "0.1", "10": the step at display scale, trailing zeros dropped.
std::string step_text(std::int64_t step, std::int64_t scale);
// The ticks of a popup row from its bins and scale; `index_window` is the
// least and greatest CSV value of an index column (none: no values).
Ticks ticks_of(const engine::ColumnMetaRow* row, std::string_view col, const Bins& bins, std::int64_t scale,
               const common::json& transform, const std::optional<Window>& index_window);

// The position row of a mode and two ticks (cell from the value sums).
// BRIDGE_OP_BAD_ARGS for a mode or index out of shape.
StateNumbers row_numbers(const ValueSums& sums, const Ticks& ticks, std::string_view mode, std::int64_t i,
                         std::int64_t j);

// A typed bound read at the display scale: the canonical value, whether the
// text had no finer digits than the column, and its exact value num/den.
struct TypedBound {
  std::optional<mpz_class> v;
  bool exact = false;
  std::pair<mpz_class, mpz_class> p{0, 1};
};
TypedBound read_bound(std::string_view text, std::int64_t scale);

struct Snapped {
  std::int64_t index = 0;
  std::string note;
};
// Settles a typed bound of side `which` (le, ge, lo, hi) from tick `cur`;
// `other` is the other knob (lo, hi only). BRIDGE_OP_BAD_ARGS out of shape.
Snapped snap_text(std::string_view text, std::string_view which, std::int64_t cur, std::optional<std::int64_t> other,
                  const Ticks& ticks, std::int64_t scale);

struct InitialState {
  std::string mode;
  std::int64_t i = 0, j = 0;
  std::string note;
  bool snapped = false;
};
InitialState initial_state(std::string_view lo_text, std::string_view hi_text, const Ticks& ticks, std::int64_t scale);

// The bins of an external index column from all its CSV values.
Bins index_bins(std::string_view col, const std::vector<std::int64_t>& values);

}  // namespace trv::screens::factor
