// Text helpers against python3: whitespace and strip, decimal digits, NFC,
// UTF-8 replacement and encoding boundaries; the escaping of outside text.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/errors.hpp"
#include "tests/common/vectors.hpp"

namespace trv::common {
namespace {

using test::from_hex;
using test::read_vectors;

TEST(Text, WhitespaceSetMatchesPythonOverAllCodePoints) {
  std::set<char32_t> spaces;
  for (const auto& r : read_vectors("whitespace.txt")) spaces.insert(static_cast<char32_t>(std::stoul(r[0], nullptr, 16)));
  // A spot check of the table itself: ideographic space, no-break space, a control separator and
  // next line must be present before the table is used as the reference.
  ASSERT_TRUE(spaces.count(0x3000) && spaces.count(0xA0) && spaces.count(0x1C) && spaces.count(0x85));
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // The sweep includes the surrogate range. ASSERT stops at the first difference, where EXPECT
    // could report over a million code points.
    ASSERT_EQ(is_unicode_space(cp), spaces.count(cp) == 1) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(Text, StripMatchesPython) {
  for (const auto& r : read_vectors("strip.tsv")) {
    // Fields are stored as hex so that blanks, tabs and line ends in the samples survive the
    // tab-separated format. The later columns hold the results of strip, lstrip and rstrip in that
    // order.
    const std::string in = from_hex(r[0]);
    EXPECT_EQ(strip(in), from_hex(r[1])) << r[0];
    EXPECT_EQ(lstrip(in), from_hex(r[2])) << r[0];
    EXPECT_EQ(rstrip(in), from_hex(r[3])) << r[0];
  }
}

TEST(Text, StripKeepsInvalidBytesAndAsciiStripKeepsUnicodeBlanks) {
  // The last three bytes are U+3000 and are removed, while the lone 0xFF decodes to nothing and
  // therefore counts as content.
  EXPECT_EQ(strip(" \xff\xe3\x80\x80"), "\xff");
  EXPECT_EQ(strip("\xe3\x80 x\xe3\x80\x80"), "\xe3\x80 x");  // a cut ideographic space is not a blank
  EXPECT_EQ(strip_ascii(" \t\u3000\u99ac\u00a0\r\n"), "\u3000\u99ac\u00a0");
  EXPECT_EQ(strip_ascii("\v\f "), "");
}

TEST(Text, DecimalDigitValuesMatchPython) {
  std::size_t nd = 0;
  for (const auto& r : read_vectors("digits.tsv")) {
    const auto cp = static_cast<char32_t>(std::stoul(r[0], nullptr, 16));
    // A dash marks a code point without a decimal value. The other rows are counted, so a table
    // that lost its digits fails the minimum below.
    if (r[1] == "-") {
      EXPECT_EQ(decimal_digit_value(cp), std::nullopt) << r[0];
    } else {
      ++nd;
      EXPECT_EQ(decimal_digit_value(cp), std::stoi(r[1])) << r[0];
    }
  }
  EXPECT_GT(nd, 600u);
  // One value above the Unicode range and one surrogate give no digit value, without an error.
  EXPECT_EQ(decimal_digit_value(0x110000), std::nullopt);
  EXPECT_EQ(decimal_digit_value(0xD800), std::nullopt);
}

TEST(Text, AsciiDigits) {
  EXPECT_TRUE(is_ascii_digits("0123456789"));
  // U+FF11 is a fullwidth one: a decimal digit in Unicode, but not an ASCII one. The empty string
  // is refused too.
  for (const char* s : {"", "12a", " 1", "-1", "\uff11", "1.0"}) EXPECT_FALSE(is_ascii_digits(s)) << s;
}

TEST(Text, NfcMatchesPython) {
  for (const auto& r : read_vectors("nfc.tsv")) {
    const std::string in = from_hex(r[0]), want = from_hex(r[1]);
    EXPECT_EQ(nfc(in), want) << r[0];
    // is_nfc must agree with what nfc would change, and normalised output must itself pass the
    // check.
    EXPECT_EQ(is_nfc(in), in == want) << r[0];
    EXPECT_TRUE(is_nfc(want)) << r[1];
  }
  // 0xCC opens a two-byte sequence that is cut off here, so the input is refused, not repaired.
  EXPECT_THROW(nfc("e\xcc"), ValueError);
  EXPECT_THROW(is_nfc("\xff"), ValueError);
}

TEST(Text, Utf8ReplacementMatchesPython) {
  for (const auto& r : read_vectors("utf8_replace.tsv")) {
    const std::string in = from_hex(r[0]);
    const bool valid = r[2] == "1";
    EXPECT_EQ(utf8_replace_invalid(in), from_hex(r[1])) << r[0];
    EXPECT_EQ(is_valid_utf8(in), valid) << r[0];
    // Valid input must survive the trip through UTF-32 unchanged. Invalid input is only repaired
    // by utf8_replace_invalid; the strict decoder throws.
    if (valid) {
      const std::u32string cps = utf8_to_u32(in);
      EXPECT_EQ(u32_to_utf8(cps), in) << r[0];
      EXPECT_EQ(code_point_length(in), cps.size()) << r[0];
    } else {
      EXPECT_THROW(utf8_to_u32(in), ValueError) << r[0];
    }
  }
}

TEST(Text, EncodingBoundariesAndNonScalarValues) {
  // Both sides of each change in encoded length: 0x7F takes one byte and 0x80 two, 0x7FF two and
  // 0x800 three, 0xFFFF three and 0x10000 four. 0xD7FF and 0xE000 enclose the surrogates.
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_EQ(utf8_to_u32(s), std::u32string(1, cp));
  }
  std::string s;
  EXPECT_THROW(append_utf8(s, 0xD800), ValueError);
  EXPECT_THROW(append_utf8(s, 0xDFFF), ValueError);
  EXPECT_THROW(append_utf8(s, 0x110000), ValueError);
  EXPECT_THROW(u32_to_utf8(U"a\xDC00"), ValueError);
  // Eight bytes (3 + 4 + 1) count as three code points.
  EXPECT_EQ(code_point_length("\u99ac\U0001F40Ea"), 3u);
}

// The quoted form is checked against python3's repr() through the literal
// vectors of json_values_test.cpp; here the bare form and the bytes repr()
// never sees.
TEST(Text, EscapeTextShowsWhatATerminalWouldHide) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"printable text unchanged", "2024010606010101 速度指数 'a\\b'", "2024010606010101 速度指数 'a\\b'"},
      {"byte-order mark", "\xEF\xBB\xBF" "2024010606010101", "\\ufeff2024010606010101"},
      {"controls and escape sequence", "a\tb\r\n\x1b[2J\x7f", "a\\tb\\r\\n\\x1b[2J\\x7f"},
      {"nul byte", std::string("a\0b", 3), "a\\x00b"},
      {"bytes that are not UTF-8", "ok\xFF\xFE\xC3", "ok\\xff\\xfe\\xc3"},
      {"encoded surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"invisible and astral marks", "\u200b\u3000\U000E0001", "\\u200b\\u3000\\U000e0001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_text(c.in), c.out) << c.name;
    // The bare form leaves backslashes alone, so escaping text a second time changes nothing.
    EXPECT_EQ(escape_text(escape_text(c.in)), c.out) << c.name << " (escaped twice)";
  }
  // With a quote character given, both that quote and backslashes are escaped, so this form would
  // grow if applied twice.
  EXPECT_EQ(escape_text("it's a\\b", '\''), "it\\'s a\\\\b");
}

}  // namespace
}  // namespace trv::common
