#pragma once
// The racing calendar: which JRA courses race on which days, with their
// meeting (kai) and day-of-meeting numbers, and the exchange races at local
// courses that JRA horses may enter.

#include <cstdint>
#include <vector>

#include "common/dates.hpp"
#include "tools/jvsim/courses.hpp"

namespace trv::jvsim {

using Day = std::int64_t;  // days since 1970-01-01

struct CourseDay {
  int course = 0;
  int kai = 0;      // meeting number of the year at this course
  int nichime = 0;  // day of the meeting
  int slot = 0;     // 0 east, 1 west, 2 local
};

struct RaceDayPlan {
  Day day = 0;
  common::CivilDate date;
  int weekday = 0;  // 0 Monday .. 6 Sunday
  bool holiday = false;
  std::vector<CourseDay> courses;
};

// One big race fixed by the calendar (the grade-one races and the exchange
// races at local courses).
struct FixedRace {
  Day day = 0;
  int course = 0;
  Surface surface = Surface::Turf;
  int distance = 0;
  char grade = 'A';
  int age_kind = 13;  // race-kind code: 11 2yo, 12 3yo, 13 3yo+, 14 4yo+, 18/19 jump
  bool fillies = false;
  const char* name = "";
  const char* name_en = "";
  int founded = 1950;  // for the edition number
};

struct Calendar {
  std::vector<RaceDayPlan> days;   // JRA race days in date order
  std::vector<FixedRace> big;      // JRA grade-one races on those days
  std::vector<FixedRace> local;    // exchange races at local courses
};

// The calendar of every year that touches [from, to], cut to that span.
Calendar build_calendar(const common::CivilDate& from, const common::CivilDate& to);

}  // namespace trv::jvsim
