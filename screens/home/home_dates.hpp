#pragma once
// The home screen's reading and writing of dates: a value of the facts (an
// ISO date, an ISO date-time, or anything else) to a date, and the date as
// the home screen shows it, "2024-05-01（水）".

#include <optional>
#include <string>

#include "common/dates.hpp"
#include "common/json.hpp"

namespace trv::screens::home {

inline constexpr std::string_view WEEKDAY_JA = "月火水木金土日";

struct ReadDate {
  common::CivilDate date;
  bool has_time = false;
  int hour = 0, minute = 0;
};
// Text is trimmed and read as an ISO date-time, else as an ISO date (a time
// counts only when the text is longer than 10 characters); other values and
// unreadable text give none.
std::optional<ReadDate> read_date(const common::json& value);
// Today's date of the facts: `today` read as above, else the real local date.
common::CivilDate facts_today(const common::json& today);
// The weekday character; empty for no date.
std::string weekday_ja(const std::optional<common::CivilDate>& day);
// "{date}（{wd}）", the dash when no date can be read.
std::string date_text(const common::json& value);

}  // namespace trv::screens::home
