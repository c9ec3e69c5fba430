/*
 * Result and heartbeat lines all pass through one locked writer, so lines from two threads never
 * mix. The heartbeat thread only borrows the Output, which must outlive it. Once silenced, an
 * Output drops every later line, heartbeats included.
 */
#include "tools/jvfetch/fetch_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/threads.hpp"

namespace trv::jvfetch {

namespace {

constexpr std::chrono::seconds kHeartbeat{30};

std::int64_t resident_mb() {
  std::ifstream in("/proc/self/statm");
  // The second field of statm counts resident pages; if the file cannot be read, it stays 0 and so
  // does the result.
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

}  // namespace

void Output::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (silent_) return;
  std::string whole(text);
  whole += '\n';
  write_(whole);
}

void Output::result(const common::ordered_json& result) {
  common::WriteOptions w;
  w.sort_keys = false;
  line(common::write_json(result, w));
}

void Output::silence() {
  std::lock_guard lock(mutex_);
  silent_ = true;
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Heartbeat::Heartbeat(Output& out) : out_(out) {
  thread_ = platform::start_named_thread("trv-fetch-beat", [this] {
    std::unique_lock lock(mutex_);
    // A false return means 30 seconds passed without a stop, so a line is due; a stop ends the
    // wait early.
    while (!wake_.wait_for(lock, kHeartbeat, [&] { return stop_; }))
      out_.line("[mem] ws_mb=" + std::to_string(resident_mb()) + " commit_mb=- gate_mb=-");
  });
}

Heartbeat::~Heartbeat() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void hang_forever(Output& out) {
  out.silence();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void print_garbage(Output& out) {
  out.line("\xff\xfe\x80 garbage \xc3\x28 from the data service");
  out.line("{\"ok\": tru");
}

double elapsed_sec(std::chrono::steady_clock::time_point started) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Adding 0.5 before the cast rounds to the nearest millisecond: 1.2346 s becomes 1235.1, is cut
  // to 1235 and returns 1.235.
  return static_cast<double>(static_cast<std::int64_t>(secs * 1000 + 0.5)) / 1000;
}

}  // namespace trv::jvfetch
