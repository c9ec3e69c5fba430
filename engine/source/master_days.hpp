#pragma once
// Read-only questions about the race days of the master database: which days
// have a card, which target day operate mode opens on, whether a day's card
// is numbered or already settled, how far the official results reach and how
// many cards after that still lack them. Also the checked read-only open of
// the master for the pre-day entry source, with its failures as PD_*
// identifiers.
//
// Every statement names the main schema, so TEMP objects that the pre-day
// source creates on the same connection never shadow these answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace trv::engine {

// The refusals of the pre-day side: "PD_IDENT: detail".
TRV_IDENTIFIER_ERROR(PrevdayEntryError)

inline constexpr std::int64_t JRA_COURSE_CODE_MIN = 1;
inline constexpr std::int64_t JRA_COURSE_CODE_MAX = 10;
inline constexpr int READY_PROBE_LIMIT = 7;

// The master opened read-only and immutable with its required tables and
// columns checked; PD_DB_MISSING, PD_DB_OPEN, PD_DB_TARGET,
// PD_TABLE_MISSING, PD_COLUMN_MISSING otherwise (nothing left open).
common::sqlite::Connection open_master_ro(const std::filesystem::path& path);

// Dates ("YYYY-MM-DD") of races with a course code, newest first.
std::vector<std::string> carded_dates(common::sqlite::Connection& conn);

// The earliest date after `today` (ISO text comparison); nullopt when none.
std::optional<std::string> next_card_date(const std::vector<std::string>& dates, std::string_view today);
// The next card date, else the first given date (the latest), else nullopt.
std::optional<std::string> default_target_date(const std::vector<std::string>& dates, std::string_view today);
// The next card date, else today.
std::string reference_date(const std::vector<std::string>& dates, std::string_view today);

// The column names of `table` in the connection's main database, in order.
std::vector<std::string> main_table_columns(common::sqlite::Connection& conn, std::string_view table);

// Every carded race of the day has a numbered entry (and there is one).
bool day_is_ready(common::sqlite::Connection& conn, const std::string& date);
// The day has a JRA race and every JRA race of it has official results.
bool day_is_confirmed(common::sqlite::Connection& conn, const std::string& date);
// The day operate mode opens on: the nearest ready, unsettled day from today
// on, else the nearest ready one, else the nearest ready past day, else the
// default target date (also when probing fails).
std::optional<std::string> ready_target_date(common::sqlite::Connection& conn, const std::vector<std::string>& dates,
                                             std::string_view today, int limit = READY_PROBE_LIMIT);

struct MasterCoverage {
  std::string master_path;
  std::optional<std::string> confirmed_first_date, confirmed_last_date;
  std::int64_t confirmed_races = 0;
  std::optional<std::string> carded_last_date;
  std::int64_t carded_races = 0;
  std::int64_t carded_last_races = 0;
  common::ordered_json to_json() const;
};
MasterCoverage master_coverage(common::sqlite::Connection& conn);

struct UnconfirmedDate {
  std::string date;
  std::int64_t n_races = 0, n_entries = 0;
};
struct MasterStaleness {
  std::optional<std::string> confirmed_last_date;
  std::optional<std::int64_t> stale_days;
  std::vector<UnconfirmedDate> unconfirmed_dates;
  std::int64_t unconfirmed_races = 0, unconfirmed_entries = 0;
  common::ordered_json to_json() const;
};
// `days` days before the ISO date (ValueError for text that is not one).
std::string unconfirmed_bound(std::string_view target, int days = 2);
MasterStaleness master_staleness(common::sqlite::Connection& conn, std::string_view target,
                                 const std::optional<MasterCoverage>& coverage,
                                 const std::optional<std::string>& before_date);

// The path SQLite opened as the connection's main database.
std::string main_db_path(common::sqlite::Connection& conn);

}  // namespace trv::engine
