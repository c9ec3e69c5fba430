#pragma once
// A row of named values, as the entry source reads them. The names of a
// statement's columns are kept once, in name order, by a schema that every
// row of the statement shares; a row holds its values by position in that
// schema, and the few names added afterwards in a small sorted side store.
// The interface is the part of a name-ordered map that callers use.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"

namespace trv::engine {

// A stored value with its SQLite storage class ("7" is not 7, 57.0 is not 57).
using Value = trv::common::sqlite::Value;

// Column names in name order, no name twice.
class RowSchema {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // `names` must be sorted and free of repeats.
  explicit RowSchema(std::vector<std::string> names);
  std::size_t size() const noexcept { return names_.size(); }
  const std::string& name(std::size_t i) const { return names_[i]; }
  // The position of `name`, or npos.
  std::size_t position(std::string_view name) const noexcept;
  // The number of names that sort before `name`.
  std::size_t lower_bound(std::string_view name) const noexcept;

 private:
  static constexpr std::size_t kLinear = 8;
  std::vector<std::string> names_;
};

class Row {
 public:
  using value_type = std::pair<const std::string, Value>;

  // One name and its value, as iteration yields them.
  struct Entry {
    const std::string& first;
    const Value& second;
  };

  class const_iterator {
   public:
    struct Arrow {
      Entry e;
      const Entry* operator->() const noexcept { return &e; }
    };
    const_iterator() = default;
    Entry operator*() const;
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++();
    bool operator==(const const_iterator& o) const noexcept { return s_ == o.s_ && x_ == o.x_; }

   private:
    friend class Row;
    const_iterator(const Row* row, std::size_t s, std::size_t x) : row_(row), s_(s), x_(x) {}
    bool schema_first() const;
    const Row* row_ = nullptr;
    std::size_t s_ = 0, x_ = 0;  // next schema position, next side-store position
  };
  using iterator = const_iterator;

  Row() = default;
  // Like a map's: a repeated name keeps its first value.
  Row(std::initializer_list<value_type> init);
  // A row of `schema` with one value per schema name.
  Row(std::shared_ptr<const RowSchema> schema, std::vector<Value> cells);

  // The value under `name`, or nullptr.
  const Value* get(std::string_view name) const;
  Value* get(std::string_view name);

  const_iterator find(std::string_view name) const;
  std::size_t count(std::string_view name) const { return get(name) ? 1 : 0; }
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  // Throws std::out_of_range when absent.
  const Value& at(std::string_view name) const;
  Value& at(std::string_view name);
  // The value under `name`, a null one added when absent.
  Value& operator[](std::string_view name);
  void insert_or_assign(std::string_view name, Value value);
  // Adds `value` unless `name` is present; true when added.
  bool emplace(std::string_view name, Value value);
  std::size_t erase(std::string_view name);

  bool empty() const noexcept { return cells_.empty() && side_.empty(); }
  std::size_t size() const noexcept { return cells_.size() + side_.size(); }
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, cells_.size(), side_.size()); }

  friend bool operator==(const Row& a, const Row& b);

 private:
  // Side-store slot of `name` (added when absent) for a name outside the schema.
  Value& side_slot(std::string_view name, bool& added);
  std::shared_ptr<const RowSchema> schema_;
  std::vector<Value> cells_;                         // by schema position
  std::vector<std::pair<std::string, Value>> side_;  // names outside the schema, sorted
};

}  // namespace trv::engine
