#pragma once
// The operation tables of the page: one row per operation (its name, its
// argument keys with their shapes and defaults, its handler over a target)
// and the one reader of a call's argument object by key. The page API's
// operations and the edit operations of the editing session are both such
// tables; they differ only in their data: the keys' shapes and defaults and
// the table's rule for the keys a call leaves out. A call with a key left
// out or given in another shape is refused before its handler runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace trv::screens::op_table {

using common::json;

// What a given value must be (a default is not checked).
enum class Shape : std::uint8_t {
  any,
  text,
  text_or_null,
  integer,  // a whole number of 64 bits, not a truth value
  list,
};

// Whether `value` has the shape.
bool fits(const json& value, Shape shape);

// One argument key; a key without a default is one the call must give.
struct Key {
  Key(const char* name) : name(name) {}  // a bare name: any value, no default
  Key(std::string_view name, json fallback) : name(name), fallback(std::move(fallback)) {}
  Key(std::string_view name, Shape shape) : name(name), shape(shape) {}
  Key(std::string_view name, Shape shape, json fallback) : name(name), shape(shape), fallback(std::move(fallback)) {}
  std::string_view name;
  Shape shape = Shape::any;
  std::optional<json> fallback;
};

// How a table reads the keys a call leaves out.
enum class Gaps {
  // Each key left out takes its default; one without a default is missing.
  fill,
  // The keys up to the last one given must all be given (one left out there
  // is missing, default or not; a gap is never closed). The trailing keys
  // left out take their defaults; one without a default is missing.
  positional,
};

// The arguments of one call, read by key. A value that is not an object
// counts as the empty object. Holds pointers to the keys and the object: both
// must outlive it.
class Args {
 public:
  Args(std::span<const Key> keys, const json& given, Gaps gaps);

  // The keys the call left out and must give, and the keys it gave in
  // another shape than theirs, in key order; the call is refused when there
  // are any.
  const std::vector<std::string>& missing() const { return missing_; }
  const std::vector<std::string>& malformed() const { return malformed_; }
  bool refused() const { return !missing_.empty() || !malformed_.empty(); }
  // The shape of a key of the row.
  Shape shape(std::string_view key) const;
  // The argument object as the call gave it.
  const json& given() const { return *given_; }
  // The same arguments with `who` naming the failures of the reads below.
  Args named(std::string_view who) const;

  // The value given (a null counts as given), else the key's default. A key
  // left out without a default (a call read though refused) fails with
  // ValueError "who: missing argument key".
  const json& value(std::string_view key) const;
  // A text: texts as they are, null as the empty text, other values in their text form.
  std::string text(std::string_view key) const;
  // The same, none for null.
  std::optional<std::string> opt_text(std::string_view key) const;
  // An integer; ValueError for any other value.
  std::ptrdiff_t integer(std::string_view key) const;
  // A list, each item as text(); ValueError for any other value.
  std::vector<std::string> texts(std::string_view key) const;

 private:
  std::span<const Key> keys_;
  const json* given_;
  std::vector<std::string> missing_;
  std::vector<std::string> malformed_;
  std::string_view who_;
};

// One row: the operation's name, its keys in order and its handler.
template <class Target, class Result>
struct Row {
  std::string_view name;
  std::vector<Key> keys;
  Result (*handler)(Target& target, const Args& args) = nullptr;
};

template <class Target, class Result>
struct Table {
  using RowType = Row<Target, Result>;
  Gaps gaps = Gaps::fill;
  std::vector<RowType> rows;

  // The row of an operation name; nullptr when no row has it.
  const RowType* find(std::string_view name) const {
    for (const RowType& row : rows) {
      if (row.name == name) return &row;
    }
    return nullptr;
  }
  // A row's arguments from the call's argument object, under the table's rule.
  Args read(const RowType& row, const json& given) const { return Args(row.keys, given, gaps); }
};

}  // namespace trv::screens::op_table
