// The results payloads over the ten-year document of the typical rule
// (TRV_BENCH_DB, see typical_document.hpp), the parsed form already cached
// as the results screen has it:
//   detail page: one page of the detail tab, all rows and narrowed to the
//   races of the first page (the budget is 50 ms a page, warm);
//   CSV exports: the bets CSV and the results CSV written one after the
//   other (the budget is 2 s for both).

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/typical_document.hpp"
#include "common/json.hpp"
#include "screens/results/csv_export.hpp"
#include "screens/results/results_detail.hpp"
#include "screens/results/results_doc.hpp"

namespace {

namespace fs = std::filesystem;
using trv::common::json;
namespace rd = trv::screens::results_doc;
namespace view = trv::screens::results_view;
namespace csv = trv::screens::csv_export;

void BM_DetailPage(benchmark::State& state) {
  const fs::path* path = trv::bench::typical_document(state, 10);
  if (path == nullptr) return;
  const auto doc = rd::load_results_doc(*path);
  json ids = nullptr;
  if (state.range(0) == 1) {
    ids = json::array();
    for (const auto& row : view::detail_payload(doc.get())["rows"]) ids.push_back(row["race_id"].get<std::string>());
  }
  view::detail_payload(doc.get(), 2, ids);  // warm
  for (auto _ : state) {
    const auto page = view::detail_payload(doc.get(), 2, ids);
    benchmark::DoNotOptimize(page);
  }
  state.counters["races"] = static_cast<double>(doc->races.size());
  state.counters["bets"] = static_cast<double>(doc->bets.size());
}

void BM_CsvExports(benchmark::State& state) {
  const fs::path* path = trv::bench::typical_document(state, 10);
  if (path == nullptr) return;
  const auto doc = rd::load_results_doc(*path);
  const fs::path bets = trv::bench::scratch() / "bets.csv";
  const fs::path results = trv::bench::scratch() / "results.csv";
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = csv::export_bets(doc.get(), bets, true, true)["rows"].get<std::int64_t>();
    rows += csv::export_results(doc.get(), results, nullptr, true, nullptr, true)["rows"].get<std::int64_t>();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bets_mb"] = static_cast<double>(fs::file_size(bets)) / (1024.0 * 1024.0);
}

BENCHMARK(BM_DetailPage)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CsvExports)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
