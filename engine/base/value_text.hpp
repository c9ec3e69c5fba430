#pragma once
// Plain-value helpers of the rule language: type-strict integer access over
// every JSON integer form (int64, uint64, big), kind names, and the plain
// text of a value; truthiness and the quoted renderings that refusal
// messages use for values a user gave come from common/json.hpp.

#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

#include "common/json.hpp"

namespace trv::engine {

// A JSON integer of any size (a truth value or a float is not one).
bool is_int(const common::json& value);
// Its exact value; nullopt for anything that is not an integer.
std::optional<mpz_class> int_value(const common::json& value);
// Decimal text of an integer value (requires is_int).
std::string int_text(const common::json& value);

// Truthiness (python3's bool()) and the quoted renderings are common's.
using common::literal;
using common::literal_list;
using common::literal_text;
using common::truthy;

// Kind name of a value as the messages show it: "NoneType", "bool", "int",
// "float", "str", "list", "dict".
std::string type_name(const common::json& value);

// Plain text of a value: a text as it is, any other value as its literal.
std::string plain(const common::json& value);

}  // namespace trv::engine
