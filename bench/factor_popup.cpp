// The per-value statistics popup over the ten-year database (TRV_BENCH_DB):
// the cache build with its second stage, the workout-last cache, cold (the
// file dropped from the page cache first) and warm with the process's peak
// memory; the popup's answer after a change of the condition (a new distance
// range each time, over a mixed set of columns with workout columns read
// from their cache: median and 95th percentile), and reopening on the same
// inputs (median, and the slowest with its column).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/factor_source.hpp"
#include "engine/source/derived_views.hpp"
#include "tests/support/factor_request.hpp"

namespace {

namespace fs = std::filesystem;
namespace bridge = trv::bridge;
using trv::common::json;
using trv::common::ordered_json;
using Clock = std::chrono::steady_clock;

// A data folder of its own whose master database is a link to the bench one.
struct Folder {
  fs::path dir;
  Folder() {
    const char* db = std::getenv("TRV_BENCH_DB");
    if (db == nullptr) return;
    dir = fs::path(TRV_BINARY_DIR) / "bench_factor";
    fs::remove_all(dir);
    trv::testing::link_master_db(dir, db);
    ::setenv("TRV_GUI_WORKDIR", dir.c_str(), 1);
    ::setenv("TRV_NO_CRASH_DIALOG", "1", 1);
  }
};
Folder& folder() {
  static Folder f;
  return f;
}

// The answers pushed, one final event per token.
class Answers {
 public:
  bool push(const ordered_json& e) {
    std::lock_guard lock(mutex_);
    if (e["type"] != "factor_preparing") {
      // The type, and for a failure its reason.
      final_[e["token"].get<std::int64_t>()] =
          e["type"].get<std::string>() + (e.contains("reason") ? " " + e["reason"].get<std::string>() : "");
      cv_.notify_all();
    }
    return true;
  }
  std::string wait(std::int64_t token) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::minutes(10), [&] { return final_.count(token) != 0; });
    return final_.count(token) ? final_[token] : "timeout";
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::int64_t, std::string> final_;
};

// The editor's request with the default workout parameters in force.
bridge::FactorRequest request_for(const std::string& col, int lo, int hi, bool category, std::int64_t token) {
  bridge::FactorRequest r = trv::testing::factor_request({col, "2016-01-01", "2024-12-31", lo, hi, category});
  r.training = trv::engine::TrainingParams{};
  r.token = token;
  return r;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::int64_t peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Drops the database file from the page cache (clean pages only).
void drop_from_cache(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void build_once(benchmark::State& state, bool cold) {
  if (folder().dir.empty()) {
    state.SkipWithError("TRV_BENCH_DB is not set");
    return;
  }
  const fs::path master = fs::canonical(folder().dir / "master" / "trv_master.db");
  double perf_s = 0, trn_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(bridge::factor_cache_path(folder().dir / "master" / "trv_master.db"));
    fs::remove(bridge::trn_cache_path(folder().dir / "master" / "trv_master.db"));
    if (cold) drop_from_cache(master);
    Answers answers;
    bridge::FactorStatsSource source{
        bridge::SourceLinks{[&](const ordered_json& e) { return answers.push(e); }, bridge::JobLock::make()}};
    state.ResumeTiming();
    const auto start = Clock::now();
    source.schedule_build(master, trv::engine::TrainingParams{});
    while (source.last_build().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    perf_s += seconds_since(start);
    const auto second = Clock::now();
    while (source.counters().trn_stages == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    trn_s += seconds_since(second);
    state.PauseTiming();
    if (source.last_build() != "built") state.SkipWithError(("build ended " + source.last_build()).c_str());
    if (source.last_trn() != "built") state.SkipWithError(("workout build ended " + source.last_trn()).c_str());
    source.close();
    state.ResumeTiming();
  }
  state.counters["perf_s"] = perf_s / static_cast<double>(state.iterations());
  state.counters["trn_s"] = trn_s / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = static_cast<double>(peak_mb());
}

void BM_FactorCacheBuildCold(benchmark::State& state) { build_once(state, true); }
void BM_FactorCacheBuildWarm(benchmark::State& state) { build_once(state, false); }
BENCHMARK(BM_FactorCacheBuildCold)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FactorCacheBuildWarm)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The popup's answers: each condition change a new key (another distance
// range), the columns taking turns; then the same inputs again.
void BM_FactorAnswers(benchmark::State& state) {
  if (folder().dir.empty()) {
    state.SkipWithError("TRV_BENCH_DB is not set");
    return;
  }
  Answers answers;
  bridge::FactorStatsSource source{
      bridge::SourceLinks{[&](const ordered_json& e) { return answers.push(e); }, bridge::JobLock::make()}};
  std::int64_t token = 0;
  // The caches (made or found whole) and the previous-race table first (not measured).
  source.schedule_build(folder().dir / "master" / "trv_master.db", trv::engine::TrainingParams{});
  while (source.counters().trn_stages == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (source.last_trn() != "built" && source.last_trn() != "fresh") {
    state.SkipWithError(("workout build ended " + source.last_trn()).c_str());
    return;
  }
  if (answers.wait((source.request(request_for("prev_finish_pos", 1000, 3600, false, ++token)), token)) != "factor") {
    state.SkipWithError("no first answer");
    return;
  }
  const std::vector<std::pair<std::string, bool>> columns = {
      {"tansho_odds_x10", false}, {"horse_weight", false},       {"prev_finish_pos", false},
      {"training_hanro_lap1_x10", false}, {"prev_n5_win_rate_bp", false}, {"age", false},
      {"sex", true},              {"popularity_at_sale", false}, {"training_wood_haron3_x10", false}};
  std::vector<double> change_ms, reopen_ms;
  std::map<std::string, double> slowest_reopen;
  int k = 0;
  for (auto _ : state) {
    const auto& [col, category] = columns[static_cast<std::size_t>(k) % columns.size()];
    const int lo = 1000 + 100 * (k % 9), hi = lo + 400 + 200 * (k % 7);
    ++k;
    auto start = Clock::now();
    source.request(request_for(col, lo, hi, category, ++token));
    if (const std::string got = answers.wait(token); got != "factor") {
      state.SkipWithError(("a change got no numbers: " + col + " " + got).c_str());
      break;
    }
    change_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    source.request(request_for(col, lo, hi, category, ++token));
    if (const std::string got = answers.wait(token); got != "factor") {
      state.SkipWithError(("a reopening got no numbers: " + col + " " + got).c_str());
      break;
    }
    reopen_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    slowest_reopen[col] = std::max(slowest_reopen[col], reopen_ms.back());
  }
  const auto at = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  state.counters["change_median_ms"] = at(change_ms, 0.5);
  state.counters["change_p95_ms"] = at(change_ms, 0.95);
  state.counters["reopen_median_ms"] = at(reopen_ms, 0.5);
  state.counters["reopen_max_ms"] = at(reopen_ms, 1.0);
  for (const auto& [col, ms] : slowest_reopen) std::cout << "[REOPEN] " << col << " slowest " << ms << " ms\n";
  const auto counted = source.counters();
  if (counted.trn_view_reads != 0 || counted.trn_cache_reads == 0) {
    state.SkipWithError("the workout columns were not read from their cache");
  }
  source.close();
}
BENCHMARK(BM_FactorAnswers)->Unit(benchmark::kMillisecond)->Iterations(45)->UseRealTime();

}  // namespace
