#pragma once
// The operation tables of the page: one row per operation (its name, its
// argument keys with their defaults, its handler over a target) and the one
// reader of a call's argument object by key. The page API's operations and
// the edit operations of the editing session are both such tables; they
// differ only in their data: the keys' defaults and the table's rule for
// the keys a call leaves out.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace trv::screens::op_table {

using common::json;

// One argument key; a key without a default is one the call must give.
struct Key {
  Key(const char* name) : name(name) {}  // a bare name: a key without a default
  Key(std::string_view name, json fallback) : name(name), fallback(std::move(fallback)) {}
  std::string_view name;
  std::optional<json> fallback;
};

// How a table reads the keys a call leaves out.
enum class Gaps {
  // Each key left out takes its default; one without a default is missing.
  fill,
  // The keys up to the last one given must all be given (one left out there
  // is missing, default or not; a gap is never closed). The trailing keys
  // left out take their defaults, and reading one without a default fails
  // the call (ValueError) instead of refusing it.
  positional,
};

// The arguments of one call, read by key. A value that is not an object
// counts as the empty object. Holds pointers to the keys and the object: both
// must outlive it.
class Args {
 public:
  Args(std::span<const Key> keys, const json& given, Gaps gaps);

  // The keys the call left out and must give, in key order; the call is
  // refused when there are any.
  const std::vector<std::string>& missing() const { return missing_; }
  // The argument object as the call gave it.
  const json& given() const { return *given_; }
  // The same arguments with `who` naming the failures of the reads below.
  Args named(std::string_view who) const;

  // The value given (a null counts as given), else the key's default. A key
  // left out without a default fails with ValueError "who: missing argument key".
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
