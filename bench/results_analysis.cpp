// The analysis payloads over the ten-year document of the typical rule
// (TRV_BENCH_DB, see typical_document.hpp), the parsed form already cached
// as the results screen has it:
//   whole screen: results_payload (the budget is 0.3 s, warm);
//   one card: axes_payload of each axis (the budget is 100 ms);
//   one cross table: axes_cross_payload of a race-level and a bet-level
//   pair (the budget is 150 ms).

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/typical_document.hpp"
#include "screens/results/results_analysis.hpp"
#include "screens/results/results_axes.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_screen.hpp"

namespace {

namespace fs = std::filesystem;
namespace rd = trv::screens::results_doc;
namespace view = trv::screens::results_view;
namespace model = trv::screens::results_model;

void BM_ResultsPayload(benchmark::State& state) {
  const fs::path* path = trv::bench::typical_document(state, 10);
  if (path == nullptr) return;
  const auto doc = rd::load_results_doc(*path);
  view::results_payload(doc.get());  // warm
  for (auto _ : state) benchmark::DoNotOptimize(view::results_payload(doc.get()));
  state.counters["races"] = static_cast<double>(doc->races.size());
}
BENCHMARK(BM_ResultsPayload)->Unit(benchmark::kMillisecond);

// The same with the document's path, as the window asks for it: the related
// documents beside it and the rule file are looked up too.
void BM_ResultsPayloadAtPath(benchmark::State& state) {
  const fs::path* path = trv::bench::typical_document(state, 10);
  if (path == nullptr) return;
  const auto doc = rd::load_results_doc(*path);
  view::results_payload(doc.get(), *path);  // warm
  for (auto _ : state) benchmark::DoNotOptimize(view::results_payload(doc.get(), *path));
}
BENCHMARK(BM_ResultsPayloadAtPath)->Unit(benchmark::kMillisecond);

void BM_AxisCard(benchmark::State& state) {
  const fs::path* path = trv::bench::typical_document(state, 10);
  if (path == nullptr) return;
  const auto doc = rd::load_results_doc(*path);
  const std::string axis(model::AXES[static_cast<std::size_t>(state.range(0))]);
  state.SetLabel(axis);
  for (auto _ : state) benchmark::DoNotOptimize(view::axes_payload(doc.get(), axis));
}
BENCHMARK(BM_AxisCard)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

void BM_CrossTable(benchmark::State& state) {
  const fs::path* path = trv::bench::typical_document(state, 10);
  if (path == nullptr) return;
  const auto doc = rd::load_results_doc(*path);
  const bool bet_level = state.range(0) == 1;
  const std::string v = bet_level ? "odds" : "course", h = bet_level ? "ninki" : "year";
  state.SetLabel(v + "×" + h);
  for (auto _ : state) benchmark::DoNotOptimize(view::axes_cross_payload(doc.get(), v, h));
}
BENCHMARK(BM_CrossTable)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace
