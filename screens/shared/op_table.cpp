/*
 * Checks a call's argument object against the keys of its operation and then serves the values by
 * key. The Args constructor only collects missing and malformed keys and does not throw for them,
 * so the caller has to ask refused() before running a handler. The readers all go through value(),
 * which picks the given value or the default, and they throw when a key cannot be served.
 */
#include "screens/shared/op_table.hpp"

#include "common/errors.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::op_table {

namespace {

const json& object_or_empty(const json& given) {
  // Static because Args keeps a pointer to the object returned here.
  static const json empty = json::object();
  return given.is_object() ? given : empty;
}

}  // namespace

bool fits(const json& value, Shape shape) {
  switch (shape) {
    case Shape::any: return true;
    case Shape::text: return value.is_string();
    case Shape::text_or_null: return value.is_string() || value.is_null();
    case Shape::integer:
      // JSON integers may be unsigned up to 64 bits: 9223372036854775807 passes, one more is
      // refused because it has no signed form.
      return value.is_number_integer() &&
             !(value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    case Shape::list: return value.is_array();
  }
  return false;
}

Args::Args(std::span<const Key> keys, const json& given, Gaps gaps) : keys_(keys), given_(&object_or_empty(given)) {
  // Under the positional rule a key before the last one given is needed,
  // default or not.
  std::size_t used = 0;
  if (gaps == Gaps::positional) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // With keys a, b, c and a call giving a and c, used ends at 3, so b is missing even if it
      // has a default. Giving only a leaves used at 1, and b may take its default.
      if (given_->contains(keys[i].name)) used = i + 1;
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Key& key = keys[i];
    const auto it = given_->find(key.name);
    if (it != given_->end()) {
      // A null is checked like any given value, so it fits only text_or_null and any, and never
      // falls back to the default.
      if (!fits(*it, key.shape)) malformed_.emplace_back(key.name);
    } else if (!key.fallback || i < used) {
      missing_.emplace_back(key.name);
    }
  }
}

Shape Args::shape(std::string_view key) const {
  for (const Key& k : keys_) {
    if (k.name == key) return k.shape;
  }
  throw common::LookupError(std::string(who_) + ": no argument key " + std::string(key));
}

Args Args::named(std::string_view who) const {
  Args out = *this;
  // Only a view is kept, so the text behind who must outlive the copy.
  out.who_ = who;
  return out;
}

const json& Args::value(std::string_view key) const {
  // Only the row's own keys are searched, so an undeclared key is a LookupError even when the call
  // gave it.
  for (const Key& k : keys_) {
    if (k.name != key) continue;
    const auto it = given_->find(key);
    if (it != given_->end()) return *it;
    if (k.fallback) return *k.fallback;
    throw common::ValueError(std::string(who_) + ": missing argument " + std::string(key));
  }
  throw common::LookupError(std::string(who_) + ": no argument key " + std::string(key));
}

std::string Args::text(std::string_view key) const { return wording::text_form(value(key)); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const json& v = value(key);
  return v.is_null() ? std::nullopt : std::optional<std::string>(wording::text_form(v));
}

std::ptrdiff_t Args::integer(std::string_view key) const {
  const json& v = value(key);
  // Checked again here because a default, or a key of shape any, has not been tested for being an
  // integer.
  if (!v.is_number_integer()) {
    throw common::ValueError(std::string(who_) + ": " + std::string(key) + " is no integer: " + v.dump());
  }
  return v.get<std::ptrdiff_t>();
}

std::vector<std::string> Args::texts(std::string_view key) const {
  const json& v = value(key);
  if (!v.is_array()) {
    throw common::ValueError(std::string(who_) + ": " + std::string(key) + " is no list: " + v.dump());
  }
  std::vector<std::string> out;
  // Items of any kind are accepted, since the list shape says nothing about them.
  for (const json& item : v) out.push_back(wording::text_form(item));
  return out;
}

}  // namespace trv::screens::op_table
