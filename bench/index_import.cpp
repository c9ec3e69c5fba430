// External index import and per-race reads, against plain baselines over
// the same data measured in the same run:
//   import: the whole import (checks, canonical values, sort) against one
//     pass of the CSV reader over the same bytes;
//   per-race reads: every race through the provider against one plain SQL
//     pass over all attached rows.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/sqlite.hpp"
#include "engine/index/csv_reader.hpp"
#include "engine/index/index_attach.hpp"

namespace {

using trv::common::json;
using Clock = std::chrono::steady_clock;

const json kMeta = {{"id", "index_x1000"}, {"direction", "larger_better"}, {"sentinel_values", json::array({"-9999"})}};

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// About 14 horses per race, races of consecutive ids.
std::string make_csv(int rows, std::vector<std::string>* race_ids = nullptr) {
  std::string csv;
  for (int i = 0; i < rows; ++i) {
    const int race = i / 14;
    const std::string n = std::to_string(race);
    const std::string id = "2024" + std::string(12 - n.size(), '0') + n;
    if (race_ids && i % 14 == 0) race_ids->push_back(id);
    csv += id + two(i % 14 + 1) + "," + std::to_string(i % 997) + "." + std::to_string(i % 1000) + "\n";
  }
  return csv;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Import(benchmark::State& state) {
  const std::string csv = make_csv(static_cast<int>(state.range(0)));
  const double baseline = seconds_of([&] {
    trv::engine::CsvReader reader(csv);
    std::vector<std::string> fields;
    std::size_t n = 0;
    while (reader.next(fields)) n += fields.size();
    benchmark::DoNotOptimize(n);
  });
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    total += seconds_of([&] { benchmark::DoNotOptimize(trv::engine::import_index_bytes(csv, "bench.csv", kMeta)); });
    ++runs;
  }
  state.counters["x_csv_pass"] = total / static_cast<double>(runs) / baseline;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Import)->Arg(10000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_PerRaceReads(benchmark::State& state) {
  std::vector<std::string> races;
  const std::string csv = make_csv(static_cast<int>(state.range(0)), &races);
  trv::common::sqlite::Connection conn = trv::common::sqlite::Connection::open_memory();
  trv::engine::ExternalIndexProvider provider =
      trv::engine::import_index_bytes(csv, "bench.csv", kMeta).attach(conn);
  const double baseline = seconds_of([&] {
    auto stmt = conn.prepare("SELECT col, race_id, umaban, value FROM temp.external_index ORDER BY race_id");
    std::int64_t sum = 0;
    while (stmt.step()) sum += stmt.column_int64(3);
    benchmark::DoNotOptimize(sum);
  });
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    total += seconds_of([&] {
      std::size_t n = 0;
      for (const std::string& race : races) n += provider.values_for_race(race).at("index_x1000").size();
      benchmark::DoNotOptimize(n);
    });
    ++runs;
  }
  state.counters["x_sql_pass"] = total / static_cast<double>(runs) / baseline;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(races.size()));
}
BENCHMARK(BM_PerRaceReads)->Arg(10000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond);

}  // namespace
