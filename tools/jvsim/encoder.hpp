#pragma once
// The record encoder: the decoder's inverse. It places values into the
// fixed-length bytes of a JV-Data record at the positions the record-layout
// file gives (through the race data layer's parsed layout), so that the
// generator holds no byte offset of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jvlink/offsets.hpp"

namespace trv::jvsim {

// A resolved place in a record: a field, or a child field of one element.
struct Place {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// One child field of a repeat block, resolved: its place in element i.
struct ChildRef {
  std::int64_t first = 0, stride = 0, offset = 0, length = 0, count = 0;
  Place at(std::int64_t i) const { return {first + i * stride + offset, length}; }
};

// A repeat block of a record type.
class GroupRef {
 public:
  GroupRef() = default;
  explicit GroupRef(const jvlink::RepeatGroupSpec& g);
  std::int64_t count() const { return count_; }
  // A child field; KeyError for an unknown child.
  ChildRef ref(std::string_view name) const;

 private:
  const jvlink::RepeatGroupSpec* group_ = nullptr;
  std::int64_t first_ = 0, stride_ = 0, count_ = 0;
};

// One record type's layout, resolved once.
class RecordType {
 public:
  RecordType(const jvlink::Layout& layout, std::string_view type);
  const std::string& type() const { return type_; }
  std::size_t length() const { return length_; }
  Place field(std::string_view name) const;      // KeyError when missing
  GroupRef group(std::string_view name) const;   // KeyError when missing

 private:
  const jvlink::RecordLayout* layout_;
  std::string type_;
  std::size_t length_;
};

// The bytes of one record being built: blanks, the type and CR LF.
class RecordBuffer {
 public:
  explicit RecordBuffer(const RecordType& type);
  // Text left-aligned and blank-padded; bytes beyond the place are cut.
  // The text must already be in the record's encoding (ASCII or cp932).
  void text(Place p, std::string_view bytes);
  // A number right-aligned with leading zeros; a value that does not fit
  // becomes all nines (the format's "this much or more").
  void number(Place p, std::int64_t value);
  // The place filled with one character ("-", "*", "0" or " ").
  void fill(Place p, char c);
  const std::string& bytes() const { return buf_; }
  void append_to(std::string& out) const { out += buf_; }

 private:
  std::string buf_;
};

// UTF-8 text in cp932; characters without a cp932 form become "?" (the
// world's names never hold such characters).
std::string to_cp932(std::string_view utf8);

}  // namespace trv::jvsim
