/*
 * Numbers the values a bound can take as ticks and converts between ticks, stored values and typed
 * text. Ticks lays them out bin by bin: the lower edge, the multiples of the step strictly inside,
 * then the upper edge. row_numbers turns two ticks into bounds, positions, button flags and sums,
 * while snap_text and initial_state go the other way through read_bound and Ticks::locate. Typed
 * numbers are held as exact fractions and the arithmetic uses 128-bit or GMP integers, so no step
 * depends on floating-point rounding.
 */
#include "screens/popup/factor_ticks.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/column_choice.hpp"

namespace trv::screens::factor {

using common::json;
using i128 = __int128;

namespace {

constexpr std::string_view BAD_ARGS = "BRIDGE_OP_BAD_ARGS";

// Meant for wrong modes and positions from the caller. Text that cannot be read as a number is not
// an error; snap_text answers it with a note.
[[noreturn]] void bad_args(const std::string& detail) { throw FactorStatsError(std::string(BAD_ARGS), detail); }

// C++ division rounds toward zero, which is wrong for negative values here: -7 / 5 gives -1, and
// the correction makes it -2.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The least multiple of `step` at or above a, and the greatest at or below b.
i128 ceil_mult(i128 a, i128 step) { return -floor_div(-a, step) * step; }
// The step must be positive. With step 5, -7 goes down to -10 here and up to -5 in ceil_mult.
i128 floor_mult(i128 b, i128 step) { return floor_div(b, step) * step; }

// The GMP classes have no constructor for 128-bit integers, so the magnitude is passed as two
// 64-bit halves and the sign put back at the end.
mpz_class mpz_of(i128 v) {
  const bool neg = v < 0;
  // Adding 1 before negating keeps the least 128-bit value from overflowing.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  mpz_class out = static_cast<unsigned long>(static_cast<std::uint64_t>(u >> 64));
  out <<= 64;
  out += static_cast<unsigned long>(static_cast<std::uint64_t>(u));
  return neg ? mpz_class(-out) : out;
}

bool fits_i64(const mpz_class& v) { return v >= mpz_of(INT64_MIN) && v <= mpz_of(INT64_MAX); }

// Call it after fits_i64; a larger number would lose its high bits.
std::int64_t i64_of(const mpz_class& v) { return static_cast<std::int64_t>(v.get_si()); }

// Orders the notes by strength so that initial_state can report one for two bounds. No note, or an
// unlisted one, ranks lowest.
int note_rank(std::string_view note) {
  if (note == NOTE_FINE) return 1;
  if (note == NOTE_CLAMPED) return 2;
  if (note == NOTE_SNAPPED) return 3;
  return 0;
}

}  // namespace

// starts_ gets one entry more than there are bins: starts_[k] is the first tick of bin k and the
// last entry is the total. For a bin from 3 to 17 with step 5 and a wide enough window, g1 is 5,
// g2 is 15 and c is 3, so its five ticks are 3, 5, 10, 15 and 17.
Ticks::Ticks(Bins bins, std::int64_t step, std::optional<Window> window) : bins_(std::move(bins)), step_(step) {
  if (step < 1) throw FactorBinsError("FACTOR_BINS_VALUE", "刻みが正の整数でない: " + std::to_string(step));
  if (window) {
    // The window is cut to the writable range and rounded inward to multiples. If no multiple is
    // left, grid_ stays empty and the bins keep just their edges.
    const i128 lo = ceil_mult(std::max(window->first, bins_.write_lo), step);
    const i128 hi = floor_mult(std::min(window->second, bins_.write_hi), step);
    if (lo <= hi) grid_ = Window{static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
  }
  i128 total = 0;
  starts_.push_back(0);
  for (std::size_t k = 0; k < bins_.n; ++k) {
    const i128 a = bins_.lowers[k];
    const i128 b = bins_.uppers[k];
    std::optional<std::int64_t> first;
    i128 c = 0;
    if (grid_ && a != b) {
      // Both limits lie strictly between the edges, so an edge that is itself a multiple does not
      // become two ticks.
      const i128 g1 = std::max<i128>(floor_div(a, step) * step + step, grid_->first);
      const i128 g2 = std::min<i128>(ceil_mult(b, step) - step, grid_->second);
      if (g1 <= g2) {
        c = (g2 - g1) / step + 1;
        first = static_cast<std::int64_t>(g1);
      }
    }
    // A bin holding a single value has one tick, since its two edges coincide.
    total += a == b ? 1 : 2 + c;
    // Tested after each bin, before the total is narrowed to 64 bits and stored.
    if (total > MAX_TICKS) {
      throw FactorBinsError("FACTOR_BINS_VALUE", "刻みの数が多すぎる: " + bins_.col);
    }
    starts_.push_back(static_cast<std::int64_t>(total));
    first_grid_.push_back(first);
  }
  n_ = static_cast<std::int64_t>(total);
  if (n_ < static_cast<std::int64_t>(bins_.n)) {
    throw FactorBinsError("FACTOR_BINS_VALUE", "刻みの数が区間より少ない: " + bins_.col);
  }
}

void Ticks::check(std::int64_t t) const {
  if (t < 0 || t >= n_) bad_args("刻みの位置が範囲外: " + std::to_string(t));
}

// Finds the first start beyond t and steps back one. Since each bin has at least one tick, the
// starts strictly increase: with starts 0, 5 and 6, tick 4 is in bin 0 and tick 5 in bin 1.
std::size_t Ticks::bin_of(std::int64_t t) const {
  check(t);
  return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), t) - starts_.begin()) - 1;
}

std::int64_t Ticks::value_at(std::int64_t t) const {
  const std::size_t k = bin_of(t);
  const std::int64_t o = t - starts_[k];
  const std::int64_t c = starts_[k + 1] - starts_[k];
  // Testing the lower edge first also settles the bin with one tick, where o and c - 1 are both 0.
  if (o == 0) return bins_.lowers[k];
  if (o == c - 1) return bins_.uppers[k];
  // Reached only by ticks between the edges, and these exist only where first_grid_ is set. In the
  // bin from 3 to 17, offset 2 gives 5 + 1 * 5 = 10.
  return static_cast<std::int64_t>(static_cast<i128>(*first_grid_[k]) + static_cast<i128>(o - 1) * step_);
}

// Bins are drawn equally wide whatever range they cover, and a bin's ticks share its width evenly.
// The third of five ticks in bin 2 starts two fifths of the way into that bin.
std::int64_t Ticks::left_pm(std::int64_t t) const {
  const std::size_t k = bin_of(t);
  const i128 o = t - starts_[k];
  const i128 c = starts_[k + 1] - starts_[k];
  return static_cast<std::int64_t>(static_cast<i128>(k) * SPAN_PER_BIN + o * SPAN_PER_BIN / c);
}

// Equals left_pm of the next tick, so neighbouring ticks meet without a gap or an overlap, also
// across bins.
std::int64_t Ticks::right_pm(std::int64_t t) const {
  const std::size_t k = bin_of(t);
  const i128 o = t - starts_[k];
  const i128 c = starts_[k + 1] - starts_[k];
  return static_cast<std::int64_t>(static_cast<i128>(k) * SPAN_PER_BIN + (o + 1) * SPAN_PER_BIN / c);
}

// The inverse of value_at. A value that lies between two ticks gives nothing rather than the
// nearest one; that choice is left to locate.
std::optional<std::int64_t> Ticks::find(const mpz_class& value) const {
  if (!fits_i64(value)) return std::nullopt;
  const std::int64_t v = i64_of(value);
  if (v < bins_.write_lo || v > bins_.write_hi) return std::nullopt;
  const std::size_t k = bins_.index_of(v);
  if (v == bins_.lowers[k]) return starts_[k];
  if (v == bins_.uppers[k]) return starts_[k + 1] - 1;
  const std::optional<std::int64_t>& g1 = first_grid_[k];
  if (!g1) return std::nullopt;
  // Leaves out the two edges, so g2 is the last inner multiple.
  const i128 count = starts_[k + 1] - starts_[k] - 2;
  const i128 g2 = static_cast<i128>(*g1) + (count - 1) * step_;
  if (v < *g1 || v > g2 || (static_cast<i128>(v) - *g1) % step_ != 0) return std::nullopt;
  return static_cast<std::int64_t>(starts_[k] + 1 + (static_cast<i128>(v) - *g1) / step_);
}

// v is the typed number as a stored integer and p the same number as a fraction with a positive
// denominator. Range tests use v, while distances use p, so digits lost in v still decide which
// tick is nearer.
std::pair<std::int64_t, std::string_view> Ticks::locate(const mpz_class& v, bool exact,
                                                        const std::pair<mpz_class, mpz_class>& p) const {
  // Beyond the writable range the answer is the first or last tick, however far away the number
  // is.
  if (v < mpz_of(bins_.write_lo)) return {0, NOTE_SNAPPED};
  if (v > mpz_of(bins_.write_hi)) return {n_ - 1, NOTE_SNAPPED};
  if (exact) {
    if (const std::optional<std::int64_t> t = find(v)) return {*t, NOTE_NONE};
  }
  const mpz_class& num = p.first;
  const mpz_class& den = p.second;
  if (!grid_) {
    // |num/den - lo| < |hi - num/den|, compared over the common denominator.
    const mpz_class to_lo = abs(num - mpz_of(bins_.write_lo) * den);
    const mpz_class to_hi = abs(mpz_of(bins_.write_hi) * den - num);
    // Without a grid the choice is between the two ends of the whole range, not the nearest bin
    // edge; a tie goes to the upper end.
    return {to_lo < to_hi ? 0 : n_ - 1, NOTE_SNAPPED};
  }
  const mpz_class glo = grid_->first;
  const mpz_class ghi = grid_->second;
  if (v >= glo && v <= ghi) {
    const mpz_class step = step_;
    mpz_class g_lo;
    // Rounds the fraction down to a multiple of the step, also for negative numbers, so that g_lo
    // and g_hi enclose it.
    mpz_fdiv_q(g_lo.get_mpz_t(), num.get_mpz_t(), mpz_class(step * den).get_mpz_t());
    g_lo *= step;
    const bool multiple = g_lo * den == num;
    mpz_class g_hi = multiple ? g_lo : mpz_class(g_lo + step);
    // The fraction can lie slightly outside the grid although v is inside, so both neighbours are
    // pulled back in.
    g_lo = std::clamp(g_lo, glo, ghi);
    g_hi = std::clamp(g_hi, glo, ghi);
    const mpz_class d_lo = abs(num - g_lo * den);
    const mpz_class d_hi = abs(g_hi * den - num);
    // A tie goes away from zero: with step 5, 12.5 becomes 15 and -12.5 becomes -15.
    mpz_class g = d_lo < d_hi ? g_lo : d_hi < d_lo ? g_hi : (num >= 0 ? g_hi : g_lo);
    // The lookup finds a tick because a multiple inside the grid is either a bin edge or one of
    // the inner ticks.
    return {*find(g), NOTE_FINE};
  }
  return {*find(v < glo ? glo : ghi), NOTE_FINE};
}

// A transformed value no longer has the column's unit, so its unit text is not consulted.
bool is_rate_column(const engine::ColumnMetaRow* row, const json& transform, std::string_view col) {
  if (builder_core::transform_kind(transform) || engine::is_index_column(col) || row == nullptr) return false;
  return common::strip(row->unit_scale).starts_with(RATE_UNIT_PREFIX);
}

std::int64_t step_of(const engine::ColumnMetaRow* row, std::string_view col, const json& transform,
                     std::int64_t scale) {
  if (!builder_core::transform_kind(transform)) {
    if (engine::is_index_column(col)) return INDEX_STEP;
    if (is_rate_column(row, transform, col)) return RATE_STEP;
  }
  // A tenth of the display unit, but at least one stored unit: scale 100 gives 10, scale 10 gives
  // 1, and so does scale 1.
  return scale >= 10 ? scale / 10 : 1;
}

std::string step_text(std::int64_t step, std::int64_t scale) {
  std::string text = builder_core::format_display_number(mpz_class(step), scale);
  // Zeros are cut only after a decimal point, so 0.50 becomes 0.5 and 1.0 becomes 1, while 10
  // keeps its zero.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

Ticks ticks_of(const engine::ColumnMetaRow* row, std::string_view col, const Bins& bins, std::int64_t scale,
               const json& transform, const std::optional<Window>& index_window) {
  const std::int64_t step = step_of(row, col, transform, scale);
  std::optional<Window> window = Window{bins.write_lo, bins.write_hi};
  if (engine::is_index_column(col) && !builder_core::transform_kind(transform)) {
    // An untransformed index column has a very wide writable range, so its grid covers just the
    // window given. Without one its ticks are the bin edges alone.
    window.reset();
    if (index_window) {
      // Rounded outward so that both ends of the window are covered. That can pass the 64-bit
      // limits, hence the clamping; the constructor rounds inward again.
      const i128 lo = floor_mult(index_window->first, step);
      const i128 hi = ceil_mult(index_window->second, step);
      window = Window{static_cast<std::int64_t>(std::max<i128>(lo, INT64_MIN)),
                      static_cast<std::int64_t>(std::min<i128>(hi, INT64_MAX))};
    }
  }
  return Ticks(bins, step, window);
}

// Modes le and ge have one movable end, and the fixed one must be passed as the first or last
// tick. In a range i may equal j, which selects a single tick.
StateNumbers row_numbers(const ValueSums& sums, const Ticks& ticks, std::string_view mode, std::int64_t i,
                         std::int64_t j) {
  const std::int64_t last = ticks.n() - 1;
  if (mode != "le" && mode != "ge" && mode != "range") bad_args("mode が違う: " + std::string(mode));
  if (i < 0 || i > last || j < 0 || j > last) bad_args("刻みの位置が範囲外");
  if (mode == "le" && i != 0) bad_args("le の i は 0");
  if (mode == "ge" && j != last) bad_args("ge の j は最後");
  if (mode == "range" && i > j) bad_args("range の i が j を越える");
  StateNumbers out;
  out.mode = mode;
  out.i = i;
  out.j = j;
  // The open side takes the writable limit itself instead of the value of a tick.
  out.lo = mode == "le" ? ticks.bins().write_lo : ticks.value_at(i);
  out.hi = mode == "ge" ? ticks.bins().write_hi : ticks.value_at(j);
  out.shade = {static_cast<std::int64_t>(ticks.bin_of(i)), static_cast<std::int64_t>(ticks.bin_of(j))};
  out.span = {ticks.left_pm(i), ticks.right_pm(j)};
  out.cell = sums.between(out.lo, out.hi);
  if (mode == "range") {
    // In a range the two ends block each other: the lower one can rise and the upper one can fall
    // only while i is less than j.
    out.flags = {{"lo_minus_ok", i > 0}, {"lo_plus_ok", i < j}, {"hi_minus_ok", j > i}, {"hi_plus_ok", j < last}};
  } else if (mode == "le") {
    out.flags = {{"minus_ok", j > 0}, {"plus_ok", j < last}};
  } else {
    out.flags = {{"minus_ok", i > 0}, {"plus_ok", i < last}};
  }
  return out;
}

// A result without v means that the text could not be read. For 12.34 at scale 10 the digits are
// 1234 and den is 100, so num is 12340 and the fraction is 123.4 stored units.
TypedBound read_bound(std::string_view text, std::int64_t scale) {
  TypedBound out;
  try {
    const std::optional<mpz_class> v = builder_core::parse_display_number(text, scale);
    if (!v) return out;
    if (scale <= 1) {
      out.v = v;
      out.exact = true;
      out.p = {*v, 1};
      return out;
    }
    std::string t = common::strip(text);
    for (std::size_t at; (at = t.find(builder_core::FULLWIDTH_DOT)) != std::string::npos;) {
      t.replace(at, builder_core::FULLWIDTH_DOT.size(), ".");
    }
    const bool negative = t.starts_with("-");
    if (t.starts_with("-") || t.starts_with("+")) t.erase(0, 1);
    const std::size_t dot = t.find('.');
    const std::optional<std::string> int_digits = builder_core::to_ascii_digits(t.substr(0, dot));
    const std::optional<std::string> frac_digits =
        builder_core::to_ascii_digits(dot == std::string::npos ? std::string() : t.substr(dot + 1));
    if (!int_digits || !frac_digits) return out;
    // The point is dropped and den keeps its position. An empty whole part counts as 0, so .5 is
    // read as 05 over 10.
    const std::string whole = (int_digits->empty() ? "0" : *int_digits) + *frac_digits;
    // The base is given because GMP would otherwise take a leading 0 as the mark of an octal
    // number.
    const mpz_class digits(whole, 10);
    mpz_class den = 1;
    for (std::size_t k = 0; k < frac_digits->size(); ++k) den *= 10;
    const mpz_class num = (negative ? mpz_class(-digits) : digits) * scale;
    const int places = builder_core::decimals_for_scale(scale);
    mpz_class power = 1;
    for (int k = 0; k < places; ++k) power *= 10;
    if (power == scale) {
      const std::string extra = frac_digits->size() > static_cast<std::size_t>(places)
                                    ? frac_digits->substr(static_cast<std::size_t>(places))
                                    : std::string();
      // Digits past the places the scale can hold do no harm if they are all zeros.
      out.exact = std::all_of(extra.begin(), extra.end(), [](char c) { return c == '0'; });
    } else {
      // A scale that is not this power of ten is exact when the fraction comes out as a whole
      // number.
      out.exact = num % den == 0;
    }
    out.v = v;
    out.p = {num, den};
  } catch (const std::exception&) {
    // Returns a fresh value so that nothing half filled gets out.
    return TypedBound{};
  }
  return out;
}

// For lo and hi the tick of the other end is required, and for le and ge it must be absent. The
// result is a valid tick in each case, at worst the current one.
Snapped snap_text(std::string_view text, std::string_view which, std::int64_t cur, std::optional<std::int64_t> other,
                  const Ticks& ticks, std::int64_t scale) {
  const std::int64_t last = ticks.n() - 1;
  if (which != "le" && which != "ge" && which != "lo" && which != "hi") bad_args("which が違う");
  if (cur < 0 || cur > last) bad_args("cur が刻みの位置でない");
  const bool pair = which == "lo" || which == "hi";
  if (pair && (!other || *other < 0 || *other > last)) bad_args("other が刻みの位置でない");
  if (!pair && other) bad_args("other は null");
  const TypedBound read = read_bound(text, scale);
  if (!read.v) return {cur, std::string(NOTE_REVERTED)};
  auto [index, note] = ticks.locate(*read.v, read.exact, read.p);
  std::string out_note(note);
  // An end typed past the other stops on it, and the clamped note replaces whatever locate
  // reported.
  if (which == "lo" && index > *other) {
    index = *other;
    out_note = NOTE_CLAMPED;
  }
  if (which == "hi" && index < *other) {
    index = *other;
    out_note = NOTE_CLAMPED;
  }
  return {index, out_note};
}

// Blank and unreadable texts both count as no bound, and no note tells them apart.
InitialState initial_state(std::string_view lo_text, std::string_view hi_text, const Ticks& ticks,
                           std::int64_t scale) {
  const auto read = [&](std::string_view text) -> std::optional<TypedBound> {
    if (common::strip(text).empty()) return std::nullopt;
    TypedBound b = read_bound(text, scale);
    if (!b.v) return std::nullopt;
    return b;
  };
  const std::optional<TypedBound> lo = read(lo_text);
  const std::optional<TypedBound> hi = read(hi_text);
  const std::int64_t last = ticks.n() - 1;
  InitialState out;
  std::vector<std::string_view> notes;
  const auto located = [&](const TypedBound& b) {
    auto [t, note] = ticks.locate(*b.v, b.exact, b.p);
    notes.push_back(note);
    return t;
  };
  if (!lo && !hi) {
    out = {"range", 0, last, "", false};
  } else if (!lo || *lo->v == ticks.bins().write_lo) {
    // A lower bound at the writable limit restricts nothing, so the state opens as le. This is
    // tested before ge, so two bounds at their limits also give le.
    out.mode = "le";
    out.i = 0;
    out.j = hi ? located(*hi) : last;
  } else if (!hi || *hi->v == ticks.bins().write_hi) {
    out.mode = "ge";
    out.i = located(*lo);
    out.j = last;
  } else {
    out.mode = "range";
    out.i = located(*lo);
    out.j = located(*hi);
    // Crossed bounds collapse onto the lower one.
    if (out.j < out.i) {
      out.j = out.i;
      notes.push_back(NOTE_CLAMPED);
    }
  }
  std::string_view strongest = NOTE_NONE;
  for (std::string_view note : notes) {
    if (note_rank(note) > note_rank(strongest)) strongest = note;
  }
  out.note = strongest;
  out.snapped = strongest != NOTE_NONE;
  return out;
}

// Without values, or when all are equal, there are no cuts and one bin covers the whole writable
// range.
Bins index_bins(std::string_view col, const std::vector<std::int64_t>& values) {
  Bins b;
  b.col = col;
  b.write_lo = INDEX_WRITE_LO;
  b.write_hi = INDEX_WRITE_HI;
  if (!values.empty()) {
    const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
    const i128 lo = *lo_it;
    const i128 hi = *hi_it;
    if (lo != hi) {
      const i128 raw = std::max<i128>(1, (hi - lo) / INDEX_BIN_PARTS);
      i128 step = 1;
      i128 best_gap = -1;
      // Picks the width 1, 2 or 5 times a power of ten that is nearest to raw. For raw 37 the gaps
      // are 17 for 20 and 13 for 50, so 50 wins. Candidates rise and the comparison is strict, so
      // a tie keeps the smaller: raw 15 gives 10.
      for (i128 power = 1; power <= raw * 10; power *= 10) {
        for (const i128 m : {1, 2, 5}) {
          const i128 candidate = m * power;
          if (candidate > raw * 10) break;
          const i128 gap = candidate > raw ? candidate - raw : raw - candidate;
          if (best_gap < 0 || gap < best_gap) {
            best_gap = gap;
            step = candidate;
          }
        }
      }
      // The first cut is the first multiple strictly above the least value. Values from 3 to 17
      // with step 5 are cut at 5, 10 and 15.
      for (i128 cut = floor_div(lo, step) * step + step; cut <= hi; cut += step) {
        b.cuts.push_back(static_cast<std::int64_t>(cut));
      }
      while (b.cuts.size() + 1 > MAX_STEPS) {
        std::vector<std::int64_t> kept;
        // Keeps every second cut, which roughly halves the bins, and repeats until they fit: nine
        // cuts become four.
        for (std::size_t k = 1; k < b.cuts.size(); k += 2) kept.push_back(b.cuts[k]);
        b.cuts = std::move(kept);
      }
    }
  }
  b.n = b.cuts.size() + 1;
  // A cut opens its bin and the bin before it ends one below, so the bins leave no gap. Cuts 5 and
  // 10 give write_lo to 4, 5 to 9, and 10 to write_hi.
  b.lowers.push_back(b.write_lo);
  for (const std::int64_t cut : b.cuts) {
    b.lowers.push_back(cut);
    b.uppers.push_back(cut - 1);
  }
  b.uppers.push_back(b.write_hi);
  return b;
}

}  // namespace trv::screens::factor
