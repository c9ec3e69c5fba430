#pragma once
// The previous-race cache file: one SQLite file per race database holding
// its prev_resolution table and a meta table that names the database it was
// built from. It never changes a result: it is verified before use, rebuilt
// on any mismatch, and written through a temporary file and one replace.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace trv::engine {

inline constexpr std::int64_t DERIVED_CACHE_FORMAT = 1;
inline constexpr std::int64_t DERIVED_CACHE_VERSION = 1;
inline constexpr const char* DERIVED_CACHE_SUFFIX = ".prev_resolution.sqlite";
inline constexpr const char* PREV_STATS_KEYS[] = {"total", "prev_found", "prev_none",
                                                  "reason_init", "reason_oow", "skipped_sum"};

// "<path key>_<file name>.prev_resolution.sqlite" in the folder; creates nothing.
std::filesystem::path derived_cache_path(const std::filesystem::path& master_path,
                                         const std::filesystem::path& derived_dir);

// The cache files' shared writing: JSON as a meta table stores it (", " and
// ": ", keys sorted, non-ASCII as is); a table's table_info rows as JSON
// lists; and the removal of leftover "<name>.tmp<pid>_<tid>" files (with
// their -journal) whose writer no longer runs, in name order; how many went.
std::string cache_meta_json(const common::json& v);
common::json cache_table_info(common::sqlite::Connection& conn, std::string_view schema, std::string_view table);
std::size_t remove_cache_leftovers(const std::filesystem::path& path);

// Makes TEMP prev_resolution read the cache file (a view over it, the file
// staying attached as trv_prev_cache) and gives its six counts,
// or the reason word why the file was not used (missing, unreadable, format,
// version, source, ddl, columns, rows, copy:...). `identity` is the race
// database's {name, sha256, size, ...}.
std::pair<std::optional<common::json>, std::optional<std::string>> read_prev_cache(
    common::sqlite::Connection& conn, const std::filesystem::path& path, const common::json& identity);

// Writes TEMP prev_resolution and its meta to the cache file; (true, null) or
// (false, "write_failed:<kind>"). Leftover temporary files of writers that
// are no longer running are removed first.
std::pair<bool, std::optional<std::string>> write_prev_cache(common::sqlite::Connection& conn,
                                                             const std::filesystem::path& path,
                                                             const common::json& identity, const common::json& stats);

// The counts and the source word: "cache", "built+written" or "built(<reason>)".
// `master_identity` is asked for only when a cache file is there to verify
// or once the table is built, so that it can be made meanwhile.
std::pair<common::json, std::string> prepare_prev_resolution(
    common::sqlite::Connection& conn, const std::filesystem::path& master_path,
    const std::function<const common::json&()>& master_identity, const std::filesystem::path& derived_dir);
inline std::pair<common::json, std::string> prepare_prev_resolution(common::sqlite::Connection& conn,
                                                                    const std::filesystem::path& master_path,
                                                                    const common::json& master_identity,
                                                                    const std::filesystem::path& derived_dir) {
  return prepare_prev_resolution(
      conn, master_path, [&]() -> const common::json& { return master_identity; }, derived_dir);
}

// The after-import build of both caches. Never raises for database, file or
// validation failures; the result always holds "sec".
common::json prepare_derived_cache(const std::filesystem::path& master_path, const std::filesystem::path& derived_dir,
                                   const std::filesystem::path& identity_dir,
                                   const std::function<bool()>& stop = {});

}  // namespace trv::engine
