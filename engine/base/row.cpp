/*
 * Implements a name-ordered row over two sorted stores: cells held by position in a shared schema,
 * and a side store for names outside it. Lookups try the schema first; a name is added to the side
 * store only after both miss, so no name sits in both. Iteration merges the two by name, which
 * erase and comparison rely on.
 */
#include "engine/base/row.hpp"

#include <algorithm>
#include <stdexcept>

namespace trv::engine {

namespace {

using Side = std::vector<std::pair<std::string, Value>>;

Side::iterator side_lower(Side& side, std::string_view name) {
  return std::lower_bound(side.begin(), side.end(), name,
                          [](const auto& e, std::string_view n) { return std::string_view(e.first) < n; });
}

Side::const_iterator side_lower(const Side& side, std::string_view name) {
  return std::lower_bound(side.begin(), side.end(), name,
                          [](const auto& e, std::string_view n) { return std::string_view(e.first) < n; });
}

}  // namespace

RowSchema::RowSchema(std::vector<std::string> names) : names_(std::move(names)) {}

// Binary search over the sorted names; gives size() when all of them sort before `name`, so the
// result must be checked before it is used as an index.
std::size_t RowSchema::lower_bound(std::string_view name) const noexcept {
  std::size_t lo = 0, hi = names_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(names_[mid]) < name) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::size_t RowSchema::position(std::string_view name) const noexcept {
  // The few names of a narrowed read are compared one by one (a name of
  // another length costs one comparison).
  if (names_.size() <= kLinear) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (std::string_view(names_[i]) == name) return i;
    }
    return npos;
  }
  const std::size_t i = lower_bound(name);
  return i < names_.size() && names_[i] == name ? i : npos;
}

Row::Row(std::initializer_list<value_type> init) {
  for (const auto& [name, value] : init) emplace(name, value);
}

Row::Row(std::shared_ptr<const RowSchema> schema, std::vector<Value> cells)
    : schema_(std::move(schema)), cells_(std::move(cells)) {}

const Value* Row::get(std::string_view name) const {
  if (schema_) {
    // The schema position indexes cells_ directly, which is why a row needs exactly one cell per
    // schema name.
    if (const std::size_t i = schema_->position(name); i != RowSchema::npos) return &cells_[i];
  }
  if (side_.empty()) return nullptr;
  const auto it = side_lower(side_, name);
  return it != side_.end() && it->first == name ? &it->second : nullptr;
}

Value* Row::get(std::string_view name) { return const_cast<Value*>(std::as_const(*this).get(name)); }

Row::const_iterator Row::find(std::string_view name) const {
  if (schema_) {
    if (const std::size_t i = schema_->position(name); i != RowSchema::npos) {
      // An iterator needs its place in both stores. With schema names a, c and side name b,
      // find("c") gives positions 1 and 1, so the merge goes on after b instead of yielding it
      // again.
      return const_iterator(this, i, static_cast<std::size_t>(side_lower(side_, name) - side_.begin()));
    }
  }
  const auto it = side_lower(side_, name);
  if (it == side_.end() || it->first != name) return end();
  // The mirror case: the schema position is that of the first schema name after `name`, so
  // iteration goes on in merged order.
  return const_iterator(this, schema_ ? schema_->lower_bound(name) : 0, static_cast<std::size_t>(it - side_.begin()));
}

const Value& Row::at(std::string_view name) const {
  const Value* v = get(name);
  if (!v) throw std::out_of_range("row without " + std::string(name));
  return *v;
}

Value& Row::at(std::string_view name) { return const_cast<Value&>(std::as_const(*this).at(name)); }

Value& Row::side_slot(std::string_view name, bool& added) {
  auto it = side_lower(side_, name);
  added = it == side_.end() || it->first != name;
  // Inserting at the lower bound keeps the side store sorted. It may move other side values, so
  // references to them do not outlast an addition.
  if (added) it = side_.emplace(it, std::string(name), Value());
  return it->second;
}

Value& Row::operator[](std::string_view name) {
  if (Value* v = get(name)) return *v;
  bool added = false;
  return side_slot(name, added);
}

void Row::insert_or_assign(std::string_view name, Value value) { (*this)[name] = std::move(value); }

bool Row::emplace(std::string_view name, Value value) {
  if (get(name)) return false;
  bool added = false;
  side_slot(name, added) = std::move(value);
  return true;
}

std::size_t Row::erase(std::string_view name) {
  if (schema_ && schema_->position(name) != RowSchema::npos) {
    // Rare: the row leaves its schema and keeps every name in the side store.
    Side all;
    all.reserve(size());
    // Iteration yields merged name order, so `all` comes out sorted without a sort. The schema and
    // cells must stay in place until this loop ends, since the iterator reads through them.
    for (const auto& [n, v] : *this) all.emplace_back(n, v);
    // Drops only this row's share of the schema; other rows that hold it are unaffected.
    schema_.reset();
    cells_.clear();
    side_ = std::move(all);
  }
  const auto it = side_lower(side_, name);
  if (it == side_.end() || it->first != name) return 0;
  side_.erase(it);
  return 1;
}

bool operator==(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  auto i = a.begin();
  // Both sides run in name order, so rows compare equal even if a name is a schema cell in one and
  // a side entry in the other. Equal sizes let one end test serve both iterators.
  for (auto j = b.begin(); j != b.end(); ++i, ++j) {
    const Row::Entry x = *i, y = *j;
    if (x.first != y.first || x.second != y.second) return false;
  }
  return true;
}

// Picks the store that holds the next name; an exhausted store yields to the other. No tie can
// occur because no name is in both. At end() it still answers true, so an end iterator must not be
// read or advanced.
bool Row::const_iterator::schema_first() const {
  if (x_ >= row_->side_.size()) return true;
  if (s_ >= row_->cells_.size()) return false;
  return row_->schema_->name(s_) < row_->side_[x_].first;
}

Row::Entry Row::const_iterator::operator*() const {
  if (schema_first()) return Entry{row_->schema_->name(s_), row_->cells_[s_]};
  return Entry{row_->side_[x_].first, row_->side_[x_].second};
}

Row::const_iterator& Row::const_iterator::operator++() {
  if (schema_first()) ++s_;
  else ++x_;
  return *this;
}

}  // namespace trv::engine
