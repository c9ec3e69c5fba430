#pragma once
// A database in write-ahead-log mode in a folder that cannot take the files
// a read-only open needs beside it unless the open is immutable ("-shm",
// "-wal"): the folder is read-only, and the copy's name leaves no room for
// those suffixes within the longest name a folder holds, which binds the
// superuser too (tests may run as root, whom permissions do not bind).

#include <climits>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace trv::testing {

// Copies `source` into the new folder `folder` under a name of `fill`
// characters, in WAL mode with no log beside it, then makes the folder
// read-only. Answers the copy's path.
inline std::filesystem::path sealed_wal_copy(const std::filesystem::path& source, const std::filesystem::path& folder,
                                             char fill) {
  namespace sq = trv::common::sqlite;
  std::filesystem::create_directories(folder);
  const std::filesystem::path staged = folder / "staged.db";
  std::filesystem::copy_file(source, staged);
  {
    sq::Connection conn(staged, sq::OpenMode::ReadWrite);
    conn.exec("PRAGMA journal_mode = WAL");
  }
  // One byte longer than leaves room for "-shm".
  const std::size_t length = NAME_MAX - std::string_view("-shm").size() + 1;
  const std::filesystem::path sealed = folder / (std::string(length - 3, fill) + ".db");
  std::filesystem::rename(staged, sealed);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  return sealed;
}

}  // namespace trv::testing
