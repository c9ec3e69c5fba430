#pragma once
// Master database facts: which master database is in use, where it lies, how
// big it is, and where the fetch programs keep their state files beside it.
//
// Looks at the file system only (existence, size); never opens, reads or
// hashes the database, and formats nothing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "screens/shared/crash.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::screens::db_facts {

inline constexpr std::string_view MASTER_DIRNAME = workdir::MASTER_DIRNAME;
inline constexpr std::string_view MASTER_DB_NAME = workdir::MASTER_DB_NAME;
inline constexpr std::string_view SOURCE_CUSTOMER = "customer";
inline constexpr std::string_view SOURCE_MISSING = "missing";
// Reserved for a developer snapshot standing in for a missing database; this
// build has none, so it is never answered.
inline constexpr std::string_view SOURCE_DEFAULT = "default";
inline constexpr std::string_view MASTER_STATE_DIRNAME = workdir::MASTER_STATE_DIRNAME;
inline constexpr std::string_view STATE_KEY_PREFIX = "JV:";
inline constexpr std::string_view SIDE_STATE_PREFIX = "_";
inline constexpr std::string_view SIDE_STATE_SUFFIX = "_builddb_state.json";
inline constexpr std::array<std::string_view, 3> SIDE_STATE_DATASPECS{"RACE", "SLOP", "WOOD"};

// master/trv_master.db inside the data folder, whether or not it exists.
// Resolving the data folder may create it.
std::filesystem::path customer_master_db();

struct ActiveMasterDb {
  std::filesystem::path path;
  std::string_view source;  // SOURCE_CUSTOMER or SOURCE_MISSING
};

// The customer database with "customer" when it names an existing regular
// file, else the same path with "missing" (where it will be built).
ActiveMasterDb active_master_db();

struct MasterDbIdentity {
  std::filesystem::path path;
  std::optional<std::uintmax_t> size;  // bytes; nullopt unless an existing regular file
};

// The path (default: active_master_db()'s) and its size; never a made-up 0.
MasterDbIdentity master_db_identity(const std::optional<std::filesystem::path>& path = std::nullopt);

// The database's file name without a final ".db" (any letter case).
std::string db_stem(const std::filesystem::path& db_path);

// The watermark file: master_state/<stem>_state.json beside the database
// (default: customer_master_db()).
std::filesystem::path master_state_path(const std::optional<std::filesystem::path>& db_path = std::nullopt);

// The races resume file: master_state/_<stem>_builddb_state.json.
std::filesystem::path master_side_state_path(const std::optional<std::filesystem::path>& db_path = std::nullopt);

// The three resume files in the order of SIDE_STATE_DATASPECS; the workout
// kinds add "_slop" and "_wood" before ".json".
std::array<std::filesystem::path, 3> master_side_state_paths(
    const std::optional<std::filesystem::path>& db_path = std::nullopt);

}  // namespace trv::screens::db_facts
