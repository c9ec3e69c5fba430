/*
 * Converts between the text a user types and the values that rules store, in both directions and
 * in exact arithmetic. Operand parsers strip the text, choose a reader by column type and scale,
 * and hand integers to integer_json, which picks the JSON form. A scale above 1 means the stored
 * integer is the displayed number times that scale, and parse_display_number and
 * format_display_number are the two sides of that rule. Unreadable input comes back as nullopt or
 * null, or as the raw piece inside a list. The functions share no mutable state, so they can be
 * called in any order.
 */
#include "screens/shared/builder_core.hpp"

#include <limits>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/index/index_files.hpp"
#include "screens/shared/app_settings.hpp"

namespace trv::screens::builder_core {

namespace {

using common::json;

// Code points of valid UTF-8; nullopt for ill-formed text (read as unreadable).
std::optional<std::u32string> code_points(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return common::utf8_to_u32(text);
}

// Divides out tens until another factor is left: 1000 gives 3 places and 1 gives 0, while 20
// leaves 2 and is refused. `places` is written only on success.
bool is_power_of_ten(std::int64_t scale, int* places) {
  if (scale < 1) return false;
  int n = 0;
  while (scale % 10 == 0) {
    scale /= 10;
    ++n;
  }
  if (scale != 1) return false;
  if (places) *places = n;
  return true;
}

bool is_numeric_type(std::string_view col_type) { return col_type == "numeric" || col_type == "option_numeric"; }

using common::ascii_lower;

json number_or_null(const std::optional<mpz_class>& v) { return v ? integer_json(*v) : json(nullptr); }

}  // namespace

common::ordered_json Issue::to_json() const {
  common::ordered_json out = common::ordered_json::object();
  out["nid"] = nid ? common::ordered_json(*nid) : common::ordered_json(nullptr);
  out["code"] = code;
  out["message"] = message;
  out["severity"] = severity;
  return out;
}

bool is_list_separator(char32_t cp) { return cp == U',' || cp == U'\u3001' || common::is_unicode_space(cp); }

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> pieces;
  const auto cps = code_points(text);
  if (!cps) {
    // Ill-formed UTF-8 cannot be split by code point, so the whole text is kept as one piece
    // instead of vanishing from the list.
    if (!text.empty()) pieces.emplace_back(text);
    return pieces;
  }
  std::u32string piece;
  const auto flush = [&] {
    // Skipping empty pieces makes a run of separators count as one, so "3,, 5" gives "3" and "5".
    if (!piece.empty()) pieces.push_back(common::u32_to_utf8(piece));
    piece.clear();
  };
  for (char32_t cp : *cps) {
    if (is_list_separator(cp)) {
      flush();
    } else {
      piece.push_back(cp);
    }
  }
  // The last piece has no separator after it and would be lost without this call.
  flush();
  return pieces;
}

std::string column_label(std::string_view col) {
  if (auto label = COLUMN_LABEL_JA.find(col)) return std::string(*label);
  return std::string(col);
}

std::string explain_identifier(std::optional<std::string_view> identifier) {
  if (!identifier || identifier->empty()) return "";
  const auto hint = IDENTIFIER_HINT.find(*identifier);
  if (!hint) return "";
  if (hint->find('{') == std::string_view::npos) return std::string(*hint);
  try {
    return screens::wording::fill(
        *hint, {{"registry_max", screens::app_settings::INDEX_REGISTRY_MAX}, {"name_max", engine::INDEX_NAME_MAX}});
  } catch (const common::Error&) {
    return std::string(*hint);
  }
}

std::optional<mpz_class> parse_int_text(std::string_view text) {
  const std::string stripped = common::strip(text);
  const auto cps = code_points(stripped);
  if (!cps || cps->empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if ((*cps)[0] == U'+' || (*cps)[0] == U'-') {
    negative = (*cps)[0] == U'-';
    i = 1;
  }
  if (i == cps->size()) return std::nullopt;
  std::string digits;
  for (; i < cps->size(); ++i) {
    const auto d = common::decimal_digit_value((*cps)[i]);
    if (!d) return std::nullopt;
    // Digits of other scripts are rewritten in ASCII, the form the mpz_class constructor reads.
    digits.push_back(static_cast<char>('0' + *d));
  }
  // The explicit base keeps leading zeros harmless: "010" is 10, not an octal number.
  mpz_class value(digits, 10);
  return negative ? mpz_class(-value) : value;
}

std::int64_t unit_scale_of(std::string_view unit_scale) {
  const std::string text = common::strip(unit_scale);
  if (text.size() < 2 || text[0] != 'x') return 1;
  std::int64_t value = 0;
  std::size_t i = 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // A number that would overflow int64 falls back to scale 1 instead of wrapping.
    const auto next = common::checked_mul(value, 10);
    if (!next) return 1;
    const auto sum = common::checked_add(*next, text[i] - '0');
    if (!sum) return 1;
    value = *sum;
  }
  // i is still 1 when no digit follows the "x"; "x0" has a digit but fails the lower limit.
  if (i == 1 || value < 1) return 1;
  return value;
}

std::int64_t unit_scale_of(const engine::ColumnMetaRow* row) { return row ? unit_scale_of(row->unit_scale) : 1; }

int decimals_for_scale(std::int64_t scale) {
  int places = 0;
  return is_power_of_ten(scale, &places) ? places : 0;
}

std::optional<std::string> to_ascii_digits(std::string_view text) {
  const auto cps = code_points(text);
  if (!cps) return std::nullopt;
  std::string out;
  for (char32_t cp : *cps) {
    const auto d = common::decimal_digit_value(cp);
    if (!d) return std::nullopt;
    out.push_back(static_cast<char>('0' + *d));
  }
  return out;
}

std::optional<mpz_class> parse_display_number(std::string_view text, std::int64_t scale) {
  if (scale == 0) scale = 1;
  // Without a scale above 1 no decimal point is accepted, so even "5.0" is unreadable here.
  if (scale <= 1) return parse_int_text(text);
  std::string s = common::strip(text);
  for (std::size_t at = s.find(FULLWIDTH_DOT); at != std::string::npos; at = s.find(FULLWIDTH_DOT, at + 1)) {
    s.replace(at, FULLWIDTH_DOT.size(), ".");
  }
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  const std::size_t dot = s.find('.');
  if (dot != std::string::npos && s.find('.', dot + 1) != std::string::npos) return std::nullopt;
  std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  // One side of the point may be missing: ".5" reads as 0.5 and "5." as 5.0, while a lone "." was
  // refused above.
  if (whole.empty()) whole = "0";
  if (frac.empty()) frac = "0";
  // The sign is already gone, so a second sign or an inner blank fails as a non-digit.
  const auto w = to_ascii_digits(whole);
  const auto f = to_ascii_digits(frac);
  if (!w || !f) return std::nullopt;
  mpz_class denominator;
  // The exponent is the length of the converted digits, not of the typed text, because a
  // full-width digit takes three bytes but is one decimal place.
  mpz_ui_pow_ui(denominator.get_mpz_t(), 10, f->size());
  // The number stays a fraction until the final rounding. At scale 10, "5.55" becomes 555/100,
  // then 55.5, and is stored as 56.
  mpq_class value = common::rational(mpz_class(*w, 10) * denominator + mpz_class(*f, 10), denominator);
  if (negative) value = -value;
  return common::round_half_up(value * mpq_class(mpz_class(std::to_string(scale), 10)));
}

std::string format_display_number(const std::optional<mpz_class>& value, std::int64_t scale) {
  if (!value) return "";
  if (scale <= 1) return value->get_str();
  const mpz_class s(std::to_string(scale), 10);
  int places = 0;
  if (is_power_of_ten(scale, &places)) {
    const mpz_class magnitude = abs(*value);
    const mpz_class whole = magnitude / s;
    std::string frac = mpz_class(magnitude % s).get_str();
    // The remainder loses its leading zeros as a number, so it is padded back: 1005 at scale 1000
    // has remainder 5 and shows as "1.005".
    frac.insert(0, static_cast<std::size_t>(places) - frac.size(), '0');
    // The sign is written separately because the whole part may be zero: -5 at scale 10 shows as
    // "-0.5".
    return std::string(*value < 0 ? "-" : "") + whole.get_str() + "." + frac;
  }
  // Not a power of ten: no places, rounded half to even; a negative value
  // keeps its sign even when it rounds to zero.
  const mpz_class magnitude = abs(*value);
  mpz_class q = magnitude / s;
  const mpz_class twice_rest = 2 * (magnitude % s);
  // Compares twice the remainder with the scale to avoid fractions. At scale 20, 50 is 2.5 and
  // stays at the even 2, while 70 is 3.5 and goes up to 4.
  if (twice_rest > s || (twice_rest == s && q % 2 != 0)) ++q;
  return std::string(*value < 0 ? "-" : "") + q.get_str();
}

std::string display_example(std::int64_t scale, std::string_view unit) {
  if (scale <= 1) return "5" + std::string(unit);
  return format_display_number(mpz_class(5) * mpz_class(std::to_string(scale), 10), scale) + std::string(unit);
}

common::json integer_json(const mpz_class& value) {
  if (const auto small = common::to_int64(value)) return json(*small);
  // mpz_sizeinbase ignores the sign, so the positive test is what keeps negatives below the int64
  // range out of the unsigned branch.
  if (value > 0 && mpz_sizeinbase(value.get_mpz_t(), 2) <= 64) {
    return json(static_cast<std::uint64_t>(std::stoull(value.get_str())));
  }
  return common::make_big_integer(value.get_str());
}

common::json parse_operand(std::string_view col_type, std::string_view text) {
  const std::string t = common::strip(text);
  if (is_numeric_type(col_type)) return number_or_null(parse_int_text(t));
  if (col_type == "bool") {
    const std::string lower = ascii_lower(t);
    if (lower == "true" || lower == "1" || lower == "yes") return true;
    if (lower == "false" || lower == "0" || lower == "no") return false;
    return nullptr;
  }
  if (col_type == "date") {
    const auto cps = code_points(t);
    if (!cps || cps->size() != 10) return nullptr;
    for (std::size_t i = 0; i < cps->size(); ++i) {
      const bool dash = (i == 4 || i == 7);
      // Only the shape is checked, not the calendar: "2024-13-99" passes. Full-width digits pass
      // too and are returned as typed.
      if (dash ? (*cps)[i] != U'-' : !common::decimal_digit_value((*cps)[i])) return nullptr;
    }
    return t;
  }
  if (col_type == "category") return t.empty() ? json(nullptr) : json(t);
  return nullptr;
}

common::json parse_operand_list(std::string_view col_type, std::string_view text) {
  json out = json::array();
  for (const std::string& piece : split_list(common::strip(text))) {
    if (is_numeric_type(col_type)) {
      const auto v = parse_int_text(piece);
      out.push_back(v ? integer_json(*v) : json(piece));
    } else {
      out.push_back(piece);
    }
  }
  return out;
}

common::json parse_scaled_operand(std::string_view col_type, std::string_view text, std::int64_t scale) {
  // A scale above 1 overrides the column type, so the text is read as a number even for a type
  // that is not numeric.
  if (scale > 1) return number_or_null(parse_display_number(text, scale));
  return parse_operand(col_type, text);
}

common::json parse_scaled_operand_list(std::string_view col_type, std::string_view text, std::int64_t scale) {
  if (scale <= 1) return parse_operand_list(col_type, text);
  json out = json::array();
  for (const std::string& piece : split_list(common::strip(text))) {
    const auto v = parse_display_number(piece, scale);
    // At scale 10, "5.5、x" gives [55, "x"]: the unreadable piece keeps its place as text.
    out.push_back(v ? integer_json(*v) : json(piece));
  }
  return out;
}

}  // namespace trv::screens::builder_core
