// The results model over documents of one, three and ten years, written by
// the back-test runner from the ten-year race database of
// scripts/sample-db --bench (TRV_BENCH_DB) with the typical rule and its
// side tables (race axes and votes, as the product always asks):
//   first: reading and parsing the file and the whole overview record;
//   cached: a second overview over the cached parse (no parse at all);
//   parse only: the typed read alone, against nlohmann's own parse of the
//   same text into a tree, measured in the same run (ratio counter).
// Reports the file size, the heap held by the parsed form (and its ratio to
// the file), races and bets.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/typical_document.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "screens/results/flow_model.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_overview_model.hpp"

namespace {

namespace fs = std::filesystem;
using trv::common::json;
using Clock = std::chrono::steady_clock;
namespace rd = trv::screens::results_doc;

double heap_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

const fs::path* document(benchmark::State& state, int years) { return trv::bench::typical_document(state, years); }

void counters(benchmark::State& state, const fs::path& path, const rd::ResultsDoc& doc, double held) {
  const double file = static_cast<double>(fs::file_size(path));
  state.counters["file_mb"] = file / (1024.0 * 1024.0);
  state.counters["parsed_mb"] = held / (1024.0 * 1024.0);
  state.counters["parsed_vs_file"] = held / file;
  state.counters["races"] = static_cast<double>(doc.races.size());
  state.counters["bets"] = static_cast<double>(doc.bets.size());
}

void BM_FirstReadAndOverview(benchmark::State& state) {
  const fs::path* path = document(state, static_cast<int>(state.range(0)));
  if (path == nullptr) return;
  double held = 0;
  std::shared_ptr<const rd::ResultsDoc> kept;
  for (auto _ : state) {
    kept.reset();
    const double before = heap_bytes();
    auto doc = std::make_shared<const rd::ResultsDoc>(rd::parse_results_doc(trv::common::read_file(*path)));
    held = heap_bytes() - before;
    const auto overview = trv::screens::results_model::overview_model(*doc);
    const auto flow = trv::screens::flow_model::flow_view(*doc);
    benchmark::DoNotOptimize(overview);
    benchmark::DoNotOptimize(flow);
    kept = std::move(doc);
  }
  counters(state, *path, *kept, held);
}

void BM_CachedOverview(benchmark::State& state) {
  const fs::path* path = document(state, static_cast<int>(state.range(0)));
  if (path == nullptr) return;
  rd::load_results_doc(*path);  // the first screen's read
  for (auto _ : state) {
    const auto doc = rd::load_results_doc(*path);
    const auto overview = trv::screens::results_model::overview_model(*doc);
    benchmark::DoNotOptimize(overview);
  }
}

void BM_ParseOnly(benchmark::State& state) {
  const fs::path* path = document(state, static_cast<int>(state.range(0)));
  if (path == nullptr) return;
  const std::string text = trv::common::read_file(*path);
  const auto start = Clock::now();
  const json tree = json::parse(text);
  const double tree_s = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(tree);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const rd::ResultsDoc doc = rd::parse_results_doc(text);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(doc.races.size());
  }
  state.counters["vs_tree_parse"] = tree_s > 0 ? total / static_cast<double>(state.iterations()) / tree_s : 0;
}

BENCHMARK(BM_FirstReadAndOverview)->Arg(1)->Arg(3)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedOverview)->Arg(1)->Arg(3)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseOnly)->Arg(1)->Arg(3)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
