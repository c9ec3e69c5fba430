/*
 * Reads JSON text into nlohmann values and writes such values back as JSON or as literals for
 * messages. Reading first scans the raw text for depth and very long integers, then lets
 * nlohmann's SAX parser drive a handler that builds the tree; the scan and the handler count
 * numbers in the same order, which is how they find each other's entries. An integer beyond 64
 * bits is kept as a binary value holding its decimal digits, and the writers print those digits
 * unchanged. Unreadable text raises JsonParseError with line and column, and an unwritable value
 * raises ValueError.
 */
#include "common/json.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace trv::common {
namespace {

// Text safe to put in a message: short, invalid bytes replaced.
std::string printable(std::string_view text) {
  // The cut counts bytes and may split a multi-byte character; the replacement of invalid bytes
  // then covers the broken end.
  constexpr std::size_t kMax = 80;
  return utf8_replace_invalid(text.substr(0, kMax)) + (text.size() > kMax ? "..." : "");
}

// ---------------------------------------------------------------- integers

bool is_integer_literal(std::string_view s) {
  // Accepts "0", "-0" and "-12"; refuses "", "-", "+5" and "007". A leading zero is allowed only
  // as the sole digit.
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  if (s[i] == '0' && s.size() > i + 1) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Stores the digits as bytes under the big-integer subtype. No arithmetic is done, so any length
// stays exact, but the caller must pass text that is_integer_literal accepts.
template <class J>
J big_integer_value(std::string_view digits) {
  return J::binary(typename J::binary_t::container_type(digits.begin(), digits.end()),
                   kBigIntegerSubtype);
}

template <class T>
void append_number(std::string& out, T value) {
  // Ample for the 64-bit integers written here, whose longest text is 20 characters, so the result
  // code needs no check.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// ---------------------------------------------------------------- reader

// Literals that strtod would turn into infinity make nlohmann's parser stop
// before our handler sees them; such long integer literals are replaced by a
// float literal of the same length and recognised by their place among the
// numbers. Integers shorter than this reach the handler with their text.
constexpr std::size_t kLongLiteral = 300;

// What the raw text reveals and the SAX events do not: where the depth limit is crossed, and the
// digits of integers too long for the lexer. The entries of long_integers are in ascending ordinal
// order, on which the handler's single forward cursor relies.
struct PreScan {
  std::string patched;  // empty when the text is read as it is
  std::vector<std::pair<std::size_t, std::string>> long_integers;  // (number ordinal, digits)
  std::size_t too_deep_at = std::string_view::npos;                // offset of the opening bracket
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One cheap pass outside strings: nesting depth and over-long integer literals.
// On a text that is valid JSON up to a point, it sees the same tokens as the
// parser up to that point.
PreScan prescan(std::string_view text, int max_depth) {
  PreScan scan;
  std::size_t ordinal = 0;
  long depth = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') {
        // An escape is skipped as a pair, so the quote in \" does not end the string. A backslash
        // as the last byte moves i past n, which the i < n tests tolerate.
        i += text[i] == '\\' ? 2 : 1;
      }
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        scan.too_deep_at = i;
        break;  // the parser stops here
      }
      ++i;
    } else if (c == ']' || c == '}') {
      --depth;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < n && is_number_char(text[j])) ++j;
      const std::string_view token = text.substr(i, j - i);
      // Only integers are swapped. A long fraction or a literal such as 1e400 stays as written and
      // is left to the parser.
      if (token.size() > kLongLiteral && is_integer_literal(token)) {
        // The text is copied once, at the first long integer; ordinary input is parsed without a
        // copy.
        if (scan.patched.empty()) scan.patched.assign(text);
        scan.long_integers.emplace_back(ordinal, std::string(token));
        const std::size_t head = token[0] == '-' ? 1 : 0;
        // Keeping the length means that offsets in the patched text are valid in the original too.
        // 301 digits become "0e" and 299 zeros; a minus sign stays in front. The exponent form
        // makes the lexer report a float, which leads to number_float.
        scan.patched.replace(i + head, token.size() - head,
                             "0e" + std::string(token.size() - head - 2, '0'));
      }
      // Every number counts, patched or not, to stay in step with the handler's ordinal_.
      ++ordinal;
      i = j;
    } else if (is_letter(c)) {
      while (i < n && is_letter(text[i])) ++i;
    } else {
      ++i;
    }
  }
  return scan;
}

// "line L, column C" of a byte offset (columns count code points).
std::string location(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    // Bytes of the form 10xxxxxx continue a character and add no column, so a two-byte letter
    // counts once.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// nlohmann's message without its id and position prefix, the token it quotes
// shortened, invalid bytes replaced.
std::string parser_detail(const std::string& token, const nlohmann::detail::exception& ex) {
  std::string detail = ex.what();
  if (const auto close = detail.find("] "); detail.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    detail.erase(0, close + 2);
  }
  if (detail.rfind("parse error at line ", 0) == 0) {
    if (const auto colon = detail.find(": "); colon != std::string::npos) detail.erase(0, colon + 2);
  }
  constexpr std::size_t kKeep = 40;
  if (token.size() > kKeep) {
    if (const auto at = detail.find(token); at != std::string::npos) {
      // Keeps the end of the token, where the parser stopped. For 100 bytes the cut starts at 60
      // and moves forward over continuation bytes, so that the kept part does not begin inside a
      // character.
      std::size_t cut = token.size() - kKeep;
      while (cut < token.size() && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) ++cut;
      detail.replace(at, token.size(), "..." + token.substr(cut));
    }
  }
  return utf8_replace_invalid(detail);
}

// Receives the parser's events and builds the tree in place. stack_ points at the containers still
// open, innermost last. These pointers stay valid because a container gains no further member
// while one of its children is open, so its storage cannot move under a pointer in use. Returning
// false from an event stops the parse.
template <class J>
class StrictHandler {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // The scan is held by reference and must outlive the handler.
  StrictHandler(const PreScan& scan, int max_depth) : scan_(scan), max_depth_(max_depth) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) {
    // All three number events advance the ordinal; missing one would attach the digits of a long
    // integer to the wrong number.
    ++ordinal_;
    return put(J(v));
  }
  bool number_unsigned(number_unsigned_t v) {
    ++ordinal_;
    return put(J(v));
  }
  bool number_float(number_float_t v, const string_t& text) {
    const std::size_t ordinal = ordinal_++;
    // The literal seen here is the "0e00..." replacement, so its value is dropped and the digits
    // saved by the scan are used. One cursor suffices since both sides run in text order.
    if (next_long_ < scan_.long_integers.size() && scan_.long_integers[next_long_].first == ordinal) {
      return put(big_integer_value<J>(scan_.long_integers[next_long_++].second));
    }
    // For example 18446744073709551616, one more than the largest unsigned 64-bit value. The
    // lexer's text is exact where its double is not.
    if (is_integer_literal(text)) {
      return put(big_integer_value<J>(text));  // past 64 bits: the lexer fell back to a double
    }
    return put(J(v));
  }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(typename J::value_t{J::value_t::object}); }
  bool start_array(std::size_t) { return open(typename J::value_t{J::value_t::array}); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // The value arrives with the next event, so its slot is remembered here. A repeated key finds
    // the existing slot, and the later value replaces the earlier one.
    slot_ = &stack_.back()->template get_ref<typename J::object_t&>()[std::move(k)];
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    // nlohmann counts the characters read, so the offending byte lies one before that count; the
    // test for zero keeps the unsigned subtraction from wrapping.
    fail(position == 0 ? 0 : position - 1, parser_detail(token, ex));
    return false;
  }

  void fail(std::size_t offset, std::string detail) {
    // The first failure is the one reported; later ones do not overwrite it.
    if (!failed_) {
      failed_ = true;
      offset_ = offset;
      detail_ = std::move(detail);
    }
  }

  bool failed() const { return failed_; }
  std::size_t offset() const { return offset_; }
  const std::string& detail() const { return detail_; }
  // Moves the tree out, so it can be called once, after a successful parse.
  J take() { return std::move(root_); }

 private:
  // Puts the value where the open container expects it and returns its final address, which open()
  // needs for its stack. With no container open, the value is the document itself.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.template get_ref<typename J::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  bool open(typename J::value_t type) {
    if (++depth_ > max_depth_) {
      // With a limit of 2, "[[[" fails at the third bracket. SAX start events carry no offset, so
      // the one found by the scan, which counts depth in the same way, is used.
      fail(scan_.too_deep_at, "nesting deeper than " + std::to_string(max_depth_) + " levels");
      return false;
    }
    // The empty container is stored first and filled through its address, so a finished subtree is
    // not moved again into its parent.
    stack_.push_back(place(J(type)));
    return true;
  }
  bool close() {
    --depth_;
    stack_.pop_back();
    return true;
  }

  const PreScan& scan_;
  const long max_depth_;
  long depth_ = 0;
  std::size_t ordinal_ = 0;
  std::size_t next_long_ = 0;
  J root_;
  std::vector<J*> stack_;
  // Set by key() and used by the next value placed in an object; unused while the innermost
  // container is an array.
  J* slot_ = nullptr;
  bool failed_ = false;
  std::size_t offset_ = 0;
  std::string detail_;
};

template <class J>
J parse_strict(std::string_view text, const ReadOptions& options) {
  // Builds the exception and leaves the throw to the caller. The position is worked out on the
  // original text, not on the patched copy.
  const auto refuse = [&](std::size_t offset, const std::string& detail) {
    return JsonParseError("JSON parse error at " + location(text, offset) + ": " + detail);
  };
  // nlohmann's lexer skips a byte-order mark silently, so it has to be refused before parsing.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw refuse(0, "byte-order mark at the start");
  }
  const PreScan scan = prescan(text, options.max_depth);
  const std::string_view input = scan.patched.empty() ? text : std::string_view(scan.patched);
  StrictHandler<J> handler(scan, options.max_depth);
  // sax_parse is strict by default, so anything but white space after the first value is an error
  // as well.
  const bool ok = J::sax_parse(input.data(), input.data() + input.size(), &handler);
  if (handler.failed()) {
    throw refuse(handler.offset(), handler.detail());
  }
  // Covers a parse that stopped without leaving a recorded failure; with no offset known, the end
  // of the text is named.
  if (!ok) {
    throw refuse(text.size(), "unreadable JSON");
  }
  return handler.take();
}

// ---------------------------------------------------------------- writer

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Length of the leading run of bytes written as they are in every mode:
// printable ASCII other than '"' and '\\'. Eight bytes per step.
std::size_t plain_ascii_prefix(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero exactly when some byte of v is zero. XOR with a repeated character turns the bytes
  // equal to it into zero, so one test searches eight bytes for that character.
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w = 0;
    // memcpy makes the load legal at any alignment. Byte order does not matter, as the test asks
    // only whether the block holds a special byte, not where.
    std::memcpy(&w, text.data() + i, 8);
    // Bytes below 0x20 or from 0x80 (no borrow reaches a clean high bit when every byte is below 0x80).
    const std::uint64_t special = ((w - kOnes * 0x20) | w) & kHigh;
    if ((special | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | has_zero(w ^ (kOnes * 0x7F))) != 0) break;
  }
  // Finds the exact stop inside the block that ended the loop above, or handles the last bytes
  // short of a full block; at most seven are passed over.
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
    ++i;
  }
  return i;
}

void append_quoted(std::string& out, std::string_view text, bool ensure_ascii) {
  // Plain ASCII is valid UTF-8 and needs no escapes, so this common case skips both the validation
  // and the byte-by-byte work.
  if (plain_ascii_prefix(text) == text.size()) {
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  // Checked before anything is appended, so out is unchanged when this throws. The decoding below
  // also depends on it: it reads continuation bytes without testing bounds.
  if (!is_valid_utf8(text)) {
    throw ValueError("invalid UTF-8 in a JSON string: \"" + printable(text) + "\"");
  }
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      std::size_t j = i + 1;
      while (j < text.size()) {
        const auto c = static_cast<unsigned char>(text[j]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    // Inside the switch, continue goes on with the outer loop; break only leaves the switch, for
    // the bytes that have no short escape.
    switch (b) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    // Control characters must be escaped in JSON. 0x7F need not be, so it is escaped only when the
    // output is to be pure printable ASCII.
    if (b < 0x20 || (b == 0x7F && ensure_ascii)) {
      append_u_escape(out, b);
      ++i;
      continue;
    }
    if (b == 0x7F) {
      out += '\x7F';
      ++i;
      continue;
    }
    // Valid UTF-8 (checked above): the lead byte gives the length.
    const std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (!ensure_ascii) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      // Beyond 16 bits JSON needs a surrogate pair. U+1F600 gives v = 0xF600, whose upper bits
      // 0x3D make D83D and whose lower ten bits 0x200 make DE00.
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
    i += len;
  }
  out += '"';
}

// Writes one value with its own stack of frames in place of recursion, so deep nesting uses heap
// memory and not the call stack. The options, the sink and the value are held by reference or
// pointer and must outlive the write.
template <class J>
class Writer {
 public:
  explicit Writer(const WriteOptions& options, const JsonSink* sink = nullptr, std::size_t chunk = 0)
      : options_(options), sink_(sink), chunk_(chunk) {}

  std::string write(const J& root) {
    open_or_write(root);
    while (!frames_.empty()) {
      // chunk is a threshold, not a maximum: the size is tested between members, so one long
      // string reaches the sink in a single piece.
      if (sink_ != nullptr && out_.size() >= chunk_) flush();
      Frame& frame = frames_.back();
      if (frame.next == frame.members.size()) {
        const bool is_object = frame.is_object;
        frames_.pop_back();
        // The frame is popped first, so the closing bracket is indented to the depth of its
        // parent, level with the line that opened it.
        newline(frames_.size());
        out_ += is_object ? '}' : ']';
        continue;
      }
      if (frame.next > 0) out_ += options_.item_separator;
      // The position is advanced before the child is handled, because opening the child can
      // reallocate frames_ and leave the reference dangling.
      const auto [key, child] = frame.members[frame.next++];
      newline(frames_.size());
      if (frame.is_object) {
        append_quoted(out_, key, options_.ensure_ascii);
        out_ += options_.key_separator;
      }
      open_or_write(*child);  // may add a frame: `frame` is not used after this
    }
    if (sink_ != nullptr) flush();
    // With a sink everything has been flushed by now and the result is empty.
    return std::move(out_);
  }

 private:
  // An open container and the position of its next member. The members are views and pointers into
  // the value being written, which must not change until the write ends; array items have an empty
  // key.
  struct Frame {
    bool is_object = false;
    std::vector<std::pair<std::string_view, const J*>> members;
    std::size_t next = 0;
  };

  void flush() {
    if (!out_.empty()) (*sink_)(out_);
    out_.clear();
  }

  void newline(std::size_t depth) {
    // A negative indent keeps everything on one line, while 0 still breaks lines but adds no
    // spaces. Depth 2 with indent 4 gives 8 spaces.
    if (options_.indent < 0) return;
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(options_.indent), ' ');
  }

  // Writes a scalar or an empty container completely. For any other container it writes just the
  // opening bracket and pushes a frame, and the loop in write() does the rest.
  void open_or_write(const J& v) {
    switch (v.type()) {
      case J::value_t::null: out_ += "null"; return;
      case J::value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; return;
      case J::value_t::number_integer: append_number(out_, v.template get<std::int64_t>()); return;
      case J::value_t::number_unsigned: append_number(out_, v.template get<std::uint64_t>()); return;
      case J::value_t::number_float: out_ += float_repr(v.template get<double>()); return;
      case J::value_t::string:
        append_quoted(out_, v.template get_ref<const typename J::string_t&>(), options_.ensure_ascii);
        return;
      case J::value_t::binary: {
        if (!is_big_integer(v)) throw ValueError("a binary value cannot be written as JSON");
        const std::string digits = big_integer_text(v);
        // The digits go out unquoted, so they are checked first: a value tagged as a big integer
        // elsewhere could hold other bytes and would break the document.
        if (!is_integer_literal(digits)) throw ValueError("big integer without decimal digits: \"" + printable(digits) + "\"");
        out_ += digits;
        return;
      }
      case J::value_t::array: {
        const auto& items = v.template get_ref<const typename J::array_t&>();
        // Handled without a frame, so an indented document shows [] on one line.
        if (items.empty()) {
          out_ += "[]";
          return;
        }
        Frame frame;
        frame.members.reserve(items.size());
        for (const auto& item : items) frame.members.emplace_back(std::string_view(), &item);
        out_ += '[';
        frames_.push_back(std::move(frame));
        return;
      }
      case J::value_t::object: {
        const auto& members = v.template get_ref<const typename J::object_t&>();
        if (members.empty()) {
          out_ += "{}";
          return;
        }
        Frame frame;
        frame.is_object = true;
        frame.members.reserve(members.size());
        for (const auto& [key, value] : members) frame.members.emplace_back(key, &value);
        // Sorts the frame's pointers, not the value, which stays as it is. Without this the
        // members keep the container's own order.
        if (options_.sort_keys) {
          // string_view compares bytes as unsigned: code-point order for UTF-8.
          std::stable_sort(frame.members.begin(), frame.members.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        out_ += '{';
        frames_.push_back(std::move(frame));
        return;
      }
      case J::value_t::discarded: break;
    }
    throw ValueError("a discarded value cannot be written as JSON");
  }

  const WriteOptions& options_;
  const JsonSink* sink_;
  std::size_t chunk_;
  std::string out_;
  std::vector<Frame> frames_;
};

WriteOptions indented_options(int indent, bool sort_keys) {
  WriteOptions o;
  o.indent = indent;
  // No space after the comma, as a line break follows it when indent is not negative; a space
  // would trail on each line.
  o.item_separator = ",";
  o.key_separator = ": ";
  o.sort_keys = sort_keys;
  return o;
}

WriteOptions event_options() {
  WriteOptions o;
  o.item_separator = ", ";
  o.key_separator = ": ";
  o.sort_keys = false;  // the value's own order
  o.ensure_ascii = true;
  return o;
}

// ---------------------------------------------------------------- values

template <class To, class From>
To copy_value(const From& v) {
  // Calls itself once per nesting level, so the depth of the value is also the depth of the call
  // stack.
  switch (v.type()) {
    case From::value_t::null: return To(nullptr);
    case From::value_t::boolean: return To(v.template get<bool>());
    case From::value_t::number_integer: return To(v.template get<std::int64_t>());
    case From::value_t::number_unsigned: return To(v.template get<std::uint64_t>());
    case From::value_t::number_float: return To(v.template get<double>());
    case From::value_t::string: return To(v.template get_ref<const typename From::string_t&>());
    case From::value_t::binary: return To(v.get_binary());  // the subtype goes with it
    case From::value_t::array: {
      To out = To::array();
      auto& items = out.template get_ref<typename To::array_t&>();
      items.reserve(v.size());
      for (const From& item : v) items.push_back(copy_value<To>(item));
      return out;
    }
    case From::value_t::object: {
      To out = To::object();
      auto& members = out.template get_ref<typename To::object_t&>();
      for (const auto& [key, item] : v.template get_ref<const typename From::object_t&>()) {
        if constexpr (std::is_same_v<To, ordered_json>) {
          // The keys of a json object are distinct: append them without
          // ordered_map's search of every earlier key.
          static_cast<typename To::object_t::Container&>(members).emplace_back(key, copy_value<To>(item));
        } else {
          members.emplace(key, copy_value<To>(item));
        }
      }
      return out;
    }
    case From::value_t::discarded: break;
  }
  throw ValueError("a discarded value cannot be copied");
}

std::string repr_text(std::string_view utf8) {
  // Single quotes are the default; double quotes are taken when the text holds a single quote and
  // no double one, so it's becomes "it's". With both kinds present the single quote is used.
  const bool has_single = utf8.find('\'') != std::string_view::npos;
  const bool has_double = utf8.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  return quote + escape_text(utf8, quote) + quote;
}

// Scalars are formatted here in every form; only null, booleans and strings differ between forms.
// Containers are spelled out for kRepr, where [1,null,"a"] gives [1, None, 'a'], while the other
// forms use canonical JSON.
template <class J>
std::string literal_of(const J& value, Quote form) {
  const bool json_words = form == Quote::kJson;
  switch (value.type()) {
    case J::value_t::null: return json_words ? "null" : "None";
    case J::value_t::boolean:
      if (json_words) return value.template get<bool>() ? "true" : "false";
      return value.template get<bool>() ? "True" : "False";
    case J::value_t::number_integer: return std::to_string(value.template get<std::int64_t>());
    case J::value_t::number_unsigned: return std::to_string(value.template get<std::uint64_t>());
    case J::value_t::number_float: return float_repr(value.template get<double>());
    case J::value_t::string: return literal_text(value.template get_ref<const typename J::string_t&>(), form);
    case J::value_t::binary: return is_big_integer(value) ? big_integer_text(value) : std::string("b''");
    case J::value_t::array:
    case J::value_t::object: break;
    case J::value_t::discarded: return "<discarded>";
  }
  if (form != Quote::kRepr) return canonical_json(value);
  std::string out;
  if (value.is_array()) {
    // An empty out marks the first item. This works because even an empty string contributes its
    // two quotes.
    for (const J& item : value) out += (out.empty() ? "" : ", ") + literal_of(item, form);
    return "[" + out + "]";
  }
  for (const auto& [key, item] : value.template get_ref<const typename J::object_t&>()) {
    out += (out.empty() ? "" : ", ") + repr_text(key) + ": " + literal_of(item, form);
  }
  return "{" + out + "}";
}

}  // namespace

json parse_json(std::string_view text, const ReadOptions& options) {
  return parse_strict<json>(text, options);
}

ordered_json parse_ordered_json(std::string_view text, const ReadOptions& options) {
  return parse_strict<ordered_json>(text, options);
}

json make_big_integer(std::string_view decimal_digits) {
  // Checked first because from_chars alone would also take forms that JSON forbids, such as
  // leading zeros.
  if (!is_integer_literal(decimal_digits)) {
    throw ValueError("not a decimal integer: \"" + printable(decimal_digits) + "\"");
  }
  const char* first = decimal_digits.data();
  const char* last = first + decimal_digits.size();
  // Negative numbers try the signed type and all others the unsigned one, the same choice the
  // parser makes, so a number has the same type whether parsed or made here.
  if (decimal_digits[0] == '-') {
    std::int64_t v = 0;
    const auto res = std::from_chars(first, last, v);
    if (res.ec == std::errc() && res.ptr == last) return json(v);
  } else {
    std::uint64_t v = 0;
    const auto res = std::from_chars(first, last, v);
    if (res.ec == std::errc() && res.ptr == last) return json(v);
  }
  // Reached only when the number does not fit: 18446744073709551615 is still an unsigned integer,
  // one more is kept as digits, and so is -9223372036854775809.
  return big_integer_value<json>(decimal_digits);
}

std::string write_json(const json& value, const WriteOptions& options) {
  return Writer<json>(options).write(value);
}

std::string write_json(const ordered_json& value, const WriteOptions& options) {
  return Writer<ordered_json>(options).write(value);
}

void write_json_to(const json& value, const WriteOptions& options, const JsonSink& sink, std::size_t chunk) {
  // The returned string is empty here, since all output went through the sink.
  Writer<json>(options, &sink, chunk).write(value);
}

std::string canonical_json(const json& value) { return write_json(value, WriteOptions{}); }
std::string canonical_json(const ordered_json& value) { return write_json(value, WriteOptions{}); }

std::string indented_json(const json& value, int indent, bool sort_keys) {
  return write_json(value, indented_options(indent, sort_keys));
}

std::string indented_json(const ordered_json& value, int indent, bool sort_keys) {
  return write_json(value, indented_options(indent, sort_keys));
}

std::string event_json(const json& value) { return write_json(value, event_options()); }
std::string event_json(const ordered_json& value) { return write_json(value, event_options()); }

// Gives the shortest text that reads back to the same double, in plain notation for decimal
// exponents from -4 to 15 and in scientific notation outside that range. Values that are not
// finite become bare words.
std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // stays "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits(sci.substr(0, e_at));
  // For 125.0 the text is "1.25e+02": the digits become "125" and the exponent 2, meaning a point
  // after the first digit moved two places right.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // 1e16 is written "1e+16" and 0.00001 as "1e-05", while 0.0001 stays plain.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // Exponents have at least two digits.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    // 0.00125 has exponent -3 and digits "125", so two zeros go between the point and the digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // Too few digits for the whole part: 1200 has digits "12" and whole = 4, giving "12", "00" and
    // ".0". The ".0" keeps the number recognisable as a float when it is read back.
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      // 12.5 has digits "125" and whole = 2, so the point goes after "12".
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view utf8, bool ensure_ascii) {
  append_quoted(out, utf8, ensure_ascii);
}

std::string quote_json_string(std::string_view utf8, bool ensure_ascii) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make it grow.
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8, ensure_ascii);
  return out;
}

ordered_json to_ordered_json(const json& value) { return copy_value<ordered_json>(value); }
json to_sorted_json(const ordered_json& value) { return copy_value<json>(value); }

std::string literal(const json& value, Quote form) { return literal_of(value, form); }
template <class J, std::enable_if_t<std::is_same_v<J, ordered_json>, int>>
std::string literal(const J& value, Quote form) {
  return literal_of(value, form);
}
// The template body lives in this source file, so the one permitted type is instantiated here for
// other units to link against.
template std::string literal<ordered_json>(const ordered_json& value, Quote form);

std::string literal_text(std::string_view utf8, Quote form) {
  if (form == Quote::kRepr) return repr_text(utf8);
  // Outside kRepr the text is placed between the quotes as it is, without escapes, so quotes or
  // line breaks inside it show through.
  return "'" + std::string(utf8) + "'";
}

// Each text picks its own quotes, so a and it's give ['a', "it's"]; no texts give [].
std::string literal_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += repr_text(texts[i]);
  }
  return out + "]";
}

}  // namespace trv::common
