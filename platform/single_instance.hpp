#pragma once
// Single instance per user session, in place of a named mutex: an exclusive
// flock(2) on a lock file in the user's runtime folder, held by an open
// descriptor for the life of the process. The kernel drops the lock when the
// process ends in any way, so no stale lock outlives it. The lock binds the
// file, not its path: a folder reached through a symbolic link holds the same
// lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trv::platform {

inline constexpr std::string_view INSTANCE_ACQUIRED = "acquired";
inline constexpr std::string_view INSTANCE_ALREADY_RUNNING = "already_running";
inline constexpr std::string_view INSTANCE_UNAVAILABLE = "unavailable";

struct SingleInstanceHandle {
  std::string name;
  std::filesystem::path path;
};

struct SingleInstance {
  std::optional<SingleInstanceHandle> handle;
  std::string_view state;
};

// The folder of the lock file: $XDG_RUNTIME_DIR when it names a folder, else
// `fallback`.
std::filesystem::path instance_lock_folder(const std::filesystem::path& fallback);

// Takes the lock file `name` (exactly that name) in `folder` without waiting.
// Another process holding it: "already_running"; the file cannot be opened or
// locked: "unavailable"; else "acquired", and the descriptor is kept open
// (close-on-exec) until the process ends.
SingleInstance acquire_instance_lock(std::string_view name, const std::filesystem::path& folder);

}  // namespace trv::platform
