#pragma once
// The keys of the fetch programs' result line (their last line of standard
// output) that the fetch controller keeps and the home screen reads, in
// their order; the master fetch program writes every one of them.

#include <array>
#include <string_view>

namespace trv::screens::home {

// The initial build and the differential update.
inline constexpr std::array<std::string_view, 35> RESULT_KEYS{
    "ok",           "identifier",       "message",        "mode",         "dataspec",          "option",
    "db_path",      "checkpoint_path",  "checkpoint_before", "checkpoint_after", "checkpoint_advanced",
    "checkpoint_note", "state_path",    "fromtime",       "years",        "argv",              "open_rc",
    "records_read", "records_kept",     "record_counts",  "rows_written", "rows_touched",      "rows_by_table",
    "kubun_skipped", "build_db_rc",     "no_data",        "kept_zero",    "dialog_cancelled",  "setup_complete",
    "windows_done", "windows_total",    "windows",        "partial_write_possible", "summary_path", "elapsed_sec"};

// The race-day snapshot.
inline constexpr std::array<std::string_view, 20> RACEDAY_RESULT_KEYS{
    "ok",       "identifier", "message", "mode",     "target_date", "out_path", "fetched_at_local",
    "fetched_at_utc", "asof_time", "sid", "argv",    "dataspecs",   "n_races",  "n_entries",
    "n_weights", "n_odds",    "folded",  "mutex",    "reader",      "elapsed_sec"};

}  // namespace trv::screens::home
