#pragma once
// Stored values (SQLite storage classes kept) as the core reads, compares
// and writes them.

#include <cstdint>
#include <optional>
#include <string>

#include <gmpxx.h>

#include "common/json.hpp"
#include "engine/base/row.hpp"

namespace trv::engine {

// An int64 as a GMP integer, without a detour through text.
mpz_class mpz_of(std::int64_t v);

bool is_null(const Value& v);
// The integer of an INTEGER value; nullopt for any other storage class.
std::optional<std::int64_t> int_of(const Value& v);
// Text form: an integer in decimal, a text as it is, a real as its shortest
// repr, null as "None".
std::string text_form(const Value& v);
// Literal form: a text in single quotes, an integer in decimal, null "None".
std::string value_literal(const Value& v);
// As a JSON value: null, integer, real or text (bytes as text).
common::json value_json(const Value& v);

}  // namespace trv::engine
