#pragma once
// Exact integer and rational arithmetic.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

namespace trv::common {

// Mathematical floor division and modulo (the result of mod has the sign of
// the divisor), as python3's // and %. A zero divisor throws ValueError, and
// so does the one int64 quotient that overflows (INT64_MIN / -1).
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);
mpz_class floor_div(const mpz_class& a, const mpz_class& b);
mpz_class floor_mod(const mpz_class& a, const mpz_class& b);

// Overflow-checked int64 operations: nullopt on overflow.
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b);
// Value of an mpz if it fits in int64.
std::optional<std::int64_t> to_int64(const mpz_class& v);

// Rate in basis points: floor((num * 20000 + den) / (2 * den)); nullopt when den == 0.
// Computed in 128 bits; a result outside int64 throws ValueError. Range checks
// (0..10000) are the caller's.
std::optional<std::int64_t> rate_bp(std::int64_t numerator, std::int64_t denominator);
// Average in tenths: floor((sum * 20 + count) / (2 * count)); nullopt when count == 0.
// Computed in 128 bits; a result outside int64 throws ValueError.
std::optional<std::int64_t> average_tenths(std::int64_t sum, std::int64_t count);

// The fraction numerator / denominator in lowest terms with a positive
// denominator. Every rational made of two integers is made here: GMP's
// two-integer constructor keeps the pair as given, and a negative (or
// unreduced) denominator corrupts memory in the arithmetic that follows.
// A zero denominator throws ValueError.
mpq_class rational(const mpz_class& numerator, const mpz_class& denominator);
mpq_class rational(std::int64_t numerator, std::int64_t denominator);

// Round a rational to the nearest integer, ties away from zero.
mpz_class round_half_up(const mpq_class& value);
// Round to `places` decimal places, ties away from zero, as a scaled integer
// (value * 10^places rounded). Negative places throw ValueError.
mpz_class round_half_up_scaled(const mpq_class& value, int places);

// Largest exponent magnitude parse_decimal accepts on a non-zero value, so
// that a text like "1e999999999" cannot demand a huge power of ten.
inline constexpr std::int64_t kMaxDecimalExponent = 100000;

// Exact decimal text ("-12.340", "1e3", "+.5", "5.") to a rational; nullopt
// when the text is not a plain decimal number: python3's decimal.Decimal
// syntax for finite values, ASCII only, with no surrounding blanks and no
// '_' (so "NaN", "Infinity", " 1", "1_0" and full-width digits are refused),
// and an exponent within kMaxDecimalExponent unless the value is zero.
std::optional<mpq_class> parse_decimal(std::string_view text);
// A rational as decimal text with exactly `places` digits after the point,
// rounded half up (ties away from zero); "-0" never appears (a negative value
// that rounds to zero prints without a sign). Negative places throw ValueError.
std::string format_decimal(const mpq_class& value, int places);

}  // namespace trv::common
