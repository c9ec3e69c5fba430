#pragma once
// What each horse did before each race, computed in one pass over the race
// database into the TEMP table prev_resolution of the reading connection:
// the previous run, the gap since then, recent, career and per-course,
// per-distance-band and per-track-kind form, and the 365-day figures of the
// entry's jockey and trainer. Every value comes strictly from before the
// race; jockey and trainer figures stop at the day before the race day.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace trv::engine {

// The 34 columns of prev_resolution in table order; the last 23 are
// PREV_AGG_COLUMNS.
inline constexpr std::array<std::string_view, 34> PREV_RESOLUTION_COLUMNS = {
    "race_id",
    "horse_id",
    "prev_race_id",
    "prev_gap_days",
    "prev_finish_pos",
    "prev_popularity",
    "prev_distance",
    "prev_course_code",
    "is_stable_change_first",
    "prev_missing_reason",
    "prev_skipped_noncentral",
    "prev_n3_avg_finish_x10",
    "prev_n5_avg_finish_x10",
    "prev_n5_win_rate_bp",
    "prev_n5_place_rate_bp",
    "prev_n5_starts",
    "prev_course_starts",
    "prev_course_win_rate_bp",
    "prev_course_place_rate_bp",
    "prev_distband_starts",
    "prev_distband_win_rate_bp",
    "prev_distband_place_rate_bp",
    "prev_trackkind_starts",
    "prev_trackkind_win_rate_bp",
    "prev_trackkind_place_rate_bp",
    "prev_career_starts",
    "prev_career_win_rate_bp",
    "prev_career_place_rate_bp",
    "prev_jockey_starts",
    "prev_jockey_win_rate_bp",
    "prev_jockey_place_rate_bp",
    "prev_trainer_starts",
    "prev_trainer_win_rate_bp",
    "prev_trainer_place_rate_bp",
};

inline constexpr std::string_view PREV_REASON_INIT = "init";
inline constexpr std::string_view PREV_REASON_OUT_OF_WINDOW = "prev_out_of_window";

// The statement that creates the TEMP table (the cache file accepts only
// a table of this definition).
std::string_view prev_resolution_create_sql();

// Drops temp.prev_resolution, a table built here or a view over a cache
// file, whichever is there.
void drop_prev_resolution(trv::common::sqlite::Connection& conn);

// The counts of one build.
struct PrevStats {
  std::int64_t total = 0;        // rows written
  std::int64_t prev_found = 0;
  std::int64_t prev_none = 0;
  std::int64_t reason_init = 0;
  std::int64_t reason_oow = 0;   // rows with prev_out_of_window
  std::int64_t skipped_sum = 0;  // prev_skipped_noncentral over rows with a previous run
  // {"total": ..., "prev_found": ..., ...}
  trv::common::json to_json() const;
  friend bool operator==(const PrevStats&, const PrevStats&) = default;
};

// Above this many horses a restricted build falls back to the full pass, so
// that the one reading statement stays within SQLite's parameter limit.
std::size_t prev_restriction_limit();

// Drops and recreates temp.prev_resolution and fills it. Needs races_v on
// the same connection. With `horse_ids`, only those horses' rows are
// written, each identical to the row of a full pass; no ids or more than
// prev_restriction_limit() fall back to the full pass. Failures are
// DerivationValidationError (the table is then incomplete).
PrevStats build_prev_resolution(trv::common::sqlite::Connection& conn,
                                const std::optional<std::vector<std::string>>& horse_ids = std::nullopt);

// The full pass into a new table prev_resolution of our definition in the
// attached `schema` (a cache file being written), in one transaction of
// the caller's or its own.
PrevStats build_prev_resolution_in(trv::common::sqlite::Connection& conn, const std::string& schema);

}  // namespace trv::engine
