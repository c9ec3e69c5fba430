#pragma once
// The two cache files of the per-value statistics beside a master database:
// the per-horse performance cache and the workout-last cache (the chosen
// last workout of every runner for one set of workout parameters). Their
// names, their marks and the checks a reader makes before trusting one, and
// what both builds share to write them: a cache file is written through an
// attached temporary file and moved over the old one when whole, so that a
// reader sees either the old file or the new one, never a half-built one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/master_reader.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/source/training_params.hpp"

namespace trv::bridge {

inline constexpr std::int64_t FACTOR_CACHE_FORMAT = 1;
inline constexpr std::int64_t FACTOR_CACHE_VERSION = 1;
inline constexpr std::string_view FACTOR_CACHE_SUFFIX = ".factor_perf.sqlite";
inline constexpr std::string_view FACTOR_WRITE_ALIAS = "trv_fs_out";
inline constexpr std::string_view FACTOR_READ_ALIAS = "trv_fs_cache";
inline constexpr std::int64_t FACTOR_TRN_FORMAT = 1;
inline constexpr std::int64_t FACTOR_TRN_VERSION = 1;
inline constexpr std::string_view FACTOR_TRN_SUFFIX = ".trn_last.sqlite";
inline constexpr std::string_view FACTOR_TRN_WRITE_ALIAS = "trv_fs_trn_out";
inline constexpr std::string_view FACTOR_TRN_ALIAS = "trv_fs_trn";
inline constexpr std::string_view TRN_SWAP_PREFIX = "trv_fs_sw_";
inline constexpr std::size_t FACTOR_WARM_CHUNK_BYTES = 8388608;

// The performance cache of a master database, in the data folder's
// cache/derived: "<path key>_<file name>.factor_perf.sqlite".
std::filesystem::path factor_cache_path(const std::filesystem::path& master);
// Null when the cache file is whole and made from the database of this
// identity; else the word of the first failed check (format, version, k,
// source, columns, rows, unreadable).
std::optional<std::string> cache_verdict(const std::filesystem::path& path, const common::json& identity);
// The workout-last cache beside it: "<path key>_<file name>.trn_last.sqlite".
std::filesystem::path trn_cache_path(const std::filesystem::path& master);
// The same for the workout-last cache, made for these workout parameters
// (marked as their canonical text) and this template digest: format,
// version, template, training_params, source, columns, rows, unreadable.
std::optional<std::string> trn_verdict(const std::filesystem::path& path, const common::json& identity,
                                       const engine::TrainingParams& params, const std::string& template_sha256);
// The SHA-256 (lower-case hex) of the definitions of the connection's two
// workout-last views: each view's name and SQL text, in name order, joined
// by newlines. None when the views are missing.
std::optional<std::string> trn_template_digest(common::sqlite::Connection& conn);

// --- What the builds and the query worker share -----------------------------------

// The active master database of the data folder.
std::filesystem::path active_master();
// The database identity: the hash chain's head for an archive database,
// else the file's SHA-256 (from the sidecar when the file is unchanged).
common::json master_identity(const std::filesystem::path& path);
// A file stamp as text, "-" for none: equal texts, the same file.
std::string stamp_text(const std::optional<DbStamp>& stamp);
// The workout-last table (and view) of a workout source table.
std::string trn_table(const std::string& source);
// Leftover temporary files of earlier writers of the active database's two
// caches removed; how many.
std::size_t remove_cache_leftovers();

// A reading connection of a build: one pass in race order, where the page
// cache already holds the file and a mapping of it would count the whole
// file in the process's memory.
common::sqlite::Connection builder_connection(const std::filesystem::path& master);
// Reads the whole file once, so that the chunked inserts that follow do not
// wait on random reads; false when `halted` stopped it. A file that cannot
// be read only ends the warming.
bool warm_file(const std::filesystem::path& path, const std::function<bool()>& halted);
// Both workout tables, which the workout views read, are in the database.
bool has_workout_tables(common::sqlite::Connection& conn);

// The three marks of the database a cache file was made from (its name,
// SHA-256 and size).
std::vector<std::pair<std::string, std::string>> source_marks(const common::json& identity);

// The shape marks of a workout cache, by source table, as the build writes them.
struct TrnShape {
  common::json columns = common::json::object(), table_info = common::json::object(), n_rows = common::json::object();
};
TrnShape trn_shape(common::sqlite::Connection& conn, std::string_view schema);

// A cache file being written: a temporary file beside it, attached under
// `alias` without a journal and synced only with its last commit (it is
// thrown away unless whole), then moved over the cache file.
class CacheWrite {
 public:
  CacheWrite(common::sqlite::Connection& conn, std::string_view alias, const std::filesystem::path& cache);
  CacheWrite(const CacheWrite&) = delete;
  CacheWrite& operator=(const CacheWrite&) = delete;

  const std::string& schema() const { return schema_; }
  const std::filesystem::path& temp() const { return temp_; }
  void attach();
  // The meta table with these marks, in the last commit (synced).
  void write_marks(const std::vector<std::pair<std::string, std::string>>& marks);
  void detach();
  // Rolled back, detached, and the temporary file gone with its journal.
  void discard() noexcept;

 private:
  common::sqlite::Connection& conn_;
  std::string schema_;
  std::filesystem::path temp_;
  bool attached_ = false;
};

}  // namespace trv::bridge
