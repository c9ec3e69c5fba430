// The simulated source and the loader, against plain baselines over the
// same data measured in the same run:
//   generate: years of the world written as records, against writing the
//     same number of bytes to files;
//   load: the ten-year record source of scripts/sample-db --bench loaded
//     into a fresh race database, against one pass that reads every unit
//     and splits it into records.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/files.hpp"
#include "jvlink/loader.hpp"
#include "jvlink/offsets.hpp"
#include "tools/jvsim/writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

fs::path scratch(const std::string& name) {
  const fs::path p = fs::temp_directory_path() / ("trv_bench_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}

void BM_Generate(benchmark::State& state) {
  const int years = static_cast<int>(state.range(0));
  const trv::jvlink::Layout layout = trv::jvlink::parse_layout(trv::jvlink::load_offsets());
  trv::jvsim::Options o;
  o.seed = 1;
  o.from = {2025 - years, 1, 1};
  o.to = {2024, 12, 31};
  o.realtime_days = 0;
  std::int64_t bytes = 0, records = 0;
  double total = 0;
  for (auto _ : state) {
    const fs::path out = scratch("gen");
    total += seconds_of([&] {
      trv::jvsim::Writer writer(out, layout);
      trv::jvsim::World world(o);
      world.run(writer);
      bytes = writer.summary().bytes;
      records = 0;
      for (const auto& [type, n] : writer.summary().records) records += n;
    });
    fs::remove_all(out);
  }
  // Baseline: the same bytes written to files of about the same size.
  const fs::path base = scratch("write");
  fs::create_directories(base);
  const std::string block(1 << 20, 'x');
  const double baseline = seconds_of([&] {
    for (std::int64_t done = 0, i = 0; done < bytes; done += static_cast<std::int64_t>(block.size()), ++i)
      std::ofstream(base / std::to_string(i), std::ios::binary) << block;
  });
  fs::remove_all(base);
  const double per_run = total / static_cast<double>(state.iterations());
  state.counters["seconds"] = per_run;
  state.counters["records"] = static_cast<double>(records);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["ratio_to_plain_write"] = baseline > 0 ? per_run / baseline : 0;
}
BENCHMARK(BM_Generate)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LoadTenYears(benchmark::State& state) {
  const char* db = std::getenv("TRV_BENCH_DB");
  if (!db) {
    state.SkipWithError("TRV_BENCH_DB is not set: run scripts/bench");
    return;
  }
  const fs::path source = fs::path(db).parent_path() / "source";
  const auto units = trv::jvlink::list_stored_units(source);
  // Baseline: read every unit and split it into records.
  std::int64_t plain_records = 0;
  const double baseline = seconds_of([&] {
    for (const auto& u : units) {
      const std::string data = trv::common::read_file(u.path);
      for (std::size_t at = data.find('\n'); at != std::string::npos; at = data.find('\n', at + 1)) ++plain_records;
    }
  });
  std::int64_t rows = 0, records = 0;
  double total = 0;
  for (auto _ : state) {
    const fs::path out = scratch("load");
    fs::create_directories(out);
    total += seconds_of([&] {
      const auto r = trv::jvlink::load_source(out / "bench.db", source);
      records = r.records;
      rows = 0;
      for (const auto& [table, n] : r.rows_by_table) rows += n;
    });
    fs::remove_all(out);
  }
  const double per_run = total / static_cast<double>(state.iterations());
  state.counters["seconds"] = per_run;
  state.counters["records"] = static_cast<double>(records);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = per_run > 0 ? static_cast<double>(rows) / per_run : 0;
  state.counters["ratio_to_plain_read"] = baseline > 0 ? per_run / baseline : 0;
  benchmark::DoNotOptimize(plain_records);
}
BENCHMARK(BM_LoadTenYears)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
