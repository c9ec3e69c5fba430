/*
 * Makes fuzz cases from real seeds by drawing each choice from one generator held in the Mutator,
 * and turns inputs and exceptions into text for failure messages. Text cases go through bytes(),
 * which stacks random edits on a copy of the seed. JSON cases go through value(), which picks a
 * node, changes it in place, repeats, and at the end flips forbidden negatives; json_text() then
 * writes the result and sometimes edits its bytes too. Since every draw advances the same
 * generator, adding, removing or reordering a draw changes all the cases that follow it.
 */
#include "tests/support/fuzz.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <typeinfo>

namespace trv::testing::fuzz {

using common::json;

namespace {

// Pieces of the syntaxes the readers take: JSON, CSV, fixed-width cp932
// records; blanks and bytes that are no UTF-8.
const std::vector<std::string>& tokens() {
  // The zero byte is built with a length, since a plain "\0" literal would convert to an empty
  // string.
  static const std::vector<std::string> list = {
      "\"", ",", ":", "{", "}", "[", "]", "\\", "\\u0000", "\\ud800", "\\udc00\\ud800", "\r\n", "\n", "\r", "\t",
      " ", "\xe3\x80\x80", "\xc2\xa0", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xef\xbb\xbf", std::string(1, '\0'),
      "-", "+", ".", "e", "0", "-0", "1e400", "NaN", "Infinity", "null", "true", "false", "\"\"",
      "99999999999999999999999", "-9223372036854775809", "18446744073709551616", "\x82\xa0", "\x81", "\"a\":1,",
      "{\"op\":", "\"\",\"\""};
  return list;
}

// Nesting depths around the readers' limits.
constexpr std::size_t DEPTHS[] = {2, 3, 17, 64, 65, 255, 256, 257, 300};

// A plain range test, because std::isdigit takes no negative value and a char above 0x7f may be
// one.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Stores `v` in the narrowest form that holds it: signed 64-bit, then unsigned 64-bit, then a big
// integer by its digits. 9223372036854775807 stays signed, 9223372036854775808 becomes unsigned,
// and 18446744073709551616 becomes a big integer.
json integer_json(__int128 v) {
  if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(v);
  }
  if (v > 0 && v <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
    return static_cast<std::uint64_t>(v);
  }
  std::string digits;
  const bool negative = v < 0;
  // Adding 1 before the negation keeps even the lowest __int128 in range; for -5 this gives -(-4)
  // + 1 = 5. Zero has already returned as a signed value, so the loop below writes at least one
  // digit.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  while (u != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return common::make_big_integer((negative ? "-" : "") + digits);
}

// Unsigned values are left out of the signed read, where a large one would wrap to a negative. The
// sign bit makes -0.0 count as negative too.
bool is_negative(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>() < 0;
  if (v.is_number_float()) return std::signbit(v.get<double>());
  if (common::is_big_integer(v)) return common::big_integer_text(v).starts_with("-");
  return false;
}

// Expects a value for which is_negative holds: a big integer simply loses its first character, the
// minus sign. The widening to __int128 lets the lowest int64 turn into 9223372036854775808, which
// integer_json stores as unsigned.
json negated(const json& v) {
  if (v.is_number_float()) return -v.get<double>();
  if (common::is_big_integer(v)) return common::make_big_integer(common::big_integer_text(v).substr(1));
  return integer_json(-static_cast<__int128>(v.get<std::int64_t>()));
}

// A slot of a value: the node, and where it sits in its parent.
struct Slot {
  json* node;
  json* parent;  // null for the root
  // Points at the key stored inside the parent object, so it dies with the member; copy it before
  // erasing.
  const std::string* key;  // in an object parent
  std::size_t index;       // in an array parent
};

// Lists the root and every node below it. The explicit stack keeps deeply nested values, which the
// edits themselves create, from using up the call stack. The pointers hold only until a container
// in `root` changes its members.
std::vector<Slot> slots_of(json& root) {
  std::vector<Slot> out;
  std::vector<Slot> stack{{&root, nullptr, nullptr, 0}};
  while (!stack.empty()) {
    Slot s = stack.back();
    stack.pop_back();
    out.push_back(s);
    if (s.node->is_object()) {
      for (auto it = s.node->begin(); it != s.node->end(); ++it) stack.push_back({&it.value(), s.node, &it.key(), 0});
    } else if (s.node->is_array()) {
      for (std::size_t i = 0; i < s.node->size(); ++i) stack.push_back({&(*s.node)[i], s.node, nullptr, i});
    }
  }
  return out;
}

// The node an edit changes (a number for a number edit, when there is
// one). Half the time a walk from the root that takes a child at random at
// each level, so that a small part of a document (its header, one block) is
// met as often as a large one; otherwise any node alike.
Slot pick_slot(Mutator& m, json& root, bool number) {
  if (m.chance(50)) {
    Slot s{&root, nullptr, nullptr, 0};
    // A number edit walks down until it meets a scalar or an empty container; other edits stop at
    // each level one time in five, so whole objects and arrays get picked as well.
    while (s.node->is_structured() && !s.node->empty() && (number || m.chance(80))) {
      json& parent = *s.node;
      const std::size_t i = m.below(parent.size());
      if (parent.is_array()) {
        s = Slot{&parent[i], &parent, nullptr, i};
      } else {
        auto it = parent.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(i));
        s = Slot{&it.value(), &parent, &it.key(), 0};
      }
    }
    // A number walk that ended on something else falls through to the full list below.
    if (!number || s.node->is_number() || common::is_big_integer(*s.node)) return s;
  }
  std::vector<Slot> slots = slots_of(root);
  // Numbers are few among the nodes of a document.
  if (number) {
    std::vector<Slot> numbers;
    for (const Slot& s : slots) {
      if (s.node->is_number() || common::is_big_integer(*s.node)) numbers.push_back(s);
    }
    // Without any number in the document the list keeps all nodes, so a number edit can also land
    // on a string, a literal or a container.
    if (!numbers.empty()) slots = std::move(numbers);
  }
  return m.pick(slots);
}

// Includes the root itself, so a whole document can be put in as a subtree.
std::vector<const json*> nodes_of(const json& root) {
  std::vector<const json*> out;
  std::vector<const json*> stack{&root};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    out.push_back(v);
    if (v->is_structured()) {
      for (const json& item : *v) stack.push_back(&item);
    }
  }
  return out;
}

// Runs after all the structural edits, because a replaced type or a foreign subtree can also bring
// a negative under a protected name. Only scalars are overwritten, with scalars, so the collected
// slots stay valid during the loop.
void clear_negatives(json& root, const JsonEdits& edits) {
  if (edits.non_negative.empty()) return;
  for (const Slot& s : slots_of(root)) {
    if (s.key != nullptr && edits.non_negative.contains(*s.key) && is_negative(*s.node)) {
      *s.node = negated(*s.node);
    }
  }
}

// A UTF-8 text cut at a character boundary at most `n` bytes in.
std::string utf8_prefix(const std::string& text, std::size_t n) {
  // The loop steps back while the byte at the cut is a continuation byte (10xxxxxx). For one
  // three-byte character and n = 1 it goes back to 0 and the result is empty; a cut at the very
  // end needs no step.
  n = std::min(n, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

// Takes the remainder of the raw mt19937_64 output, whose sequence the C++ standard fixes, whereas
// the results of std::uniform_int_distribution may differ between libraries.
std::size_t Mutator::below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

// With `most` at 4 this makes 1 to 4 edits, and with 0 still one. Each edit works on the result of
// the one before.
std::string Mutator::bytes(std::string_view seed, std::string_view other, std::size_t most) {
  std::string text(seed);
  const std::size_t n = 1 + below(std::max<std::size_t>(most, 1));
  for (std::size_t i = 0; i < n; ++i) edit_bytes(text, other);
  return text;
}

void Mutator::edit_bytes(std::string& text, std::string_view other) {
  // May be the end of the text, which also keeps the argument of below() above zero for an empty
  // text. Cases that need a byte at `pos` must check for it.
  const std::size_t pos = below(text.size() + 1);
  const auto random_byte = [&] { return static_cast<char>(below(256)); };
  switch (below(10)) {
    case 0:  // cut short
      text.resize(pos);
      break;
    case 1:  // flipped bytes, a bit or a whole byte
      // The empty check comes before below(text.size()), which must not get zero.
      for (std::size_t k = 1 + below(8); k > 0 && !text.empty(); --k) {
        char& c = text[below(text.size())];
        c = chance(50) ? static_cast<char>(c ^ (1 << below(8))) : random_byte();
      }
      break;
    case 2:  // bytes put in
      for (std::size_t k = 1 + below(8); k > 0; --k) text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), random_byte());
      break;
    case 3:  // a range cut out
      // The length may reach past the end, where erase stops by itself. In a text of 1000 bytes up
      // to 250 go; in a short one up to 64.
      text.erase(pos, 1 + below(std::max<std::size_t>(64, text.size() / 4)));
      break;
    case 4: {  // a range doubled
      // The copy goes in at a freshly drawn place, so it need not lie next to the original.
      const std::string range = text.substr(pos, 1 + below(std::max<std::size_t>(64, text.size() / 8)));
      text.insert(below(text.size() + 1), range);
      break;
    }
    case 5:  // a token of the syntax put in, or in place of a byte
      if (chance(50) && pos < text.size()) {
        text.replace(pos, 1, pick(tokens()));
      } else {
        text.insert(pos, pick(tokens()));
      }
      break;
    case 6: {  // a number widened, blanked or signed
      // Start and length of each run of digits: "a12b345" gives (1, 2) and (4, 3).
      std::vector<std::pair<std::size_t, std::size_t>> runs;
      for (std::size_t i = 0; i < text.size();) {
        if (!is_digit(text[i])) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < text.size() && is_digit(text[j])) ++j;
        runs.emplace_back(i, j - i);
        i = j;
      }
      if (runs.empty()) {
        text.insert(pos, "12345678901234567890123");
        break;
      }
      const auto [at, len] = pick(runs);
      const std::string run = text.substr(at, len);
      // Four of the forms (nines, blanks, zeros and x) keep the length of the run, so the later
      // columns of a fixed-width record stay in place; the others can shift them. For "12" they
      // are "99", two blanks, "00" and "xx".
      const std::vector<std::string> forms = {std::string(len, '9'), std::string(len, ' '), std::string(len, '0'),
                                              run + "00000000000000000000", "-" + run, run + ".5", "1e999",
                                              "\xef\xbc\x91\xef\xbc\x92", std::string(len, 'x'),
                                              "-9223372036854775808", "9223372036854775807"};
      text.replace(at, len, pick(forms));
      break;
    }
    case 7: {  // two seeds spliced: a head of this one, a tail of the other
      const std::size_t from = below(other.size() + 1);
      text = text.substr(0, pos) + std::string(other.substr(from));
      break;
    }
    case 8: {  // deep nesting
      const std::size_t depth = DEPTHS[below(std::size(DEPTHS))];
      std::string open;
      for (std::size_t k = 0; k < depth; ++k) open += chance(50) ? "[" : "{\"k\":";
      // The brackets are opened and never closed here, with arrays and objects mixed at random.
      text.insert(pos, open);
      break;
    }
    default: {  // lines dropped, doubled or swapped
      std::vector<std::string> lines;
      std::size_t from = 0;
      // Each piece keeps its newline, so joining them restores the text. "a\n" gives "a\n" and an
      // empty last piece, and an empty text gives one empty piece, so `lines` has at least one
      // entry for the draws below.
      while (from <= text.size()) {
        const std::size_t nl = text.find('\n', from);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(from, end - from));
        if (nl == std::string::npos) break;
        from = end;
      }
      const std::size_t a = below(lines.size()), b = below(lines.size());
      switch (below(3)) {
        case 0: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(a)); break;
        // `a` and `b` may be equal, which doubles a line in place; vector::insert allows an
        // element of the same vector as its source.
        case 1: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(a), lines[b]); break;
        default: std::swap(lines[a], lines[b]); break;
      }
      text.clear();
      for (const std::string& line : lines) text += line;
      break;
    }
  }
}

// Edits a copy, so neither seed changes. Later edits can hit what earlier ones put in.
json Mutator::value(const json& seed, const json& other, const JsonEdits& edits) {
  json root = seed;
  const std::size_t n = 1 + below(std::max<std::size_t>(edits.most, 1));
  for (std::size_t i = 0; i < n; ++i) edit_value(root, other, edits);
  clear_negatives(root, edits);
  return root;
}

void Mutator::edit_value(json& root, const json& other, const JsonEdits& edits) {
  // Nine in the draw: number edits count twice, for the arithmetic they reach.
  const std::size_t draw = below(9);
  // Draws 3 and 8 both give the number edit, which makes it two cases in nine.
  const std::size_t kind = draw == 8 ? 3 : draw;
  const Slot s = pick_slot(*this, root, kind == 3);
  json& node = *s.node;
  switch (kind) {
    case 0:  // dropped
      if (s.parent == nullptr) {
        // The root has no parent to be erased from, so an empty object takes its place.
        root = json::object();
      } else if (s.key != nullptr) {
        // Copied first, since the slot's key lives in the member that erase destroys.
        const std::string key = *s.key;
        s.parent->erase(key);
      } else {
        s.parent->erase(s.index);
      }
      break;
    case 1:  // doubled: an array item twice, a member under an unknown name too
      if (s.parent != nullptr && s.parent->is_array()) {
        s.parent->insert(s.parent->begin() + static_cast<std::ptrdiff_t>(s.index), node);
      } else if (s.key != nullptr) {
        (*s.parent)[*s.key + "_x"] = node;
      } else if (root.is_object()) {
        // Copied before the new member exists, so the member holds the document as it was. A root
        // that is no object stays unchanged.
        json copy = root;
        root["zz_unknown"] = std::move(copy);
      }
      break;
    case 2: {  // a value of another type
      static const std::vector<json> others = {
          nullptr, true, false, 0, 1, -1, 2.5, 1e300, 100.0, "", "x", "\xef\xbc\x90", "2024-01-01", "01", "-1",
          json::array(), json::object(), json::array({nullptr}), json::object({{"", nullptr}}),
          common::make_big_integer("123456789012345678901234567890"),
          common::make_big_integer("-123456789012345678901234567890")};
      node = pick(others);
      break;
    }
    case 3: {  // a number widened (an integer may turn into a float)
      std::vector<json> forms;
      if (node.is_number_integer() || common::is_big_integer(node)) {
        // __int128 leaves room for the products below: the largest uint64 times 1000000007 is
        // about 1.8e28. A big integer is not read; its forms start from 7 instead.
        const __int128 v = node.is_number_unsigned() ? static_cast<__int128>(node.get<std::uint64_t>())
                           : node.is_number_integer() ? static_cast<__int128>(node.get<std::int64_t>())
                                                      : 7;
        constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
        constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
        forms = {integer_json(v * 1000), integer_json(v * 1000000007), MAX, MAX - 1, MIN, MIN + 1,
                 std::numeric_limits<std::uint64_t>::max(), std::int64_t{1} << 31, -(std::int64_t{1} << 31),
                 std::int64_t{999999999999}, std::int64_t{1000000000000}, std::int64_t{1000000000001},
                 std::int64_t{-1000000000000}, std::int64_t{-1000000000001},
                 integer_json(-v), 0, integer_json(v + 1), integer_json(v - 1), std::int64_t{9007199254740993},
                 static_cast<double>(v), common::make_big_integer("1000000000000000000000000000000")};
      } else if (node.is_number_float()) {
        const double v = node.get<double>();
        forms = {v * 1e10, 1e308, -1e308, 5e-324, 0.5, -v, std::int64_t{1} << 40};
      } else if (node.is_string()) {
        const std::string& t = node.get_ref<const std::string&>();
        forms = {t + "00000000000000000000", "-" + t, t + ".5", "99999999999999999999", "1e400"};
      } else {
        forms = {std::numeric_limits<std::int64_t>::max(), common::make_big_integer("99999999999999999999")};
      }
      // Negative forms are taken out before the draw, so a protected member gets one of the others
      // rather than a flipped negative.
      if (s.key != nullptr && edits.non_negative.contains(*s.key)) std::erase_if(forms, is_negative);
      if (!forms.empty()) node = pick(forms);
      break;
    }
    case 4:  // a subtree of the other seed
      // The temporary list lives to the end of this statement, and its pointers lead into `other`,
      // so the subtree is copied in time.
      node = *pick(nodes_of(other));
      break;
    case 5: {  // nested deeply
      const std::size_t depth = DEPTHS[below(std::size(DEPTHS))];
      const bool arrays = chance(50);
      json v = node;
      // Each round wraps the value once more: 5 at depth 3 becomes [[[5]]]. Unlike the byte edit,
      // this nesting is of one kind and is closed.
      for (std::size_t k = 0; k < depth; ++k) v = arrays ? json::array({std::move(v)}) : json::object({{"k", std::move(v)}});
      node = std::move(v);
      break;
    }
    case 6:  // a text edited
      if (node.is_string()) {
        const std::string t = node.get<std::string>();
        const std::vector<std::string> forms = {"", " " + t, t + "\xe3\x80\x80", utf8_prefix(t, t.size() / 2), t + t,
                                                "NaN", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93", "2024-02-30", "0x10",
                                                std::string(300, 'a')};
        node = pick(forms);
      } else {
        node = "text";
      }
      break;
    default:  // a container emptied or reversed
      if (node.is_array() && chance(50)) {
        std::reverse(node.begin(), node.end());
      } else if (node.is_array()) {
        node = json::array();
      } else if (node.is_object()) {
        node = json::object();
      } else {
        node = json::array({node});
      }
      break;
  }
}

std::string Mutator::json_text(const json& seed, const json& other, const JsonEdits& edits) {
  std::string text = write(value(seed, other, edits), chance(50));
  // At most one byte edit, with the other seed's compact text as the source for a splice.
  if (chance(33)) edit_bytes(text, write(other));
  return text;
}

std::string write(const json& value, bool indented) {
  return indented ? common::indented_json(value, 1, true) : common::canonical_json(value);
}

std::string shown(std::string_view input) {
  static constexpr std::size_t LIMIT = 400;
  std::string out;
  for (std::size_t i = 0; i < input.size() && i < LIMIT; ++i) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    // The backslash is escaped as well, so each \x in the output marks an escaped byte. A newline
    // (0x0a) becomes \x0a: the high half gives 0, the low half 10, hence "a".
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  // The limit counts input bytes; escaped ones take four characters each, so the text can grow to
  // 1600 before this note gives the full size.
  if (input.size() > LIMIT) out += "... (" + std::to_string(input.size()) + " bytes)";
  return out;
}

namespace detail {

// Throws the stored exception again so that the handlers can sort it by type. They are tried in
// order, so the project's own errors are reported with their kind before the general handler is
// considered.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const common::Error& e) {
    return std::string(e.kind()) + ": " + e.message();
  } catch (const std::exception& e) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. When it fails the
    // status is not 0 and the raw type name is used instead.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                     &std::free);
    return std::string(status == 0 ? name.get() : typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

}  // namespace detail

}  // namespace trv::testing::fuzz
