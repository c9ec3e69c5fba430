#include "engine/base/value_text.hpp"

#include <cstdint>

#include "common/text.hpp"

namespace trv::engine {

using common::json;

bool is_int(const json& value) { return trv::common::is_integer(value); }

std::optional<mpz_class> int_value(const json& value) {
  // unsigned long and long hold 64 bits here: no detour through text.
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t) && sizeof(long) == sizeof(std::int64_t));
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
  return trv::common::big_integer_text(value);
}

bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0.0;
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
    default:
      return true;  // a big integer is never zero
  }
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

std::string literal_text(std::string_view utf8) {
  const bool has_single = utf8.find('\'') != std::string_view::npos;
  const bool has_double = utf8.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  return quote + trv::common::escape_text(utf8, quote) + quote;
}

std::string literal(const json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (is_int(value)) return int_text(value);
  if (value.is_number_float()) return trv::common::float_repr(value.get<double>());
  if (value.is_string()) return literal_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += literal(item);
    }
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += literal_text(key) + ": " + literal(item);
    }
    return out + "}";
  }
  return "b''";
}

std::string literal_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += literal_text(texts[i]);
  }
  return out + "]";
}

std::string plain(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return literal(value);
}

}  // namespace trv::engine
