// Calendar dates: day counts and weekdays against python3, years past four
// digits, strict ISO date text, and the clocks.
#include "common/dates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/errors.hpp"
#include "tests/common/vectors.hpp"

namespace trv::common {
namespace {

// Checks the conversions between calendar dates, day counts from 1970-01-01, date text and clock
// readings, mostly by going there and back. Rows of dates.tsv hold year, month, day, day count and
// weekday, and each row is tried in both directions. The later tests cover what the table leaves
// out: years outside 1 to 9999, text that must be refused, and times of day in UTC and in a fixed
// local zone.
TEST(Dates, DayCountsAndWeekdaysMatchPython) {
  for (const auto& r : test::read_vectors("dates.tsv")) {
    const CivilDate d{std::stoi(r[0]), std::stoi(r[1]), std::stoi(r[2])};
    const std::int64_t days = std::stoll(r[3]);
    EXPECT_EQ(days_from_civil(d), days) << format_iso_date(d);
    EXPECT_EQ(civil_from_days(days), d) << days;
    EXPECT_EQ(weekday(d), std::stoi(r[4])) << format_iso_date(d);
    EXPECT_EQ(parse_iso_date(format_iso_date(d)), d);
    EXPECT_EQ(parse_compact_date(format_compact_date(d)), d);
  }
}

TEST(Dates, ArithmeticBeyondFourDigitYears) {
  // The values include both sides of the start of year 0, the day before 1970-01-01, and 2932897,
  // which is 10000-01-01.
  for (std::int64_t days : {-800000000LL, -719529LL, -719528LL, -1LL, 2932897LL, 900000000LL}) {
    EXPECT_EQ(days_from_civil(civil_from_days(days)), days) << days;
  }
  EXPECT_EQ(civil_from_days(-719528), (CivilDate{0, 1, 1}));
  // Year 0 exists and follows year -1, so the leap rule simply continues below zero: -4 is a leap
  // year, -100 is not.
  EXPECT_EQ(civil_from_days(-719529), (CivilDate{-1, 12, 31}));
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_TRUE(is_leap_year(-4));
  EXPECT_FALSE(is_leap_year(-100));
  // This many days is over 10^16 years and must be refused, not wrapped.
  EXPECT_THROW(civil_from_days(std::int64_t{1} << 62), ValueError);
  EXPECT_THROW(days_from_civil(CivilDate{2023, 2, 29}), ValueError);
  EXPECT_THROW(days_from_civil(CivilDate{2023, 13, 1}), ValueError);
  // The arithmetic accepts year 10000, but the text form has room for four digits only.
  EXPECT_THROW(format_iso_date(CivilDate{10000, 1, 1}), ValueError);
  EXPECT_THROW(format_iso_date(CivilDate{2023, 4, 31}), ValueError);
}

TEST(Dates, IsoDateTextMustBeExactAndReal) {
  EXPECT_EQ(parse_iso_date("2024-02-29"), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(parse_iso_date("2000-02-29"), (CivilDate{2000, 2, 29}));
  EXPECT_EQ(parse_iso_date("0001-01-01"), (CivilDate{1, 1, 1}));
  // Year 0 is refused as text although the arithmetic knows it. The literal with the leading byte
  // escapes is split in two because a hex escape would swallow the digits after it.
  for (const char* s : {"2023-02-29", "1900-02-29", "2100-02-29", "2024-04-31", "2024-13-01", "2024-00-10",
                        "2024-01-00", "0000-01-01", "2024-1-01", "2024-01-1", "24-01-01", " 2024-01-01",
                        "2024-01-01 ", "2024/01/01", "20240101", "+024-01-01", "2024-+1-01", "2024-01-01T00",
                        "\xef\xbc\x92" "024-01-01", "2024-01-0\xd9\xa1", ""}) {
    EXPECT_EQ(parse_iso_date(s), std::nullopt) << s;
  }
  EXPECT_EQ(parse_compact_date("19860601"), (CivilDate{1986, 6, 1}));
  for (const char* s : {"1986-06-01", "19860631", "1986061", "1986O601", "00000101"}) {
    EXPECT_EQ(parse_compact_date(s), std::nullopt) << s;
  }
}

TEST(Dates, ClocksThroughTheCalendar) {
  // 951782400 is midnight, and 3723 is 3600 + 2 × 60 + 3.
  const CivilTime u = utc_time(951782400 + 3723);  // 2000-02-29 01:02:03 UTC
  EXPECT_EQ(format_datetime(u), "2000-02-29 01:02:03");
  EXPECT_EQ(format_datetime(utc_time(-1)), "1969-12-31 23:59:59");

  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv; after that, the
  // pointer only tells whether TZ was set.
  const std::string saved = old ? old : "";
  // POSIX zone text counts westward, so -9 means nine hours ahead of UTC, and 01:02:03 becomes
  // 10:02:03.
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(format_datetime(local_time(951782400 + 3723)), "2000-02-29 10:02:03");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library has to reread TZ after the restore, or later tests in this process would keep
  // the changed zone.
  tzset();

  // The calendar reading is taken between two raw readings, so in whole seconds it must lie
  // between them.
  const std::int64_t before = now_unix_ns();
  const CivilTime now = utc_now();
  const std::int64_t after = now_unix_ns();
  const std::int64_t now_s = days_from_civil(now.date) * 86400 + now.hour * 3600 + now.minute * 60 + now.second;
  EXPECT_GE(now_s, before / 1000000000);
  EXPECT_LE(now_s, after / 1000000000);
  EXPECT_GE(now.nanosecond, 0);
  EXPECT_LT(now.nanosecond, 1000000000);
  EXPECT_TRUE(is_valid_civil(local_now().date));
}

}  // namespace
}  // namespace trv::common
