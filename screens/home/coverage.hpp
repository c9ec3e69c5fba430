#pragma once
// What the master database covers and how fresh it is: the carded and
// confirmed races, the reference date of the home screen's freshness, the
// target day of the operate view, and the races still without results.
//
// Every function reads through the read-only connection it is given (or
// plain values) and never writes; every statement names the main schema, so
// that temporary tables of the same connection never shadow these answers.
// SQLite errors pass on unchanged, except in ready_target_date.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace trv::screens::home {

inline constexpr std::int64_t JRA_COURSE_CODE_MIN = 1;
inline constexpr std::int64_t JRA_COURSE_CODE_MAX = 10;
inline constexpr int READY_PROBE_LIMIT = 7;
inline constexpr int UNCONFIRMED_BOUND_DAYS = 2;

// The distinct dates of carded races (a course code), newest first.
std::vector<std::string> carded_dates(common::sqlite::Connection& conn);

// The earliest date later than today; none when there is none.
std::optional<std::string> next_card_date(const std::vector<std::string>& dates, const common::CivilDate& today);
// The next card date, else the first given (the latest), else none.
std::optional<std::string> default_target_date(const std::vector<std::string>& dates, const common::CivilDate& today);
// The next card date, else today: the home freshness is measured from it.
std::string reference_date(const std::vector<std::string>& dates, const common::CivilDate& today);

// Every carded race of the day has a numbered entry (and there is one).
bool day_is_ready(common::sqlite::Connection& conn, const std::string& date);
// Every JRA race of the day has official results (and there is one).
bool day_is_confirmed(common::sqlite::Connection& conn, const std::string& date);
// The day the operate view opens on: the nearest ready day from today on
// that is not confirmed, else the nearest ready one, else the nearest ready
// past day, else (and on a SQLite error) the default target date.
std::optional<std::string> ready_target_date(common::sqlite::Connection& conn, const std::vector<std::string>& dates,
                                             const common::CivilDate& today, int limit = READY_PROBE_LIMIT);

struct Coverage {
  std::string master_path;
  std::optional<std::string> confirmed_first_date, confirmed_last_date;
  std::int64_t confirmed_races = 0;
  std::optional<std::string> carded_last_date;
  std::int64_t carded_races = 0;
  std::int64_t carded_last_races = 0;
  common::ordered_json to_json() const;
};
Coverage master_coverage(common::sqlite::Connection& conn);

// The ISO date `days` days before `target`; ValueError for a date that is not ISO.
std::string unconfirmed_bound(const std::string& target, int days = UNCONFIRMED_BOUND_DAYS);

struct UnconfirmedDay {
  std::string date;
  std::int64_t n_races = 0, n_entries = 0;
};
struct Staleness {
  std::optional<std::string> confirmed_last_date;
  std::optional<std::int64_t> stale_days;
  std::vector<UnconfirmedDay> unconfirmed_dates;
  std::int64_t unconfirmed_races = 0, unconfirmed_entries = 0;
  common::ordered_json to_json() const;
};
// The staleness at `target` (ISO date): days since the last confirmed date,
// and the JRA races without results after it and before `before_date`.
// The coverage is measured when none is given. ValueError for a target or
// bound that is not an ISO date.
Staleness master_staleness(common::sqlite::Connection& conn, const std::string& target,
                           const std::optional<Coverage>& coverage, const std::optional<std::string>& before_date);

}  // namespace trv::screens::home
