#pragma once
// The race-day snapshot: what the race-day fetch program writes for one race
// day (start times, weather and going, scratchings, horse weights, odds) and
// the application reads, read-only, to overlay on that day's card.
//
// One SQLite file per race day, <data folder>/raceday/YYYYMMDD.sqlite,
// replaced whole by every fetch. Tables (the columns below are those read;
// a writer may add more):
//   meta    (key, value)  target_date ("YYYY-MM-DD" or eight digits),
//                         schema_version ("1"), asof_time (YYYYMMDDhhmm),
//                         fetched_at_local, n_races, n_entries, n_weights, n_odds
//   races   race_id, start_time, henkomae_hasso_jikoku, tenko_code,
//           shiba_babajotai_code, dirt_babajotai_code, track_code
//   entries race_id, umaban, ijo_kubun
//   weights race_id, umaban, weight, weight_status (ok, unmeasured, cancel,
//           none) and the other columns of the WH decoder's rows
//   odds    race_id, bet_type, combo, odds_low_x10, status, popularity
// Values keep the storage class the record decoder gives them, so that they
// compare with the race database's own.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/sqlite.hpp"

namespace trv::jvlink {

inline constexpr std::string_view SNAPSHOT_DIRNAME = "raceday";
inline constexpr std::string_view SNAPSHOT_SUFFIX = ".sqlite";
inline constexpr std::string_view SNAPSHOT_SCHEMA_VERSION = "1";

// Track codes whose going is the turf one, and the dirt one; "0" is no going.
inline constexpr int TRACK_SHIBA_FIRST = 10, TRACK_SHIBA_LAST = 22;
inline constexpr int TRACK_DIRT_FIRST = 23, TRACK_DIRT_LAST = 29;
inline constexpr std::string_view BABA_NONE = "0";

// Why a snapshot cannot be used.
inline constexpr std::string_view RD_SNAPSHOT_MISSING = "RD_SNAPSHOT_MISSING";
inline constexpr std::string_view RD_SNAPSHOT_OPEN = "RD_SNAPSHOT_OPEN";
inline constexpr std::string_view RD_DATE_MISMATCH = "RD_DATE_MISMATCH";
inline constexpr std::string_view RD_SCHEMA = "RD_SCHEMA";
inline constexpr std::string_view RD_IDENTIFIERS[] = {RD_SNAPSHOT_MISSING, RD_SNAPSHOT_OPEN, RD_DATE_MISMATCH,
                                                      RD_SCHEMA};

// An unusable snapshot; its message is "IDENTIFIER: detail".
TRV_IDENTIFIER_ERROR(RacedaySourceError)

// Column lists of the four data tables, in their order in the file.
extern const std::vector<std::string> SNAPSHOT_RACE_COLUMNS;
extern const std::vector<std::string> SNAPSHOT_ENTRY_COLUMNS;
extern const std::vector<std::string> SNAPSHOT_WEIGHT_COLUMNS;  // the WH decoder's columns
extern const std::vector<std::string> SNAPSHOT_ODDS_COLUMNS;

// "YYYY-MM-DD" or eight digits, to eight digits / to "YYYY-MM-DD";
// ValueError for anything else (an impossible day included).
std::string ymd_of(std::string_view date);
std::string iso_of(std::string_view date);

// <base>/raceday/YYYYMMDD.sqlite.
std::filesystem::path snapshot_path_for(const std::filesystem::path& base, std::string_view date);

// A read-only (not immutable: a fetch replaces the file) query-only
// connection whose meta table was read once as a probe and whose file
// passed SQLite's quick check. RacedaySourceError RD_SNAPSHOT_MISSING or
// RD_SNAPSHOT_OPEN (a torn or damaged file included).
common::sqlite::Connection open_snapshot(const std::filesystem::path& path);

// The meta rows (text values; another storage class is read as its text).
std::map<std::string, std::string> read_meta(common::sqlite::Connection& conn);

// Checks a snapshot's meta against the day it must be of (any form ymd_of
// takes): RD_DATE_MISMATCH, then RD_SCHEMA.
void check_snapshot_meta(const std::map<std::string, std::string>& meta, std::string_view target_date);

// A value that reads as an integer: an integer, or a text of one (blanks
// around and a sign allowed); none otherwise.
std::optional<std::int64_t> int_reading(const common::sqlite::Value& value);

// The going code of a race: the turf going for a turf track code, the dirt
// going for a dirt one, as text; none for any other track code, an
// unreadable one, or a going of "0" or null. The rule of races_v.
std::optional<std::string> baba_code_of(const common::sqlite::Value& track_code,
                                        const common::sqlite::Value& shiba_going,
                                        const common::sqlite::Value& dirt_going);

// What a fetch writes: the meta rows and the rows of each table, each row's
// values in the table's column order.
struct SnapshotContent {
  std::vector<std::pair<std::string, std::string>> meta;
  std::vector<std::vector<common::sqlite::Value>> races, entries, weights, odds;
};

// The file's tables, empty.
void create_snapshot_tables(common::sqlite::Connection& conn);

// Writes `content` as a snapshot and replaces `target` with it whole: the
// database is made in memory and its bytes go through a temporary file in
// the same folder, synced and renamed over the target, so that a reader or
// a stop at any moment sees the previous file or the new one, never a part.
void write_snapshot(const std::filesystem::path& target, const SnapshotContent& content);

}  // namespace trv::jvlink
