#pragma once
// Reading the pipes of a child (its standard output and error, as
// JobChild::take_stdout and take_stderr hand them out) on the calling
// thread: every stream to its end, or until a time limit passes or the
// caller asks to stop. The bytes go to each stream's receiver as they are
// read; LineSplitter cuts them into lines of a bounded length for a reader
// that wants lines.
//
// Its users differ only in the options: the JV-Link helper's output is read
// whole, both streams on one thread, with a time limit; the fetch
// controller reads each stream on a thread of its own, in lines, until the
// pump tells it to stop, with a larger pipe and a pause that lets a busy
// stream gather; the tests' program runner reads both streams whole with a
// time limit.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trv::platform {

// One stream: its read end (never closed here) and what receives its bytes
// (empty: they are read and dropped).
struct PipeStream {
  int fd = -1;
  std::function<void(std::string_view bytes)> take;
};

struct PipeReading {
  std::optional<std::chrono::steady_clock::time_point> until;  // none: no time limit
  std::function<bool()> stop;  // asked before every wait; true ends the reading
  // The longest wait between two looks at `stop` and `until`.
  std::chrono::milliseconds slice{200};
  std::size_t read_bytes = 64 * 1024;
  // The pipe size asked for (best effort; 0: as it is), and how long a
  // stream that keeps writing is left to gather after a read of less than a
  // quarter of its pipe (0: read on at once). A stream whose writer has gone
  // is read on at once.
  int pipe_bytes = 0;
  std::chrono::milliseconds gather{0};
};

enum class PipeEnd {
  Ended,     // every stream reached its end (or could not be read on)
  TimedOut,  // `until` passed first
  Stopped,   // `stop` answered true first
};

// Reads `streams` as `how` says. A failure of a receiver passes on.
PipeEnd read_pipes(std::span<PipeStream> streams, const PipeReading& how);

// Cuts a stream's bytes into lines without their '\n'. A line longer than
// `max_line` bytes is kept to its first `max_line` bytes, the rest dropped.
// A line that lies whole within one piece is handed where it lies.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Hands `line` every line that `bytes` ends.
  template <class F>
  void feed(std::string_view bytes, F&& line) {
    while (!bytes.empty()) {
      const std::size_t lf = bytes.find('\n');
      const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
      if (lf != std::string_view::npos && partial_.empty() && !cut_) {
        line(bytes.substr(0, std::min(end, max_line_)));
      } else {
        if (!cut_) {
          const std::size_t room = max_line_ - std::min(max_line_, partial_.size());
          partial_.append(bytes.data(), std::min(room, end));
          cut_ = end > room;
        }
        if (lf != std::string_view::npos) {
          line(std::string_view(partial_));
          if (partial_.capacity() > KEPT_ROOM) std::string().swap(partial_);  // an overlong line's room goes
          partial_.clear();
          cut_ = false;
        }
      }
      bytes.remove_prefix(lf == std::string_view::npos ? end : end + 1);
    }
  }

  // Hands `line` the last line when no '\n' ended it.
  template <class F>
  void finish(F&& line) {
    if (!partial_.empty()) line(std::string_view(partial_));
    partial_.clear();
    cut_ = false;
  }

 private:
  static constexpr std::size_t KEPT_ROOM = 256 * 1024;
  const std::size_t max_line_;
  std::string partial_;  // the start of a line that no '\n' has ended yet
  bool cut_ = false;     // the rest of an overlong line is dropped
};

}  // namespace trv::platform
