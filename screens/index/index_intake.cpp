/*
 * Keeps the registry of imported indices and the state of the dialog that takes in an index CSV.
 * The registry functions take a registry by reference and return a changed copy, or throw
 * IndexImportError; restore_registry and store_registry carry it from and to the settings file. In
 * the dialog, inspect checks the CSV with the form's values, writes the meta file and only then
 * keeps the imported index, and apply_guard lets an apply through only for such an accepted file.
 * IndexIntake's public methods take mutex_ themselves, while refusal, check, drop_acceptance and
 * the _locked methods count on the caller holding it.
 */
#include "screens/index/index_intake.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <system_error>

#include <gmpxx.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/base/value_text.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/refusal.hpp"

namespace trv::screens::index_intake {

namespace fs = std::filesystem;
namespace settings = screens::app_settings;
namespace wording = screens::wording;
using common::json;
using common::ordered_json;

namespace {

constexpr std::string_view LINE_MARK = "行";

[[noreturn]] void refuse(const char* identifier, std::string detail) {
  throw engine::IndexImportError(identifier, std::move(detail));
}

bool is_direction(std::string_view direction) {
  return std::find(engine::DIRECTIONS.begin(), engine::DIRECTIONS.end(), direction) != engine::DIRECTIONS.end();
}

std::string id_taken_text(const std::string& id) {
  return "この列名はすでに使われています: " + engine::literal_text(id);
}

// The id refusal of the registry rules, or nullopt for an id that the system
// hands out and that `registry` does not hold yet.
std::optional<std::string> id_refusal(const std::string& id, const Registry& registry) {
  // Turns the thrown refusal into text, so that restore_registry can drop one row and go on, while
  // register_row throws it again under its own identifier.
  try {
    engine::check_index_id(id);
  } catch (const engine::IndexImportError& e) {
    return e.detail();
  }
  const bool taken = std::any_of(registry.begin(), registry.end(), [&](const RegistryRow& r) { return r.id == id; });
  if (taken) return id_taken_text(id);
  return std::nullopt;
}

// The platform's normal form of a path: "." and ".." folded, no trailing separator.
std::string normalised_path(const std::string& text) {
  // Works on the text alone: links are not resolved and the file need not exist. "/d/./x.csv" and
  // "/d/x.csv" become equal, but a relative path never equals an absolute one. The loop below
  // stops at one character so that the root "/" survives.
  std::string out = fs::path(text).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The number is padded to two digits, so 7 is appended as "07" and 12 as "12".
std::string key_text(const engine::IndexRow& row) {
  return row.race_id + (row.umaban < 10 ? "0" : "") + std::to_string(row.umaban);
}

// The error-code form makes a failed lookup count as absent instead of throwing. Links are
// followed, so a link to a missing file is absent too.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Looks at the entry itself without following links, so a link to a missing file still counts as
// present and the overwrite question is asked for it.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Text comes back without JSON quotes and null as empty text; other values take the screens'
// shared text form.
std::string json_text(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return wording::text_form(value);
}

}  // namespace

// --- The registry ----------------------------------------------------------

RegistryRow RegistryRow::from_json(const ordered_json& row) {
  // Canonical form first: the reads below throw on a missing key or a value that is not text, so
  // they rely on this call to give all six keys in the right types.
  const ordered_json c = settings::canonical_index_row(row);
  RegistryRow out;
  out.id = c.at("id").get<std::string>();
  out.name = c.at("name").get<std::string>();
  out.csv_path = c.at("csv_path").get<std::string>();
  out.direction = c.at("direction").get<std::string>();
  for (const auto& s : c.at("sentinel_values")) out.sentinel_values.push_back(s.get<std::string>());
  out.registered_at = c.at("registered_at").get<std::string>();
  return out;
}

// Writes the same six keys that from_json reads; a field added to one must be added to the other
// or it is lost on the next restore.
ordered_json RegistryRow::to_json() const {
  ordered_json sentinels = ordered_json::array();
  for (const auto& s : sentinel_values) sentinels.push_back(s);
  return ordered_json{{"id", id},
                      {"name", name},
                      {"csv_path", csv_path},
                      {"direction", direction},
                      {"sentinel_values", std::move(sentinels)},
                      {"registered_at", registered_at}};
}

ordered_json registry_json(const Registry& registry) {
  ordered_json out = ordered_json::array();
  for (const auto& row : registry) out.push_back(row.to_json());
  return out;
}

std::string registry_limit_note(const Registry& registry) {
  return wording::fill(wording::INDEX_REGISTRY_LIMIT_FMT, {{"max", INDEX_REGISTRY_MAX}, {"n", registry.size()}});
}

// Continues after the highest number in use instead of filling gaps: with numbers 2 and 5 the next
// is 6. `taken` adds ids that are not in the registry but must not be handed out either.
std::string next_index_id(const Registry& registry, const std::vector<std::string>& taken) {
  const std::string prefix(engine::INDEX_COLUMN_PREFIX);
  std::optional<mpz_class> highest;
  const auto consider = [&](const std::string& id) {
    if (id.compare(0, prefix.size(), prefix) != 0) return;
    const std::string digits = id.substr(prefix.size());
    if (!common::is_ascii_digits(digits)) return;
    // Arbitrary precision, because the number of digits in an id is not limited here. The explicit
    // base 10 keeps leading zeros from meaning octal: "010" is ten, and the next number is written
    // "11".
    const mpz_class n(digits, 10);
    if (!highest || n > *highest) highest = n;
  };
  for (const auto& row : registry) consider(row.id);
  for (const auto& id : taken) consider(id);
  // Without any numbered id the numbering starts at 2.
  if (!highest) return prefix + "2";
  const mpz_class next = *highest + 1;
  return prefix + next.get_str(10);
}

std::string today_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  // The local calendar date, not UTC; ten characters and the terminator fit in the buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Refuses at the limit itself, since the caller is about to add one more row.
void check_room(const Registry& registry) {
  if (registry.size() >= INDEX_REGISTRY_MAX) {
    refuse("INDEX_REGISTRY_FULL", "登録できる指数は" + std::to_string(INDEX_REGISTRY_MAX) +
                                      "個までです（どれかを削除してから登録してください）");
  }
}

// Checks room, id, name and direction in that order and throws at the first failure, so the
// caller's registry is unchanged on any refusal. The CSV path is stored as given, without a look
// at the file.
Registry register_row(const Registry& registry, const std::string& csv_path, const std::string& name,
                      const std::string& direction, const std::vector<std::string>& sentinel_values,
                      const std::string& registered_at, const std::string& index_id) {
  check_room(registry);
  std::string id = common::strip(index_id);
  // A blank id means the system picks one: the default id for an empty registry, else the next
  // number.
  if (id.empty()) id = registry.empty() ? std::string(engine::DEFAULT_INDEX_ID) : next_index_id(registry);
  // Whatever rule the id breaks, the refusal goes out as INDEX_ID_CONFLICT, with the text of the
  // broken rule.
  if (auto refusal = id_refusal(id, registry)) refuse("INDEX_ID_CONFLICT", *refusal);

  std::string shown_name = common::strip(name);
  // The default name is made from the id, so the id has to be settled before this step.
  if (shown_name.empty()) shown_name = engine::default_index_name(id);
  engine::validate_index_name(shown_name);
  // Compares the stripped name with the stored names exactly; a difference in letter case makes
  // another name.
  const bool name_taken =
      std::any_of(registry.begin(), registry.end(), [&](const RegistryRow& r) { return r.name == shown_name; });
  if (name_taken) {
    refuse("INDEX_NAME_DUPLICATE", "同じ名称の指数がすでに登録されています: " + engine::literal_text(shown_name));
  }

  const std::string dir = common::strip(direction);
  if (!is_direction(dir)) {
    refuse("INDEX_DIRECTION_UNREGISTERED", "未知の向き " + engine::literal_text(dir) + "（" + engine::DIRECTIONS[0] +
                                               "/" + engine::DIRECTIONS[1] + "）");
  }

  Registry out = registry;
  // An empty registration date is replaced by today's.
  out.push_back(RegistryRow{id, shown_name, csv_path, dir, sentinel_values,
                            registered_at.empty() ? today_text() : registered_at});
  return out;
}

Registry remove(const Registry& registry, std::string_view index_id, const std::vector<std::string>& used_by) {
  std::vector<std::string> names;
  for (const auto& n : used_by) {
    // Blank rule names do not block the removal; a single non-blank one does.
    if (!common::strip(n).empty()) names.push_back(n);
  }
  // Use by a rule is tested before the id is looked up, so it refuses even for an id the registry
  // does not hold.
  if (!names.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i > 0 ? "、" : "") + names[i];
    refuse("INDEX_IN_USE", "この指数を使っているルールがあるため削除できません（" + joined + "）");
  }
  // An id that is not in the registry removes nothing and gives an equal copy, without an error.
  Registry out;
  for (const auto& row : registry) {
    if (row.id != index_id) out.push_back(row);
  }
  return out;
}

std::vector<engine::ColumnMetaMapping> extra_rows(const Registry& registry) {
  std::vector<std::string> ids;
  for (const auto& row : registry) ids.push_back(row.id);
  return engine::extra_rows_for(ids);
}

RegistryRow fill_direction(const RegistryRow& row) {
  // Goes through the JSON form because the settings' rule for the direction works on stored rows;
  // from_json then makes the result canonical again.
  return RegistryRow::from_json(settings::fill_direction(row.to_json()));
}

ordered_json registry_view(const Registry& registry) {
  ordered_json out = ordered_json::array();
  for (const auto& row : registry) {
    // A row for display: the sentinel values are left out, and a direction without a known label
    // gets an empty one.
    out.push_back(ordered_json{{"id", row.id},
                               {"name", row.name},
                               {"csv_path", row.csv_path},
                               {"direction", row.direction},
                               {"direction_label", std::string(DIRECTION_TEXT.find(row.direction).value_or(""))},
                               {"registered_at", row.registered_at}});
  }
  return out;
}

std::optional<std::string> index_source(const Registry& registry) {
  const auto it = std::find_if(registry.begin(), registry.end(),
                               [](const RegistryRow& r) { return r.id == engine::DEFAULT_INDEX_ID; });
  // The row with the default id comes first, then the first row of the registry, then none.
  const RegistryRow* row = it != registry.end() ? &*it : (registry.empty() ? nullptr : &registry.front());
  // An empty path on the chosen row means no source; the other rows are not tried in its place.
  if (row == nullptr || row->csv_path.empty()) return std::nullopt;
  return row->csv_path;
}

// Picks out the numbers that directly follow the mark, each once and in order of appearance:
// "行12、行7、行12" gives 12 and 7. The limit counts distinct numbers, not marks.
std::vector<std::int64_t> line_numbers(std::string_view detail, std::size_t limit) {
  std::vector<std::int64_t> out;
  // Longer runs of digits than this are no line number of ours.
  constexpr std::size_t max_digits = 18;
  for (std::size_t at = detail.find(LINE_MARK); at != std::string_view::npos && out.size() < limit;
       at = detail.find(LINE_MARK, at)) {
    // Steps past the mark before anything else, so that the `continue` below cannot find the same
    // mark again and loop forever.
    at += LINE_MARK.size();
    std::size_t end = at;
    while (end < detail.size() && detail[end] >= '0' && detail[end] <= '9') ++end;
    // Skips a mark with no digit after it and runs of over 18 digits; 18 digits always fit in 64
    // bits, so std::stoll cannot overflow.
    if (end == at || end - at > max_digits) continue;
    const std::int64_t n = std::stoll(std::string(detail.substr(at, end - at)));
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

std::string source_text(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::string(SOURCE_NONE);
  return wording::fill(SOURCE_FMT, {{"path", *path}});
}

std::vector<std::string> dialog_file_types() {
  std::vector<std::string> out;
  for (const auto& type : FILE_TYPES) out.push_back(wording::fill(FILE_TYPE_FMT, {{"label", type.code}, {"pattern", type.text}}));
  return out;
}

// --- Restoring and storing -------------------------------------------------

RestoredRegistry restore_registry() {
  RestoredRegistry out;
  std::vector<ordered_json> rows;
  try {
    rows = settings::load_settings_file().index_registry;
  } catch (const engine::IndexImportError& e) {
    // If the settings loader refuses the file, the result is an empty registry with a notice, not
    // an exception.
    out.notice = IndexNotice{e.identifier(), builder_core::explain_identifier(e.identifier())};
    return out;
  }
  for (const auto& stored : rows) {
    RegistryRow row = RegistryRow::from_json(stored);
    // Tested against the rows accepted so far, so of two rows with one id the first is kept. A row
    // dropped earlier does not hold its id, and a later row may still take it.
    if (auto refusal = id_refusal(row.id, out.registry)) {
      // There is room for one notice only: when several rows are dropped, the last one's reason
      // remains.
      out.notice = IndexNotice{"INDEX_ID_CONFLICT", *refusal};
      continue;
    }
    // A row without a path is kept; only a path that names no existing file drops the row.
    if (!row.csv_path.empty() && !file_exists(row.csv_path)) {
      out.notice = IndexNotice{std::string(settings::INDEX_MISSING),
                               wording::fill(settings::INDEX_MISSING_FMT, {{"path", row.csv_path}})};
      continue;
    }
    out.registry.push_back(std::move(row));
  }
  return out;
}

StoreOutcome store_registry(const Registry& registry, const std::optional<IndexNotice>& notice) {
  settings::SettingsUpdate update;
  // Only the registry is set in the update passed to the save.
  update.index_registry = registry_json(registry);
  if (settings::save_settings_file(update)) {
    // A saved registry can still carry a notice, such as the one from restoring, so `saved` and
    // not an empty identifier tells whether the write worked.
    if (notice) return {true, notice->identifier, notice->text};
    return {true, {}, {}};
  }
  const std::string path = settings::settings_file_path().string();
  // The identifier is the same for both failures; only the text tells an unreadable settings file
  // from one that cannot be written. A notice passed in gives way to the failure.
  const std::string_view fmt =
      settings::settings_readable() ? settings::SETTINGS_UNWRITABLE_FMT : wording::SETTINGS_UNREADABLE_FMT;
  return {false, std::string(settings::SETTINGS_UNWRITABLE), wording::fill(fmt, {{"path", path}})};
}

ordered_json change_record(const Registry& registry, const StoreOutcome& outcome) {
  const auto source = index_source(registry);
  // `ok` stands for the change to the registry and is true even when storing failed; `saved` and
  // `note` tell about the file.
  return ordered_json{{"ok", true},
                      {"index_source", source ? ordered_json(*source) : ordered_json(nullptr)},
                      {"saved", outcome.saved},
                      {"identifier", outcome.identifier},
                      {"note", outcome.note},
                      {"registry", registry_view(registry)}};
}

// --- The screen --------------------------------------------------------------

void IndexIntake::set_form(const json& form) {
  std::lock_guard lock(mutex_);
  set_form_locked(form);
}

void IndexIntake::set_form_locked(const json& form) {
  // A form that is no object empties both fields, while an object changes only the keys it has; a
  // null value empties that one field.
  if (!form.is_object()) {
    name_.clear();
    direction_.clear();
    return;
  }
  if (const auto it = form.find("name"); it != form.end()) name_ = json_text(*it);
  if (const auto it = form.find("direction"); it != form.end()) direction_ = json_text(*it);
}

json IndexIntake::form_meta(const std::optional<std::string>& index_id) const {
  std::lock_guard lock(mutex_);
  return form_meta_locked(index_id);
}

json IndexIntake::form_meta_locked(const std::optional<std::string>& index_id) const {
  json meta = json::object();
  meta["name"] = common::strip(name_);
  // A missing or empty id falls back to the default index id.
  meta["id"] = index_id && !index_id->empty() ? *index_id : std::string(engine::DEFAULT_INDEX_ID);
  meta["direction"] = common::strip(direction_);
  // The sentinel values come from the last meta file read, since the form handling takes only name
  // and direction.
  meta["sentinel_values"] = sentinels_;
  return meta;
}

void IndexIntake::set_csv_path(const std::optional<std::string>& path) {
  std::lock_guard lock(mutex_);
  csv_path_ = path;
  // An acceptance belongs to the file that was inspected, so choosing a path withdraws it even
  // when the path is the same as before.
  drop_acceptance();
  result_text_.clear();
  result_identifier_.clear();
  lines_.clear();
  lines_text_.clear();
  // Choosing a file may overwrite name and direction from its meta file; choosing none leaves them
  // as typed and clears only the note.
  if (path) {
    load_meta_locked(*path);
  } else {
    meta_note_.clear();
  }
}

void IndexIntake::load_meta_for(const std::string& csv_path) {
  std::lock_guard lock(mutex_);
  load_meta_locked(csv_path);
}

void IndexIntake::load_meta_locked(const std::string& csv_path) {
  // Cleared first, so that each early return below leaves no note about an earlier file.
  meta_note_.clear();
  const fs::path meta_path = meta_path_for(csv_path);
  json meta;
  try {
    // A meta file is optional: if it cannot be read or parsed, the method returns quietly and the
    // form keeps its values.
    meta = common::parse_json(common::read_file(meta_path, common::read_cap::small_document));
  } catch (const common::Error&) {
    return;
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!meta.is_object()) return;
  if (const auto it = meta.find("name"); it != meta.end() && !it->is_null()) name_ = json_text(*it);
  // Only a known direction is taken over; with another value the form's present direction stays.
  if (const auto it = meta.find("direction"); it != meta.end() && it->is_string() && is_direction(it->get<std::string>())) {
    direction_ = it->get<std::string>();
  }
  // A meta file that was read replaces the whole list, so one without sentinel values leaves it
  // empty.
  sentinels_.clear();
  if (const auto it = meta.find("sentinel_values"); it != meta.end() && it->is_array()) {
    for (const auto& s : *it) sentinels_.push_back(json_text(s));
  }
  meta_note_ = wording::fill(META_LOADED_FMT, {{"path", meta_path.string()}});
}

// The imported index and its path are set together in check and must be dropped together, as
// apply_guard compares the path only while an import is held.
void IndexIntake::drop_acceptance() {
  imported_.reset();
  inspected_path_.clear();
}

// Records the refusal for later calls of view and returns the same facts as the answer. It does
// not touch the acceptance; inspect has dropped that beforehand.
ordered_json IndexIntake::refusal(std::string_view identifier, std::string_view detail) {
  const std::string hint = builder_core::explain_identifier(identifier);
  result_identifier_ = std::string(identifier);
  // Only the headline is stripped; the detail follows unchanged on its own line.
  result_text_ = common::strip(wording::fill(REJECT_FMT, {{"identifier", identifier}, {"hint", hint}})) + "\n" +
                 std::string(detail);
  // The line numbers are read back out of the detail text, so the list depends on how the loader
  // words its messages.
  lines_ = line_numbers(detail);
  lines_text_.clear();
  if (!lines_.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < lines_.size(); ++i) joined += (i > 0 ? "、" : "") + std::to_string(lines_[i]);
    lines_text_ = wording::fill(LINES_FMT, {{"limit", LINE_LIMIT}, {"lines", joined}});
  }
  return Refusal(result_identifier_, result_text_)
      .with_hint()
      .with("detail", std::string(detail))
      .with("lines", lines_)
      .with("lines_text", lines_text_);
}

ordered_json IndexIntake::inspect(const std::optional<std::string>& csv_path, const std::optional<json>& form,
                                  bool overwrite, const std::optional<std::string>& index_id) {
  std::lock_guard lock(mutex_);
  // The form goes in before the check, because form_meta_locked builds the meta values from name_
  // and direction_.
  if (form) set_form_locked(*form);
  // Sets the path without reading a meta file, unlike set_csv_path, so the name and direction from
  // the form are what gets checked.
  if (csv_path) csv_path_ = *csv_path;
  // Dropped before any check, so a refused inspection or one waiting for confirmation leaves
  // nothing to apply.
  drop_acceptance();
  lines_.clear();
  lines_text_.clear();
  last_write_error_.reset();
  const std::string path = common::strip(csv_path_.value_or(""));
  if (path.empty()) {
    return refusal(CSV_UNREADABLE, wording::fill(NEED_CSV_FMT, {{"label", CSV_LABEL}}));
  }
  return check(path, overwrite, index_id);
}

ordered_json IndexIntake::check(const std::string& path, bool overwrite, const std::optional<std::string>& index_id) {
  engine::ImportedIndex imported;
  try {
    imported = engine::load_index_csv(path, form_meta_locked(index_id));
  } catch (const engine::IndexImportError& e) {
    // Content errors keep the loader's own identifier, while file system errors below are all
    // reported as an unreadable CSV.
    return refusal(e.identifier(), e.detail());
  } catch (const common::FileSystemError& e) {
    return refusal(CSV_UNREADABLE, path + "（" + e.what() + "）");
  }
  // Takes the first and last rows as the key range, which counts on the loader returning rows in
  // key order; without rows both show the dash.
  const std::string key_min = imported.rows.empty() ? std::string(wording::DASH) : key_text(imported.rows.front());
  const std::string key_max = imported.rows.empty() ? std::string(wording::DASH) : key_text(imported.rows.back());
  const std::string accepted = wording::fill(ACCEPT_FMT, {{"n_rows", imported.rows.size()},
                                                          {"n_null", imported.n_null},
                                                          {"n_rounded", imported.n_rounded},
                                                          {"key_min", key_min},
                                                          {"key_max", key_max}});
  const fs::path meta_path = meta_path_for(path);
  // Asks before replacing a meta file: nothing is written or accepted yet. The caller repeats
  // inspect with `overwrite` true, and the CSV is then read and checked afresh.
  if (entry_exists(meta_path) && !overwrite) {
    result_text_ = accepted;
    result_identifier_.clear();
    return ordered_json{{"ok", false},
                        {"needs_confirm", true},
                        {"confirm_title", META_OVERWRITE_TITLE},
                        {"confirm_body", wording::fill(META_OVERWRITE_FMT, {{"path", meta_path.string()}})},
                        {"meta_path", meta_path.string()},
                        {"message", accepted}};
  }
  try {
    // Written before the import is kept, so a failed write ends in a refusal with nothing
    // accepted.
    settings::write_json_atomic(meta_path, imported.meta.to_json(), 2, true, true);
  } catch (const common::FileSystemError& e) {
    // Kept next to the refusal as kind and text; the next inspect clears it.
    last_write_error_ = WriteError{e.kind(), e.what()};
    return refusal(e.kind(), meta_path.string() + "（" + e.what() + "）");
  }
  meta_note_ = wording::fill(META_SAVED_FMT, {{"path", meta_path.string()}});

  ordered_json warnings = ordered_json::array();
  for (const auto& w : imported.warnings) warnings.push_back(w);
  // Built before the move below, since it still reads the counts from `imported`.
  ordered_json answer{{"ok", true},
                      {"identifier", ""},
                      {"message", accepted},
                      {"meta_path", meta_path.string()},
                      {"n_rows", imported.rows.size()},
                      {"n_null", imported.n_null},
                      {"n_rounded", imported.n_rounded},
                      {"key_min", key_min},
                      {"key_max", key_max},
                      {"warnings", std::move(warnings)}};
  imported_ = std::move(imported);
  // Stored in normal form, so that apply_guard can compare it with another spelling of the same
  // path.
  inspected_path_ = normalised_path(path);
  result_text_ = accepted;
  result_identifier_.clear();
  return answer;
}

std::optional<ordered_json> IndexIntake::apply_guard(const std::optional<std::string>& csv_path) {
  std::lock_guard lock(mutex_);
  // No value means the apply may go on. Without a path any accepted import will do; with one it
  // must match after stripping and normalising, so "/d/./x.csv" passes when "/d/x.csv" was
  // inspected.
  if (imported_ && (!csv_path || normalised_path(common::strip(*csv_path)) == inspected_path_)) return std::nullopt;
  // A refusal here changes the result text but keeps the import, so an apply with the right path
  // still works afterwards.
  result_text_ = std::string(NOT_INSPECTED);
  result_identifier_.clear();
  return ordered_json{{"ok", false},         {"identifier", ""}, {"hint", ""},
                      {"detail", ""},        {"lines_text", ""}, {"message", NOT_INSPECTED},
                      {"lines", ordered_json::array()}};
}

std::string IndexIntake::applied(std::string_view path) {
  std::lock_guard lock(mutex_);
  // The acceptance stays after an apply; the text is returned as a copy made while the lock is
  // still held.
  result_text_ = wording::fill(APPLIED_FMT, {{"path", path}});
  result_identifier_.clear();
  return result_text_;
}

std::string IndexIntake::cleared() {
  std::lock_guard lock(mutex_);
  // Drops the acceptance and the messages; the chosen path and the form's name and direction
  // remain.
  drop_acceptance();
  result_text_ = std::string(CLEARED);
  result_identifier_.clear();
  lines_.clear();
  lines_text_.clear();
  return result_text_;
}

ordered_json IndexIntake::reject(std::string_view identifier, std::string_view detail) {
  std::lock_guard lock(mutex_);
  // For refusals found outside inspect; an import accepted earlier stays in place.
  return refusal(identifier, detail);
}

ordered_json IndexIntake::view(const std::optional<std::string>& index_source, const Registry& registry) const {
  // One lock over the whole answer keeps its dialog fields consistent with each other. The source
  // and the registry belong to the caller and are not covered by it.
  std::lock_guard lock(mutex_);
  ordered_json fields = ordered_json::array();
  for (const auto& field : META_FIELDS) {
    fields.push_back(ordered_json{{"key", field.key}, {"label", field.label}, {"value", name_}});
  }
  ordered_json choices = ordered_json::array();
  for (const auto& d : DIRECTION_TEXT) choices.push_back(ordered_json{{"value", d.code}, {"label", d.text}});
  ordered_json file_types = ordered_json::array();
  for (const auto& t : dialog_file_types()) file_types.push_back(t);
  // Name and direction are shown as entered, not stripped as in form_meta, and apply is enabled
  // exactly while an import is held.
  return ordered_json{
      {"title", TITLE},
      {"source_line", source_text(index_source)},
      {"index_source", index_source ? ordered_json(*index_source) : ordered_json(nullptr)},
      {"csv_label", CSV_LABEL},
      {"csv_path", csv_path_.value_or("")},
      {"buttons", ordered_json{{"browse", BROWSE_BUTTON},
                               {"inspect", INSPECT_BUTTON},
                               {"apply", APPLY_BUTTON},
                               {"clear", CLEAR_BUTTON},
                               {"close", CLOSE_BUTTON},
                               {"add", wording::INDEX_REGISTRY_ADD_BUTTON},
                               {"remove", wording::INDEX_REGISTRY_REMOVE_BUTTON}}},
      {"meta_heading", META_HEADING},
      {"meta_fields", std::move(fields)},
      {"direction", ordered_json{{"label", DIRECTION_LABEL}, {"value", direction_}, {"choices", std::move(choices)}}},
      {"registry", ordered_json{{"heading", wording::INDEX_REGISTRY_HEADING},
                                {"rows", registry_view(registry)},
                                {"limit_note", registry_limit_note(registry)},
                                {"limit", INDEX_REGISTRY_MAX},
                                {"full", registry.size() >= INDEX_REGISTRY_MAX},
                                {"columns", ordered_json{{"name", META_FIELDS[0].label},
                                                         {"csv_path", CSV_LABEL},
                                                         {"direction", wording::INDEX_REGISTRY_DIRECTION_LABEL},
                                                         {"registered_at", wording::INDEX_REGISTRY_REGISTERED_AT_LABEL}}}}},
      {"meta_note", meta_note_},
      {"result_text", result_text_},
      {"result_identifier", result_identifier_},
      {"lines", lines_},
      {"lines_text", lines_text_},
      {"apply_enabled", imported_.has_value()},
      {"not_inspected_note", NOT_INSPECTED},
      {"clear_confirm", ordered_json{{"title", CLEAR_TITLE}, {"body", CLEAR_BODY}}},
      {"file_types", std::move(file_types)}};
}

std::optional<engine::ImportedIndex> IndexIntake::imported() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which a later inspect or cleared does not change.
  return imported_;
}

std::string IndexIntake::inspected_path() const {
  std::lock_guard lock(mutex_);
  // The normalised path, or empty while nothing is accepted.
  return inspected_path_;
}

}  // namespace trv::screens::index_intake
