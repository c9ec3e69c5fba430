// The home view over the ten-year race database (TRV_BENCH_DB): a page call
// measured afresh each time (warm: the connection's file already read once
// by the process), the first call of a new page API (cold: a new
// connection and no facts cached), and a heartbeat push during an initial
// build, which reuses the cached facts and opens no database.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "bridge/api.hpp"
#include "bridge/ops/ops.hpp"
#include "common/json.hpp"

namespace {

namespace fs = std::filesystem;
using trv::common::json;

// A data folder whose master database is the benchmark database.
fs::path data_folder() {
  static const fs::path dir = [] {
    const char* db = std::getenv("TRV_BENCH_DB");
    const fs::path d = fs::temp_directory_path() / ("trv_bench_home_" + std::to_string(::getpid()));
    fs::create_directories(d / "master");
    if (db != nullptr) fs::create_symlink(fs::absolute(db), d / "master" / "trv_master.db");
    setenv("TRV_GUI_WORKDIR", d.c_str(), 1);
    setenv("TRV_NO_CRASH_DIALOG", "1", 1);
    return d;
  }();
  return dir;
}

bool ready(benchmark::State& state) {
  if (std::getenv("TRV_BENCH_DB") == nullptr) {
    state.SkipWithError("TRV_BENCH_DB names no database (scripts/bench sets it)");
    return false;
  }
  data_folder();
  return true;
}

void HomeViewWarm(benchmark::State& state) {
  if (!ready(state)) return;
  trv::bridge::Api api;
  api.call("home_view", json::object());
  for (auto _ : state) {
    const auto answer = api.call("home_view", json::object());
    if (answer["home"]["facts"]["db"]["n_races"].is_null()) state.SkipWithError("the database was not read");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(HomeViewWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void HomeViewCold(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    trv::bridge::Api api;
    const auto answer = api.call("home_view", json::object());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(HomeViewCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void HeartbeatPush(benchmark::State& state) {
  if (!ready(state)) return;
  trv::bridge::Api api;
  api.call("home_view", json::object());
  const auto lease = trv::bridge::ApiAccess::jobs(api)->acquire(trv::bridge::JOB_SETUP);
  for (auto _ : state) {
    const auto view = trv::bridge::ops::home_push_view(api, false, "setup");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(HeartbeatPush)->Unit(benchmark::kMicrosecond);

}  // namespace
