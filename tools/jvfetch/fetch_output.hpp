#pragma once
// What every stand-in fetch program writes on standard output: whole lines
// (progress, heartbeats) and, last, its result as one JSON object; and the
// faults that make it stay silent or print garbage.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.hpp"

namespace trv::jvfetch {

// Standard output, one whole line at a time (the heartbeat writes too).
class Output {
 public:
  explicit Output(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void line(std::string_view text);
  // The result object as one line, keys in their order.
  void result(const common::ordered_json& result);
  // No line is written any more (a hang that stays silent).
  void silence();

 private:
  std::mutex mutex_;
  std::function<void(std::string_view)> write_;
  bool silent_ = false;
};

// Writes to this process's standard output, flushed at once.
void write_stdout(std::string_view text);

// A "[mem]" line every 30 seconds while it lives: well inside the minute
// the application expects at least one line in.
class Heartbeat {
 public:
  explicit Heartbeat(Output& out);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  Output& out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The hang fault: silent from here on, never ending.
[[noreturn]] void hang_forever(Output& out);

// The garbage fault: undecodable bytes and a cut JSON line, no result.
void print_garbage(Output& out);

// Seconds since `started`, to the millisecond.
double elapsed_sec(std::chrono::steady_clock::time_point started);

}  // namespace trv::jvfetch
