#pragma once
// File system helpers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace trv::common {

// Replace `target` with `bytes` atomically: write a temporary file in the
// target's folder (name unique per process and thread), fsync it, rename it
// over the target and fsync the folder. Throws FileSystemError; on failure
// the target is untouched and the temporary file removed.
void atomic_write(const std::filesystem::path& target, std::string_view bytes);

// The temporary name atomic_write would use for `target` in this thread.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Create `path` exclusively with `bytes` (fails when it exists), fsynced.
void write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Whole file as bytes; throws FileSystemError.
std::string read_file(const std::filesystem::path& path);

// Modification time in nanoseconds since the epoch (st_mtim); throws FileSystemError.
std::int64_t mtime_ns(const std::filesystem::path& path);

void fsync_directory(const std::filesystem::path& dir);

}  // namespace trv::common
