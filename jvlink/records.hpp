#pragma once
// Record constants: the status words of odds, votes, payouts and horse
// weights, their classifiers, the row types the decoder returns, and the
// conversion of one fetched record into its raw bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"

namespace trv::jvlink {

using Value = common::sqlite::Value;
using common::sqlite::Null;

// Odds and vote status words, worst first (this order decides every merge).
inline constexpr std::string_view STATUS_INVALID = "invalid";
inline constexpr std::string_view STATUS_UNREGISTERED = "unregistered";
inline constexpr std::string_view STATUS_CANCEL_POST = "cancel_post";
inline constexpr std::string_view STATUS_CANCEL_PRE = "cancel_pre";
inline constexpr std::string_view STATUS_NO_VOTE = "no_vote";
inline constexpr std::string_view STATUS_CAP = "cap";
inline constexpr std::string_view STATUS_OK = "ok";
inline constexpr std::string_view STATUS_RANK[] = {STATUS_INVALID, STATUS_UNREGISTERED, STATUS_CANCEL_POST,
                                                   STATUS_CANCEL_PRE, STATUS_NO_VOTE, STATUS_CAP, STATUS_OK};
// Rank of a status word (0 worst); a word outside the list ranks with "invalid".
int status_rank(std::string_view status);

// Payout status words of one payout slot.
inline constexpr std::string_view PAYOUT_OK = "ok";
inline constexpr std::string_view PAYOUT_SPECIAL_OR_VOID = "special_or_void";
inline constexpr std::string_view PAYOUT_EMPTY = "empty";
inline constexpr std::string_view PAYOUT_UNREGISTERED = "unregistered";

// Cap eras: place odds were capped at 99.9 before this day, at 999.9 from it.
inline constexpr std::string_view CAP_ERA_BOUNDARY = "20040814";
inline constexpr std::string_view CAP_ERA_KEY_OLD = "lt_20040814";
inline constexpr std::string_view CAP_ERA_KEY_NEW = "ge_20040814";

// Horse-weight words of race-day weight rows.
inline constexpr std::string_view WEIGHT_OK = "ok";
inline constexpr std::string_view WEIGHT_UNMEASURED = "unmeasured";
inline constexpr std::string_view WEIGHT_CANCEL = "cancel";
inline constexpr std::string_view WEIGHT_NONE = "none";
inline constexpr std::string_view WEIGHT_UNMEASURED_RAW = "999";
inline constexpr std::string_view WEIGHT_CANCEL_RAW = "000";

// The cap values of a child field: a plain list, or one list per era.
struct CapValues {
  bool per_era = false;
  std::vector<std::string> plain;    // without eras
  std::vector<std::string> old_era;  // races before CAP_ERA_BOUNDARY
  std::vector<std::string> new_era;  // races on or after it
  bool empty() const { return !per_era && plain.empty(); }
};

// The cap values in force on a race date (eight digits; blanks removed).
// Without a usable date every declared value counts: the old era's, then the
// new era's not already listed.
std::vector<std::string> caps_for(const CapValues* caps, std::optional<std::string_view> race_date = std::nullopt);

// Status word of one odds or vote field (raw text; nullopt = absent).
std::string_view classify_numeric(std::optional<std::string_view> raw, const CapValues* caps = nullptr,
                                  std::optional<std::string_view> race_date = std::nullopt);
// One status for several fields: the worst (a view of that entry), the first
// of equally bad ones; a word outside the list ranks as "invalid";
// empty entries are dropped; nothing left gives "unregistered".
std::string_view merge_status(const std::vector<std::string_view>& statuses);
// Integer of a digits-only value (blanks around removed), else nullopt.
std::optional<std::int64_t> int_or_none(std::optional<std::string_view> raw);
// Status word of one payout slot.
std::string_view payout_status(std::optional<std::string_view> combo_raw, std::optional<std::string_view> pay_raw);

// One decoded row: every column of its table in table order, each a value
// (null, integer, real or text).
class Row {
 public:
  using Columns = std::shared_ptr<const std::vector<std::string>>;
  Row() : columns_(std::make_shared<const std::vector<std::string>>()) {}
  explicit Row(Columns columns) : columns_(std::move(columns)), values_(columns_->size(), Null{}) {}

  const std::vector<std::string>& columns() const { return *columns_; }
  const Columns& shared_columns() const { return columns_; }
  const std::vector<Value>& values() const { return values_; }
  std::vector<Value>& values() { return values_; }
  std::size_t size() const { return values_.size(); }

  // Index of a column, or -1.
  int index_of(std::string_view column) const;
  bool has(std::string_view column) const { return index_of(column) >= 0; }
  // The value of a column; KeyError when the table has no such column.
  const Value& at(std::string_view column) const;
  Value& at(std::string_view column);
  // Sets a column when the table has it; false (nothing set) otherwise.
  bool set(std::string_view column, Value value);

  friend bool operator==(const Row& a, const Row& b) {
    return a.columns() == b.columns() && a.values_ == b.values_;
  }

 private:
  Columns columns_;
  std::vector<Value> values_;
};

// Rows of several tables, in table order: what a record with repeat blocks
// decodes to. A type of its own, so that callers tell it apart from a single
// row by type.
class TableRows {
 public:
  struct Table {
    std::string name;
    std::vector<Row> rows;
  };
  std::vector<Table>& tables() { return tables_; }
  const std::vector<Table>& tables() const { return tables_; }
  // Rows of a table, or nullptr when the result has no such table.
  const std::vector<Row>* find(std::string_view table) const;
  // Rows of a table; KeyError when the result has no such table.
  const std::vector<Row>& at(std::string_view table) const;
  std::vector<Row>& add_table(std::string name);

 private:
  std::vector<Table> tables_;
};

// Record types and their lengths in bytes (CR LF included).
struct RecordLength {
  std::string_view type;
  std::size_t length;
};
inline constexpr RecordLength RECORD_LENGTHS[] = {
    {"RA", 1272}, {"SE", 555}, {"HC", 60},  {"WC", 105},  {"HR", 719},
    {"H1", 28955}, {"O1", 962}, {"O2", 2042}, {"O3", 2654}, {"WH", 847},
};
std::optional<std::size_t> record_length(std::string_view record_type);

// One fetched record as raw bytes and the path it took: "bytes" (given as
// bytes), "raw-widened" (text read one character per byte, narrowed through
// the widening table), "cp932" (text decoded as cp932, encoded back) or
// "mixed" (character by character).
struct RecordBytes {
  std::string bytes;
  std::string label;
};
RecordBytes as_record_bytes(std::string_view bytes);
// Text of a record. For a record type of known length, the conversion whose
// result has that length wins (the widening first); when neither fits,
// ValueError. For another record type: the widening when every character is
// in its table, else cp932, else character by character.
RecordBytes as_record_bytes(std::u32string_view text);
// The same for UTF-8 text (ValueError for invalid UTF-8).
RecordBytes as_record_bytes_from_utf8(std::string_view utf8);

}  // namespace trv::jvlink
