// cp932 and cp1252 against python3's codecs over every 1- and 2-byte
// sequence (vectors from ref/gen_codec_vectors.py).
#include "jvlink/codec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace trv::jvlink {
namespace {

// The arrays are indexed by byte value, and a strict string means something only where its ok flag
// is set, since a refused byte leaves it empty. A lead absent from pairs, or a "." token under a
// lead that is present, means the two bytes decode separately.
struct Vectors {
  std::u32string single_strict[256];
  bool single_strict_ok[256] = {};
  std::u32string single_replace[256];
  std::map<int, std::vector<std::string>> pairs;  // lead -> 256 tokens
  std::map<char32_t, std::string> encode_extra;   // code point -> bytes
  std::vector<char32_t> encode_refused;
  std::u32string cp1252_strict[256];
  bool cp1252_ok[256] = {};
  std::u32string cp1252_replace[256];
};

// Reads hex code points joined by "+": "41+42" gives the two characters A and B, and "-" gives an
// empty string.
std::u32string parse_cps(const std::string& token) {
  std::u32string out;
  if (token == "-") return out;
  std::stringstream ss(token);
  std::string part;
  while (std::getline(ss, part, '+')) out.push_back(static_cast<char32_t>(std::stoul(part, nullptr, 16)));
  return out;
}

// Takes two hex digits per byte, so "8140" becomes 0x81 0x40. The digits must come in pairs, as a
// lone last digit would be read as a byte of its own.
std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const Vectors& vectors() {
  // Parsed once, on the first call, and shared by the tests. If the file is missing, the throw
  // leaves the static unset, so the next test tries again instead of checking against empty
  // tables.
  static const Vectors v = [] {
    Vectors v;
    std::ifstream in(std::string(TRV_TEST_DATA) + "/codec_vectors.txt");
    if (!in) throw std::runtime_error("missing codec_vectors.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::stringstream ss(line);
      std::string tag, a, b, c;
      ss >> tag >> a;
      // S lines hold cp932 and W lines cp1252, both laid out as byte, strict result, replacement
      // result.
      if (tag == "S" || tag == "W") {
        ss >> b >> c;
        const int byte = std::stoi(a, nullptr, 16);
        auto& strict = tag == "S" ? v.single_strict[byte] : v.cp1252_strict[byte];
        auto& ok = tag == "S" ? v.single_strict_ok[byte] : v.cp1252_ok[byte];
        auto& replace = tag == "S" ? v.single_replace[byte] : v.cp1252_replace[byte];
        // "!" marks a byte that strict decoding refuses; its replacement text is still stored.
        ok = b != "!";
        if (ok) strict = parse_cps(b);
        replace = parse_cps(c);
      } else if (tag == "P") {
        std::vector<std::string> tokens;
        std::string t;
        while (ss >> t) tokens.push_back(t);
        // The tests index this list by trail byte without a bounds check, so a P line must carry
        // all 256 tokens.
        v.pairs[std::stoi(a, nullptr, 16)] = tokens;
      } else if (tag == "E") {
        ss >> b;
        v.encode_extra[static_cast<char32_t>(std::stoul(a, nullptr, 16))] = hex_bytes(b);
      } else if (tag == "X") {
        v.encode_refused.push_back(static_cast<char32_t>(std::stoul(a, nullptr, 16)));
      }
    }
    return v;
  }();
  return v;
}

TEST(Cp932, EverySingleByteStrictAndReplace) {
  const auto& v = vectors();
  for (int b = 0; b < 256; ++b) {
    const std::string bytes(1, static_cast<char>(b));
    EXPECT_EQ(cp932_decode_u32(bytes, DecodeErrors::Replace), v.single_replace[b]) << b;
    if (v.single_strict_ok[b]) {
      EXPECT_EQ(cp932_decode_u32(bytes), v.single_strict[b]) << b;
    } else {
      EXPECT_THROW(cp932_decode_u32(bytes), CodecError) << b;
    }
  }
  // The Windows code page's single bytes that other Shift_JIS decoders refuse.
  EXPECT_EQ(cp932_decode_u32("\x80"), U"\u0080");
  EXPECT_EQ(cp932_decode_u32("\xA0\xFD\xFE\xFF"), U"\uF8F0\uF8F1\uF8F2\uF8F3");
}

TEST(Cp932, EveryPairStrictAndReplace) {
  const auto& v = vectors();
  std::size_t mismatches = 0;
  for (int a = 0; a < 256; ++a) {
    const auto it = v.pairs.find(a);
    for (int b = 0; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      std::u32string want;
      // The test for a missing lead comes first, as the iterator can't be read at end(). Such a
      // pair expects the replacement results of its two bytes, joined.
      if (it == v.pairs.end() || it->second[static_cast<std::size_t>(b)] == ".") {
        want = v.single_replace[a] + v.single_replace[b];
      } else {
        want = parse_cps(it->second[static_cast<std::size_t>(b)]);
      }
      const std::u32string got = cp932_decode_u32(bytes, DecodeErrors::Replace);
      // The vectors hold no strict results for pairs: a U+FFFD in the replacement text stands for
      // a strict refusal.
      const bool strict_fails = want.find(U'\uFFFD') != std::u32string::npos;
      bool ok = got == want;
      if (strict_fails) {
        try {
          cp932_decode_u32(bytes);
          ok = false;
        } catch (const CodecError&) {
        }
      } else {
        ok = ok && cp932_decode_u32(bytes) == want;
      }
      // The count goes up for each bad pair, but only the first five are printed; the check after
      // the loops fails the test for the rest.
      if (!ok && ++mismatches <= 5) ADD_FAILURE() << "pair " << a << " " << b;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Cp932, EncodeMatchesPython) {
  const auto& v = vectors();
  // Every decodable character encodes to the first sequence (in byte order)
  // that decodes to it, unless listed otherwise.
  std::map<char32_t, std::string> first;
  for (int b = 0; b < 256; ++b) {
    // emplace keeps an entry already there, so singles go in before pairs, and leads follow in the
    // map's ascending order. A character found under both 0x81 and 0x87 keeps its 0x81 form.
    if (v.single_strict_ok[b]) first.emplace(v.single_strict[b][0], std::string(1, static_cast<char>(b)));
  }
  for (const auto& [lead, tokens] : v.pairs) {
    for (int b = 0; b < 256; ++b) {
      const auto& t = tokens[static_cast<std::size_t>(b)];
      if (t == ".") continue;
      const auto cps = parse_cps(t);
      if (cps.size() == 1 && cps[0] != U'\uFFFD') first.emplace(cps[0], std::string{static_cast<char>(lead), static_cast<char>(b)});
    }
  }
  std::size_t mismatches = 0;
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::optional<std::string> want;
    // The listed exceptions win over the derived table. A refused character leaves want empty, so
    // the encoder must return false for it.
    if (const auto e = v.encode_extra.find(c); e != v.encode_extra.end()) {
      want = e->second;
    } else if (const auto f = first.find(c); f != first.end() &&
               std::find(v.encode_refused.begin(), v.encode_refused.end(), c) == v.encode_refused.end()) {
      want = f->second;
    }
    std::string got;
    const bool ok = cp932_encode_char(c, got);
    // got counts only when the encoder returned true; whatever it holds after a failure is
    // ignored.
    if ((ok ? std::optional<std::string>(got) : std::nullopt) != want && ++mismatches <= 5) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(cp932_encode(U"\U0001F600"), std::nullopt);
  EXPECT_EQ(cp932_encode_utf8("東京優駿"), std::string("\x93\x8C\x8B\x9E\x97\x44\x8F\x78"));
  EXPECT_THROW(cp932_encode_utf8("\xFF"), CodecError);
}

TEST(Cp1252, EveryByteAndTheWideningTable) {
  const auto& v = vectors();
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    if (v.cp1252_ok[b]) {
      ASSERT_TRUE(cp1252_char(byte)) << b;
      EXPECT_EQ(std::u32string(1, *cp1252_char(byte)), v.cp1252_strict[b]) << b;
      EXPECT_EQ(std::u32string(1, widen_char(byte)), v.cp1252_strict[b]) << b;
    } else {
      EXPECT_EQ(v.cp1252_replace[b], U"\uFFFD") << b;
      EXPECT_FALSE(cp1252_char(byte)) << b;
      EXPECT_EQ(widen_char(byte), static_cast<char32_t>(b)) << b;  // the control character of the same code
    }
    // Holds for undefined bytes too: the control character they widen to must narrow back to the
    // same byte.
    EXPECT_EQ(narrow_char(widen_char(byte)), byte) << b;
  }
  EXPECT_FALSE(narrow_char(U'\u3042'));
  EXPECT_FALSE(narrow_char(U'\u0080'));  // byte 0x80 widens to the euro sign
}

}  // namespace
}  // namespace trv::jvlink
