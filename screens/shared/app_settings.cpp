/*
 * Keeps the application's settings in one JSON file and provides the atomic JSON writer that
 * stores it. Each getter reads the file afresh through `read_raw` and picks out its own key,
 * replacing missing or damaged values by defaults. `save_settings_file` holds a mutex while it
 * reads the whole object, changes only the keys named in the update and writes the object back, so
 * keys it does not know survive. The writer fills a temporary file beside the target, syncs it and
 * moves it over the target. A file that exists but cannot be read as settings is never overwritten
 * by a save.
 */
#include "screens/shared/app_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/index/index_files.hpp"
#include "engine/rules/rule_elements.hpp"
#include "platform/file_replace.hpp"
#include "screens/shared/crash.hpp"
#include "screens/shared/wording.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::screens::app_settings {

namespace {

using common::ordered_json;

// Taken by `save_settings_file` alone. Readers go without it because the file is replaced as a
// whole and not edited in place.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// `error` is an errno value the caller captured at the failing call, before later calls could
// change errno.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw common::FileSystemError(what + " " + path.string() + ": " + std::strerror(error));
}

// Removes this call's own temporary file unless it was moved over the target.
class TempFile {
 public:
  // Only records the name; `write_synced` creates the file. If creation fails, the destructor's
  // unlink may find nothing, and its result is ignored.
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  // A copy would be a second owner that unlinks the same path.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

void write_synced(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC empties a leftover of the same name, and O_NOFOLLOW makes the open fail if the last
  // path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create", path, errno);
  int error = 0;
  // `write` may take only part of the data: if it accepts 4 of 10 bytes, the next round offers the
  // other 6. An interrupted call leaves `error` at 0 and is repeated with the same bytes.
  while (!bytes.empty() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The contents must reach the disk before the file takes the target's name; otherwise a crash
  // could leave the target with incomplete data.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed after a failure too, and the first error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail("cannot write", path, error);
}

// REPLACE_RETRY_MAX counts tries, not waits: a limit of 3 would mean three tries with two pauses.
// Only an access-denied error is retried; any other fails at once.
void replace_with_retries(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 1;; ++attempt) {
    const int error = platform::replace_file(from, to);
    if (error == 0) return;
    if (!platform::is_access_denied(error) || attempt >= REPLACE_RETRY_MAX) fail("cannot replace", to, error);
    std::this_thread::sleep_for(std::chrono::milliseconds(REPLACE_RETRY_WAIT_MS));
  }
}

// The order is what protects the old file: until the replacement succeeds the target is untouched,
// and any exception on the way lets TempFile remove the partial copy. A template because both the
// ordered and the plain JSON type are written the same way.
template <class J>
void write_atomic_impl(const std::filesystem::path& path, const J& payload, int indent, bool sort_keys,
                       bool trailing_newline) {
  std::string text = common::indented_json(payload, indent, sort_keys);
  if (trailing_newline) text.push_back('\n');
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) fail("cannot create folder", folder, ec.value());
  }
  common::remove_dead_temporaries_of(path);
  TempFile temp(json_temp_path(path));
  write_synced(temp.path(), text);
  replace_with_retries(temp.path(), path);
  // From here on the destructor must leave the path alone, since the file has become the target.
  temp.commit();
  try {
    // Syncing the folder makes the new directory entry durable, which syncing the file alone does
    // not ensure.
    common::fsync_directory(folder);
  } catch (const common::FileSystemError&) {
    // The file is replaced; a folder that cannot be synced changes nothing here.
  }
}

// Values a strict reader still lets through that no later reader accepts:
// floats that are not finite, binary values that are not big integers. An
// integer past 64 bits is valid JSON; it is kept and written back exactly.
bool plain_values(const ordered_json& value) {
  // Tested first because a big integer may be held as a binary value, which the last line would
  // refuse.
  if (common::is_big_integer(value)) return true;
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_object() || value.is_array()) {
    // One bad value at any depth refuses the whole document.
    for (const auto& item : value) {
      if (!plain_values(item)) return false;
    }
  }
  return !value.is_binary();
}

bool blank(const std::string& text) { return common::strip(text).empty(); }

struct Located {
  std::filesystem::path path;
  bool writable_folder = true;
};

// A folder passed in by the caller counts as writable without a probe; only the resolved data
// folder has a stage to judge by.
Located locate(const std::optional<std::filesystem::path>& workdir) {
  if (workdir) return {*workdir / SETTINGS_FILE_NAME, true};
  const workdir::Workdir dir = workdir::workdir_resolution();
  // A data folder that failed its probe gets no settings written into it.
  return {dir.folder / SETTINGS_FILE_NAME, dir.stage != workdir::STAGE_UNWRITABLE};
}

// `readable` means that a save may build on the answer. It is true for a file that does not exist
// and for a valid object, and false for everything else, in which case `object` keeps its initial
// value.
RawSettings read_raw(const std::filesystem::path& path) {
  RawSettings out;
  // O_NONBLOCK keeps the open from waiting on a named pipe; the `fstat` test below then refuses
  // whatever is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or folder is the normal state before the first save. Other errors, such as
    // denied permission, mean that settings may exist which a save would destroy.
    out.readable = (errno == ENOENT || errno == ENOTDIR);
    return out;
  }
  // Pessimistic from here on: each early return reports the file as unreadable, and only a fully
  // checked object sets this back to true.
  out.readable = false;
  std::string bytes;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return out;
  try {
    ordered_json value = common::parse_ordered_json(bytes);
    if (!value.is_object() || !plain_values(value)) return out;
    out.object = std::move(value);
    out.readable = true;
  } catch (const common::Error&) {
  } catch (const nlohmann::json::exception&) {
  }
  return out;
}

}  // namespace

// The temporary stays in the target's folder so that the move does not cross file systems. Process
// and thread ids keep simultaneous writers apart: "a.json" written by process 412, thread 415 uses
// "a.json.412.415.tmp".
std::filesystem::path json_temp_path(const std::filesystem::path& path) {
  return path.parent_path() / (path.filename().string() + "." + std::to_string(::getpid()) + "." +
                               std::to_string(::gettid()) + ".tmp");
}

void write_json_atomic(const std::filesystem::path& path, const common::ordered_json& payload, int indent,
                       bool sort_keys, bool trailing_newline) {
  write_atomic_impl(path, payload, indent, sort_keys, trailing_newline);
}

void write_json_atomic(const std::filesystem::path& path, const common::json& payload, int indent, bool sort_keys,
                       bool trailing_newline) {
  write_atomic_impl(path, payload, indent, sort_keys, trailing_newline);
}

std::filesystem::path settings_file_path(const std::optional<std::filesystem::path>& workdir) {
  return (workdir ? *workdir : workdir::resolve_workdir()) / SETTINGS_FILE_NAME;
}

RawSettings read_settings_raw(const std::optional<std::filesystem::path>& workdir) {
  return read_raw(settings_file_path(workdir));
}

// Also true when there is no settings file yet, as `read_raw` counts that as readable.
bool settings_readable(const std::optional<std::filesystem::path>& workdir) {
  return read_settings_raw(workdir).readable;
}

std::string row_text(const ordered_json& value) { return wording::text_form(value); }

// Gives a row exactly the keys of INDEX_ROW_KEYS, in that order, and drops others. Every value
// becomes text except `sentinel_values`, which becomes a list of texts; a row that is not an
// object yields all keys with empty values.
ordered_json canonical_index_row(const ordered_json& row) {
  static const ordered_json empty = ordered_json::object();
  const ordered_json& src = row.is_object() ? row : empty;
  ordered_json out = ordered_json::object();
  for (std::string_view key : INDEX_ROW_KEYS) {
    const std::string k(key);
    const auto it = src.find(k);
    if (key == "sentinel_values") {
      ordered_json list = ordered_json::array();
      if (it != src.end() && it->is_array()) {
        // List entries skip the truth test used for the other keys, so a sentinel of 0 is kept as
        // text and not blanked.
        for (const auto& item : *it) list.push_back(row_text(item));
      }
      out[k] = std::move(list);
      continue;
    }
    out[k] = (it == src.end() || !common::truthy(*it)) ? std::string() : row_text(*it);
  }
  return out;
}

// Completes a row from the meta file beside its CSV. Any obstacle (a direction already valid, no
// CSV path, an unreadable meta file, an unknown direction there) returns the row unchanged.
ordered_json fill_direction(const ordered_json& row) {
  if (!row.is_object()) return row;
  const auto is_direction = [](const ordered_json& v) {
    if (!v.is_string()) return false;
    const std::string& text = v.get_ref<const std::string&>();
    return std::find(engine::DIRECTIONS.begin(), engine::DIRECTIONS.end(), text) != engine::DIRECTIONS.end();
  };
  const auto direction = row.find("direction");
  if (direction != row.end() && is_direction(*direction)) return row;
  const auto csv = row.find("csv_path");
  if (csv == row.end() || !csv->is_string() || csv->get_ref<const std::string&>().empty()) return row;
  ordered_json meta;
  try {
    meta = common::parse_ordered_json(common::read_file(engine::meta_path_for(csv->get<std::string>()), common::read_cap::small_document));
  } catch (const common::Error&) {
    return row;
  } catch (const nlohmann::json::exception&) {
    return row;
  }
  if (!meta.is_object()) return row;
  const auto meta_direction = meta.find("direction");
  if (meta_direction == meta.end() || !is_direction(*meta_direction)) return row;
  ordered_json out = row;
  out["direction"] = *meta_direction;
  const auto sentinels = row.find("sentinel_values");
  // Sentinels in the row win over those in the meta file. They are taken over only when the row
  // has none, and only together with a direction.
  const bool row_has_none = sentinels == row.end() || sentinels->is_null() || (sentinels->is_array() && sentinels->empty());
  const auto meta_sentinels = meta.find("sentinel_values");
  if (row_has_none && meta_sentinels != meta.end() && meta_sentinels->is_array()) {
    ordered_json texts = ordered_json::array();
    for (const auto& item : *meta_sentinels) texts.push_back(row_text(item));
    out["sentinel_values"] = std::move(texts);
  }
  return out;
}

SettingsFile load_settings_file(const std::optional<std::filesystem::path>& workdir) {
  const RawSettings raw = read_settings_raw(workdir);
  SettingsFile out;
  const ordered_json& obj = raw.object;
  const auto registry = obj.find(std::string(INDEX_REGISTRY_KEY));
  // A registry that is a list decides, even an empty one; the legacy key is looked at only without
  // such a list.
  if (registry != obj.end() && registry->is_array()) {
    // Too many rows raise an error instead of being cut off, since a shortened list could later be
    // saved over the full one.
    if (registry->size() > INDEX_REGISTRY_MAX) {
      throw engine::IndexImportError(std::string(INDEX_REGISTRY_OVERFLOW),
                                     "登録の記録が" + std::to_string(registry->size()) + "件（上限" +
                                         std::to_string(INDEX_REGISTRY_MAX) +
                                         "件）＝読み込みませんでした（設定を直してから開いてください）");
    }
    for (const auto& row : *registry) out.index_registry.push_back(canonical_index_row(row));
  } else {
    // Legacy: one CSV path, migrated to a registry of one row.
    const auto legacy = obj.find(std::string(LEGACY_INDEX_CSV_KEY));
    if (legacy != obj.end() && legacy->is_string() && !blank(legacy->get<std::string>())) {
      ordered_json row = canonical_index_row(ordered_json::object());
      row["id"] = std::string(engine::DEFAULT_INDEX_ID);
      row["name"] = engine::default_index_name(engine::DEFAULT_INDEX_ID);
      row["csv_path"] = common::strip(legacy->get<std::string>());
      // The fresh row has an empty direction, so `fill_direction` can supply it from the CSV's
      // meta file.
      out.index_registry.push_back(fill_direction(row));
    }
  }
  const auto last = obj.find(std::string(LAST_SAVE_DIR_KEY));
  if (last != obj.end() && last->is_string() && !blank(last->get<std::string>())) out.last_save_dir = last->get<std::string>();
  return out;
}

engine::TrainingParams load_training_params(const std::optional<std::filesystem::path>& workdir) {
  const RawSettings raw = read_settings_raw(workdir);
  const auto it = raw.object.find(std::string(TRAINING_PARAMS_KEY));
  // Absent (or an unreadable file) passes as null: the defaults.
  const common::json value = it == raw.object.end() ? common::json(nullptr) : common::json(*it);
  return engine::read_training_params(value).params;
}

// Null means that no mark is known: the file is unreadable, the key is absent or its value is
// null. A known mark is returned as stored.
std::optional<std::string> guide_state(const std::optional<std::filesystem::path>& workdir) {
  const RawSettings raw = read_settings_raw(workdir);
  if (!raw.readable) return std::nullopt;
  const auto it = raw.object.find(std::string(GUIDE_KEY));
  if (it == raw.object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    const std::string& mark = it->get_ref<const std::string&>();
    for (std::string_view state : GUIDE_STATES) {
      if (mark == state) return mark;
    }
  }
  // A damaged mark never makes the guide open at every start.
  return std::string(GUIDE_STATES[0]);
}

bool guide_suppressed() {
  // The name is copied into a string because `getenv` needs a terminated one, which a string_view
  // does not promise. A variable set to empty text does not suppress the guide.
  const char* value = std::getenv(std::string(ENV_NO_GUIDE).c_str());
  return value != nullptr && *value != '\0';
}

std::optional<std::filesystem::path> save_settings_file(const SettingsUpdate& update,
                                                        const std::optional<std::filesystem::path>& workdir) {
  // Held from the read to the write. Otherwise two threads saving different keys could start from
  // the same old object, and the later write would undo the earlier one.
  std::lock_guard lock(settings_mutex());
  const Located where = locate(workdir);
  if (!where.writable_folder) return std::nullopt;
  RawSettings raw = read_raw(where.path);
  // Refusing here leaves a damaged file as it is, instead of replacing it with an object that
  // holds only the new keys.
  if (!raw.readable) return std::nullopt;
  ordered_json& obj = raw.object;
  if (update.index_registry) {
    ordered_json rows = ordered_json::array();
    // Anything but a list is stored as an empty registry.
    if (update.index_registry->is_array()) {
      for (const auto& row : *update.index_registry) rows.push_back(canonical_index_row(row));
    }
    obj[std::string(INDEX_REGISTRY_KEY)] = std::move(rows);
    // The registry now takes precedence, so the old single path is dropped in the same write.
    obj.erase(std::string(LEGACY_INDEX_CSV_KEY));
  }
  if (update.last_save_dir) {
    const ordered_json& v = *update.last_save_dir;
    const std::string text = v.is_null() ? std::string() : row_text(v);
    // Blank text is stored as null, which `load_settings_file` treats like an absent folder
    // because it accepts only strings.
    obj[std::string(LAST_SAVE_DIR_KEY)] = blank(text) ? ordered_json(nullptr) : ordered_json(text);
  }
  // Stored without a range check; limits are applied when `load_training_params` reads the value
  // back.
  if (update.training_params) {
    const ordered_json& given = *update.training_params;
    ordered_json copy = given.is_object() ? ordered_json::object() : given;
    if (given.is_object()) {
      for (auto it = given.begin(); it != given.end(); ++it) copy[it.key()] = it.value();
    }
    obj[std::string(TRAINING_PARAMS_KEY)] = std::move(copy);
  }
  if (update.guide) obj[std::string(GUIDE_KEY)] = *update.guide;
  // File errors become the same empty answer as a refused save, so the caller learns of success
  // only by receiving the path.
  try {
    write_json_atomic(where.path, obj);
  } catch (const common::FileSystemError&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
  return where.path;
}

}  // namespace trv::screens::app_settings
