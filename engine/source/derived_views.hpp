#pragma once
// The derived TEMP objects of a reading connection: the checked read-only
// open of the race database, the views races_v, entries_v and the two
// last-workout views, their validation counts, the workout-candidate
// parameters and the integer rate and average helpers of past-form figures.
//
// The race database is never written: everything derived lives in TEMP
// objects of the connection and disappears with it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/source/training_params.hpp"

namespace trv::engine {

inline constexpr std::string_view HORSE_ID_SENTINEL = "0000000000";
inline constexpr std::array<int, 3> IJO_NOT_RUN = {1, 2, 3};
inline constexpr std::array<std::string_view, 6> CLASS_CODE_KNOWN = {"005", "010", "016",
                                                                     "701", "703", "999"};
inline constexpr std::array<int, 3> DIST_BAND_EDGES = {1401, 1801, 2201};
inline constexpr std::array<std::string_view, 2> AGENT_ID_SENTINEL = {"00000", ""};
inline constexpr std::array<std::string_view, 2> TRAINING_VIEWS = {"training_hanro_last",
                                                                   "training_wood_last"};
inline constexpr std::array<std::string_view, 23> PREV_AGG_COLUMNS = {
    "prev_n3_avg_finish_x10",    "prev_n5_avg_finish_x10",     "prev_n5_win_rate_bp",
    "prev_n5_place_rate_bp",     "prev_n5_starts",             "prev_course_starts",
    "prev_course_win_rate_bp",   "prev_course_place_rate_bp",  "prev_distband_starts",
    "prev_distband_win_rate_bp", "prev_distband_place_rate_bp", "prev_trackkind_starts",
    "prev_trackkind_win_rate_bp", "prev_trackkind_place_rate_bp", "prev_career_starts",
    "prev_career_win_rate_bp",   "prev_career_place_rate_bp",  "prev_jockey_starts",
    "prev_jockey_win_rate_bp",   "prev_jockey_place_rate_bp",  "prev_trainer_starts",
    "prev_trainer_win_rate_bp",  "prev_trainer_place_rate_bp"};

// Every failure of the derived views and of the previous-race resolution:
// "IDENT: detail".
TRV_IDENTIFIER_ERROR(DerivationValidationError)

// Brings what a stopped writer left in the write-ahead log into the database
// file, which immutable readers never look past, and removes the log. Only
// for a database no writer of ours holds. Answers whether a log was there
// and is now in the file; false when there was none or it could not be
// brought in (busy, a read-only folder): the file is then left as it is.
bool settle_write_ahead_log(const std::filesystem::path& db_path);

// Opens the race database read-only and immutable. When `expect_size` is
// given the file's size must equal it (CM_DB_SIZE); the connection's
// database list must hold exactly one "main" entry naming the requested
// file (CM_DB_TARGET). A file that cannot be opened raises SqliteError.
common::sqlite::Connection open_snapshot_ro(const std::filesystem::path& db_path,
                            std::optional<std::int64_t> expect_size = std::nullopt);

// Creates (or replaces) races_v, entries_v and, when both workout tables
// exist, the two last-workout views of these workout parameters.
void create_condition_views(common::sqlite::Connection& conn, const TrainingParams& training_params = {});

// The eight validation counts in their fixed order, all 0, or the first
// that is not 0 raised as DerivationValidationError.
std::vector<std::pair<std::string, std::int64_t>> validate_derivations(common::sqlite::Connection& conn);
// The text of what the validation's verdict depends on besides the
// database: the two derived views' definitions and the eight checks. A
// verdict kept for a database holds while this text stays the same.
std::string derivation_checks_text();
// The same counts without a verdict. `screened` = false reads every row by
// the SQL conditions; true first passes the rows whose stored values
// plainly break no check (same counts, fewer rows read by SQL).
std::vector<std::pair<std::string, std::int64_t>> derivation_counts(common::sqlite::Connection& conn, bool screened = true);

// True when both last-workout views exist on the connection.
bool training_views_ready(common::sqlite::Connection& conn);

// Per race, horse id to its last-workout columns. Statements are prepared
// once; the views must exist (training_views_ready).
class TrainingLastReader {
 public:
  explicit TrainingLastReader(common::sqlite::Connection& conn);
  std::map<std::string, Row, std::less<>> read(const std::string& race_id);

 private:
  struct View {
    common::sqlite::Statement stmt;
    std::vector<std::string> columns;
  };
  std::vector<View> views_;
};

// One-shot form of TrainingLastReader::read.
std::map<std::string, Row, std::less<>> training_last_by_horse(common::sqlite::Connection& conn,
                                                               const std::string& race_id);

// Rate in basis points, rounded half up; nullopt for den 0; a result
// outside 0..10000 raises CM_AGG_RATE_RANGE.
std::optional<std::int64_t> agg_rate_bp(std::int64_t num, std::int64_t den);
// Average in tenths, rounded half up; nullopt for k 0.
std::optional<std::int64_t> agg_avg_tenths(std::int64_t total, std::int64_t k);

// Read settings of the reading connections: where TEMP objects and pages
// live, never a result. Applied right after opening, outside a transaction
// and before any TEMP object exists (changing temp_store drops them).
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 3> READ_PRAGMAS = {{
    {"temp_store", 2},          // MEMORY
    {"mmap_size", 2147418112},  // 2 GiB less 64 KiB
    {"cache_size", -262144},    // 256 MiB
}};
void apply_read_pragmas(common::sqlite::Connection& conn);

// Column names of a table or view as a statement over it reports them.
std::vector<std::string> column_names(common::sqlite::Connection& conn, std::string_view relation);

// True when a TEMP object of that type and name exists on the connection.
bool temp_object_exists(common::sqlite::Connection& conn, std::string_view type, std::string_view name);

}  // namespace trv::engine
