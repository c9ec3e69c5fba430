#pragma once
// File system helpers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace trv::common {

// write_new_file's refusal of a name already taken.
class FileExistsError : public FileSystemError {
 public:
  explicit FileExistsError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "FileExistsError"; }
};

// Writes every byte to the descriptor, again after an interruption; 0 or
// the errno of the failure.
int write_all(int fd, std::string_view bytes);

// Replace `target` with `bytes` atomically: write a temporary file in the
// target's folder (name unique per process and thread), fsync it, rename it
// over the target and fsync the folder. Throws FileSystemError; on failure
// the target is untouched and the temporary file removed (only a failed sync
// of the folder after the rename leaves the new content in place, raised
// because it may not be durable). The temporary name is
// ".<name>.<pid>.<tid>.tmp"; the folder must exist. Each write first removes
// the folder's leftovers of killed writers (remove_dead_temporaries).
void atomic_write(const std::filesystem::path& target, std::string_view bytes);

// The temporary name atomic_write would use for `target` in this thread.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// True while thread `tid` of process `pid` may still be writing a temporary
// file: another process that is alive, or another live thread of this one (a
// leftover of the calling thread itself is an earlier attempt, not alive).
bool writer_alive(long pid, long tid);

// A temporary file untouched for this long is a leftover whatever its pid
// says: every writer renames its file within the call, and the pid of a
// killed writer may belong to another program by now.
inline constexpr std::chrono::hours LEFTOVER_AGE{24};

// Removes from `folder` the regular files named as temporary_sibling names
// them (".<name>.<pid>.<tid>.tmp") whose writer is no longer alive, or that
// nobody has written for LEFTOVER_AGE: the leftovers of killed writers.
// Failures are ignored; a leftover costs space only.
void remove_dead_temporaries(const std::filesystem::path& folder);

// The same for the temporaries of `target` alone named
// "<name>.<pid>.<tid>.tmp" beside it (the form of the screens' JSON writer,
// whose targets may lie in a folder of the user's own).
void remove_dead_temporaries_of(const std::filesystem::path& target);

// Create `path` exclusively with `bytes`, fsynced with its folder. Throws
// FileExistsError when the name is taken (a symbolic link included), else
// FileSystemError; a partly written file is removed.
void write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Create `path` exclusively with the bytes that `produce` hands to its sink,
// piece by piece. The bytes go to a temporary file in the same folder (as
// atomic_write's, after the same removal of leftovers), are synced, and the
// file is then moved under its name without replacing anything, so the name
// never shows a partly written file. Throws
// FileExistsError when the name is taken, else FileSystemError; a failure
// (of `produce` too, whose exception passes through) leaves no file behind.
using ByteSink = std::function<void(std::string_view)>;
void write_new_file_streamed(const std::filesystem::path& path, const std::function<void(const ByteSink&)>& produce);

// The largest outside files read, by kind.
namespace read_cap {
inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
inline constexpr std::uint64_t results_document = 1024 * kMiB;
inline constexpr std::uint64_t rule_file = 64 * kMiB;
inline constexpr std::uint64_t race_list = 64 * kMiB;
inline constexpr std::uint64_t layout_file = 16 * kMiB;  // the record offsets
inline constexpr std::uint64_t delivery_unit = 1024 * kMiB;
inline constexpr std::uint64_t index_csv = 1024 * kMiB;
inline constexpr std::uint64_t small_document = 16 * kMiB;  // settings, index meta, registry, sidecars
}  // namespace read_cap

// Whole file as bytes, from outside files alike: the file is opened without
// waiting (a FIFO with no writer does not block), anything but a regular file
// is refused from the open descriptor ("not a regular file: PATH"), and a
// file larger than `max_bytes` is refused ("file too large: PATH (more than
// N bytes)") without being read into memory. A symbolic link that loops or
// points nowhere is named so. Throws FileSystemError.
std::string read_file(const std::filesystem::path& path, std::uint64_t max_bytes = read_cap::results_document);

// Modification time in nanoseconds since the epoch (st_mtim); throws FileSystemError.
std::int64_t mtime_ns(const std::filesystem::path& path);

// fsync of a folder ("." when empty); folders that cannot be synced
// (EINVAL, ENOTSUP) are accepted.
void fsync_directory(const std::filesystem::path& dir);

}  // namespace trv::common
