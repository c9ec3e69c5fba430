// The application process's resident memory with the ten-year document
// shown: the typical rule runs over the ten years of TRV_BENCH_DB through
// the page API in the window's data folder, and the results screen is shown
// as the page opens it (the screen, every axis card, the first detail page).
// That is done TRV_WINDOW_MEMORY_RUNS times in a row (default 3), each run's
// document replacing the one shown. Reported, in MB: the resident memory
// with each document shown (rss_run_N_mb), the growth from the first to the
// last (growth_mb), the peak (peak_mb) and the document's size (doc_mb).
// The window's web engine runs in processes of its own and is not counted.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/measure.hpp"
#include "bench/page_api.hpp"
#include "bench/window_folder.hpp"
#include "common/json.hpp"

namespace {

namespace fs = std::filesystem;
using trv::common::json;

int runs() {
  const char* env = std::getenv("TRV_WINDOW_MEMORY_RUNS");
  const int n = env ? std::atoi(env) : 3;
  return n > 0 ? n : 3;
}

// The results screen as the page opens it on the document just made.
void show_results(trv::bench::PageApi& page) {
  const json open = page.call("results_open", json::object());
  if (open.value("empty", true)) throw std::runtime_error("the results screen shows no document");
  for (const json& axis : open.at("results").at("axes").at("axes")) {
    page.call("results_axes", {{"axis", axis.at("key")}});
  }
  page.call("results_detail", {{"page_no", 1}});
}

void BM_WindowMemory(benchmark::State& state) {
  const char* db = trv::bench::bench_db(state);
  if (db == nullptr) return;
  const trv::bench::WindowFolder folder(db);
  trv::bench::PageApi page(folder);
  std::vector<double> shown;
  double doc_mb = 0;
  for (auto _ : state) {
    for (int i = 0; i < runs(); ++i) {
      const trv::bench::PageApi::Run run = page.run();
      show_results(page);
      shown.push_back(trv::bench::resident().now_mb);
      doc_mb = static_cast<double>(fs::file_size(run.out)) / (1024.0 * 1024.0);
    }
  }
  for (std::size_t i = 0; i < shown.size(); ++i) state.counters["rss_run_" + std::to_string(i + 1) + "_mb"] = shown[i];
  state.counters["growth_mb"] = shown.back() - shown.front();
  state.counters["peak_mb"] = trv::bench::resident().peak_mb;
  state.counters["doc_mb"] = doc_mb;
}

BENCHMARK(BM_WindowMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
