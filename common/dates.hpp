#pragma once
// Calendar dates and clocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trv::common {

struct CivilDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 (proleptic Gregorian), and back. days_from_civil
// throws ValueError on a date that is not in the calendar.
std::int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(std::int64_t days);
bool is_leap_year(int year);
int days_in_month(int year, int month);
bool is_valid_civil(const CivilDate& d);
// 0 = Monday ... 6 = Sunday (python3's date.weekday()).
int weekday(const CivilDate& d);

// "YYYY-MM-DD" exactly (ten ASCII characters, no blanks) naming a real
// calendar date from year 0001 on, as python3's date accepts; else nullopt.
std::optional<CivilDate> parse_iso_date(std::string_view text);
// "YYYYMMDD", same rules.
std::optional<CivilDate> parse_compact_date(std::string_view text);
// Throw ValueError for an invalid date or a year outside 0..9999.
std::string format_iso_date(const CivilDate& d);      // YYYY-MM-DD
std::string format_compact_date(const CivilDate& d);  // YYYYMMDD

struct CivilTime {
  CivilDate date;
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanosecond = 0;
};

// Clocks through localtime_r / gmtime_r (nanosecond is set only by the
// *_now forms).
std::int64_t now_unix_ns();
CivilTime local_time(std::int64_t unix_seconds);
CivilTime utc_time(std::int64_t unix_seconds);
CivilTime local_now();
CivilTime utc_now();
std::string format_datetime(const CivilTime& t);  // "YYYY-MM-DD HH:MM:SS"

}  // namespace trv::common
