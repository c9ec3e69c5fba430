#pragma once
// What the benchmarks share to measure: the ten-year race database they run
// over, a program run as a whole process (wall time and peak memory), this
// process's resident memory, and the order statistics of a list of times.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace trv::bench {

// The ten-year race database (TRV_BENCH_DB, from scripts/sample-db --bench),
// or null with the benchmark marked skipped.
inline const char* bench_db(benchmark::State& state) {
  const char* db = std::getenv("TRV_BENCH_DB");
  if (db == nullptr || !std::filesystem::exists(db)) {
    state.SkipWithError("TRV_BENCH_DB names no ten-year race database");
    return nullptr;
  }
  return db;
}

// One finished process: wall seconds and peak resident memory.
struct Finished {
  double seconds = 0;
  double peak_mb = 0;
};

// Runs `argv` with its standard output sent to `out` (or thrown away); a
// process that fails throws.
inline Finished run_process(const std::vector<std::string>& argv,
                            const std::filesystem::path& out = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed with status " + std::to_string(status));
  }
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// This process's resident memory now (VmRSS) and at its peak (VmHWM), in MB.
struct Resident {
  double now_mb = 0;
  double peak_mb = 0;
};

inline Resident resident() {
  std::ifstream status("/proc/self/status");
  Resident r;
  std::string line;
  while (std::getline(status, line)) {
    const auto kb = [&] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
    if (line.rfind("VmRSS:", 0) == 0) r.now_mb = kb();
    if (line.rfind("VmHWM:", 0) == 0) r.peak_mb = kb();
  }
  return r;
}

// The `p`-th percentile (0 to 100) of `v`, by linear interpolation; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 50); }

}  // namespace trv::bench
