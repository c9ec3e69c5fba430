#pragma once
// Text conversion between JV-Data bytes and Unicode: Windows code page 932
// (the records' encoding) and the character table of code page 1252 (records
// that were read one character per byte).
//
// The tables are generated from python3's cp932 and cp1252 codecs, the
// Windows forms: cp932 decodes 0x80, 0xA0 and 0xFD-0xFF as single bytes,
// which other Shift_JIS decoders refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace trv::jvlink {

// A byte sequence that does not decode (strict mode), or text that does not
// encode. The message names the position.
class CodecError : public common::ValueError {
 public:
  explicit CodecError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "CodecError"; }
};

enum class DecodeErrors {
  Strict,   // an invalid sequence throws CodecError
  Replace,  // an invalid byte becomes U+FFFD and decoding goes on with the next byte
};

// cp932 bytes to code points / to UTF-8.
std::u32string cp932_decode_u32(std::string_view bytes, DecodeErrors errors = DecodeErrors::Strict);
std::string cp932_decode(std::string_view bytes, DecodeErrors errors = DecodeErrors::Strict);

// The cp932 bytes of one character appended to `out`; false (nothing
// appended) when the character has no cp932 form.
bool cp932_encode_char(char32_t c, std::string& out);
// Text to cp932 bytes; nullopt when any character has no cp932 form.
std::optional<std::string> cp932_encode(std::u32string_view text);
// UTF-8 text to cp932 bytes; CodecError for invalid UTF-8, nullopt as above.
std::optional<std::string> cp932_encode_utf8(std::string_view utf8);

// The character code page 1252 gives a byte, or nullopt for the five bytes
// it leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D).
std::optional<char32_t> cp1252_char(unsigned char byte);

// The widening table: for every byte its code page 1252 character, and for
// the five undefined bytes the control character of the same code (U+0081
// ...), so that every byte has exactly one character.
char32_t widen_char(unsigned char byte);
// The byte of a character of the widening table, else nullopt.
std::optional<unsigned char> narrow_char(char32_t c);

}  // namespace trv::jvlink
