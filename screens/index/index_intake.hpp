#pragma once
// The index registry and the index import screen (`index_intake`).
//
// The registry rules (at most INDEX_REGISTRY_MAX indexes, their column ids,
// names and directions) are pure functions over a registry that return a new
// list. The registry itself lives in the settings file and is changed only by
// the editing session, which calls these rules, restores the registry at its
// start and stores every change through the two functions at the end.
//
// `IndexIntake` is the state of one index screen: the chosen CSV, the typed
// meta, the check that runs the real importer and writes the meta file, and
// the JSON-ready payload. Nothing here touches rules, and no file is ever
// deleted.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/index/index_files.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::index_intake {

using screens::app_settings::INDEX_REGISTRY_MAX;

// --- Screen words ----------------------------------------------------------
inline constexpr std::string_view TITLE = "指数取込（S5）";
inline constexpr std::string_view CSV_LABEL = "指数CSV（見出しなし・2列＝18桁のキー, 値）";
inline constexpr std::string_view BROWSE_BUTTON = "参照…";
inline constexpr std::string_view INSPECT_BUTTON = "検査";
inline constexpr std::string_view APPLY_BUTTON = "この指数を使う";
inline constexpr std::string_view CLEAR_BUTTON = "解除";
inline constexpr std::string_view CLOSE_BUTTON = "閉じる";
inline constexpr std::string_view META_HEADING = "この指数の情報（すべて必須）";
inline constexpr std::string_view DIRECTION_LABEL = "並べ替えの向き（必須・既定はありません）";
inline constexpr auto DIRECTION_TEXT = screens::wording::labels({
    {"larger_better", "大きいほど良い"}, {"smaller_better", "小さいほど良い"}});
inline constexpr std::string_view SOURCE_NONE = "指数ソース： 未設定";
inline constexpr std::string_view SOURCE_FMT = "指数ソース： {path}";
inline constexpr std::string_view ACCEPT_FMT =
    "受理しました： {n_rows}行（値なし {n_null}行／四捨五入 {n_rounded}行）／キー範囲 {key_min}〜{key_max}";
inline constexpr std::string_view REJECT_FMT = "{identifier}\u3000{hint}";
inline constexpr std::string_view LINES_FMT = "該当行（先頭{limit}件）： {lines}";
inline constexpr std::string_view NEED_CSV_FMT = "指数CSVを選んでください（{label}）";
inline constexpr std::string_view META_SAVED_FMT = "取込メタを保存しました： {path}";
inline constexpr std::string_view META_LOADED_FMT = "既存の取込メタを読み込みました： {path}";
inline constexpr std::string_view META_OVERWRITE_TITLE = "取込メタを上書きします";
inline constexpr std::string_view META_OVERWRITE_FMT = "{path} を今の入力で上書きします。よろしいですか？";
inline constexpr std::string_view CLEAR_TITLE = "指数ソースを解除します";
inline constexpr std::string_view CLEAR_BODY =
    "指数ソースを解除すると、指数列を使うルールは実行できなくなります。解除しますか？";
inline constexpr std::string_view APPLIED_FMT = "この指数を使います： {path}";
inline constexpr std::string_view CLEARED = "指数ソースを解除しました（未設定）";
inline constexpr std::string_view NOT_INSPECTED = "「検査」を通ったCSVだけが使えます（先に検査してください）";
inline constexpr auto FILE_TYPES = screens::wording::labels({{"CSV", "*.csv"}, {"すべて", "*.*"}});
inline constexpr std::string_view FILE_TYPE_FMT = "{label} ({pattern})";
inline constexpr std::string_view META_SUFFIX = ".meta.json";
inline constexpr std::size_t LINE_LIMIT = 5;

struct MetaField {
  std::string_view key;
  std::string_view label;
};
inline constexpr std::array<MetaField, 1> META_FIELDS{{{"name", screens::wording::INDEX_REGISTRY_NAME_LABEL_FMT}}};

inline constexpr std::string_view CSV_UNREADABLE = "UI_INDEX_CSV_UNREADABLE";

// --- The registry ----------------------------------------------------------

// One registry row in the stored form (the six keys of the settings file).
struct RegistryRow {
  std::string id;         // column name: index_x1000 or index_ and ASCII digits
  std::string name;
  std::string csv_path;
  std::string direction;  // larger_better, smaller_better or empty when unknown
  std::vector<std::string> sentinel_values;
  std::string registered_at;  // YYYY-MM-DD or empty

  // Through the settings file's canonical row: every key a text, sentinels texts.
  static RegistryRow from_json(const common::ordered_json& row);
  // The six keys in stored order.
  common::ordered_json to_json() const;
  friend bool operator==(const RegistryRow&, const RegistryRow&) = default;
};
using Registry = std::vector<RegistryRow>;

common::ordered_json registry_json(const Registry& registry);

// INDEX_REGISTRY_LIMIT_FMT with the limit and the number of rows.
std::string registry_limit_note(const Registry& registry);

// "index_" + one more than the highest number of an id "index_<ASCII digits>"
// among the registry's ids and `taken` (the columns saved rules name);
// "index_2" when there is none. Lower numbers are never filled in again.
std::string next_index_id(const Registry& registry, const std::vector<std::string>& taken = {});

// Today's local date as YYYY-MM-DD.
std::string today_text();

// INDEX_REGISTRY_FULL when the registry holds INDEX_REGISTRY_MAX rows or more.
void check_room(const Registry& registry);

// `register` of the registry rules (a keyword in C++). Checked in order:
// INDEX_REGISTRY_FULL; INDEX_ID_CONFLICT for an id outside the system's forms
// or already registered (the id is the stripped `index_id`, else index_x1000
// for an empty registry, else next_index_id); INDEX_NAME_INVALID (the stripped
// name, else the default name); INDEX_NAME_DUPLICATE;
// INDEX_DIRECTION_UNREGISTERED. Raises engine::IndexImportError; appends the
// row otherwise (`registered_at` empty means today).
Registry register_row(const Registry& registry, const std::string& csv_path, const std::string& name,
                      const std::string& direction, const std::vector<std::string>& sentinel_values,
                      const std::string& registered_at = {}, const std::string& index_id = {});

// INDEX_IN_USE when `used_by` (names of saved rules using the column) holds a
// non-blank name; else the rows of that id dropped (an unknown id drops
// nothing). The CSV and its meta file stay on disk.
Registry remove(const Registry& registry, std::string_view index_id, const std::vector<std::string>& used_by);

// The dynamic catalogue rows of the registry's columns (index_x1000 is the
// catalogue's own row).
std::vector<engine::ColumnMetaMapping> extra_rows(const Registry& registry);

// The settings file's direction fill, for a typed row.
RegistryRow fill_direction(const RegistryRow& row);

// One record per row for the screen: id, name, csv_path, direction,
// direction_label (empty for an unknown direction), registered_at.
common::ordered_json registry_view(const Registry& registry);

// The CSV path of the row index_x1000, else of the first row; an empty path
// counts as none.
std::optional<std::string> index_source(const Registry& registry);

using engine::meta_path_for;

// The ASCII numbers that follow "行" in a refusal's detail, each once, in
// order of first appearance, at most `limit`.
std::vector<std::int64_t> line_numbers(std::string_view detail, std::size_t limit = LINE_LIMIT);

// SOURCE_NONE for a missing or empty path, else SOURCE_FMT.
std::string source_text(const std::optional<std::string>& path);

// FILE_TYPES written with FILE_TYPE_FMT, for the native open dialog.
std::vector<std::string> dialog_file_types();

// --- Restoring and storing the registry --------------------------------------

// Why the registry is not what the settings file holds, or why a path was dropped.
struct IndexNotice {
  std::string identifier;
  std::string text;
  friend bool operator==(const IndexNotice&, const IndexNotice&) = default;
};

struct RestoredRegistry {
  Registry registry;
  std::optional<IndexNotice> notice;
};

// The registry of the settings file at a session's start; never fails. More
// than INDEX_REGISTRY_MAX rows: empty, with INDEX_REGISTRY_OVERFLOW and its
// hint. The rows are outside input and their ids become column names, so a
// row whose id is not one the system hands out, or repeats an earlier row's,
// is left out with INDEX_ID_CONFLICT and the registry's own refusal text; a
// row whose CSV path names no existing file is left out with
// UI_INDEX_SOURCE_MISSING naming it. With several rows left out the last one
// is named. The settings file is not rewritten.
RestoredRegistry restore_registry();

// What storing the registry answered.
struct StoreOutcome {
  bool saved = false;
  std::string identifier;  // UI_SETTINGS_FILE_UNWRITABLE, the notice's, or empty
  std::string note;
};

// Rewrites the settings file's index_registry (only that key). Not saved:
// UI_SETTINGS_FILE_UNWRITABLE with the unreadable-file or the unwritable note
// and the settings file's path; saved: the notice when one is given, else
// two empty texts.
StoreOutcome store_registry(const Registry& registry, const std::optional<IndexNotice>& notice);

// The answer of every registry change: ok, index_source, saved, identifier,
// note, registry (registry_view).
common::ordered_json change_record(const Registry& registry, const StoreOutcome& outcome);

// --- The screen --------------------------------------------------------------

// One index screen. Every operation takes the screen's lock, so that page
// calls that overlap see one another whole.
class IndexIntake {
 public:
  // The page's form as it is: `name` and `direction` as text when present
  // (null gives empty); anything but a mapping counts as empty.
  void set_form(const common::json& form);
  // The meta to be checked: name and direction stripped, id (default
  // index_x1000), the carried sentinels. validate_meta is the only judge.
  common::json form_meta(const std::optional<std::string>& index_id = std::nullopt) const;
  // Sets the path (none: nullopt), drops the acceptance and the last result;
  // for a path, loads its meta file into the form.
  void set_csv_path(const std::optional<std::string>& path);
  void load_meta_for(const std::string& csv_path);

  // The check: runs the importer over the CSV with the form's meta, asks
  // before overwriting an existing meta file, writes the canonical meta file
  // and accepts. Answers the JSON of the accepted, confirm or refusal form.
  common::ordered_json inspect(const std::optional<std::string>& csv_path = std::nullopt,
                               const std::optional<common::json>& form = std::nullopt, bool overwrite = false,
                               const std::optional<std::string>& index_id = std::nullopt);

  // nullopt when registering may proceed (something is accepted and `csv_path`
  // is absent or names the accepted path); else the not-inspected answer.
  std::optional<common::ordered_json> apply_guard(const std::optional<std::string>& csv_path = std::nullopt);
  std::string applied(std::string_view path);
  std::string cleared();
  // A registry refusal shown in the form of a check refusal.
  common::ordered_json reject(std::string_view identifier, std::string_view detail);

  common::ordered_json view(const std::optional<std::string>& index_source, const Registry& registry) const;

  // The last accepted import and its path (normalised), for registering.
  std::optional<engine::ImportedIndex> imported() const;
  std::string inspected_path() const;

 private:
  struct WriteError {
    std::string kind;
    std::string text;
  };

  void set_form_locked(const common::json& form);
  void load_meta_locked(const std::string& csv_path);
  common::json form_meta_locked(const std::optional<std::string>& index_id) const;
  void drop_acceptance();
  common::ordered_json refusal(std::string_view identifier, std::string_view detail);
  common::ordered_json check(const std::string& path, bool overwrite, const std::optional<std::string>& index_id);

  mutable std::mutex mutex_;
  std::optional<std::string> csv_path_;
  std::string name_;
  std::string direction_;
  std::vector<std::string> sentinels_;
  std::optional<engine::ImportedIndex> imported_;
  std::string inspected_path_;
  std::string meta_note_;
  std::string result_text_;
  std::string result_identifier_;
  std::vector<std::int64_t> lines_;
  std::string lines_text_;
  std::optional<WriteError> last_write_error_;
};

}  // namespace trv::screens::index_intake
