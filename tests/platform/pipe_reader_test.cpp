// Reading a child's pipes: several streams read together to their end (one
// of them dropped, never left to fill), the time limit and the stop request
// with what came before them kept, and the lines cut from the pieces.
#include "platform/pipe_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace trv::platform;
using namespace std::chrono_literals;

// One pipe, both ends closed when it goes.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_write();
    if (r >= 0) ::close(r);
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void write_all(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(w, text.data() + at, text.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  }
};

std::string pattern(std::size_t n, char first) {
  std::string out(n, first);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first + i % 23);
  return out;
}

TEST(PipeReader, EveryStreamIsReadToItsEnd) {
  // Each writer writes several pipes' worth, the dropped stream as much: a
  // reader that left one stream unread would never see the other's end.
  Pipe out, err, dropped;
  const std::string out_text = pattern(900'000, 'a'), err_text = pattern(300'000, 'A');
  std::thread writer([&] {
    for (std::size_t at = 0; at < out_text.size(); at += 100'000) {
      out.write_all(out_text.substr(at, 100'000));
      dropped.write_all(std::string(100'000, 'x'));
    }
    out.close_write();
    dropped.close_write();
  });
  std::thread err_writer([&] {
    err.write_all(err_text);
    err.close_write();
  });
  std::string got_out, got_err;
  PipeStream streams[3] = {{out.r, [&](std::string_view b) { got_out.append(b); }},
                           {err.r, [&](std::string_view b) { got_err.append(b); }},
                           {dropped.r, {}}};
  PipeReading how;
  how.until = std::chrono::steady_clock::now() + 60s;
  EXPECT_EQ(read_pipes(streams, how), PipeEnd::Ended);
  writer.join();
  err_writer.join();
  EXPECT_EQ(got_out, out_text);
  EXPECT_EQ(got_err, err_text);
}

TEST(PipeReader, ATimeLimitOrAStopEndsTheReadingWithWhatCameBefore) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "time limit");
    Pipe p;  // its writer stays open: no end comes
    p.write_all("before\n");
    std::string got;
    PipeStream stream{p.r, [&](std::string_view b) { got.append(b); }};
    PipeReading how;
    how.slice = 20ms;
    if (by_stop) {
      how.stop = [&] { return !got.empty(); };
    } else {
      how.until = std::chrono::steady_clock::now() + 150ms;
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_pipes({&stream, 1}, how), by_stop ? PipeEnd::Stopped : PipeEnd::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(got, "before\n");
  }
}

TEST(LineSplitter, PiecesBecomeLinesOfBoundedLength) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // the last one from finish, when unended
  } cases[] = {
      {"whole lines", {"ab\ncd\n"}, {"ab", "cd"}},
      {"a line across pieces", {"ab", "c", "d\nef\n"}, {"abcd", "ef"}},
      {"empty lines and a carriage return kept", {"\n\r\n", "\n"}, {"", "\r", ""}},
      {"an unended last line", {"ab\ncd"}, {"ab", "cd"}},
      {"a long line in one piece", {"abcdefgh\nij\n"}, {"abcde", "ij"}},
      {"a long line across pieces", {"abc", "defg", "hij\nkl", "mnopq\n"}, {"abcde", "klmno"}},
      {"a long unended line", {"abcdefgh"}, {"abcde"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter split(5);
    std::vector<std::string> lines;
    const auto take = [&](std::string_view line) { lines.emplace_back(line); };
    for (const std::string& piece : c.pieces) split.feed(piece, take);
    split.finish(take);
    EXPECT_EQ(lines, c.lines);
  }
  // A line whole within its piece is handed where it lies, without a copy.
  LineSplitter split(64);
  const std::string piece = "first\nsecond\n";
  std::vector<const char*> at;
  split.feed(piece, [&](std::string_view line) { at.push_back(line.data()); });
  EXPECT_EQ(at, (std::vector<const char*>{piece.data(), piece.data() + 6}));
}

}  // namespace
