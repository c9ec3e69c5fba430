/*
 * Names base folders from environment variables, with the account entry and /tmp as fallbacks,
 * while only ensure_private_dir creates or checks a folder.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace trv::platform {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_value("HOME")) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16384 bytes serve then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are tested. pw_dir points into
  // `buffer`, so it must be copied into a path before the return.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_base() {
  if (auto local = env_value("LOCALAPPDATA")) return std::filesystem::path(*local);
  if (auto xdg = env_value("XDG_DATA_HOME")) {
    std::filesystem::path path(*xdg);
    // The base directory specification ignores a relative value.
    if (path.is_absolute()) return path;
  }
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path temp_base() {
  if (auto tmp = env_value("TMPDIR")) return std::filesystem::path(*tmp);
  return std::filesystem::path("/tmp");
}

std::filesystem::path data_folder() {
  if (auto named = env_value(DATA_FOLDER_ENV)) return std::filesystem::path(*named);
  if (auto base = user_data_base()) return *base / DATA_FOLDER_NAME;
  return temp_base() / DATA_FOLDER_NAME;
}

bool ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // A folder that is already there goes on to the checks below. A parent that could not be made
  // shows up here, as a failed mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  // Mode 0755 passes, as 0755 & 0022 is 0; mode 0775 leaves 0020 and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return true;
}

}  // namespace trv::platform
