#pragma once
// Plain-value helpers of the rule language: type-strict integer access over
// every JSON integer form (int64, uint64, big), truthiness, and the quoted
// renderings that refusal messages use for values a user gave.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

#include "common/json.hpp"

namespace trv::engine {

// A JSON integer of any size (a truth value or a float is not one).
bool is_int(const common::json& value);
// Its exact value; nullopt for anything that is not an integer.
std::optional<mpz_class> int_value(const common::json& value);
// Decimal text of an integer value (requires is_int).
std::string int_text(const common::json& value);

// Truthiness: null, false, 0, 0.0, "", [] and {} are false; anything else true.
bool truthy(const common::json& value);

// Kind name of a value as the messages show it: "NoneType", "bool", "int",
// "float", "str", "list", "dict".
std::string type_name(const common::json& value);

// A value written as a literal: a text between single quotes (with the usual
// escapes), integers in decimal, True/False/None, lists as [a, b] and
// objects as {'k': v}.
std::string literal(const common::json& value);
std::string literal_text(std::string_view utf8);
// A list of texts written as a literal, e.g. ['rank', 'zscore'].
std::string literal_list(const std::vector<std::string>& texts);

// Plain text of a value: a text as it is, any other value as its literal.
std::string plain(const common::json& value);

}  // namespace trv::engine
