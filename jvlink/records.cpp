/*
 * Classifies the raw text of JV-Data fields, looks up decoded rows and tables by name, and turns
 * record text back into bytes. Cap checks go through lists_in_force, which picks the lists by race
 * date; merge_status then reduces several statuses to one by their place in STATUS_RANK. The
 * as_record_bytes overloads label their result with the conversion used, and for text of a known
 * record type the fixed record length decides which conversion is accepted.
 */
#include "jvlink/records.hpp"

#include <algorithm>
#include <array>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "jvlink/codec.hpp"

namespace trv::jvlink {
namespace {

// The empty test matters because all_of is true for an empty range; payout_status relies on it to
// tell a blank combination from a zero one.
bool only_char(std::string_view s, char c) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

}  // namespace

// A lower index is a worse status. An unknown one gets 0, so it ranks with the worst in
// merge_status.
int status_rank(std::string_view status) {
  for (int i = 0; i < static_cast<int>(std::size(STATUS_RANK)); ++i) {
    if (STATUS_RANK[i] == status) return i;
  }
  return 0;
}

namespace {

// The cap lists in force on a race date: one list, or without a usable date
// the old era's and the new era's.
std::array<const std::vector<std::string>*, 2> lists_in_force(const CapValues& caps,
                                                              std::optional<std::string_view> race_date) {
  if (!caps.per_era) return {&caps.plain, nullptr};
  const std::string date = race_date ? common::strip(*race_date) : std::string();
  // Only eight digits are required; the calendar is not checked.
  if (date.size() != 8 || !common::is_ascii_digits(date)) return {&caps.old_era, &caps.new_era};
  // Dates of eight digits sort as text in day order. The boundary day itself belongs to the new
  // era.
  return {date >= CAP_ERA_BOUNDARY ? &caps.new_era : &caps.old_era, nullptr};
}

}  // namespace

// With two lists in force the result is their union: old {A, B} and new {B, C} give A, B, C. A
// null caps gives an empty list.
std::vector<std::string> caps_for(const CapValues* caps, std::optional<std::string_view> race_date) {
  if (caps == nullptr) return {};
  const auto lists = lists_in_force(*caps, race_date);
  std::vector<std::string> all = *lists[0];
  if (lists[1]) {
    for (const auto& v : *lists[1]) {
      if (std::find(all.begin(), all.end(), v) == all.end()) all.push_back(v);
    }
  }
  return all;
}

std::string_view classify_numeric(std::optional<std::string_view> raw, const CapValues* caps,
                                  std::optional<std::string_view> race_date) {
  if (!raw) return STATUS_UNREGISTERED;
  const std::string v = common::strip(*raw);
  if (v.empty()) return STATUS_UNREGISTERED;
  // The filler tests come before the digit test, which would make dashes and asterisks invalid;
  // the zero test precedes it because "0000" is all digits and would otherwise pass as a value.
  if (only_char(v, '-')) return STATUS_CANCEL_PRE;
  if (only_char(v, '*')) return STATUS_CANCEL_POST;
  if (only_char(v, '0')) return STATUS_NO_VOTE;
  if (!common::is_ascii_digits(v)) return STATUS_INVALID;
  if (caps == nullptr) return STATUS_OK;
  // The lists are searched in place: this runs for every odds field read.
  for (const std::vector<std::string>* list : lists_in_force(*caps, race_date)) {
    // Compared as text after stripping, so leading zeros count: "0999" does not match a cap of
    // "999". Without a usable date, a cap of either era matches.
    if (list && std::find(list->begin(), list->end(), v) != list->end()) return STATUS_CAP;
  }
  return STATUS_OK;
}

// Empty statuses are skipped, and on equal rank the earlier one stays. If nothing is left, the
// result is unregistered.
std::string_view merge_status(const std::vector<std::string_view>& statuses) {
  std::optional<std::string_view> worst;
  for (const auto s : statuses) {
    if (s.empty()) continue;
    if (!worst || status_rank(s) < status_rank(*worst)) worst = s;
  }
  return worst ? *worst : STATUS_UNREGISTERED;
}

std::optional<std::int64_t> int_or_none(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  const std::string v = common::strip(*raw);
  if (!common::is_ascii_digits(v)) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : v) {
    const int d = c - '0';
    // Tested before multiplying, so n never overflows. With n at 922337203685477580, a next digit
    // of 7 gives exactly INT64_MAX and is kept, while 8 returns none.
    if (n > (INT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string_view payout_status(std::optional<std::string_view> combo_raw, std::optional<std::string_view> pay_raw) {
  const std::string combo = combo_raw ? common::strip(*combo_raw) : std::string();
  const std::string pay = pay_raw ? common::strip(*pay_raw) : std::string();
  if (combo.empty() && pay.empty()) return PAYOUT_UNREGISTERED;
  // An all-zero combination is judged by its amount: "0000150" gives special or void, while blank,
  // zero or unreadable pay gives empty. Any other combination is OK here without its amount being
  // read.
  if (only_char(combo, '0')) {
    const auto amount = int_or_none(pay);
    return amount && *amount > 0 ? PAYOUT_SPECIAL_OR_VOID : PAYOUT_EMPTY;
  }
  return PAYOUT_OK;
}

int Row::index_of(std::string_view column) const {
  const auto& cols = *columns_;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == column) return static_cast<int>(i);
  }
  return -1;
}

const Value& Row::at(std::string_view column) const {
  const int i = index_of(column);
  if (i < 0) throw common::KeyError("行に列 '" + std::string(column) + "' はありません");
  return values_[static_cast<std::size_t>(i)];
}

Value& Row::at(std::string_view column) {
  const int i = index_of(column);
  if (i < 0) throw common::KeyError("行に列 '" + std::string(column) + "' はありません");
  return values_[static_cast<std::size_t>(i)];
}

// Unlike at, an unknown column is reported by false and leaves the row unchanged.
bool Row::set(std::string_view column, Value value) {
  const int i = index_of(column);
  if (i < 0) return false;
  values_[static_cast<std::size_t>(i)] = std::move(value);
  return true;
}

// Null means no such table; a table without rows gives a pointer to an empty vector.
const std::vector<Row>* TableRows::find(std::string_view table) const {
  for (const auto& t : tables_) {
    if (t.name == table) return &t.rows;
  }
  return nullptr;
}

const std::vector<Row>& TableRows::at(std::string_view table) const {
  const auto* rows = find(table);
  if (rows == nullptr) throw common::KeyError("結果に表 '" + std::string(table) + "' はありません");
  return *rows;
}

// The name is not compared with those present, and find returns the first match, so each name
// should be added once.
std::vector<Row>& TableRows::add_table(std::string name) {
  tables_.push_back(Table{std::move(name), {}});
  return tables_.back().rows;
}

std::optional<std::size_t> record_length(std::string_view record_type) {
  for (const auto& r : RECORD_LENGTHS) {
    if (r.type == record_type) return r.length;
  }
  return std::nullopt;
}

RecordBytes as_record_bytes(std::string_view bytes) { return {std::string(bytes), "bytes"}; }

RecordBytes as_record_bytes(std::u32string_view text) {
  // All or nothing: one character that does not narrow to a byte discards this candidate.
  std::optional<std::string> widened = std::string();
  widened->reserve(text.size());
  for (const char32_t c : text) {
    const auto b = narrow_char(c);
    if (!b) {
      widened.reset();
      break;
    }
    widened->push_back(static_cast<char>(*b));
  }
  const std::optional<std::string> cp932 = cp932_encode(text);
  // Chooses per character: the single byte first, then cp932, then "?". The "?" is one byte, so
  // replacing a two-byte character shortens the record and the length test below can reject it.
  auto mixed = [&] {
    std::string out;
    for (const char32_t c : text) {
      if (const auto b = narrow_char(c)) {
        out.push_back(static_cast<char>(*b));
      } else if (!cp932_encode_char(c, out)) {
        out.push_back('?');
      }
    }
    return out;
  };

  std::string type;
  if (text.size() >= 2 && text[0] < 0x80 && text[1] < 0x80) {
    type = {static_cast<char>(text[0]), static_cast<char>(text[1])};
  }
  const auto length = record_length(type);
  // Without a known length nothing can be verified, so the first conversion that succeeds is
  // taken, with the mixed one as last resort.
  if (!length) {
    if (widened) return {std::move(*widened), "raw-widened"};
    if (cp932) return {*cp932, "cp932"};
    return {mixed(), "mixed"};
  }
  // A known record type: its length decides, since every field sits at a
  // fixed byte position and a conversion of another length would shift them.
  if (widened && widened->size() == *length) return {std::move(*widened), "raw-widened"};
  if (cp932 && cp932->size() == *length) return {*cp932, "cp932"};
  // Tried only when both whole-text conversions failed; if one succeeded at the wrong length, the
  // text is refused instead.
  if (!widened && !cp932) {
    std::string m = mixed();
    if (m.size() == *length) return {std::move(m), "mixed"};
  }
  auto size_text = [](const std::optional<std::string>& s) { return s ? std::to_string(s->size()) : std::string("不可"); };
  throw common::ValueError(type + " レコードの長さ " + std::to_string(*length) +
                           " バイトに合うバイト列に戻せません（1文字1バイト: " + size_text(widened) +
                           "、cp932: " + size_text(cp932) + "）");
}

RecordBytes as_record_bytes_from_utf8(std::string_view utf8) {
  if (!common::is_valid_utf8(utf8)) throw common::ValueError("UTF-8 として正しくない文字列です");
  // The temporary UTF-32 string lives until the call returns, and the result owns its bytes, so
  // the view does not outlast it.
  return as_record_bytes(std::u32string_view(common::utf8_to_u32(utf8)));
}

}  // namespace trv::jvlink
