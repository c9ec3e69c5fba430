/*
 * Converts between calendar dates, day counts from 1970-01-01 and text, and reads the system clock
 * into calendar times. Both parsers and days_from_civil test a date with is_valid_civil before
 * using it, and the formatters do so through date_text. Clock values pass from realtime_now
 * through convert and from_tm, and now_in then adds the nanoseconds. Nothing is kept between
 * calls; only the local forms depend on outside state, the process's time zone.
 */
#include "common/dates.hpp"

#include <ctime>
#include <limits>

#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace trv::common {
namespace {

// Proleptic Gregorian arithmetic on 400-year eras of 146097 days, with the
// year starting in March so the leap day falls last.
std::int64_t days_from_ymd(std::int64_t y, int m, int d) {
  // January and February count as the end of the previous year: 2024-02-29 is handled in year
  // 2023.
  y -= m <= 2;
  // Rounding down, not toward zero, keeps yoe in range for negative years: -1 gives era -1 and yoe
  // 399.
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                     // [0, 399]
  // Months run from March = 0 to February = 11, and (153 * month + 2) / 5 gives the days before
  // each: April is 1, so 155 / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;    // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;             // [0, 146096]
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, which makes the latter day 0.
  return era * 146097 + doe - 719468;
}

// Does no checking: callers must first establish that both characters exist and are digits.
int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// Tests the half-open range [from, to); the caller has already checked the length.
bool digits_at(std::string_view s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Year 0 is refused here because is_valid_civil puts no bound on the year.
std::optional<CivilDate> checked_date(int y, int m, int d) {
  const CivilDate date{y, m, d};
  if (y < 1 || !is_valid_civil(date)) return std::nullopt;
  return date;
}

// Year 0 passes, although the parsers refuse it, so "0000-05-01" can be written but not read back.
void require_four_digit_year(const CivilDate& d) {
  if (d.year < 0 || d.year > 9999 || !is_valid_civil(d)) {
    throw ValueError("date cannot be written as YYYY-MM-DD: year " + std::to_string(d.year) + " month " +
                     std::to_string(d.month) + " day " + std::to_string(d.day));
  }
}

// Pads but never cuts: 7 at width 2 becomes "07", and a longer number keeps all its digits.
void put_digits(std::string& out, long v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) out.append(static_cast<std::size_t>(width) - s.size(), '0');
  out += s;
}

// std::tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024.
CivilTime from_tm(const std::tm& tm) {
  CivilTime t;
  t.date = CivilDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

// The _r functions fill the local tm instead of a shared buffer, and return null when the year
// does not fit.
CivilTime convert(std::int64_t unix_seconds, bool local) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  const std::tm* r = local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm);
  if (r == nullptr) throw ValueError("time outside the calendar: " + std::to_string(unix_seconds));
  return from_tm(tm);
}

timespec realtime_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// Seconds and nanoseconds come from a single reading; two readings could straddle a second and
// disagree.
CivilTime now_in(bool local) {
  const timespec ts = realtime_now();
  CivilTime t = convert(ts.tv_sec, local);
  t.nanosecond = ts.tv_nsec;
  return t;
}

std::string date_text(const CivilDate& d, std::string_view separator) {
  require_four_digit_year(d);
  std::string out;
  put_digits(out, d.year, 4);
  out += separator;
  put_digits(out, d.month, 2);
  out += separator;
  put_digits(out, d.day, 2);
  return out;
}

}  // namespace

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Guards the table index below.
  if (month < 1 || month > 12) throw ValueError("month outside 1..12: " + std::to_string(month));
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool is_valid_civil(const CivilDate& d) {
  // The month test must precede days_in_month, which throws on a bad month; this way the answer is
  // simply false.
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

std::int64_t days_from_civil(const CivilDate& d) {
  // Without this test the arithmetic would silently roll over, counting 2023-02-29 as March 1.
  if (!is_valid_civil(d)) {
    throw ValueError("not a calendar date: " + std::to_string(d.year) + "-" + std::to_string(d.month) + "-" +
                     std::to_string(d.day));
  }
  return days_from_ymd(d.year, d.month, d.day);
}

CivilDate civil_from_days(std::int64_t days) {
  // Keeps the year inside int (and the arithmetic inside int64).
  constexpr std::int64_t kLimit = 365LL * std::numeric_limits<int>::max() / 2;
  if (days > kLimit || days < -kLimit) throw ValueError("day count outside the calendar: " + std::to_string(days));
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
  // Takes out the leap days before dividing by 365. The last term matters only on an era's final
  // day: 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  // Inverts the month formula: day 31 gives 157 / 153 = 1, April, and the next line makes it the
  // 1st.
  const std::int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  return CivilDate{static_cast<int>(year), month, day};
}

// floor_mod keeps days before 1970 in 0..6: day -1 gives 2, a Wednesday.
int weekday(const CivilDate& d) {
  // 1970-01-01 was a Thursday (3).
  return static_cast<int>(floor_mod(days_from_civil(d) + 3, 7));
}

std::optional<CivilDate> parse_iso_date(std::string_view text) {
  // The length test comes first so that every index below is in bounds.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!digits_at(text, 0, 4) || !digits_at(text, 5, 7) || !digits_at(text, 8, 10)) return std::nullopt;
  return checked_date(two_digits(text, 0) * 100 + two_digits(text, 2), two_digits(text, 5), two_digits(text, 8));
}

std::optional<CivilDate> parse_compact_date(std::string_view text) {
  if (text.size() != 8 || !digits_at(text, 0, 8)) return std::nullopt;
  return checked_date(two_digits(text, 0) * 100 + two_digits(text, 2), two_digits(text, 4), two_digits(text, 6));
}

std::string format_iso_date(const CivilDate& d) { return date_text(d, "-"); }

std::string format_compact_date(const CivilDate& d) { return date_text(d, ""); }

std::int64_t now_unix_ns() {
  const timespec ts = realtime_now();
  // Widened before multiplying; 64 bits of nanoseconds last until the year 2262.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

CivilTime local_time(std::int64_t unix_seconds) { return convert(unix_seconds, true); }

CivilTime utc_time(std::int64_t unix_seconds) { return convert(unix_seconds, false); }

CivilTime local_now() { return now_in(true); }

CivilTime utc_now() { return now_in(false); }

// Nanoseconds are dropped, not rounded, and the date part brings its ValueError for years outside
// 0..9999.
std::string format_datetime(const CivilTime& t) {
  std::string out = format_iso_date(t.date);
  out += ' ';
  put_digits(out, t.hour, 2);
  out += ':';
  put_digits(out, t.minute, 2);
  out += ':';
  put_digits(out, t.second, 2);
  return out;
}

}  // namespace trv::common
