/*
 * Gives type-strict access to JSON integers and renders values as plain text or as kind names.
 * Integers come in three forms, unsigned, signed and big, and int_value and int_text try them in
 * that same order.
 */
#include "engine/base/value_text.hpp"

#include <cstdint>

namespace trv::engine {

using common::json;

bool is_int(const json& value) { return trv::common::is_integer(value); }

std::optional<mpz_class> int_value(const json& value) {
  // unsigned long and long hold 64 bits here: no detour through text.
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t) && sizeof(long) == sizeof(std::int64_t));
  // Unsigned comes first because is_number_integer also accepts unsigned values, and reading one
  // above the int64 maximum as int64 would turn it negative.
  if (value.is_number_unsigned()) {
    return mpz_class(static_cast<unsigned long>(value.get<std::uint64_t>()));
  }
  if (value.is_number_integer()) {
    return mpz_class(static_cast<long>(value.get<std::int64_t>()));
  }
  if (trv::common::is_big_integer(value)) {
    return mpz_class(trv::common::big_integer_text(value));
  }
  return std::nullopt;
}

std::string int_text(const json& value) {
  if (value.is_number_unsigned()) {
    return std::to_string(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return std::to_string(value.get<std::int64_t>());
  }
  // Whatever is left is taken to be a big integer, hence the need for is_int beforehand.
  return trv::common::big_integer_text(value);
}

std::string type_name(const json& value) {
  if (value.is_null()) return "NoneType";
  if (value.is_boolean()) return "bool";
  if (is_int(value)) return "int";
  if (value.is_number_float()) return "float";
  if (value.is_string()) return "str";
  if (value.is_array()) return "list";
  if (value.is_object()) return "dict";
  return "bytes";
}

// The text "7" and the integer 7 both give 7 here; literal keeps them apart.
std::string plain(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return literal(value);
}

}  // namespace trv::engine
