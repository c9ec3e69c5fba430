#pragma once
// The home screen's facts: one record of what was measured (the master
// database, its freshness, the state files, the fetch runtime, the last
// JV-Link detection, the running jobs, the last import), brought into its
// full shape, and what follows from it: the home state, the staleness
// judgement, the JV-Link status and the texts around the JV-Link settings
// button, and the display helpers for sizes, counts and relative dates.
//
// Pure functions of their arguments; a value that cannot be given is the dash.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace trv::screens::home {

inline constexpr std::array<std::string_view, 19> FACT_KEYS{
    "jvlink",  "jv32",         "db",           "staleness", "max_stale_days",   "last_fetch",        "setup",
    "building", "fetching",    "running",      "fetching_raceday", "jv_settings_open", "jv_detect_running", "progress",
    "last_job", "today",       "mask",         "manual_ready", "errors"};

inline constexpr std::array<std::string_view, 6> HOME_STATES{"S0", "S0b", "S1", "S2", "S3", "S4"};
inline constexpr std::string_view JV_UNKNOWN = "unknown";
inline constexpr std::string_view JV_MISSING = "missing";
inline constexpr std::string_view JV_PRESENT = "present";
inline constexpr std::int64_t DEFAULT_MAX_STALE_DAYS = 10;
inline constexpr std::string_view JV_KEY_IDENTIFIER = "jv_key";
inline constexpr std::string_view JV_SETTINGS_NO_COM = "JV_SETTINGS_NO_COM";
inline constexpr std::string_view JV_SETTINGS_FAILED = "JV_SETTINGS_FAILED";
inline constexpr std::string_view HOME_MASTER_BUSY = "HOME_MASTER_BUSY";
inline constexpr std::string_view HOME_STALE_REF_UNREADABLE = "HOME_STALE_REF_UNREADABLE";
// The database file exists, its race tables do not (a first build stopped early).
inline constexpr std::string_view HOME_MASTER_UNFINISHED = "HOME_MASTER_UNFINISHED";
inline constexpr std::string_view HOME_MASTER_STATE_UNREADABLE = "HOME_MASTER_STATE_UNREADABLE";
inline constexpr std::string_view HOME_SETUP_STATE_UNREADABLE = "HOME_SETUP_STATE_UNREADABLE";
// A state file that holds JSON but no object.
inline constexpr std::string_view STATE_NOT_OBJECT_NOTE = "水位ファイルの形が辞書でない";

// Any record (or anything else) to the full facts record of FACT_KEYS.
common::json normalize_facts(const common::json& facts);

// One of HOME_STATES.
std::string home_state(const common::json& facts);
// True when the data counts as stale (what cannot be measured never counts as fresh).
bool stale(const common::json& facts);

std::string jvlink_status(const common::json& jvlink);
// A failed detection's message without its trailing bracketed exception note.
std::string jvlink_message_text(const common::json& jvlink);
bool jv32_missing(const common::json& jv32);
bool db_missing(const common::json& db);

// Why the JV-Link settings button cannot be pressed now; empty when it can.
// Takes normalised facts.
std::string jv_settings_block(const common::json& facts);
// The JV-Link settings button with its block reason.
common::ordered_json jv_settings_button(const std::string& block);
// The usage-key offer band after a fetch stopped on the usage key.
common::ordered_json jv_key_offer(const common::json& facts);
// The settings screen's JV-Link box.
common::ordered_json jv_settings_entry(const common::json& facts);

struct SettingsResult {
  bool ok = false;
  std::string identifier, message;
};
// The settings dialog's answer of the JV-Link helper to (ok, identifier, message).
SettingsResult jv_settings_result(const common::json& raw);
// Whether `message` repeats the first set-up step's result line of `home`.
bool jv_settings_note_in_step1(const common::ordered_json& home, const std::string& message);

// "今日 10:20", "昨日（火）", "2024-05-01（水）"; the dash for no date.
std::string relative_dt(const common::json& value, const common::json& today);
// "1.5 KB", "0 B"; the dash for null.
std::string size_text(const common::json& n_bytes);
// "12,345"; the dash for null.
std::string count_text(const common::json& n);
// stale_days_today, else stale_days; none when neither (or not a record).
std::optional<std::int64_t> stale_days_display(const common::json& staleness);
// The `db` record without its path.
common::json db_facts(const common::json& db);

}  // namespace trv::screens::home
