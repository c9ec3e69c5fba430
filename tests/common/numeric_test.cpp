// Integer arithmetic as python3 does it: floor division, checked operations,
// rates and averages, half-up rounding, and decimal parsing.
#include "common/numeric.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/errors.hpp"
#include "tests/common/vectors.hpp"

namespace trv::common {
namespace {

using test::from_hex;
using test::read_vectors;

// Checks 64-bit and GMP arithmetic, rounding and decimal parsing against rows of expected results,
// with hand-picked cases for the edges. Numbers travel as text in the rows, so values past 64 bits
// reach GMP unchanged. The word "overflow" in a result column means that the 64-bit call must
// throw, and "-" in the parsing rows means that the text must be refused. The two limits here
// serve the cases at the ends of the signed range.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t i64(const std::string& s) { return std::stoll(s); }

TEST(Numeric, FloorDivisionMatchesPython) {
  for (const auto& r : read_vectors("floor_div.tsv")) {
    const std::int64_t a = i64(r[0]), b = i64(r[1]);
    // With a divisor other than zero only kMin / -1 fails to fit, as it gives 2^63. The remainder
    // below is still checked for such a row: it is 0, and floor_mod must return it without
    // throwing.
    if (r[2] == "overflow") {
      EXPECT_THROW(floor_div(a, b), ValueError) << r[0] << " " << r[1];
    } else {
      EXPECT_EQ(floor_div(a, b), i64(r[2])) << r[0] << " " << r[1];
      EXPECT_EQ(floor_div(mpz_class(r[0]), mpz_class(r[1])), mpz_class(r[2])) << r[0] << " " << r[1];
    }
    EXPECT_EQ(floor_mod(a, b), i64(r[3])) << r[0] << " " << r[1];
    EXPECT_EQ(floor_mod(mpz_class(r[0]), mpz_class(r[1])), mpz_class(r[3])) << r[0] << " " << r[1];
  }
  // The same division has an exact answer in GMP, so only the 64-bit form may refuse it.
  EXPECT_EQ(floor_div(mpz_class(std::to_string(kMin)), mpz_class(-1)), mpz_class("9223372036854775808"));
  EXPECT_THROW(floor_div(1, 0), ValueError);
  EXPECT_THROW(floor_mod(1, 0), ValueError);
  EXPECT_THROW(floor_div(mpz_class(1), mpz_class(0)), ValueError);
  EXPECT_THROW(floor_mod(mpz_class(1), mpz_class(0)), ValueError);
}

TEST(Numeric, RationalsAreCanonical) {
  struct Case {
    std::string num, den;
    std::string want;  // "p/q" in lowest terms, q positive
  };
  const std::vector<Case> cases = {
      {"6", "4", "3/2"},   {"1", "-3", "-1/3"}, {"-2", "-4", "1/2"}, {"0", "-5", "0"},
      {"10", "10", "1"},   {"-7", "1", "-7"},   {"123456789012345678901234567890", "-10", "-12345678901234567890123456789"},
  };
  for (const Case& c : cases) {
    // GMP expects a rational in lowest terms with a positive denominator, and building an
    // mpq_class from two integers does not reduce it. rational has to do that, so 1/-3 becomes
    // -1/3.
    const mpq_class q = rational(mpz_class(c.num), mpz_class(c.den));
    EXPECT_EQ(q.get_str(), c.want) << c.num << "/" << c.den;
    EXPECT_GT(sgn(q.get_den()), 0);
    // Arithmetic over it stays sound: the sum with its negation is zero.
    EXPECT_EQ(q + (-q), 0);
  }
  EXPECT_EQ(rational(-1000, -3000), mpq_class("1/3"));
  EXPECT_EQ(format_decimal(rational(100000, -1000), 2), "-100.00");
  EXPECT_THROW(rational(1, 0), ValueError);
  EXPECT_THROW(rational(mpz_class(0), mpz_class(0)), ValueError);
}

TEST(Numeric, CheckedOperationsDetectOverflow) {
  EXPECT_EQ(checked_add(kMax - 1, 1), kMax);
  EXPECT_EQ(checked_add(kMax, 1), std::nullopt);
  EXPECT_EQ(checked_add(kMin, -1), std::nullopt);
  EXPECT_EQ(checked_sub(kMin + 1, 1), kMin);
  EXPECT_EQ(checked_sub(kMin, 1), std::nullopt);
  // 0 - kMin is 2^63, one more than kMax, though neither operand looks large next to the limit.
  EXPECT_EQ(checked_sub(0, kMin), std::nullopt);
  // 3037000499 is the largest integer whose square fits in 64 signed bits, so this product must
  // still succeed.
  EXPECT_EQ(checked_mul(-3037000499LL, 3037000499LL), -9223372030926249001LL);
  EXPECT_EQ(checked_mul(kMin, -1), std::nullopt);
  // kMax / 2 + 1 is 2^62, and twice that is 2^63, the first value that does not fit.
  EXPECT_EQ(checked_mul(kMax / 2 + 1, 2), std::nullopt);
  EXPECT_EQ(to_int64(mpz_class(std::to_string(kMin))), kMin);
  EXPECT_EQ(to_int64(mpz_class("9223372036854775808")), std::nullopt);
  EXPECT_EQ(to_int64(mpz_class("-9223372036854775809")), std::nullopt);
}

TEST(Numeric, RateAndAverageFormulasMatchPython) {
  for (const auto& r : read_vectors("rates.tsv")) {
    const std::int64_t n = i64(r[0]), d = i64(r[1]);
    if (r[2] == "overflow") {
      EXPECT_THROW(rate_bp(n, d), ValueError) << r[0] << "/" << r[1];
    } else {
      EXPECT_EQ(rate_bp(n, d), i64(r[2])) << r[0] << "/" << r[1];
    }
    // The rate and the average overflow independently, so each has its own expected column for the
    // same n and d.
    if (r[3] == "overflow") {
      EXPECT_THROW(average_tenths(n, d), ValueError) << r[0] << "/" << r[1];
    } else {
      EXPECT_EQ(average_tenths(n, d), i64(r[3])) << r[0] << "/" << r[1];
    }
  }
  // A zero denominator means no result, not an error, unlike floor_div, which throws.
  EXPECT_EQ(rate_bp(3, 0), std::nullopt);
  EXPECT_EQ(average_tenths(0, 0), std::nullopt);
}

TEST(Numeric, RoundingAndFormattingMatchDecimalRoundHalfUp) {
  for (const auto& r : read_vectors("decimal_round.tsv")) {
    const auto v = parse_decimal(r[0]);
    ASSERT_TRUE(v) << r[0];
    const int places = std::stoi(r[1]);
    EXPECT_EQ(format_decimal(*v, places), r[2]) << r[0] << " at " << places;
    EXPECT_EQ(round_half_up_scaled(*v, places), mpz_class(r[3])) << r[0] << " at " << places;
    // At zero places the scaled form and round_half_up must give the same integer.
    if (places == 0) {
      EXPECT_EQ(round_half_up(*v), mpz_class(r[3])) << r[0];
    }
  }
  // Non-decimal fractions: exact thirds and halves of odd numbers.
  EXPECT_EQ(round_half_up(rational(-7, 2)), -4);
  // Halves go away from zero on both sides: 7/2 gives 4 and -7/2 gives -4.
  EXPECT_EQ(round_half_up(rational(7, 2)), 4);
  EXPECT_EQ(format_decimal(rational(-2, 3), 2), "-0.67");
  // -1/300 is about -0.0033, which rounds to zero, and the zero is written without a minus sign.
  EXPECT_EQ(format_decimal(rational(-1, 300), 2), "0.00");
  EXPECT_THROW(format_decimal(mpq_class(1), -1), ValueError);
  EXPECT_THROW(round_half_up_scaled(mpq_class(1), -1), ValueError);
}

TEST(Numeric, ParseDecimalMatchesPythonSyntax) {
  for (const auto& r : read_vectors("decimal_parse.tsv")) {
    // The text is stored in hex so that blanks, tabs and other awkward bytes survive in a
    // tab-separated file.
    const std::string text = from_hex(r[0]);
    const auto v = parse_decimal(text);
    if (r[1] == "-") {
      EXPECT_FALSE(v) << "'" << text << "'";
    } else {
      ASSERT_TRUE(v) << "'" << text << "'";
      EXPECT_EQ(*v, mpq_class(r[1])) << "'" << text << "'";
    }
  }
}

TEST(Numeric, ParseDecimalBoundsTheExponent) {
  const auto big = parse_decimal("1e100000");
  ASSERT_TRUE(big);
  // 1e100000 is a one and 100000 zeros, held exactly. That exponent is the last one accepted, and
  // 100001 is refused.
  EXPECT_EQ(big->get_num().get_str().size(), 100001u);
  EXPECT_TRUE(parse_decimal("-1E-100000"));
  EXPECT_FALSE(parse_decimal("1e100001"));
  // This exponent does not fit 64 bits either; it must be refused and not wrap round to a small
  // one.
  EXPECT_FALSE(parse_decimal("1e-99999999999999999999999"));
  // Zero is exempt from the bound, since its value is 0 whatever the exponent.
  EXPECT_EQ(parse_decimal("0.000e99999999999999999999999"), mpq_class(0));
}

}  // namespace
}  // namespace trv::common
