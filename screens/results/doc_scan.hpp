#pragma once
// The two pieces of the results document reader below the typed form:
//
// - Record: one captured JSON value, flat (one node per value, in document
//   order; a container knows where it ends), with View to read it. Reused
//   from record to record, so a race costs no allocation of its own.
// - scan: a strict reader of the plain form the runner writes, which feeds
//   the same handler events as the shared reader and gives up (false) on
//   anything outside that form: a syntax fault, a number beyond 64 bits or
//   one a double cannot hold, an escape it cannot decode, invalid UTF-8, a
//   nesting deeper than the limit, or a refusal of the handler. The caller
//   then reads the text again with the shared reader, which gives the exact
//   refusal; what scan reads it reads as that reader does.
//
// Why not simdjson (3.0.1, as Debian ships it): its DOM reader fills about
// 140 MB of fresh buffers for a ten-year document (49 MB), and on our
// machines a page's first touch costs about 4 us, so its parse alone took
// 0.14-0.26 s and, with this builder behind it, the read 0.30-0.35 s
// against this reader's 0.18 s. Its On-Demand reader is compiled for the
// build's own target, for a portable build its plain fallback kernel, which
// took 0.21-0.28 s to walk the document before any row was typed.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace trv::screens::results_doc::scan_detail {

enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, big_integer, floating, string, key, array, object };

struct Node {
  Kind kind = Kind::null;
  bool truth = false;
  std::uint32_t end = 0;  // one past the last node of the value (its next sibling)
  union {
    std::int64_t integer;
    std::uint64_t unsigned_integer;
    double floating;
  };
  std::string_view text;  // string, key, or the digits of a big integer
  Node() : integer(0) {}
};

class Record;

// A value of a record, or absent.
class View {
 public:
  View() = default;
  View(const std::vector<Node>* nodes, std::uint32_t at) : nodes_(nodes), at_(at) {}

  bool present() const { return nodes_ != nullptr; }
  Kind kind() const { return node().kind; }
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  // An integer that fits 64 bits (signed or unsigned), as the reader's own.
  bool is_integer() const { return kind() == Kind::integer || kind() == Kind::unsigned_integer; }
  bool is_unsigned() const { return kind() == Kind::unsigned_integer; }
  std::int64_t integer() const { return node().integer; }
  std::uint64_t unsigned_integer() const { return node().unsigned_integer; }
  bool truth() const { return node().truth; }
  double floating() const { return node().floating; }
  std::string_view text() const { return node().text; }
  bool empty_container() const { return node().end == at_ + 1; }

  // The member of that key; of duplicate keys the last one (as the reader
  // keeps them). Absent when there is none or this is not an object.
  View find(std::string_view key) const {
    View found;
    if (!present() || !is_object()) return found;
    for_members([&](std::string_view k, View v) {
      if (k == key) found = v;
    });
    return found;
  }

  // Members in document order, duplicates included.
  template <class F>
  void for_members(F&& f) const {
    const std::uint32_t end = node().end;
    for (std::uint32_t at = at_ + 1; at < end;) {
      const std::string_view key = (*nodes_)[at].text;
      const View value(nodes_, at + 1);
      f(key, value);
      at = (*nodes_)[at + 1].end;
    }
  }

  // Members as a map holds them: ascending key, the last of duplicate keys.
  template <class F>
  void for_members_sorted(F&& f) const {
    bool ordered = true;
    std::string_view previous;
    bool first = true;
    for_members([&](std::string_view k, View) {
      if (!first && !(previous < k)) ordered = false;
      previous = k;
      first = false;
    });
    if (ordered) {
      for_members(f);
      return;
    }
    std::vector<std::pair<std::string_view, View>> members;
    for_members([&](std::string_view k, View v) { members.emplace_back(k, v); });
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      f(members[i].first, members[i].second);
    }
  }

  template <class F>
  void for_items(F&& f) const {
    const std::uint32_t end = node().end;
    for (std::uint32_t at = at_ + 1; at < end; at = (*nodes_)[at].end) f(View(nodes_, at));
  }

 private:
  const Node& node() const { return (*nodes_)[at_]; }
  const std::vector<Node>* nodes_ = nullptr;
  std::uint32_t at_ = 0;
};

// One value built from reader events. Texts whose bytes do not outlive the
// read (stable false) are copied.
class Record {
 public:
  void reset() {
    nodes_.clear();
    open_.clear();
    kept_.clear();
    done_ = false;
  }
  bool done() const { return done_; }
  std::size_t open() const { return open_.size(); }
  View root() const { return View(&nodes_, 0); }

  // A scalar of that kind, its value for the caller to set. Nodes are set
  // where they lie: one built apart and copied in costs a stall per value.
  Node& scalar(Kind kind) {
    Node& n = add(kind);
    n.end = static_cast<std::uint32_t>(nodes_.size());
    if (open_.empty()) done_ = true;
    return n;
  }
  void start(Kind kind) {
    open_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    add(kind);
  }
  void key(std::string_view text, bool stable) {
    Node& n = add(Kind::key);
    n.text = keep(text, stable);
    n.end = static_cast<std::uint32_t>(nodes_.size());
  }
  void end() {
    nodes_[open_.back()].end = static_cast<std::uint32_t>(nodes_.size());
    open_.pop_back();
    if (open_.empty()) done_ = true;
  }
  std::string_view keep(std::string_view text, bool stable) {
    if (stable) return text;
    kept_.emplace_back(text);
    return kept_.back();
  }

 private:
  Node& add(Kind kind) {
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    return n;
  }

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> open_;
  std::deque<std::string> kept_;
  bool done_ = false;
};

// The reader of the plain form (see the top of this file). H takes the
// events null(), boolean(b), integer(i), unsigned_integer(u), floating(d),
// big_integer(digits, stable), string(text, stable), key(text, stable),
// start_object(), start_array(), end_object(), end_array(), each returning
// false to stop, and skipping(): whether the container just started is
// skipped whole (it then gets only its end event). A handler with
// member_bytes(text) is also given the text of each member value of the
// document's top-level object, as it stands in the document.
template <class H>
class Scanner {
 public:
  Scanner(std::string_view text, H& handler, int max_depth)
      : p_(text.data()), end_(text.data() + text.size()), h_(handler), max_depth_(max_depth) {}

  bool run() {
    if (!value()) return false;
    blanks();
    return p_ == end_;
  }

 private:
  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value() {
    blanks();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return container(true);
      case '[': return container(false);
      case '"': {
        std::string_view s;
        bool stable = false;
        return string(s, stable) && (quiet_ > 0 || h_.string(s, stable));
      }
      case 't': return word("true") && (quiet_ > 0 || h_.boolean(true));
      case 'f': return word("false") && (quiet_ > 0 || h_.boolean(false));
      case 'n': return word("null") && (quiet_ > 0 || h_.null());
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A container's start: a container the handler skips gets no events
  // until its end (its text is still read and checked).
  bool opened(bool object) {
    if (quiet_ > 0) return true;
    if (!(object ? h_.start_object() : h_.start_array())) return false;
    if (h_.skipping()) quiet_ = depth_;
    return true;
  }
  bool closed(bool object) {
    ++p_;
    const int depth = depth_--;
    if (quiet_ > 0 && quiet_ < depth) return true;
    quiet_ = 0;
    return object ? h_.end_object() : h_.end_array();
  }

  // One container: its start, its entries (a member or an item each), its end.
  bool container(bool object) {
    if (++depth_ > max_depth_) return false;
    ++p_;
    if (!opened(object)) return false;
    const char close = object ? '}' : ']';
    blanks();
    if (p_ != end_ && *p_ == close) return closed(object);
    for (;;) {
      if (object && !member_key()) return false;
      blanks();
      const char* start = p_;
      if (!value()) return false;
      if (object && depth_ == 1) member_bytes(start);
      blanks();
      if (p_ == end_) return false;
      if (*p_ == close) return closed(object);
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // The text of a member of the document's top-level object, for a handler
  // that takes it (member_bytes(text) after the member's own events).
  void member_bytes(const char* start) {
    if constexpr (requires { h_.member_bytes(std::string_view()); }) {
      h_.member_bytes(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    }
  }

  // A member's key and its colon.
  bool member_key() {
    blanks();
    if (p_ == end_ || *p_ != '"') return false;
    std::string_view k;
    bool stable = false;
    if (!string(k, stable) || !(quiet_ > 0 || h_.key(k, stable))) return false;
    blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // A string at p_ (its opening quote): its text, a view into the document
  // when it holds no escape (stable), else decoded into scratch.
  bool string(std::string_view& out, bool& stable) {
    const char* start = ++p_;
    bool ascii = true;
    for (;;) {
      // A block of plain ASCII bytes at a time (no quote, backslash or control).
      if (end_ - p_ >= static_cast<std::ptrdiff_t>(kBlock)) {
        const unsigned plain = plain_prefix(p_);
        p_ += plain;
        if (plain == kBlock) continue;
      } else if (p_ == end_) {
        return false;
      }
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') return escaped(start, out, stable);
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      ++p_;
    }
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    stable = true;
    return ascii || common::is_valid_utf8(out);
  }

  // The number of leading bytes of the kBlock at p that are plain ASCII: not
  // a quote, a backslash, a control character or a byte above 0x7F.
#if defined(__SSE2__)
  static constexpr unsigned kBlock = 16;
  static unsigned plain_prefix(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare below 0x20 takes the controls and the bytes above 0x7F.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    const int mask = _mm_movemask_epi8(special);
    return mask == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  static constexpr unsigned kBlock = 8;
  static unsigned plain_prefix(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Per byte, the high bit set where it is special: exact for the lowest
    // such byte, which is all the count needs (bytes in memory order on a
    // little-endian machine).
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    const std::uint64_t special = zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) | below_space | (w & highs);
    if (special == 0) return 8u;
    if constexpr (std::endian::native == std::endian::little) return static_cast<unsigned>(__builtin_ctzll(special) / 8);
    for (unsigned i = 0; i < 8; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
    }
    return 8u;
  }
#endif

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool unit(char32_t& u) {
    if (end_ - p_ < 4) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(p_[i]);
      if (d < 0) return false;
      u = (u << 4) | static_cast<char32_t>(d);
    }
    p_ += 4;
    return true;
  }

  bool escaped(const char* start, std::string_view& out, bool& stable) {
    scratch_.assign(start, p_);
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (++p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          char32_t u = 0;
          if (!unit(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          }
          common::append_utf8(scratch_, u);
          break;
        }
        default: return false;
      }
    }
    ++p_;
    out = scratch_;
    stable = false;
    return common::is_valid_utf8(out);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (whole) {
      // Up to 19 digits fit 64 bits as they are summed; longer ones are
      // left to from_chars, which refuses what does not fit.
      const char* digits = negative ? start + 1 : start;
      if (p_ - digits <= 19) {
        std::uint64_t v = 0;
        for (const char* d = digits; d != p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
        if (!negative) return quiet_ > 0 || h_.unsigned_integer(v);
        if (v > (std::uint64_t{1} << 63)) return false;
        return quiet_ > 0 || h_.integer(static_cast<std::int64_t>(~v + 1));
      }
      if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        return r.ec == std::errc() && r.ptr == p_ && (quiet_ > 0 || h_.integer(v));
      }
      std::uint64_t v = 0;
      const auto r = std::from_chars(start, p_, v);
      return r.ec == std::errc() && r.ptr == p_ && (quiet_ > 0 || h_.unsigned_integer(v));
    }
    double v = 0;
    const auto r = std::from_chars(start, p_, v);
    return r.ec == std::errc() && r.ptr == p_ && (quiet_ > 0 || h_.floating(v));
  }

  const char* p_;
  const char* end_;
  H& h_;
  int max_depth_;
  int depth_ = 0;
  int quiet_ = 0;  // the depth of the container being skipped, 0 for none
  std::string scratch_;
};

template <class H>
bool scan(std::string_view text, H& handler, int max_depth) {
  return Scanner<H>(text, handler, max_depth).run();
}

}  // namespace trv::screens::results_doc::scan_detail
