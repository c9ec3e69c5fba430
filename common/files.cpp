#include "common/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>

#include "common/errors.hpp"

namespace trv::common {
namespace {

constexpr std::size_t kNameMax = 255;

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int error) {
  throw FileSystemError(std::string(what) + " " + path.string() + ": " +
                        std::system_category().message(error));
}

// Closes on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Close now, reporting the result (a failed close can lose written data).
  int close() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Writes, fsyncs and closes `fd`; 0 or the errno of the first failure.
int write_sync_close(Fd& fd, std::string_view bytes) {
  int error = write_all(fd.get(), bytes);
  if (error == 0) error = fsync_retry(fd.get());
  int close_error = fd.close();
  return error != 0 ? error : close_error;
}

// Creates the temporary file exclusively; the descriptor, or -1 with errno set.
int create_temporary(const std::filesystem::path& temp) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int raw = ::open(temp.c_str(), flags, 0666);
  if (raw < 0 && errno == EEXIST) {
    // Left by a dead process that had our pid and thread id.
    ::unlink(temp.c_str());
    raw = ::open(temp.c_str(), flags, 0666);
  }
  return raw;
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  std::string suffix = ".";  // appended piece by piece: g++ 12 warns falsely on a chain of +
  suffix += std::to_string(::getpid());
  suffix += '.';
  suffix += std::to_string(::gettid());
  suffix += ".tmp";
  std::string name = target.filename().string();
  // Keep the temporary name within NAME_MAX; it stays unique per process and thread.
  const std::size_t room = kNameMax - 1 - suffix.size();
  if (name.size() > room) name.resize(room);
  name.insert(0, 1, '.');
  name += suffix;
  return folder_of(target) / name;
}

bool writer_alive(long pid, long tid) {
  if (pid == ::getpid()) {
    if (tid == ::gettid()) return false;
    std::error_code ec;
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid), ec);
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

// The number of a run of decimal digits that fits a long, else nullopt.
std::optional<long> decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  return std::stol(std::string(digits));
}

// A temporary name "<head>.<pid>.<tid>.tmp" taken apart.
struct TemporaryName {
  std::string_view head;
  long pid = 0;
  long tid = 0;
};

std::optional<TemporaryName> temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  const std::size_t tid_dot = stem.rfind('.');
  if (tid_dot == std::string_view::npos || tid_dot == 0) return std::nullopt;
  const std::size_t pid_dot = stem.rfind('.', tid_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  const auto pid = decimal(stem.substr(pid_dot + 1, tid_dot - pid_dot - 1));
  const auto tid = decimal(stem.substr(tid_dot + 1));
  if (!pid || !tid) return std::nullopt;
  return TemporaryName{stem.substr(0, pid_dot), *pid, *tid};
}

bool untouched_for_long(const struct stat& st) {
  const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return std::chrono::system_clock::now() - written > LEFTOVER_AGE;
}

// Removes the regular files of `folder` with a temporary name whose head
// `ours` accepts and whose writer is gone.
void remove_leftovers(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& ours) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<TemporaryName> temp = temporary_name(name);
    if (!temp || !ours(temp->head)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (writer_alive(temp->pid, temp->tid) && !untouched_for_long(st)) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace

void remove_dead_temporaries(const std::filesystem::path& folder) {
  remove_leftovers(folder, [](std::string_view head) { return head.size() > 1 && head.front() == '.'; });
}

void remove_dead_temporaries_of(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  remove_leftovers(folder_of(target), [&](std::string_view head) { return head == name; });
}

void atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  remove_dead_temporaries(folder_of(target));
  const std::filesystem::path temp = temporary_sibling(target);
  const int raw = create_temporary(temp);
  if (raw < 0) fail("cannot create temporary file for", target, errno);
  Fd fd(raw);
  int error = write_sync_close(fd, bytes);
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    fail("cannot write", target, error);
  }
  fsync_directory(folder_of(target));
}

void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (raw < 0) {
    if (errno == EEXIST) throw FileExistsError("file already exists: " + path.string());
    fail("cannot create", path, errno);
  }
  Fd fd(raw);
  if (int error = write_sync_close(fd, bytes); error != 0) {
    ::unlink(path.c_str());  // ours: created above
    fail("cannot write", path, error);
  }
  fsync_directory(folder_of(path));
}

void write_new_file_streamed(const std::filesystem::path& path, const std::function<void(const ByteSink&)>& produce) {
  // Checked first so that a taken name costs no writing; the move below is the real guard.
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0) throw FileExistsError("file already exists: " + path.string());
  remove_dead_temporaries(folder_of(path));
  const std::filesystem::path temp = temporary_sibling(path);
  const int raw = create_temporary(temp);
  if (raw < 0) fail("cannot create temporary file for", path, errno);
  Fd fd(raw);
  int error = 0;
  try {
    produce([&](std::string_view bytes) {
      if (error == 0) error = write_all(fd.get(), bytes);
    });
  } catch (...) {
    fd.close();
    ::unlink(temp.c_str());
    throw;
  }
  if (error == 0) error = fsync_retry(fd.get());
  const int close_error = fd.close();
  if (error == 0) error = close_error;
  if (error == 0 && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
      // A file system without the no-replace rename: a hard link is exclusive too.
      error = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
      if (error == 0) ::unlink(temp.c_str());
    }
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    if (error == EEXIST) throw FileExistsError("file already exists: " + path.string());
    fail("cannot write", path, error);
  }
  fsync_directory(folder_of(path));
}

namespace {

// Why `path` could not be opened: a symbolic link that loops or points
// nowhere is named as such, not as the missing file it resolves to.
[[noreturn]] void fail_open(const std::filesystem::path& path, int error) {
  if (error == ELOOP) throw FileSystemError("symbolic link loop: " + path.string());
  struct stat st {};
  if (error == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw FileSystemError("dangling symbolic link: " + path.string());
  }
  fail("cannot open", path, error);
}

[[noreturn]] void fail_size(const std::filesystem::path& path, std::uint64_t max_bytes) {
  throw FileSystemError("file too large: " + path.string() + " (more than " + std::to_string(max_bytes) + " bytes)");
}

}  // namespace

std::string read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Without blocking, so that opening a FIFO with no writer returns at once;
  // the kind is then taken from the open descriptor, not from a name that
  // may have changed since.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) fail_open(path, errno);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw FileSystemError("not a regular file: " + path.string());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail("cannot read", path, errno);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) fail_size(path, max_bytes);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (n == 0) break;
    // The file may grow while it is read: the cap holds for what is read.
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) fail_size(path, max_bytes);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::int64_t mtime_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("cannot stat", path, errno);
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns)) {
    throw FileSystemError("modification time out of range: " + path.string());
  }
  return ns;
}

void fsync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) fail("cannot open folder", folder, errno);
  Fd fd(raw);
  int error = fsync_retry(fd.get());
  // Some file systems cannot sync a folder; that is not a failure of ours.
  if (error != 0 && error != EINVAL && error != ENOTSUP) fail("cannot sync folder", folder, error);
}

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace trv::common
