/*
 * Writes values into the bytes of one record. A RecordType resolves the parsed layout for one
 * record type and hands out places by name; a RecordBuffer starts as blanks and overwrites one
 * place per call, so a place that is not written stays blank. The places must come from the same
 * record type as the buffer, which knows nothing of the layout itself.
 */
#include "tools/jvsim/encoder.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "jvlink/codec.hpp"
#include "jvlink/records.hpp"

namespace trv::jvsim {

GroupRef::GroupRef(const jvlink::RepeatGroupSpec& g)
    : group_(&g), first_(g.first()), stride_(g.stride()), count_(g.count()) {}

ChildRef GroupRef::ref(std::string_view name) const {
  const jvlink::ChildFieldSpec* c = group_ ? group_->find_field(name) : nullptr;
  if (!c) throw common::KeyError("repeat group " + (group_ ? group_->name : std::string()) + " has no field " +
                                 std::string(name));
  return {first_, stride_, c->off.start, c->off.length(), count_};
}

RecordType::RecordType(const jvlink::Layout& layout, std::string_view type)
    : layout_(&layout.record(type)), type_(type) {
  const auto len = jvlink::record_length(type);
  if (!len) throw common::KeyError("no record length for " + std::string(type));
  length_ = *len;
}

Place RecordType::field(std::string_view name) const {
  const jvlink::FieldSpec& f = layout_->field(name);
  return {f.off.start, f.off.length()};
}

GroupRef RecordType::group(std::string_view name) const {
  for (const auto& g : layout_->repeat_groups)
    if (g.name == name) return GroupRef(g);
  throw common::KeyError("record type " + type_ + " has no repeat group " + std::string(name));
}

// The two-character type replaces two blanks, which keeps the buffer at the record's length; CR LF
// take the last two bytes of that length.
RecordBuffer::RecordBuffer(const RecordType& type) : buf_(type.length(), ' ') {
  buf_.replace(0, 2, type.type());
  buf_[buf_.size() - 2] = '\r';
  buf_[buf_.size() - 1] = '\n';
}

void RecordBuffer::text(Place p, std::string_view bytes) {
  const std::size_t n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(p.length));
  std::size_t cut = n;
  // Never split a two-byte cp932 character at the end of the place.
  if (n < bytes.size()) {
    // The scan starts at the first byte because a trail byte can have the value of a lead byte.
    // With three two-byte characters and a place of 5, it stops at 4 and the fifth byte becomes a
    // blank.
    std::size_t i = 0;
    while (i < n) {
      const unsigned char b = static_cast<unsigned char>(bytes[i]);
      const bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
      if (lead && i + 1 >= n) break;
      i += lead ? 2 : 1;
    }
    cut = i;
  }
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(cut), buf_.begin() + p.start);
  std::fill(buf_.begin() + p.start + static_cast<long>(cut), buf_.begin() + p.start + p.length, ' ');
}

// With a length of 3, 42 becomes 042, 1000 becomes 999 and -5 becomes 000. The limit is ten to the
// power of the length, which fits 64 bits up to a length of 18.
void RecordBuffer::number(Place p, std::int64_t value) {
  char* out = buf_.data() + p.start;
  std::int64_t limit = 1;
  for (std::int64_t i = 0; i < p.length; ++i) limit *= 10;
  if (value < 0) value = 0;
  if (value >= limit) {
    std::fill(out, out + p.length, '9');
    return;
  }
  for (std::int64_t i = p.length - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void RecordBuffer::fill(Place p, char c) { std::fill(buf_.begin() + p.start, buf_.begin() + p.start + p.length, c); }

std::string to_cp932(std::string_view utf8) {
  if (auto b = jvlink::cp932_encode_utf8(utf8)) return *b;
  std::string out;
  for (char32_t c : common::utf8_to_u32(utf8))
    if (!jvlink::cp932_encode_char(c, out)) out += '?';
  return out;
}

}  // namespace trv::jvsim
