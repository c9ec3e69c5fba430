/*
 * Lets one process at a time hold a named lock, by taking an exclusive flock on a file in a
 * folder. The lock belongs to the open descriptor and not to the file's existence, so a file left
 * by an earlier run blocks nobody, and the system frees the lock when the process ends.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace trv::platform {

namespace {

// Descriptors of the held locks; never closed before the process ends.
std::mutex g_held_mutex;
std::vector<int> g_held;

}  // namespace

std::filesystem::path instance_lock_folder(const std::filesystem::path& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    std::error_code ec;
    const std::filesystem::path dir(runtime);
    if (dir.is_absolute() && std::filesystem::is_directory(dir, ec)) return dir;
  }
  return fallback;
}

SingleInstance acquire_instance_lock(std::string_view name, const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / std::string(name);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // O_CLOEXEC keeps the descriptor out of programs started from here, which could otherwise hold
  // the lock after this process has ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {std::nullopt, INSTANCE_UNAVAILABLE};
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, as close may change errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return {std::nullopt, INSTANCE_ALREADY_RUNNING};
    return {std::nullopt, INSTANCE_UNAVAILABLE};
  }
  {
    std::lock_guard lock(g_held_mutex);
    g_held.push_back(fd);
  }
  return {SingleInstanceHandle{std::string(name), path}, INSTANCE_ACQUIRED};
}

}  // namespace trv::platform
