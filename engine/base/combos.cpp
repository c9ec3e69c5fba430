/*
 * Writes, checks and reads back the digit texts that name one horse or a pair. The canon functions
 * write through two_digits, which takes 0..99; assert_combo_format alone holds numbers to 1..18
 * and pairs to strict order. Reading back with combo_horses checks only the shape, so range has to
 * be settled beforehand.
 */
#include "engine/base/combos.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

namespace {

std::string two_digits(int v) {
  if (v < 0 || v > 99) throw common::ValueError("horse number out of range: " + std::to_string(v));
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + v / 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

int pair_value(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

}  // namespace

std::string canon1(int umaban) { return two_digits(umaban); }

// canon2(12, 5) gives "0512". Equal numbers pass here: canon2(5, 5) gives "0505", which
// assert_combo_format refuses.
std::string canon2(int a, int b) { return a <= b ? two_digits(a) + two_digits(b) : two_digits(b) + two_digits(a); }

void assert_combo_format(std::string_view c) {
  const bool digits = common::is_ascii_digits(c);
  // Counted in code points, so two multi-byte digits get the one-horse message; the digit and
  // byte-size tests then stop them before pair_value reads single bytes.
  const std::size_t len = common::code_point_length(c);
  if (len == 2) {
    if (!digits || c.size() != 2) throw FailLoud("STRUCT_COMBO_FORMAT", "1頭組の正準形でない: " + literal_text(c));
    const int v = pair_value(c, 0);
    if (v < 1 || v > 18) throw FailLoud("STRUCT_COMBO_FORMAT", "1頭組の正準形でない: " + literal_text(c));
    return;
  }
  if (len == 4) {
    if (!digits || c.size() != 4) throw FailLoud("STRUCT_COMBO_FORMAT", "2頭組の正準形でない: " + literal_text(c));
    const int a = pair_value(c, 0);
    const int b = pair_value(c, 2);
    // b needs no lower bound of its own: a >= 1 and a < b already put it at 2 or more.
    if (a < 1 || a > 18 || b > 18 || a >= b) {
      throw FailLoud("STRUCT_COMBO_FORMAT", "2頭組の正準形でない: " + literal_text(c));
    }
    return;
  }
  throw FailLoud("STRUCT_COMBO_FORMAT", "桁数不正: " + literal_text(c));
}

void assert_combo_format(const std::vector<std::string>& combos) {
  for (const auto& c : combos) assert_combo_format(c);
}

std::vector<int> combo_horses(std::string_view combo) {
  if (combo.size() == 2 && common::is_ascii_digits(combo)) return {pair_value(combo, 0)};
  if (combo.size() == 4 && common::is_ascii_digits(combo)) return {pair_value(combo, 0), pair_value(combo, 2)};
  throw common::ValueError("not a combination text: " + std::string(combo));
}

}  // namespace trv::engine
