/*
 * Decodes, checks, trims, normalises and escapes UTF-8 text. The functions that must recognise
 * ill-formed input share decode_step(), which reports one code point or one bad piece at a time,
 * and differ in what they do with a bad piece: refuse it, replace it, escape it or treat it as
 * ordinary text. append_utf8() is the encoder for the opposite direction. NFC work and character
 * categories come from ICU, and text is validated before it reaches the normaliser.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include "common/errors.hpp"

namespace trv::common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding. On a well-formed sequence `cp` is its code
// point; otherwise `length` covers the maximal subpart of the ill-formed
// sequence (at least one byte), the unit that python3's "replace" handler
// turns into one U+FFFD.
struct Step {
  char32_t cp;
  std::size_t length;
  bool valid;
};

// Requires i < s.size(). The lead byte supplies the top bits and each continuation byte adds six:
// for E2 82 AC, cp goes 0x2, 0x82, 0x20AC, and the length is 3. The returned length is at least 1,
// so callers that add it to their index always advance.
Step decode_step(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;          // no overlong forms
    if (b0 == 0xED) hi = 0x9F;          // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;          // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;          // nothing above U+10FFFF
  } else {
    // Stray continuation bytes (80 to BF), C0 and C1, which could only start overlong forms, and
    // F5 and above, which would exceed U+10FFFF.
    return {kReplacement, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // The text ends inside a sequence: a final E2 82 is reported as one bad piece of length 2.
    if (i + len >= s.size()) return {kReplacement, len, false};
    const unsigned char b = byte(i + len);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, so it begins the next step. In E2 41 the E2 is a bad
    // piece of length 1 and the 41 is then read as 'A'.
    if (b < min || b > max) return {kReplacement, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

// The range from tab to carriage return covers 0x09 to 0x0D. The separators 0x1C to 0x1F are blank
// for is_unicode_space() but not here.
bool is_ascii_blank(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Byte range [begin, end) of the text without surrounding whitespace. Bytes
// of an ill-formed sequence count as text, never as whitespace.
std::pair<std::size_t, std::size_t> strip_bounds(std::string_view s, bool left, bool right) {
  // A single forward pass finds both ends: begin stops at the first non-space and end moves behind
  // each later one. For "  a b " the result is [2, 5), so the inner space stays. Going forward
  // avoids having to decode UTF-8 backwards.
  std::size_t begin = 0, end = 0;
  std::size_t i = 0;
  bool leading = true;
  while (i < s.size()) {
    const Step st = decode_step(s, i);
    const bool space = st.valid && is_unicode_space(st.cp);
    if (!space) {
      if (leading) {
        begin = i;
        leading = false;
      }
      end = i + st.length;
    }
    i += st.length;
  }
  if (leading) return {0, 0};  // only whitespace: empty from either side
  if (!left) begin = 0;
  if (!right) end = s.size();
  return {begin, end};
}

// ICU owns this shared instance; callers must not delete it.
const icu::Normalizer2& nfc_instance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || n == nullptr) {
    throw Error(std::string("ICU NFC normaliser unavailable: ") + u_errorName(status));
  }
  return *n;
}

void require_valid(std::string_view utf8, const char* what) {
  if (!is_valid_utf8(utf8)) throw ValueError(std::string(what) + ": invalid UTF-8");
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before the zero-width space U+200B, which does not count as whitespace.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string strip(std::string_view utf8) {
  const auto [b, e] = strip_bounds(utf8, true, true);
  return std::string(utf8.substr(b, e - b));
}

std::string lstrip(std::string_view utf8) {
  const auto [b, e] = strip_bounds(utf8, true, false);
  return std::string(utf8.substr(b, e - b));
}

std::string rstrip(std::string_view utf8) {
  const auto [b, e] = strip_bounds(utf8, false, true);
  return std::string(utf8.substr(b, e - b));
}

// Works on bytes and needs no valid UTF-8. Bytes of multi-byte characters are never blank here, so
// a no-break space (C2 A0) stays.
std::string strip_ascii(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_ascii_blank(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_ascii_blank(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::optional<int> decimal_digit_value(char32_t cp) {
  if (cp > 0x10FFFF) return std::nullopt;
  const auto c = static_cast<UChar32>(cp);
  // The category test admits decimal digits of any script but not other numerals: U+0663 gives 3,
  // while the superscript two U+00B2 gives nullopt.
  if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
  const int32_t v = u_charDigitValue(c);
  if (v < 0 || v > 9) return std::nullopt;
  return v;
}

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Changes only A to Z, whatever the locale. Bytes of multi-byte UTF-8 characters are outside that
// range and pass unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Composes sequences where a single form exists: "e" followed by U+0301 (65 CC 81) becomes U+00E9
// (C3 A9). Invalid UTF-8 throws.
std::string nfc(std::string_view utf8) {
  require_valid(utf8, "nfc");
  const icu::Normalizer2& n = nfc_instance();
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece in(utf8.data(), static_cast<int32_t>(utf8.size()));
  // Text already in NFC is copied without running the normaliser.
  if (n.isNormalizedUTF8(in, status) && U_SUCCESS(status)) return std::string(utf8);
  // ICU functions return at once when handed a failure status, so an error from the quick check
  // must be cleared before normalising.
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(utf8.size());
  icu::StringByteSink<std::string> sink(&out);
  n.normalizeUTF8(0, in, sink, nullptr, status);
  if (U_FAILURE(status)) throw ValueError(std::string("nfc: ") + u_errorName(status));
  return out;
}

bool is_nfc(std::string_view utf8) {
  require_valid(utf8, "is_nfc");
  UErrorCode status = U_ZERO_ERROR;
  const bool yes = nfc_instance().isNormalizedUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), status);
  if (U_FAILURE(status)) throw ValueError(std::string("is_nfc: ") + u_errorName(status));
  return yes;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII eight bytes at a time: most text checked here is ASCII.
    std::uint64_t word;
    // The mask tests the top bit of all eight bytes, whatever the byte order, and memcpy avoids an
    // unaligned read. A block with any non-ASCII byte falls through to the single steps below, so
    // decode_step() starts on the first such byte and not inside a character.
    if (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = decode_step(bytes, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

// Each bad piece becomes one U+FFFD: 61 FF 62 gives "a", U+FFFD, "b", and a truncated E2 82 gives
// one, not two. The result can be longer than the input, since the replacement takes three bytes.
std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = decode_step(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.length));
    } else {
      append_utf8(out, kReplacement);
    }
    i += st.length;
  }
  return out;
}

namespace {

// Printable as python3's str.isprintable() sees a character.
bool printable(char32_t cp) {
  // The plain space belongs to the space separator category refused below, so it has to be
  // accepted first.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// "\\" + `kind` + `digits` lower-case hexadecimal digits of `value`.
void append_hex(std::string& out, char kind, int digits, std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  // Starts at the highest digit, which keeps leading zeros: four digits of 0xAD shift by 12, 8, 4
  // and 0 and give "00ad".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

// With a quote character, that quote and the backslash are escaped as well. With '\0' backslashes
// stay bare, so a literal "\n" in the input looks the same as an escaped newline.
std::string escape_text(std::string_view bytes, char quote) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = decode_step(bytes, i);
    if (!st.valid) {
      // Bytes of a bad piece are shown one by one. U+0085 also prints as \x85, so the output does
      // not tell it from a raw byte 85.
      for (std::size_t k = 0; k < st.length; ++k) append_hex(out, 'x', 2, static_cast<unsigned char>(bytes[i + k]));
      i += st.length;
      continue;
    }
    const char32_t cp = st.cp;
    if (quote != '\0' && (cp == static_cast<unsigned char>(quote) || cp == U'\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (!printable(cp)) {
      if (cp < 0x100) {
        append_hex(out, 'x', 2, cp);
      } else if (cp < 0x10000) {
        append_hex(out, 'u', 4, cp);
      } else {
        append_hex(out, 'U', 8, cp);
      }
    } else {
      out.append(bytes.substr(i, st.length));
    }
    i += st.length;
  }
  return out;
}

std::u32string utf8_to_u32(std::string_view utf8) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const Step st = decode_step(utf8, i);
    if (!st.valid) {
      throw ValueError("invalid UTF-8 at byte " + std::to_string(i));
    }
    out.push_back(st.cp);
    i += st.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, and decode_step() would reject their
  // bytes. The check precedes any write, so `out` is unchanged on a throw.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw ValueError("not a Unicode scalar value: " + std::to_string(static_cast<std::uint32_t>(cp)));
  }
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

// Counts the bytes that are not continuation bytes, so E2 82 AC 61 gives 2. Nothing is validated;
// the count equals the number of code points only for well-formed text.
std::size_t code_point_length(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace trv::common
