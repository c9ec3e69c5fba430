/*
 * Chooses the user data folder by trying to write in each candidate, in order of preference. A
 * non-empty environment override ends the search at once; otherwise workdir_resolution walks the
 * list from workdir_candidates and stops at the first folder write_probe accepts. Nothing is
 * remembered between calls, so the cache paths can change when the environment or a folder's
 * writability does.
 */
#include "screens/shared/workdir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/files.hpp"

namespace trv::screens::workdir {

bool write_probe(const std::filesystem::path& path) {
  const std::filesystem::path probe = path / PROBE_NAME;
  bool ok = false;
  try {
    std::filesystem::create_directories(path);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ok = common::write_all(fd, PROBE_TEXT) == 0;
      // Some file systems report a failed write only at close, so that fails the probe too.
      if (::close(fd) != 0) ok = false;
    }
  } catch (...) {
    ok = false;
  }
  ::unlink(probe.c_str());
  return ok;
}

std::vector<Workdir> workdir_candidates() {
  std::vector<Workdir> out;
  if (auto base = platform::user_data_base()) out.push_back({*base / VENDOR_DIRNAME, STAGE_LOCALAPPDATA});
  out.push_back({platform::temp_base() / VENDOR_DIRNAME, STAGE_TEMP});
  return out;
}

Workdir workdir_resolution() {
  const char* env = std::getenv(std::string(ENV_WORKDIR).c_str());
  if (env != nullptr && *env != '\0') return {std::filesystem::path(env), STAGE_ENV};
  const std::vector<Workdir> candidates = workdir_candidates();
  for (const Workdir& c : candidates) {
    // The temporary folder is shared by every user: only a private folder of
    // our own is used there, never one someone else planted.
    if (c.stage == STAGE_TEMP && !platform::ensure_private_dir(c.folder)) continue;
    if (write_probe(c.folder)) return c;
  }
  // The list is never empty, because the temporary folder is added unconditionally; the front is
  // the per-user folder if one was named.
  return {candidates.front().folder, STAGE_UNWRITABLE};
}

std::filesystem::path resolve_workdir() { return workdir_resolution().folder; }

std::filesystem::path cache_derived_dir() { return resolve_workdir() / CACHE_DIRNAME / CACHE_DERIVED_DIRNAME; }

std::filesystem::path cache_identity_dir() { return resolve_workdir() / CACHE_DIRNAME / CACHE_IDENTITY_DIRNAME; }

}  // namespace trv::screens::workdir
