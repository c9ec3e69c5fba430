/*
 * Does exact integer, rational and decimal-text arithmetic without ever passing through floating
 * point. The int64 functions compute in 128 bits and narrow the result at the end, while values
 * without a size bound use GMP integers and rationals. Decimal text becomes an exact rational in
 * parse_decimal, and format_decimal turns one back into text, rounding once through
 * round_half_up_scaled. Breaking a precondition, such as a zero divisor in floor_div, throws
 * ValueError; an ordinary lack of a result, such as a rate over zero or malformed text, is
 * nullopt.
 */
#include "common/numeric.hpp"

#include <limits>

#include "common/errors.hpp"

namespace trv::common {
namespace {

using i128 = __int128;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// C++ division truncates toward zero, so an inexact quotient of operands with unlike signs is one
// too high: -7 / 2 gives -3 and is lowered to -4.
i128 floor_div128(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t narrow(i128 v, const char* what) {
  if (v < kMin || v > kMax) throw ValueError(std::string(what) + ": result outside int64");
  return static_cast<std::int64_t>(v);
}

mpz_class pow10(unsigned long n) {
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, n);
  return r;
}

// Must run before the cast to unsigned long, which would turn a negative count into an enormous
// power of ten.
void require_places(int places, const char* what) {
  if (places < 0) throw ValueError(std::string(what) + ": negative number of places");
}

}  // namespace

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("floor_div: division by zero");
  // The one quotient that does not fit is the lowest int64 divided by -1; narrow refuses it.
  return narrow(floor_div128(a, b), "floor_div");
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("floor_mod: division by zero");
  const i128 q = floor_div128(a, b);
  // The remainder takes the divisor's sign and is smaller in magnitude, so the cast cannot lose
  // bits: for -7 and 3, q is -3 and the result 2.
  return static_cast<std::int64_t>(static_cast<i128>(a) - q * b);
}

mpz_class floor_div(const mpz_class& a, const mpz_class& b) {
  if (sgn(b) == 0) throw ValueError("floor_div: division by zero");
  mpz_class q;
  mpz_fdiv_q(q.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
  return q;
}

mpz_class floor_mod(const mpz_class& a, const mpz_class& b) {
  if (sgn(b) == 0) throw ValueError("floor_mod: division by zero");
  mpz_class r;
  mpz_fdiv_r(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
  return r;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> to_int64(const mpz_class& v) {
  static_assert(sizeof(long) == sizeof(std::int64_t));
  // mpz_get_si would silently drop high bits of a larger value, so the fit is tested first.
  if (!mpz_fits_slong_p(v.get_mpz_t())) return std::nullopt;
  return static_cast<std::int64_t>(mpz_get_si(v.get_mpz_t()));
}

std::optional<std::int64_t> rate_bp(std::int64_t numerator, std::int64_t denominator) {
  if (denominator == 0) return std::nullopt;
  const i128 d = static_cast<i128>(denominator);
  // Adds a half before flooring: floor(10000n/d + 1/2), over the common denominator 2d. For 2/3
  // that is floor(40003 / 6) = 6667. Exact halves go toward positive infinity, unlike in
  // round_half_up.
  return narrow(floor_div128(static_cast<i128>(numerator) * 20000 + d, 2 * d), "rate_bp");
}

std::optional<std::int64_t> average_tenths(std::int64_t sum, std::int64_t count) {
  if (count == 0) return std::nullopt;
  const i128 c = static_cast<i128>(count);
  // Same scheme in tenths: a sum of 7 over 4 gives floor(144 / 8) = 18, that is 1.8.
  return narrow(floor_div128(static_cast<i128>(sum) * 20 + c, 2 * c), "average_tenths");
}

mpq_class rational(const mpz_class& numerator, const mpz_class& denominator) {
  if (sgn(denominator) == 0) throw ValueError("rational: zero denominator");
  mpq_class value(numerator, denominator);
  // GMP's rational arithmetic and comparison require lowest terms and a positive denominator; 6/-4
  // becomes -3/2.
  value.canonicalize();
  return value;
}

mpq_class rational(std::int64_t numerator, std::int64_t denominator) {
  return rational(mpz_class(std::to_string(numerator)), mpz_class(std::to_string(denominator)));
}

// Halves go away from zero: for -5/2, (10 + 2) / 4 is 3, and the result -3.
mpz_class round_half_up(const mpq_class& value) {
  // |v| rounded is floor((2|n| + d) / 2d); the sign is put back after.
  mpz_class n = abs(value.get_num());
  const mpz_class& d = value.get_den();
  mpz_class q = (2 * n + d) / (2 * d);  // both positive: truncation is floor
  if (sgn(value) < 0) q = -q;
  return q;
}

mpz_class round_half_up_scaled(const mpq_class& value, int places) {
  require_places(places, "round_half_up_scaled");
  mpq_class scaled = value * mpq_class(pow10(static_cast<unsigned long>(places)));
  return round_half_up(scaled);
}

// Accepts only text that matches the grammar to its end, blanks included in what is refused. The
// digits form one integer, scaled by the exponent less the fraction's length: "-1.25e1" gives 125,
// scale 1 - 2 = -1, hence -25/2.
std::optional<mpq_class> parse_decimal(std::string_view text) {
  // [sign] (digits ["." [digits]] | "." digits) [("e"|"E") [sign] digits]
  std::size_t i = 0;
  const std::size_t n = text.size();
  const auto digit = [&](std::size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string coefficient;
  std::size_t int_digits = 0, frac_digits = 0;
  while (digit(i)) {
    coefficient.push_back(text[i++]);
    ++int_digits;
  }
  if (i < n && text[i] == '.') {
    ++i;
    while (digit(i)) {
      coefficient.push_back(text[i++]);
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (!digit(i)) return std::nullopt;
    while (digit(i)) {
      // Saturate: anything past the limit is refused below unless the value is 0.
      if (exponent <= kMaxDecimalExponent) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  // The explicit base keeps leading zeros from being read as an octal prefix.
  const mpz_class coef(coefficient, 10);
  // Tested before the exponent limit, so zero with a huge exponent is still 0.
  if (sgn(coef) == 0) return mpq_class(0);
  if (exponent > kMaxDecimalExponent || exponent < -kMaxDecimalExponent) return std::nullopt;
  const std::int64_t scale = exponent - static_cast<std::int64_t>(frac_digits);
  mpq_class v;
  if (scale >= 0) {
    v = mpq_class(coef * pow10(static_cast<unsigned long>(scale)));
  } else {
    v = rational(coef, pow10(static_cast<unsigned long>(-scale)));
  }
  if (negative) v = -v;
  return v;
}

std::string format_decimal(const mpq_class& value, int places) {
  require_places(places, "format_decimal");
  const mpz_class scaled = round_half_up_scaled(value, places);
  std::string digits = mpz_class(abs(scaled)).get_str(10);
  const auto p = static_cast<std::size_t>(places);
  // Pads so that at least one digit stands before the point: 5 with two places becomes "005", then
  // "0.05".
  if (digits.size() <= p) digits.insert(0, p + 1 - digits.size(), '0');
  std::string out;
  // The sign comes from the rounded number, so -0.001 with two places prints "0.00", not "-0.00".
  if (sgn(scaled) < 0) out.push_back('-');
  out.append(digits, 0, digits.size() - p);
  if (p > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - p, p);
  }
  return out;
}

}  // namespace trv::common
