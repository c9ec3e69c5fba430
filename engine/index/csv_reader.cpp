#include "engine/index/csv_reader.hpp"

namespace trv::engine {

namespace {

enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted, EatLineEnd };

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

}  // namespace

bool CsvReader::next(std::vector<std::string>& fields) {
  fields.clear();
  if (pos_ >= text_.size()) return false;
  State state = State::StartRecord;
  std::string field;
  auto save_field = [&] {
    fields.push_back(std::move(field));
    field.clear();
  };
  // One character of a line; `eol` marks the end of the line itself.
  auto step = [&](char c, bool eol) {
    switch (state) {
      case State::StartRecord:
        if (eol) return;  // empty line: a record without fields
        if (is_line_break(c)) {
          state = State::EatLineEnd;
          return;
        }
        state = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (eol || is_line_break(c)) {
          save_field();
          state = eol ? State::StartRecord : State::EatLineEnd;
        } else if (c == '"') {
          state = State::InQuoted;
        } else if (c == ',') {
          save_field();
        } else {
          field.push_back(c);
          state = State::InField;
        }
        return;
      case State::InField:
        if (eol || is_line_break(c)) {
          save_field();
          state = eol ? State::StartRecord : State::EatLineEnd;
        } else if (c == ',') {
          save_field();
          state = State::StartField;
        } else {
          field.push_back(c);
        }
        return;
      case State::InQuoted:
        if (eol) return;  // the quoted field goes on in the next line
        if (c == '"') {
          state = State::QuoteInQuoted;
        } else {
          field.push_back(c);
        }
        return;
      case State::QuoteInQuoted:
        if (!eol && c == '"') {
          field.push_back('"');
          state = State::InQuoted;
        } else if (!eol && c == ',') {
          save_field();
          state = State::StartField;
        } else if (eol || is_line_break(c)) {
          save_field();
          state = eol ? State::StartRecord : State::EatLineEnd;
        } else {
          field.push_back(c);
          state = State::InField;
        }
        return;
      case State::EatLineEnd:
        // Lines are split at every line break, so only the rest of the
        // break or the line's end can follow here.
        if (eol) state = State::StartRecord;
        return;
    }
  };
  do {
    if (pos_ >= text_.size()) {
      // Input ended inside a quoted field: the field ends with the input.
      save_field();
      break;
    }
    std::size_t end = text_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) {
      end = text_.size();
    } else if (text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n') {
      end += 2;
    } else {
      end += 1;
    }
    for (; pos_ < end; ++pos_) step(text_[pos_], false);
    step('\0', true);
  } while (state != State::StartRecord);
  ++record_number_;
  return true;
}

std::vector<std::vector<std::string>> read_csv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  CsvReader reader(text);
  std::vector<std::string> fields;
  while (reader.next(fields)) records.push_back(fields);
  return records;
}

}  // namespace trv::engine
