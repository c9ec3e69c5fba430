#pragma once
// The atomic JSON writer and the settings file gui_settings.json.
//
// Every small JSON file of the data folder goes through write_json_atomic.
// The settings file holds the index registry, the folder of the last CSV save,
// the workout-candidate parameters and the operation-guide mark. A settings
// file that exists but cannot be read is never overwritten; readers fall back
// to the defaults meanwhile. Every read-merge-write runs under one
// process-wide lock.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "engine/source/training_params.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::app_settings {

namespace detail {
inline constexpr std::string_view AGE_NOTE_HEAD =
    "馬券の購入は自己責任で、20歳未満の方は馬券を購入できません。のめり込みに注意し、不安がある場合は公的な相談窓口（公営競技ギャンブル依存症カウンセリングセンター ";
inline constexpr std::string_view AGE_NOTE_TAIL = " ）をご利用ください。";
}  // namespace detail
// The age and responsible-betting note of the settings screen, also the end
// of the last disclosure item and a standing note of the operate view.
inline constexpr std::string_view AGE_NOTE =
    wording::join_v<detail::AGE_NOTE_HEAD, wording::COUNSELING_CENTER_URL, detail::AGE_NOTE_TAIL>;

inline constexpr std::string_view SETTINGS_FILE_NAME = "gui_settings.json";
inline constexpr std::string_view INDEX_REGISTRY_KEY = "index_registry";
inline constexpr std::array<std::string_view, 6> INDEX_ROW_KEYS{"id",        "name",           "csv_path",
                                                                "direction", "sentinel_values", "registered_at"};
inline constexpr std::size_t INDEX_REGISTRY_MAX = 50;
inline constexpr std::string_view LAST_SAVE_DIR_KEY = "last_save_dir";
inline constexpr std::string_view TRAINING_PARAMS_KEY = "training_params";
inline constexpr std::string_view GUIDE_KEY = "guide";
inline constexpr std::array<std::string_view, 3> GUIDE_STATES{"seen", "skipped", "done"};
inline constexpr std::string_view ENV_NO_GUIDE = "TRV_NO_GUIDE";
inline constexpr std::string_view LEGACY_INDEX_CSV_KEY = "index_csv";
inline constexpr int REPLACE_RETRY_MAX = 10;
inline constexpr int REPLACE_RETRY_WAIT_MS = 20;  // 0.02 s between two attempts

inline constexpr std::string_view SETTINGS_UNWRITABLE = "UI_SETTINGS_FILE_UNWRITABLE";
inline constexpr std::string_view SETTINGS_UNWRITABLE_FMT = "設定を保存できませんでした（{path}）＝この起動の間だけ有効です";
inline constexpr std::string_view INDEX_MISSING = "UI_INDEX_SOURCE_MISSING";
inline constexpr std::string_view INDEX_MISSING_FMT =
    "前回の指数CSVが見つかりません（{path}）＝指数列は候補から外しました（［指数取込（S5）］で選び直せます）";
inline constexpr std::string_view INDEX_REGISTRY_OVERFLOW = "INDEX_REGISTRY_OVERFLOW";

// Writes `payload` to `path` atomically: creates the folder, writes the JSON
// text (UTF-8, non-ASCII as is, LF only, `indent` blanks per level, keys in
// the given order or sorted, a final LF when asked) to
// "<name>.<pid>.<tid>.tmp" beside the target, syncs it to disk and renames it
// over the target. A rename refused because the target is held (access
// denied) is tried again REPLACE_RETRY_MAX times in all, REPLACE_RETRY_WAIT_MS
// apart. Every failure is raised (common::FileSystemError) after this call's
// own temporary file is removed. The temporaries of the same target that
// killed writers left are removed first (common::remove_dead_temporaries_of).
void write_json_atomic(const std::filesystem::path& path, const common::ordered_json& payload, int indent = 1,
                       bool sort_keys = false, bool trailing_newline = true);
void write_json_atomic(const std::filesystem::path& path, const common::json& payload, int indent = 1,
                       bool sort_keys = false, bool trailing_newline = true);

// The temporary name write_json_atomic uses for `path` in this thread.
std::filesystem::path json_temp_path(const std::filesystem::path& path);

// gui_settings.json in the given data folder, else in resolve_workdir()
// (resolved afresh at every call).
std::filesystem::path settings_file_path(const std::optional<std::filesystem::path>& workdir = std::nullopt);

struct RawSettings {
  common::ordered_json object = common::ordered_json::object();
  bool readable = true;
};

// The whole file as it is. No file: an empty object, readable. A file that
// cannot be opened or read (a link included), is not UTF-8, not strict JSON (a
// byte-order mark, NaN, an integer past 64 bits) or not an object: an empty
// object, unreadable.
RawSettings read_settings_raw(const std::optional<std::filesystem::path>& workdir = std::nullopt);

// False only for a file that exists and cannot be read.
bool settings_readable(const std::optional<std::filesystem::path>& workdir = std::nullopt);

// One registry row in the stored form: exactly the six INDEX_ROW_KEYS in
// order; texts (absent, null, false, zero and empty values give ""), and
// sentinel_values a list of texts (anything but a list gives []).
common::ordered_json canonical_index_row(const common::ordered_json& row);

// The text form given to a non-text value of a registry row.
std::string row_text(const common::ordered_json& value);

struct SettingsFile {
  std::vector<common::ordered_json> index_registry;
  std::optional<std::string> last_save_dir;
};

// The registry rows and the last CSV folder. A stored registry of more than
// INDEX_REGISTRY_MAX rows raises engine::IndexImportError
// INDEX_REGISTRY_OVERFLOW (nothing is cut off). Without a registry array, a
// legacy `index_csv` path gives one row "index_x1000" (migrated, written at
// the next registry save).
SettingsFile load_settings_file(const std::optional<std::filesystem::path>& workdir = std::nullopt);

// A copy of a registry row whose empty direction (and empty sentinel list) is
// filled from the meta file beside its CSV when that file names one of the two
// directions; otherwise the row unchanged. No direction is ever guessed.
common::ordered_json fill_direction(const common::ordered_json& row);

// The workout parameters of the settings file, an item that cannot be read
// keeping its default; never fails.
engine::TrainingParams load_training_params(const std::optional<std::filesystem::path>& workdir = std::nullopt);

// null when unreadable, missing or null; one of GUIDE_STATES; any other value "seen".
std::optional<std::string> guide_state(const std::optional<std::filesystem::path>& workdir = std::nullopt);

// TRV_NO_GUIDE is set to a non-empty value.
bool guide_suppressed();

// The keys to save; a key not given stays as it is in the file.
struct SettingsUpdate {
  // The rows (each made canonical); null means no rows. Removes `index_csv`.
  std::optional<common::ordered_json> index_registry = std::nullopt;
  // A text that is not blank, else null.
  std::optional<common::ordered_json> last_save_dir = std::nullopt;
  // Copied table by table as given (callers pass the normal form).
  std::optional<common::ordered_json> training_params = std::nullopt;
  // One of GUIDE_STATES.
  std::optional<std::string> guide = std::nullopt;
};

// Read-merge-write under the process-wide settings lock. Answers the path
// written, or nullopt when the existing file is unreadable (left untouched) or
// the write failed. A key already in the file keeps its place; new keys follow
// in the order index_registry, last_save_dir, training_params, guide.
std::optional<std::filesystem::path> save_settings_file(
    const SettingsUpdate& update, const std::optional<std::filesystem::path>& workdir = std::nullopt);

}  // namespace trv::screens::app_settings
