#pragma once
// Per-user and temporary base folders, in place of the Windows known folders.

#include <filesystem>
#include <optional>

namespace trv::platform {

// The per-user base folder for application data (where %LOCALAPPDATA% would
// be): $LOCALAPPDATA when set and non-empty, else $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share ($HOME, else the home folder of the user's
// account entry). nullopt when no such folder can be named.
std::optional<std::filesystem::path> user_data_base();

// The system's temporary folder ($TMPDIR when set and non-empty, else /tmp).
std::filesystem::path temp_base();

// The variable that names the data folder explicitly, and the name of the
// data folder inside the per-user and the temporary base folders.
inline constexpr const char* DATA_FOLDER_ENV = "TRV_GUI_WORKDIR";
inline constexpr const char* DATA_FOLDER_NAME = "Travanta";
// The master race database inside the data folder.
inline constexpr const char* MASTER_FOLDER_NAME = "master";
inline constexpr const char* MASTER_DB_FILE_NAME = "trv_master.db";

// The data folder as it is named, neither probed nor created: the value of
// DATA_FOLDER_ENV when set and non-empty, else DATA_FOLDER_NAME inside
// user_data_base(), else inside temp_base(). For readers of files already
// there (the programs' default databases).
std::filesystem::path data_folder();

// Makes `dir` a private folder of this user: creates it with mode 0700 when it
// is missing (its parents with the default mode), then checks that it is a
// real folder (not a link), owned by the effective user and not writable by
// group or others. False when it cannot be created or fails a check; a folder
// planted by someone else is never used.
bool ensure_private_dir(const std::filesystem::path& dir);

}  // namespace trv::platform
