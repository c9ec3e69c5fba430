/*
 * Produces text for the screens and the crash log: plain forms of JSON values, templates with
 * named placeholders, grouped numbers and lines with given values masked. Filling walks the
 * template once, parses each placeholder's spec and renders the matching argument, raising an
 * error for syntax it does not support. Masking searches for the same text form that text_form
 * gives, so a value is found only where it is written that way.
 */
#include "screens/shared/wording.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace trv::screens::wording {

namespace {

template <class J>
std::string text_form_of(const J& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.template get<std::string>();
  return common::literal(value, common::Quote::kBare);
}

// The defaults stand for a placeholder without a spec, which prints its value unchanged.
struct Spec {
  bool zero_pad = false;
  std::size_t width = 0;
  bool integer = false;  // a "d" spec
};

// Accepts an empty spec or an optional "0", an optional width and "d". "05d" loses its "d", the
// "0" sets zero_pad and the width becomes 5.
Spec parse_spec(std::string_view spec, std::string_view field) {
  Spec out;
  if (spec.empty()) return out;
  if (spec.back() != 'd') throw common::ValueError("wording: unsupported format spec in {" + std::string(field) + "}");
  spec.remove_suffix(1);
  out.integer = true;
  if (!spec.empty() && spec.front() == '0') {
    out.zero_pad = true;
    spec.remove_prefix(1);
  }
  for (char c : spec) {
    if (c < '0' || c > '9') throw common::ValueError("wording: unsupported format spec in {" + std::string(field) + "}");
    out.width = out.width * 10 + static_cast<std::size_t>(c - '0');
    // Tested after each digit, so a long run of digits is stopped well before the width could
    // overflow.
    if (out.width > 64) throw common::ValueError("wording: format width too large in {" + std::string(field) + "}");
  }
  return out;
}

std::string render(const FmtValue& value, const Spec& spec, std::string_view field) {
  const auto& v = value.value();
  if (!spec.integer) {
    if (const auto* text = std::get_if<std::string>(&v)) return *text;
    return std::to_string(std::get<std::int64_t>(v));
  }
  const auto* number = std::get_if<std::int64_t>(&v);
  if (number == nullptr) throw common::ValueError("wording: {" + std::string(field) + "} wants a whole number");
  // The sign is split off so that zeros go between it and the digits: -5 gives "-05" under "03d"
  // but " -5" under "3d".
  std::string digits = std::to_string(*number);
  std::string sign;
  if (!digits.empty() && digits.front() == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  const std::size_t used = sign.size() + digits.size();
  // The width is a minimum; longer numbers are never cut.
  if (used >= spec.width) return sign + digits;
  const std::size_t pad = spec.width - used;
  if (spec.zero_pad) return sign + std::string(pad, '0') + digits;
  return std::string(pad, ' ') + sign + digits;
}

template <class Args>
std::string fill_impl(std::string_view fmt, const Args& args) {
  std::string out;
  out.reserve(fmt.size());
  std::size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    if (c == '}') {
      // A doubled brace stands for one literal brace, here and for the opening one below.
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      throw common::ValueError("wording: single '}' in format string");
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    const std::size_t close = fmt.find('}', i + 1);
    if (close == std::string_view::npos) throw common::ValueError("wording: unclosed '{' in format string");
    const std::string_view field = fmt.substr(i + 1, close - i - 1);
    if (field.find('{') != std::string_view::npos) throw common::ValueError("wording: '{' inside a placeholder");
    const std::size_t colon = field.find(':');
    // Without a colon the position is npos, and substr then takes the whole field as the name.
    const std::string_view name = field.substr(0, colon);
    const std::string_view spec = colon == std::string_view::npos ? std::string_view{} : field.substr(colon + 1);
    if (name.empty()) throw common::ValueError("wording: placeholder without a name");
    const FmtArg* found = nullptr;
    for (const FmtArg& arg : args) {
      // The search does not stop at a match, so the last of several arguments with one name wins.
      // Arguments no placeholder names are ignored.
      if (arg.name == name) found = &arg;
    }
    if (found == nullptr) throw common::KeyError("wording: no value for {" + std::string(name) + "}");
    // The rendered text goes straight to the output and is not scanned again, so braces inside a
    // value stay as they are.
    out += render(found->value, parse_spec(spec, field), field);
    i = close + 1;
  }
  return out;
}

}  // namespace

std::string text_form(const common::json& value) { return text_form_of(value); }
std::string text_form(const common::ordered_json& value) { return text_form_of(value); }

std::string code_label(const common::json& code, std::optional<std::string_view> name) {
  if (name && !name->empty()) return std::string(*name);
  return text_form(code);
}

// The value is ignored, so the mask shows neither its length nor its kind.
std::string_view mask_text(const common::json&) { return MASK_TEXT; }

std::string mask_values(std::string_view text, const std::vector<common::json>& values) {
  if (text.empty()) return std::string(text);
  std::vector<std::string> forms;
  for (const common::json& value : values) {
    if (value.is_null()) continue;
    std::string form = text_form(value);
    // An empty form would match at every position without moving the search forward, and the loop
    // below would not end.
    if (form.empty()) continue;
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  // Longest first: a short form may be part of a longer one ("0.00%" in "100.00%").
  std::stable_sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return common::code_point_length(a) > common::code_point_length(b);
  });
  std::string line(text);
  // Each form makes one pass from left to right over the result of the pass before. The search
  // resumes after the match, so overlapping matches are not found: "11" in "111" leaves one mask
  // and a "1".
  for (const std::string& form : forms) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = line.find(form); at != std::string::npos; at = line.find(form, from)) {
      next.append(line, from, at - from);
      next.append(MASK_TEXT);
      from = at + form.size();
    }
    next.append(line, from, std::string::npos);
    line = std::move(next);
  }
  return line;
}

std::string crash_log_text(std::string_view kind, std::string_view exc_text, std::optional<std::string_view> when,
                           std::optional<std::string_view> version) {
  std::string out;
  out.append(CRASH_LOG_SEP).append("\n");
  out.append("[").append(when ? *when : CRASH_TIME_UNKNOWN).append("] 未捕捉のエラー（経路: ");
  out.append(kind).append("）\n");
  // The version line is left out when unknown, while a missing time is written as
  // CRASH_TIME_UNKNOWN.
  if (version && !version->empty()) out.append("版: ").append(*version).append("\n");
  out.append(exc_text);
  out.append("\n");
  return out;
}

std::string fill(std::string_view fmt, std::initializer_list<FmtArg> args) { return fill_impl(fmt, args); }
std::string fill(std::string_view fmt, const std::vector<FmtArg>& args) { return fill_impl(fmt, args); }

std::string grouped(std::int64_t value) {
  const bool negative = value < 0;
  std::string digits = std::to_string(value);
  // The sign is removed from the text instead of negating the number, which would overflow for the
  // smallest 64-bit value.
  if (negative) digits.erase(0, 1);
  std::string out;
  const std::size_t head = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For 1234567 the head is 1 and commas go before indexes 1 and 4, giving "1,234,567". Adding 3
    // keeps the unsigned subtraction from wrapping when i is smaller than head.
    if (i > 0 && (i + 3 - head) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}


}  // namespace trv::screens::wording
