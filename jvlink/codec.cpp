/*
 * Converts between cp932 bytes and code points with generated tables, and between single bytes and
 * the characters of code page 1252. Decoding reads those tables directly. Encoding uses a reverse
 * map built from them on the first call that needs it, so both directions rest on the same data.
 * kNoChar marks an empty slot in the single-byte tables, while the pair table marks one with 0.
 */
#include "jvlink/codec.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_map>

#include "common/text.hpp"

namespace trv::jvlink {
namespace {

constexpr char32_t kNoChar = 0xFFFFFFFF;

#include "jvlink/codec_tables.inc"

// These bounds fix the width of a kCp932Pairs row: the column is trail - 0x40, so 0x40 to 0xFC
// gives columns 0 to 188.
constexpr unsigned kTrailFirst = 0x40;
constexpr unsigned kTrailLast = 0xFC;

// Row of kCp932Pairs for each byte, or -1 when the byte leads no pair.
constexpr std::array<int, 256> make_lead_rows() {
  std::array<int, 256> rows{};
  for (auto& r : rows) r = -1;
  for (std::size_t i = 0; i < sizeof kCp932Leads; ++i) rows[kCp932Leads[i]] = static_cast<int>(i);
  return rows;
}
constexpr std::array<int, 256> kLeadRow = make_lead_rows();

char32_t pair_char(unsigned lead, unsigned trail) {
  const int row = kLeadRow[lead];
  // The range test must come before the subscript, since any byte can follow a lead byte and one
  // outside the range would index past the row.
  if (row < 0 || trail < kTrailFirst || trail > kTrailLast) return kNoChar;
  const std::uint16_t cp = kCp932Pairs[row][trail - kTrailFirst];
  return cp == 0 ? kNoChar : cp;
}

// Code point -> bytes (a value below 0x100 is one byte, else two). Built
// once: the first sequence in byte order that decodes to a character, then
// the generated exceptions.
const std::unordered_map<char32_t, std::uint16_t>& encoder() {
  static const std::unordered_map<char32_t, std::uint16_t> table = [] {
    std::unordered_map<char32_t, std::uint16_t> t;
    for (unsigned b = 0; b < 256; ++b) {
      // emplace keeps an entry that is already there, so single bytes win over pairs and an
      // earlier row wins over a later one when two sequences decode to the same character.
      if (kCp932Single[b] != kNoChar) t.emplace(kCp932Single[b], static_cast<std::uint16_t>(b));
    }
    for (std::size_t row = 0; row < sizeof kCp932Leads; ++row) {
      for (unsigned trail = kTrailFirst; trail <= kTrailLast; ++trail) {
        const std::uint16_t cp = kCp932Pairs[row][trail - kTrailFirst];
        if (cp != 0) t.emplace(cp, static_cast<std::uint16_t>((kCp932Leads[row] << 8) | trail));
      }
    }
    for (std::size_t i = 0; i < kCp932EncodeExtraCount; ++i) {
      // Assignment, unlike emplace, replaces what the scan chose. The removals follow last, so a
      // character listed there has no encoding even though some bytes decode to it.
      t[kCp932EncodeExtra[i][0]] = static_cast<std::uint16_t>(kCp932EncodeExtra[i][1]);
    }
    for (std::size_t i = 0; i < kCp932EncodeRemovedCount; ++i) t.erase(kCp932EncodeRemoved[i]);
    return t;
  }();
  return table;
}

std::string hex_byte(unsigned char b) {
  static const char* digits = "0123456789abcdef";
  return std::string{'0', 'x', digits[b >> 4], digits[b & 15]};
}

}  // namespace

std::u32string cp932_decode_u32(std::string_view bytes, DecodeErrors errors) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const char32_t single = kCp932Single[b];
    if (single != kNoChar) {
      out.push_back(single);
      ++i;
      continue;
    }
    if (i + 1 < bytes.size()) {
      // For example 0x82 0xA0 uses the row of 0x82 and column 0x60 and gives U+3042; encoder()
      // stores the same pair as 0x82A0.
      const char32_t c = pair_char(b, static_cast<unsigned char>(bytes[i + 1]));
      if (c != kNoChar) {
        out.push_back(c);
        i += 2;
        continue;
      }
    }
    if (errors == DecodeErrors::Strict) {
      throw CodecError("cp932 で読めないバイト列です（位置 " + std::to_string(i) + "、" + hex_byte(b) +
                       (i + 1 < bytes.size() ? " " + hex_byte(static_cast<unsigned char>(bytes[i + 1])) : "") + "）");
    }
    // Only the bad byte is consumed. In 0x82 0x20 the second byte is no trail byte, so the result
    // is U+FFFD followed by a normal space.
    out.push_back(U'\uFFFD');
    ++i;
  }
  return out;
}

std::string cp932_decode(std::string_view bytes, DecodeErrors errors) {
  return common::u32_to_utf8(cp932_decode_u32(bytes, errors));
}

bool cp932_encode_char(char32_t c, std::string& out) {
  // ASCII is answered without the map, so pure ASCII text never causes it to be built.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return true;
  }
  const auto& table = encoder();
  const auto it = table.find(c);
  if (it == table.end()) return false;
  if (it->second < 0x100) {
    out.push_back(static_cast<char>(it->second));
  } else {
    out.push_back(static_cast<char>(it->second >> 8));
    out.push_back(static_cast<char>(it->second & 0xFF));
  }
  return true;
}

std::optional<std::string> cp932_encode(std::u32string_view text) {
  std::string out;
  // No character takes more than two bytes, so this reservation is enough for the whole text.
  out.reserve(text.size() * 2);
  for (const char32_t c : text) {
    if (!cp932_encode_char(c, out)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> cp932_encode_utf8(std::string_view utf8) {
  // Invalid input throws here, which keeps nullopt free to mean valid text with a character cp932
  // lacks.
  if (!common::is_valid_utf8(utf8)) throw CodecError("UTF-8 として正しくない文字列です");
  return cp932_encode(common::utf8_to_u32(utf8));
}

std::optional<char32_t> cp1252_char(unsigned char byte) {
  const char32_t c = kCp1252[byte];
  if (c == kNoChar) return std::nullopt;
  return c;
}

char32_t widen_char(unsigned char byte) {
  const char32_t c = kCp1252[byte];
  return c == kNoChar ? static_cast<char32_t>(byte) : c;
}

std::optional<unsigned char> narrow_char(char32_t c) {
  static const std::unordered_map<char32_t, unsigned char> table = [] {
    std::unordered_map<char32_t, unsigned char> t;
    // The 256 widened characters are distinct, so this is an exact inverse: 0x80 widens to U+20AC
    // and narrows back to 0x80, while U+0080 itself belongs to no byte and gives nullopt.
    for (unsigned b = 0; b < 256; ++b) t.emplace(widen_char(static_cast<unsigned char>(b)), static_cast<unsigned char>(b));
    return t;
  }();
  if (c < 0x80) return static_cast<unsigned char>(c);
  const auto it = table.find(c);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace trv::jvlink
