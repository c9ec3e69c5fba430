#pragma once
// The data folder: the one folder under which every user file is kept,
// resolved afresh at every call, and the names of its parts. Each name
// belongs to the module that writes there; this module fixes only the parent.

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/user_dirs.hpp"

namespace trv::screens::workdir {

inline constexpr std::string_view ENV_WORKDIR = platform::DATA_FOLDER_ENV;
inline constexpr std::string_view VENDOR_DIRNAME = platform::DATA_FOLDER_NAME;
inline constexpr std::string_view PROBE_NAME = ".trv_write_probe";
inline constexpr std::string_view PROBE_TEXT = "probe";

// How the data folder was found (shown unchanged by the settings screen).
inline constexpr std::string_view STAGE_ENV = "env";
inline constexpr std::string_view STAGE_LOCALAPPDATA = "localappdata";
inline constexpr std::string_view STAGE_TEMP = "temp";
inline constexpr std::string_view STAGE_UNWRITABLE = "unwritable";

// Layout of the data folder.
inline constexpr std::string_view RESULTS_DIRNAME = "results";
inline constexpr std::string_view MASTER_DIRNAME = platform::MASTER_FOLDER_NAME;
inline constexpr std::string_view MASTER_DB_NAME = platform::MASTER_DB_FILE_NAME;
inline constexpr std::string_view MASTER_STATE_DIRNAME = "master_state";  // inside MASTER_DIRNAME
inline constexpr std::string_view MASTER_LOGS_DIRNAME = "master_logs";    // inside MASTER_DIRNAME
inline constexpr std::string_view RACEDAY_DIRNAME = "raceday";
inline constexpr std::string_view CACHE_DIRNAME = "cache";
inline constexpr std::string_view CACHE_DERIVED_DIRNAME = "derived";    // inside CACHE_DIRNAME
inline constexpr std::string_view CACHE_IDENTITY_DIRNAME = "identity";  // inside CACHE_DIRNAME

struct Workdir {
  std::filesystem::path folder;
  std::string_view stage;
};

// Creates `path` with its parents if needed, writes PROBE_TEXT into
// PROBE_NAME inside it (never through a link) and answers true; any failure
// answers false. The probe file is removed in every case.
bool write_probe(const std::filesystem::path& path);

// The per-user folder ("localappdata") when one can be named, then always
// VENDOR_DIRNAME inside the system's temporary folder ("temp").
std::vector<Workdir> workdir_candidates();

// TRV_GUI_WORKDIR when set and non-empty (unchanged, neither probed nor
// created); else the first candidate that passes the write probe (the
// temporary one only when it is a private folder of this user, created with
// mode 0700); else the first candidate with stage "unwritable".
Workdir workdir_resolution();
std::filesystem::path resolve_workdir();

// The derived-data caches and the database identity sidecars (cache/derived,
// cache/identity), resolved afresh; not created.
std::filesystem::path cache_derived_dir();
std::filesystem::path cache_identity_dir();

}  // namespace trv::screens::workdir
