#pragma once
// The packed row cache: one file per race database and list of statements
// in the derived-cache folder, holding for every race of the database the
// rows those statements read for it (the entry rows, the previous-race
// rows, ...), packed one group per statement. A run maps the file and takes
// a race's rows from there instead of searching the database again.
//
// Like the other caches it never changes a result: the rows are the
// statements' own values with their storage classes, so every check on
// them fails a bad database as before. It is used only when its header
// names the database's identity (hash and size) and the same key (the
// statements and the versions of what they read), and it is written whole
// through a temporary file and one rename, so a reader never sees it half
// written.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace trv::engine {

class BacktestEntrySource;

inline constexpr std::uint32_t ROW_CACHE_FORMAT = 2;
inline constexpr const char* ROW_CACHE_SUFFIX = ".rows";

// "<path key>_<file name>.<key digest's first 16>.rows" in the folder; creates nothing.
std::filesystem::path row_cache_path(const std::filesystem::path& master_path, const std::filesystem::path& derived_dir,
                                     std::string_view key);

// One race's rows of one statement: `rows` rows packed in `bytes`.
struct PackedGroup {
  std::string_view bytes;
  std::uint32_t rows = 0;
};

class RowCache {
 public:
  // The mapped file when it is whole and belongs to the database of
  // `identity` ({sha256, size, ...}) and to `key` with `groups` groups per
  // race; nullopt otherwise (missing, another database, another key, cut
  // short, unreadable).
  static std::optional<RowCache> open(const std::filesystem::path& path, const common::json& identity,
                                      std::string_view key, std::uint32_t groups);

  // Writes the file for `race_ids` (ascending, distinct): `pack(race id,
  // group, bytes)` appends a race's rows of one group and gives their
  // number. Written front to back through a temporary file in the same
  // folder and one rename, replacing a file of the name that did not
  // verify; leftovers of writers that no longer run are removed first.
  // Throws on a failed write (or when another writer took the name first).
  using Packer = std::function<std::uint32_t(const std::string& race_id, std::uint32_t group, std::string& bytes)>;
  static void write(const std::filesystem::path& path, const common::json& identity, std::string_view key,
                    std::uint32_t groups, const std::vector<std::string>& race_ids, const Packer& pack);

  RowCache(RowCache&& other) noexcept;
  RowCache& operator=(RowCache&& other) noexcept;
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;
  ~RowCache();

  // The race's rows of `group`, or nullopt when the race is not in the file.
  std::optional<PackedGroup> find(std::string_view race_id, std::uint32_t group) const;
  std::size_t races() const noexcept { return n_races_; }

 private:
  RowCache() = default;
  const char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t n_races_ = 0;
  std::uint32_t groups_ = 0;
  const char* index_ = nullptr;
};

// The row cache of `source`'s rows of the database at `master_path`: the
// file in `derived_dir` when it verifies, else built over every race of the
// database, written and mapped. `how` gets "cache", "built+written" or
// "built(write_failed)"; nullopt when no file could be mapped (the run then
// reads the database, as without a cache).
std::optional<RowCache> prepare_row_cache(BacktestEntrySource& source, common::sqlite::Connection& conn,
                                          const std::filesystem::path& master_path, const common::json& identity,
                                          const std::filesystem::path& derived_dir, std::string& how);

}  // namespace trv::engine
