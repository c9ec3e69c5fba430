#pragma once
// Exact integer and rational arithmetic.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

namespace trv::common {

// Mathematical floor division and modulo (the result of mod has the sign of
// the divisor), as python3's // and %. Divisor must not be 0.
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
std::optional<std::int64_t> rate_bp(std::int64_t numerator, std::int64_t denominator);
// Average in tenths: floor((sum * 20 + count) / (2 * count)); nullopt when count == 0.
std::optional<std::int64_t> average_tenths(std::int64_t sum, std::int64_t count);

// Round a rational to the nearest integer, ties away from zero.
mpz_class round_half_up(const mpq_class& value);
// Round to `places` decimal places, ties away from zero, as a scaled integer
// (value * 10^places rounded).
mpz_class round_half_up_scaled(const mpq_class& value, int places);

// Exact decimal text ("-12.340", "1e3", "+.5") to a rational; nullopt when
// the text is not a plain decimal number (python3's decimal.Decimal syntax
// for finite values, ASCII only).
std::optional<mpq_class> parse_decimal(std::string_view text);
// A rational as decimal text with exactly `places` digits after the point,
// rounded half up (ties away from zero); "-0" never appears.
std::string format_decimal(const mpq_class& value, int places);

}  // namespace trv::common
