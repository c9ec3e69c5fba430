// The fetch programs and their controller:
//   reading: the CPU the controller's threads (pump and readers) spend while
//     a child prints 10,000 progress lines a second, as a share of one core;
//   initial build: ten simulated years (the record source of
//     scripts/sample-db --bench) built by trv_jv_master_fetch --mode setup,
//     paired run for run with trv_jvtool load of the same units (wall time
//     and the CPU time of the two programs).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/master_control.hpp"
#include "platform/job_child.hpp"
#include "platform/threads.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

fs::path scratch(const std::string& name) {
  const fs::path p = fs::temp_directory_path() / ("trv_bench_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The tasks of this process whose names begin with `prefix`.
std::vector<fs::path> threads_named(const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm.rfind(prefix, 0) == 0) out.push_back(task.path());
  }
  return out;
}

// CPU seconds of those threads as the scheduler counts them, to the
// nanosecond: the tick counts of stat are too coarse for a share of a few
// percent over seconds.
double thread_cpu(const std::string& prefix) {
  double total = 0;
  for (const fs::path& task : threads_named(prefix)) {
    std::uint64_t on_cpu_ns = 0;
    if (std::ifstream(task / "schedstat") >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) / 1e9;
  }
  return total;
}

// The same from the tick counts (utime and stime of stat), as earlier
// figures were taken.
double thread_ticks_cpu(const std::string& prefix) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const fs::path& task : threads_named(prefix)) {
    std::string stat;
    std::getline(std::ifstream(task / "stat"), stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() > 12) total += (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
  }
  return total;
}

// CPU seconds of the waited-for children so far (user and system).
double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double wall_of(const std::function<void()>& f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_ControllerReading(benchmark::State& state) {
  const fs::path dir = scratch("reading");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(TRV_LINE_CHILD, bin / "trv_jv_master_fetch");
  const int seconds = 12;
  double share = 0, ticks_share = 0;
  std::int64_t lines = 0;
  for (auto _ : state) {
    trv::bridge::MasterConfig c;
    c.jobs = trv::bridge::JobLock::make();
    c.bin_dir = bin;
    c.db_path = dir / "m.db";
    c.child_env = {{"TRV_BENCH_RATE", "10000"}, {"TRV_BENCH_SECONDS", std::to_string(seconds)}};
    trv::bridge::MasterController m(c);
    trv::bridge::FetchStart s;
    s.mode = "diff";
    m.start(s);
    // The middle of the run, away from the start and the end.
    std::this_thread::sleep_for(2s);
    const double cpu0 = thread_cpu("trv-master");
    const double ticks0 = thread_ticks_cpu("trv-master");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds - 4));
    const double cpu = thread_cpu("trv-master") - cpu0;
    const double ticks = thread_ticks_cpu("trv-master") - ticks0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    m.wait_idle(60s);
    share = cpu / wall * 100;
    ticks_share = ticks / wall * 100;
    const auto done = m.last_done();
    if (!done || (*done)["ok"] != true) state.SkipWithError("the child's run failed");
    lines = 10000 * seconds;
  }
  state.counters["cpu_percent_of_one_core"] = share;
  state.counters["cpu_percent_by_ticks"] = ticks_share;
  state.counters["lines"] = static_cast<double>(lines);
  fs::remove_all(dir);
}
BENCHMARK(BM_ControllerReading)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Reads a pipe to its end and throws the bytes away: a closed pipe would
// end a child that prints progress lines.
std::thread drain(int fd) {
  return trv::platform::start_named_thread("trv-bench-drain", [fd] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
}

// One program to its end; false when it failed.
bool run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
  auto child = trv::platform::JobChild::start_suspended({argv, {}, env});
  std::thread out = drain(child->take_stdout());
  std::thread err = drain(child->take_stderr());
  trv::platform::attach_job(*child);
  child->wait_for(std::chrono::hours(2));
  trv::platform::release_job(*child);
  out.join();
  err.join();
  return child->returncode() == 0;
}

void BM_InitialBuildTenYears(benchmark::State& state) {
  const char* db = std::getenv("TRV_BENCH_DB");
  if (!db) {
    state.SkipWithError("TRV_BENCH_DB is not set: run scripts/bench");
    return;
  }
  const fs::path source = fs::path(db).parent_path() / "source";
  const fs::path dir = scratch("setup");
  // Eleven years back from the new year after the source's last day: every
  // unit of the source, the workouts of its first December included.
  const std::map<std::string, std::optional<std::string>> env{
      {"TRV_JV_SIM_DIR", source.string()}, {"TRV_JV_SIM_NOW", "2025-01-01T00:00"}, {"TRV_JV_SIM_FAULT", std::nullopt}};
  const int pairs = static_cast<int>(state.range(0));
  std::vector<double> load, fetch, ratio, cpu_ratio;
  for (auto _ : state) {
    for (int p = 0; p < pairs; ++p) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      const double c0 = children_cpu();
      const double l = wall_of([&] { run({TRV_JVTOOL, "load", (dir / "load.db").string(), source.string()}, {}); });
      const double c1 = children_cpu();
      const double f = wall_of([&] {
        if (!run({TRV_MASTER_FETCH, "--mode", "setup", "--db", (dir / "master" / "trv_master.db").string(), "--years",
                  "11", "--logdir", (dir / "logs").string()},
                 env))
          state.SkipWithError("trv_jv_master_fetch failed");
      });
      const double c2 = children_cpu();
      if (c1 > c0) cpu_ratio.push_back((c2 - c1) / (c1 - c0));
      load.push_back(l);
      fetch.push_back(f);
      ratio.push_back(f / l);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["jvtool_load_s"] = median(load);
  state.counters["master_fetch_s"] = median(fetch);
  state.counters["ratio_median"] = median(ratio);
  state.counters["cpu_ratio_median"] = median(cpu_ratio);
  fs::remove_all(dir);
}
BENCHMARK(BM_InitialBuildTenYears)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
