/*
 * Checks the form of a Sid and builds the error for a refused one. validate_sid splits the value
 * at the separator and tests the pieces in a fixed order, throwing at the first that fails, so one
 * call reports one problem. The SidReject constructor joins the identifier's fixed text with a
 * detail, which for bad input is usually the offending piece written as a quoted literal.
 * validate_sid_value is the entry for JSON settings: it hands strings on and refuses other values
 * after rendering them as text. The two tables are built at first use and shared from then on.
 */
#include "jvlink/sid.hpp"

#include <algorithm>

#ifndef TRV_DEFAULT_SID
#define TRV_DEFAULT_SID "UNKNOWN"
#endif

namespace trv::jvlink {

const char* const DEFAULT_SID = TRV_DEFAULT_SID;

const std::vector<std::pair<std::string_view, std::string>>& IDENTIFIER_MESSAGES() {
  // Built at the first call because one text is put together at run time: it takes its byte limit
  // from NAME_VERSION_MAX_BYTES and so follows a change of that constant.
  static const std::vector<std::pair<std::string_view, std::string>> messages = {
      {SID_EMPTY, "Sid が空です（未記入にしてはいけない）"},
      {SID_FIELDS, "Sid は4項目を / で結合します（SAxxxxxx/SDxxxxxx/ソフト名/バージョン）"},
      {SID_AUTHOR_ID, "作者IDの形が違います（半角英数字の必須8桁・SA で始まる）"},
      {SID_SOFTWARE_ID, "ソフトウェアIDの形が違います（半角英数字の必須8桁・SD で始まる）"},
      {SID_NAME_EMPTY, "ソフト名とバージョンは未記入にしてはいけません"},
      {SID_NAME_CHARSET, "ソフト名とバージョンに使えるのは半角英数字と _ . だけです（全角と / は不可）"},
      {SID_NAME_TOO_LONG, "ソフト名とバージョンは合わせて" + std::to_string(NAME_VERSION_MAX_BYTES) + "byte以内です"},
  };
  return messages;
}

const std::vector<std::string_view>& IDENTIFIERS() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> v;
    for (const auto& [id, text] : IDENTIFIER_MESSAGES()) v.push_back(id);
    std::sort(v.begin(), v.end());
    return v;
  }();
  return ids;
}

namespace {

std::string fixed_text(const std::string& identifier) {
  for (const auto& [id, text] : IDENTIFIER_MESSAGES()) {
    if (id == identifier) return text;
  }
  // An identifier that is not in the table stands in for its own text, so the message is not left
  // blank.
  return identifier;
}

std::string compose(const std::string& identifier, const std::string& detail) {
  std::string text = fixed_text(identifier);
  if (!detail.empty()) text += "（" + detail + "）";
  return text;
}

// A text written as a quoted literal, the way python3's repr() writes it
// (non-ASCII characters are kept as they are).
std::string quoted(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen when the text holds a single quote and no double one: it's becomes
  // "it's". With both kinds present the single quote stays the delimiter and is escaped inside.
  const char q = has_single && !has_double ? '"' : '\'';
  static const char* hex = "0123456789abcdef";
  std::string out(1, q);
  for (const char ch : s) {
    // Bytes of multi-byte UTF-8 characters are 0x80 and above. Compared as a signed char they
    // would be negative and be escaped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == q) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // The two hex digits of the byte: 0x1f gives 1 and f, written as \x1f.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += q;
  return out;
}

bool allowed_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool is_id(std::string_view field, std::string_view prefix) {
  // The length is tested first, which keeps the prefix and the iterator offset below in range. The
  // prefix is case-sensitive, the rest is not: SA12345x passes, sa12345x does not.
  if (field.size() != ID_LENGTH || field.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(field.begin() + static_cast<std::ptrdiff_t>(prefix.size()), field.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

// common::Error is a virtual base, so this class has to initialise it itself. The detail is moved
// last: bases are built before members, and both compose calls still read it.
SidReject::SidReject(std::string identifier, std::string detail)
    : common::Error(common::identifier_message(identifier, compose(identifier, detail))),
      common::IdentifierError(identifier, compose(identifier, detail), nullptr),
      sid_detail_(std::move(detail)) {}

std::string validate_sid(std::string_view value) {
  if (value.empty()) throw SidReject(std::string(SID_EMPTY), quoted(value));
  // The built-in value is accepted before the form is looked at. The fallback UNKNOWN has a single
  // field and would be refused below.
  if (value == DEFAULT_SID) return std::string(value);

  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Empty pieces are kept, so a missing name still counts as a field: SA123456/SD123456//1.0 gives
  // four fields and is refused as SID_NAME_EMPTY, not as SID_FIELDS.
  for (;;) {
    const std::size_t sep = value.find(SID_SEP, start);
    fields.push_back(value.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + SID_SEP.size();
  }
  if (fields.size() != static_cast<std::size_t>(SID_FIELD_COUNT)) throw SidReject(std::string(SID_FIELDS), quoted(value));
  if (!is_id(fields[0], AUTHOR_PREFIX)) throw SidReject(std::string(SID_AUTHOR_ID), quoted(fields[0]));
  if (!is_id(fields[1], SOFTWARE_PREFIX)) throw SidReject(std::string(SID_SOFTWARE_ID), quoted(fields[1]));
  const std::string_view name = fields[2];
  const std::string_view version = fields[3];
  // Tested before the character set, because all_of answers true for an empty range.
  if (name.empty() || version.empty()) {
    throw SidReject(std::string(SID_NAME_EMPTY), "name=" + quoted(name) + " version=" + quoted(version));
  }
  for (const std::string_view f : {name, version}) {
    if (!std::all_of(f.begin(), f.end(), allowed_name_char)) throw SidReject(std::string(SID_NAME_CHARSET), quoted(f));
  }
  // The separator between the two is not counted: 40 and 5 bytes pass, 40 and 6 do not. After the
  // character check a byte is a character.
  const std::size_t bytes = name.size() + version.size();
  if (bytes > NAME_VERSION_MAX_BYTES) throw SidReject(std::string(SID_NAME_TOO_LONG), std::to_string(bytes) + "byte");
  return std::string(value);
}

std::string validate_sid_value(const common::json& value) {
  if (value.is_string()) return validate_sid(std::string_view(value.get_ref<const std::string&>()));
  std::string shown;
  if (value.is_null()) {
    shown = "None";
  } else if (value.is_boolean()) {
    shown = value.get<bool>() ? "True" : "False";
  } else if (value.is_number_float()) {
    shown = common::float_repr(value.get<double>());
  } else {
    const common::WriteOptions options{.item_separator = ", ", .key_separator = ": "};
    shown = common::write_json(value, options);
  }
  throw SidReject(std::string(SID_EMPTY), shown);
}

}  // namespace trv::jvlink
