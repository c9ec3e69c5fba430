/*
 * Converts stored SQLite values to integers, text, literals and JSON by testing the storage class
 * held in the variant. No conversion crosses classes: a text of digits stays a text. Blobs are
 * handled last, once the other classes are ruled out.
 */
#include "engine/base/values.hpp"

#include "common/json.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

namespace sq = trv::common::sqlite;

static_assert(sizeof(long) == sizeof(std::int64_t), "mpz_class from long must hold every int64");

mpz_class mpz_of(std::int64_t v) { return mpz_class(static_cast<long>(v)); }

bool is_null(const Value& v) { return std::holds_alternative<sq::Null>(v); }

// A real 57.0 or a text "7" gives nullopt, not 57 or 7.
std::optional<std::int64_t> int_of(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return std::nullopt;
}

std::string text_form(const Value& v) {
  if (is_null(v)) return "None";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return common::float_repr(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  // Bytes as python3 writes them: b'\xNN...'.
  static const char* hex = "0123456789abcdef";
  std::string out = "b'";
  // The unsigned type keeps c >> 4 within 0..15; a negative char would index before the table.
  // Byte 0xAB gives \xab.
  for (unsigned char c : std::get<sq::Blob>(v).bytes) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out + "'";
}

std::string value_literal(const Value& v) {
  // Quoting sets the text "7" apart from the integer 7, which text_form renders alike.
  if (const auto* s = std::get_if<std::string>(&v)) return literal_text(*s);
  return text_form(v);
}

common::json value_json(const Value& v) {
  if (is_null(v)) return nullptr;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::get<sq::Blob>(v).bytes;
}

}  // namespace trv::engine
