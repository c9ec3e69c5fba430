#pragma once
// Reader for the common spreadsheet CSV dialect: comma-separated, double
// quotes for quoting with "" standing for one quote, no escape character.
//
// A record ends at LF, CR LF or a lone CR; a quoted field may span lines and
// keeps its line breaks. A quote inside an unquoted field is an ordinary
// character, and text after a closing quote is appended to the field. A
// truly empty line yields a record without fields; a line of blanks yields
// one field. Input is UTF-8 text (every special character is ASCII, so the
// reader works on bytes).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trv::engine {

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // Reads the next record into `fields` (cleared first); false at the end.
  bool next(std::vector<std::string>& fields);
  // Ordinal of the record last read, from 1 (empty records counted).
  std::size_t record_number() const noexcept { return record_number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t record_number_ = 0;
};

// Every record of `text`.
std::vector<std::vector<std::string>> read_csv(std::string_view text);

}  // namespace trv::engine
