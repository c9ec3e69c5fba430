/*
 * Turns a JSON value into a date with an optional clock time, and a date into the text the home
 * screen shows. read_date does the parsing for facts_today and date_text; it splits the text into
 * ten bytes of date, one separator and a time that read_time must accept to its last character.
 * Unreadable input gives an absent value, which each caller replaces with its own fallback.
 */
#include "screens/home/home_dates.hpp"

#include "common/text.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::home {

namespace {

// The length is tested first, so callers may pass a position at or past the end. `out` is already
// written when a value above `max` makes the result false.
bool two_digits(std::string_view s, std::size_t at, int max, int& out) {
  if (at + 2 > s.size() || !common::is_ascii_digits(s.substr(at, 2))) return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return out <= max;
}

// The time part after the date and its separator: HH[:MM[:SS[.f+]]] with an
// optional offset (Z or +HH[:MM]).
bool read_time(std::string_view s, int& hour, int& minute) {
  std::size_t at = 0;
  int second = 0;
  minute = 0;
  if (!two_digits(s, at, 23, hour)) return false;
  at += 2;
  if (at < s.size() && s[at] == ':') {
    if (!two_digits(s, at + 1, 59, minute)) return false;
    at += 3;
    if (at < s.size() && s[at] == ':') {
      if (!two_digits(s, at + 1, 59, second)) return false;
      at += 3;
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        // Steps over the point or comma; one to six digits must follow.
        const std::size_t from = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == from || at - from > 6) return false;
      }
    }
  }
  if (at == s.size()) return true;
  if (s[at] == 'Z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  // The offset is checked but not applied: 09:30+09:00 and 09:30Z both give 9:30. The colon is
  // optional, so +09, +0900 and +09:00 are all accepted.
  int oh = 0, om = 0;
  if (!two_digits(s, at + 1, 23, oh)) return false;
  at += 3;
  if (at == s.size()) return true;
  if (s[at] == ':') ++at;
  return two_digits(s, at, 59, om) && at + 2 == s.size();
}

}  // namespace

std::optional<ReadDate> read_date(const common::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = common::strip(value.get<std::string>());
  if (text.size() < 10) return std::nullopt;
  const auto day = common::parse_iso_date(std::string_view(text).substr(0, 10));
  if (!day) return std::nullopt;
  ReadDate out;
  out.date = *day;
  if (text.size() == 10) return out;
  // One separator character of any kind, then the time.
  const std::u32string rest = common::utf8_to_u32(std::string_view(text).substr(10));
  // A separator with nothing after it makes the whole value unreadable, and so does a bad time;
  // neither is cut back to its date.
  if (rest.size() < 2) return std::nullopt;
  const std::string time = common::u32_to_utf8(std::u32string_view(rest).substr(1));
  if (!read_time(time, out.hour, out.minute)) return std::nullopt;
  out.has_time = true;
  return out;
}

common::CivilDate facts_today(const common::json& today) {
  if (const auto d = read_date(today)) return d->date;
  return common::local_now().date;
}

std::string weekday_ja(const std::optional<common::CivilDate>& day) {
  if (!day) return "";
  // Indexed by character, since each weekday takes three bytes in UTF-8. The string starts with
  // Monday, so index 2 is 水.
  const std::u32string days = common::utf8_to_u32(WEEKDAY_JA);
  return common::u32_to_utf8(std::u32string(1, days[static_cast<std::size_t>(common::weekday(*day))]));
}

std::string date_text(const common::json& value) {
  const auto d = read_date(value);
  if (!d) return std::string(wording::DASH);
  return wording::fill(wording::HOME_DATE_FMT,
                       {{"date", common::format_iso_date(d->date)}, {"wd", weekday_ja(d->date)}});
}

}  // namespace trv::screens::home
