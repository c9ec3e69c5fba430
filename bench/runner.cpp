// The back-test runner over the ten-year race database of
// scripts/sample-db --bench (TRV_BENCH_DB), for one, three and ten years with
// a typical rule (filter, two score tables, top-2 ranking, quinella box,
// equal payout):
//   warm: identity and previous-race caches filled by an earlier run;
//   cold: no cache folders (the database hashed, the resolution built);
//   bootstrap: the interval alone over the ten-year run's races;
//   side outputs: the warm ten-year run with the side outputs on (as in
//     every run the window starts): the medians of their phase and of the
//     back-test's own, and of the runs' ratios between the two (bound: 1);
//   ts odds: the ten-year run on the purchase-time odds of the time-series
//     archive beside the database (warm, its chain identity cached too),
//     paired run by run with the same run on the final odds: the medians of
//     both and of the pairs' ratios (vs_final_odds, bound: 2).
// Each run is set against a plain SQL pass over the same period's entries
// measured in the same run (ratio counter), and reports its races, bets,
// peak resident memory (which counts the database pages the read settings
// map) and the heap in use when the document has been written.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/backtest/backtest.hpp"
#include "engine/backtest/bootstrap.hpp"
#include "engine/backtest/runner.hpp"
#include "bench/measure.hpp"
#include "bench/typical_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
using trv::common::json;
using Clock = std::chrono::steady_clock;
using trv::bench::bench_db;
using trv::bench::median;

fs::path scratch() {
  static const fs::path dir = [] {
    const fs::path p = fs::temp_directory_path() / ("trv_bench_runner_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

trv::engine::RunOptions options(const std::string& db, int years, bool caches, const std::string& out) {
  return trv::bench::typical_run(db, years, out, caches ? std::optional<fs::path>(scratch()) : std::nullopt);
}

// One plain pass over the period's entries of races with results.
double baseline_seconds(const std::string& db, int years) {
  sq::Connection conn(db, sq::OpenMode::ReadOnlyImmutable);
  const std::string period = trv::bench::period_of(years);
  const auto start = Clock::now();
  sq::Statement st = conn.prepare(
      "SELECT COUNT(*), SUM(e.umaban), SUM(length(e.horse_id)) FROM races AS r JOIN race_meta_hr AS h ON h.race_id = r.race_id"
      " JOIN entries AS e ON e.race_id = r.race_id WHERE r.date BETWEEN ? AND ?");
  st.bind_all(period.substr(0, 10), period.substr(11));
  st.step();
  benchmark::DoNotOptimize(st.column_int64(0));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mb() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double heap_mb() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

void run_once(benchmark::State& state, bool caches) {
  const char* db = bench_db(state);
  if (db == nullptr) return;
  const int years = static_cast<int>(state.range(0));
  static int serial = 0;
  if (caches) {
    // Fill the caches once, outside the measurement.
    const std::string warm = (scratch() / ("warm" + std::to_string(++serial) + ".json")).string();
    trv::engine::run(options(db, years, true, warm));
    fs::remove(warm);
  }
  std::int64_t races = 0, bets = 0;
  double heap = 0, total = 0, backtest = 0;
  for (auto _ : state) {
    const std::string out = (scratch() / ("run" + std::to_string(++serial) + ".json")).string();
    const auto start = Clock::now();
    const trv::engine::RunOutput r = trv::engine::run(options(db, years, caches, out));
    total += std::chrono::duration<double>(Clock::now() - start).count();
    heap = heap_mb();
    races = static_cast<std::int64_t>(r.document.races.size());
    bets = r.document.cli["n_bets"].get<std::int64_t>();
    for (const auto& [k, v] : r.phases) {
      if (k == "run_backtest") backtest += v;
    }
    fs::remove(out);
  }
  const double base = baseline_seconds(db, years);
  const auto n = static_cast<double>(state.iterations());
  state.counters["races"] = static_cast<double>(races);
  state.counters["bets"] = static_cast<double>(bets);
  state.counters["loop_s"] = backtest / n;
  state.counters["ms_per_race"] = races > 0 ? 1000.0 * total / n / static_cast<double>(races) : 0;
  state.counters["vs_plain_pass"] = base > 0 ? total / n / base : 0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["heap_mb"] = heap;
}

void BM_RunWarm(benchmark::State& state) { run_once(state, true); }
void BM_RunCold(benchmark::State& state) { run_once(state, false); }

void BM_Bootstrap(benchmark::State& state) {
  const char* db = bench_db(state);
  if (db == nullptr) return;
  const std::string out = (scratch() / "bootstrap.json").string();
  trv::engine::RunOptions o = options(db, 10, true, out);
  o.bootstrap = false;
  const trv::engine::RunOutput r = trv::engine::run(o);
  fs::remove(out);
  std::vector<trv::engine::RaceOutcome> outcomes;
  for (const auto& rec : r.document.races) outcomes.push_back(trv::engine::outcome_of(rec));
  json block;
  for (auto _ : state) {
    block = trv::engine::compute_confidence(outcomes, trv::engine::frozen_spec(), r.document.header);
    benchmark::DoNotOptimize(block);
  }
  state.counters["units"] = block["n_units"].get<double>();
  state.counters["draws"] = block["n_units"].get<double>() * 2000.0;
}

// Seconds of one run.
double seconds_of(const trv::engine::RunOptions& opts) {
  const auto start = Clock::now();
  trv::engine::run(opts);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove(opts.out);
  return s;
}

// The side outputs' time against the back-test's own in the same runs.
void BM_SideOutputs(benchmark::State& state) {
  const char* db = bench_db(state);
  if (db == nullptr) return;
  auto opts = [&](const char* name) {
    trv::engine::RunOptions o = options(db, 10, true, (scratch() / name).string());
    o.axes_votes = true;
    return o;
  };
  seconds_of(opts("side_warm.json"));
  std::vector<double> side_s, loop_s, ratio;
  for (auto _ : state) {
    const trv::engine::RunOptions o = opts("side.json");
    const trv::engine::RunOutput r = trv::engine::run(o);
    fs::remove(o.out);
    double side = 0, loop = 0;
    for (const auto& [k, v] : r.phases) {
      if (k == "axes_votes") side = v;
      if (k == "run_backtest") loop = v;
    }
    side_s.push_back(side);
    loop_s.push_back(loop);
    ratio.push_back(loop > 0 ? side / loop : 0);
    state.SetIterationTime(side);
  }
  state.counters["side_s"] = median(side_s);
  state.counters["loop_s"] = median(loop_s);
  state.counters["vs_loop"] = median(ratio);  // the median of the runs' ratios
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// Each iteration runs the final-odds run and then the time-series run, so
// that the two of a pair share the machine's state; the time reported is
// the time-series run's.
void BM_RunWarmTsOdds(benchmark::State& state) {
  const char* db = bench_db(state);
  if (db == nullptr) return;
  const fs::path archive = fs::path(db).parent_path() / "trv_odds_ts.db";
  if (!fs::exists(archive)) {
    state.SkipWithError("no time-series odds archive beside TRV_BENCH_DB");
    return;
  }
  auto opts = [&](bool ts, const char* name) {
    trv::engine::RunOptions o = options(db, 10, true, (scratch() / name).string());
    if (ts) {
      o.odds = trv::engine::OddsKind::ts;
      o.ts_db = archive;
    }
    return o;
  };
  // Fill the caches (the archive's identity among them) outside the measurement.
  seconds_of(opts(true, "ts_warm.json"));
  std::vector<double> final_s, ts_s, ratio;
  for (auto _ : state) {
    final_s.push_back(seconds_of(opts(false, "final.json")));
    ts_s.push_back(seconds_of(opts(true, "ts.json")));
    ratio.push_back(ts_s.back() / final_s.back());
    state.SetIterationTime(ts_s.back());
  }
  state.counters["final_odds_s"] = median(final_s);
  state.counters["ts_odds_s"] = median(ts_s);
  state.counters["vs_final_odds"] = median(ratio);  // the median of the pairs' ratios
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

BENCHMARK(BM_RunWarm)->Arg(1)->Arg(3)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunCold)->Arg(1)->Arg(3)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SideOutputs)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RunWarmTsOdds)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Bootstrap)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
