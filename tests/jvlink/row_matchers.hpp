#pragma once
// Expected rows of the decoder tests: the named values, every other column null.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "jvlink/records.hpp"

namespace trv::testing {

using jvlink::Value;
inline Value I(std::int64_t v) { return v; }
inline Value S(std::string v) { return v; }
inline Value R(double v) { return v; }
inline const Value N = common::sqlite::Null{};

inline std::string show(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return "int " + std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return "real " + std::to_string(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return "text '" + *s + "'";
  if (std::holds_alternative<common::sqlite::Blob>(v)) return "blob";
  return "null";
}

// The row holds exactly these non-null values (by name); every other column
// is null, and every named column exists.
inline ::testing::AssertionResult RowIs(const jvlink::Row& row,
                                        std::initializer_list<std::pair<const char*, Value>> expected) {
  for (const auto& [name, value] : expected) {
    if (!row.has(name)) return ::testing::AssertionFailure() << "no column " << name;
    if (!(row.at(name) == value)) {
      return ::testing::AssertionFailure() << name << ": got " << show(row.at(name)) << ", want " << show(value);
    }
  }
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::string& col = row.columns()[i];
    bool named = false;
    for (const auto& e : expected) named = named || col == e.first;
    if (!named && !std::holds_alternative<common::sqlite::Null>(row.values()[i])) {
      return ::testing::AssertionFailure() << col << ": got " << show(row.values()[i]) << ", want null";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace trv::testing
