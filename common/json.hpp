#pragma once
// JSON values, our strict reader and our exact writers.
//
// The value type is nlohmann::json (`json`, keys sorted bytewise, which is
// code-point order for UTF-8) or `ordered_json` where written order matters.
// Never use dump() where bytes are fixed: use the writers below.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.hpp"

namespace trv::common {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Raised by the strict reader. The message names what is wrong and where.
class JsonParseError : public ParseError {
 public:
  explicit JsonParseError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "JsonParseError"; }
};

struct ReadOptions {
  // Containers nested deeper than this are refused (a hostile file must not
  // overflow the stack of any later walk).
  int max_depth = 256;
};

// Strict reading: refuses a byte-order mark, invalid UTF-8, NaN/Infinity,
// trailing data and nesting past max_depth; the last of duplicate keys wins
// (in an ordered_json object it keeps the place of the first, as python3's
// dict does). An integer literal that does not fit in int64/uint64 is kept
// exactly as a big-integer value (see below), never turned into a double.
// Integer literals that fit stay integers ("-0" is the integer 0); a literal
// with a fraction or an exponent ("1.0", "1e2", "-0.0") is a float. A float
// literal too large for a double ("1e400") is refused, as are escapes of lone
// surrogates ("\ud800"); escaped surrogate pairs are read as one character.
// Throws JsonParseError ("JSON parse error at line L, column C: ...").
json parse_json(std::string_view text, const ReadOptions& options = {});
ordered_json parse_ordered_json(std::string_view text, const ReadOptions& options = {});

// Big integers: a binary value of subtype kBigIntegerSubtype holding the
// decimal digits (with a leading '-' when negative). JSON text never
// produces binary values, so they cannot be confused with anything read.
inline constexpr std::uint8_t kBigIntegerSubtype = 0xB1;

// An integer from its decimal text (optional '-', no leading zeros): a big
// integer when it does not fit in int64/uint64, else an ordinary integer, so
// that equal numbers stay equal values. Throws ValueError for other text.
// (Convert to ordered_json by ordered_json(make_big_integer(...)).)
json make_big_integer(std::string_view decimal_digits);

template <class J>
bool is_big_integer(const J& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

// The decimal text of a big integer; throws ValueError for any other value.
template <class J>
std::string big_integer_text(const J& value) {
  if (!is_big_integer(value)) {
    throw ValueError("not a big integer");
  }
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// Any JSON integer (int64, uint64 or big), as opposed to a float or a bool.
template <class J>
bool is_integer(const J& value) {
  return value.is_number_integer() || is_big_integer(value);
}

struct WriteOptions {
  int indent = -1;                 // < 0: one line
  std::string item_separator = ",";
  std::string key_separator = ":";
  bool sort_keys = true;           // sort object keys by code point
  bool ensure_ascii = false;       // escape every non-ASCII character as \uXXXX
};

// Writes a value exactly as python3's json.dumps does with the same options
// (indent, separators, sort_keys, ensure_ascii); floats print as repr(float)
// (NaN and infinities as json.dumps writes them), big integers as their
// digits. Throws ValueError for a string or key that is not valid UTF-8 and
// for a binary value that is not a big integer. Deep values are written
// without recursion.
std::string write_json(const json& value, const WriteOptions& options);
std::string write_json(const ordered_json& value, const WriteOptions& options);

// Receives the bytes of a writer piece by piece, in order.
using JsonSink = std::function<void(std::string_view)>;

// The same bytes as write_json, handed to `sink` in pieces of about `chunk`
// bytes, so that a large value is never held as one text.
void write_json_to(const json& value, const WriteOptions& options, const JsonSink& sink,
                   std::size_t chunk = 65536);

// Canonical form: keys sorted, "," and ":" without blanks, non-ASCII as is.
std::string canonical_json(const json& value);
std::string canonical_json(const ordered_json& value);

// Indented form (python3 json.dumps(value, indent=n, sort_keys=..., ensure_ascii=False)):
// separators "," and ": ", a newline and n blanks per level.
std::string indented_json(const json& value, int indent, bool sort_keys);
std::string indented_json(const ordered_json& value, int indent, bool sort_keys);

// Pushed-event form (python3 json.dumps(value, ensure_ascii=True)): one line,
// every character outside U+0020..U+007E escaped as \uXXXX (surrogate pairs
// above U+FFFF), separators ", " and ": ". Keys come in the value's own
// order: sorted for json, as written for ordered_json.
std::string event_json(const json& value);
std::string event_json(const ordered_json& value);

// Float text as python3's repr(float): shortest round trip, ".0" on whole
// values, exponent form below 1e-4 and from 1e16, "NaN"/"Infinity"/"-Infinity".
std::string float_repr(double value);

// A string literal with JSON escaping ("..." included), as the writers
// write strings. Throws ValueError for invalid UTF-8.
std::string quote_json_string(std::string_view utf8, bool ensure_ascii = false);
// The same literal appended to `out`.
void append_json_string(std::string& out, std::string_view utf8, bool ensure_ascii = false);

// ---------------------------------------------------------------- values

// A copy in the other kind of object: every value as it is (an integer keeps
// its kind, a big integer stays a big integer, a float its bits), members in
// the source's order, which for json is the sorted order. A copy through
// dump() and parse() is wrong: dump() writes a big integer as an object.
ordered_json to_ordered_json(const json& value);
json to_sorted_json(const ordered_json& value);

// Truthiness as python3's bool() has it: null, false, 0, 0.0, "", [] and {}
// are false, anything else true (a big integer is never zero).
template <class J>
bool truthy(const J& value) {
  switch (value.type()) {
    case J::value_t::null: return false;
    case J::value_t::boolean: return value.template get<bool>();
    case J::value_t::number_integer: return value.template get<std::int64_t>() != 0;
    case J::value_t::number_unsigned: return value.template get<std::uint64_t>() != 0;
    case J::value_t::number_float: return value.template get<double>() != 0.0;
    case J::value_t::string: return !value.template get_ref<const typename J::string_t&>().empty();
    case J::value_t::array:
    case J::value_t::object: return !value.empty();
    default: return true;
  }
}

// The member `key` of an object; null when `value` is not an object or has
// no such member.
template <class J>
const J& member(const J& value, std::string_view key) {
  static const J null;
  if (!value.is_object()) return null;
  const auto it = value.find(key);
  return it == value.end() ? null : *it;
}

// How a quoted literal, the form in which a message echoes a value, writes it.
enum class Quote {
  // As python3's repr() writes the value json.loads reads: a text between
  // quotes with repr's escapes and its choice of quote ('a', "it's"), None,
  // True, False, integers in decimal, floats as float_repr, lists as [a, b]
  // and objects as {'k': v}.
  kRepr,
  // A text as it is between single quotes, without escapes; null, truth
  // values and numbers as kRepr writes them; a list or an object as its
  // canonical JSON. The results screens' refusals quote values so.
  kBare,
  // A text as it is between single quotes, without escapes; any other value
  // as its canonical JSON (null, true, 12, ["a",1]).
  kJson,
};

std::string literal(const json& value, Quote form = Quote::kRepr);
// The same of an ordered_json value, members in its order (a template, so
// that a text or a number given to literal() still becomes a json alone).
template <class J, std::enable_if_t<std::is_same_v<J, ordered_json>, int> = 0>
std::string literal(const J& value, Quote form = Quote::kRepr);
std::string literal_text(std::string_view utf8, Quote form = Quote::kRepr);
// A list of texts as kRepr writes it, e.g. ['rank', 'zscore'].
std::string literal_list(const std::vector<std::string>& texts);

}  // namespace trv::common
