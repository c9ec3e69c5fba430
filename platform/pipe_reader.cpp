#include "platform/pipe_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace trv::platform {

PipeEnd read_pipes(std::span<PipeStream> streams, const PipeReading& how) {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  // A read at least this large goes on at once, without the gather.
  std::vector<std::size_t> full_read;
  for (const PipeStream& s : streams) {
    fds.push_back({s.fd, POLLIN, 0});
    if (s.fd >= 0 && how.pipe_bytes > 0) ::fcntl(s.fd, F_SETPIPE_SZ, how.pipe_bytes);
    // The size the system allowed is read back.
    const int pipe_bytes = s.fd >= 0 && how.gather.count() > 0 ? ::fcntl(s.fd, F_GETPIPE_SZ) : -1;
    full_read.push_back(pipe_bytes > 0 ? static_cast<std::size_t>(pipe_bytes) / 4 : how.read_bytes / 4);
  }
  const auto open = [&] {
    for (const pollfd& p : fds)
      if (p.fd >= 0) return true;
    return false;
  };
  std::vector<char> buf(how.read_bytes);
  while (open()) {
    if (how.stop && how.stop()) return PipeEnd::Stopped;
    std::chrono::milliseconds wait = how.slice;
    if (how.until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*how.until - Clock::now());
      if (left.count() <= 0) return PipeEnd::TimedOut;
      wait = std::min(wait, left);
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    bool gather = false, at_once = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if ((fds[i].revents & POLLHUP) != 0) at_once = true;  // what is left is all there
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        const auto size = static_cast<std::size_t>(n);
        if (streams[i].take) streams[i].take(std::string_view(buf.data(), size));
        if (size < full_read[i]) gather = true;
        else at_once = true;
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        at_once = true;
      } else {
        fds[i].fd = -1;
        at_once = true;
      }
    }
    // A stream that keeps writing is left to gather for a moment, so that a
    // child printing thousands of lines a second costs a few large reads
    // rather than a wakeup per write.
    if (gather && !at_once && how.gather.count() > 0) std::this_thread::sleep_for(how.gather);
  }
  return PipeEnd::Ended;
}

}  // namespace trv::platform
