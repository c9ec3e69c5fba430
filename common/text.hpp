#pragma once
// Unicode text helpers over UTF-8 strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trv::common {

// Whitespace as python3's str.isspace(): ASCII blanks, U+001C..U+001F, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);

// str.strip() / lstrip() / rstrip() with the full whitespace set. Bytes of
// an ill-formed UTF-8 sequence are kept as text (never stripped).
std::string strip(std::string_view utf8);
std::string lstrip(std::string_view utf8);
std::string rstrip(std::string_view utf8);
// Strip only ASCII blanks (space, \t, \n, \v, \f, \r).
std::string strip_ascii(std::string_view text);

// Decimal value 0..9 of a Unicode Nd character, else nullopt
// (python3's unicodedata.decimal).
std::optional<int> decimal_digit_value(char32_t cp);
bool is_ascii_digits(std::string_view text);  // non-empty and all 0-9
// A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// NFC normalisation (ICU). Invalid UTF-8 throws ValueError.
std::string nfc(std::string_view utf8);
bool is_nfc(std::string_view utf8);

// UTF-8 validity, decoding and repair.
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD as python3's bytes.decode("utf-8", "replace").
std::string utf8_replace_invalid(std::string_view bytes);
// Code points of valid UTF-8 (throws ValueError on invalid input). The
// encoders throw ValueError on surrogates and values above U+10FFFF.
std::u32string utf8_to_u32(std::string_view utf8);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);
// Outside text made safe to show: every character that python3 does not
// print (controls, format marks such as a byte-order mark, separators other
// than the blank, private use, unassigned) as \xNN, \uNNNN or \UNNNNNNNN,
// tab, line feed and carriage return as \t, \n and \r, and each byte of an
// ill-formed UTF-8 sequence as \xNN; everything else as it is. With a
// `quote`, that character and the backslash are escaped too (the body of a
// quoted literal); without one the result is the text itself whenever it is
// printable, and escaping it again changes nothing.
std::string escape_text(std::string_view bytes, char quote = '\0');
// Length in code points of valid UTF-8 (counts bytes that do not continue a
// sequence; not meaningful for invalid input).
std::size_t code_point_length(std::string_view utf8);

}  // namespace trv::common
