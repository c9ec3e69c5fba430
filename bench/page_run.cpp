// A back-test started from the page API against trv_backtest with the same
// arguments: the typical rule over the ten years of TRV_BENCH_DB, in the
// window's data folder (whose caches both use). The page's run goes through
// Api::call("run_start") with the settings the page sends and is timed until
// its done event reaches the window; the program runs as a whole process
// with the argument list the page's run recorded in its document (another
// output path). The two run in turn (page, program, page, ...) so that each
// pair shares the machine's state; every pair's run digests must agree.
// Reported: both medians, the median of the pairs' ratios (vs_backtest,
// bound 1.10) with its smallest and largest, and the program's peak memory.
// TRV_PAGE_RUN_PAIRS sets the number of pairs (default 5).
//
// Before the pairs one run through the page API fills the caches (the
// database's identity and previous-race table) and gives the argument list;
// it is not counted.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/measure.hpp"
#include "bench/page_api.hpp"
#include "bench/window_folder.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace {

namespace fs = std::filesystem;
using trv::common::json;

const fs::path kBacktest = fs::path(TRV_BINARY_DIR) / "cli" / "trv_backtest";

int pairs() {
  const char* env = std::getenv("TRV_PAGE_RUN_PAIRS");
  const int n = env ? std::atoi(env) : 5;
  return n > 0 ? n : 5;
}

// The run digest of a results document: the one top-level member of that
// name (members that sort after it, such as the odds snapshot, can be large).
std::string run_digest(const fs::path& document) {
  const std::string text = trv::common::read_file(document);
  static const std::regex digest(R"re("run_digest"\s*:\s*"([0-9a-f]{64})")re");
  std::smatch m;
  const std::size_t at = text.rfind("\"run_digest\"");
  const std::string tail = at == std::string::npos ? std::string() : text.substr(at, 200);
  if (!std::regex_search(tail, m, digest)) throw std::runtime_error("no run_digest in " + document.string());
  return m[1];
}

using trv::bench::PageApi;

void BM_PageRunVsBacktest(benchmark::State& state) {
  const char* db = trv::bench::bench_db(state);
  if (db == nullptr) return;
  const trv::bench::WindowFolder folder(db);
  PageApi page(folder);

  // The caches and the argument list, outside the measurement.
  const PageApi::Run first = page.run();
  std::vector<std::string> argv =
      json::parse(trv::common::read_file(first.out)).at("cli").at("argv").get<std::vector<std::string>>();
  const auto out_at = std::find(argv.begin(), argv.end(), "--out");
  if (out_at == argv.end() || out_at + 1 == argv.end()) throw std::runtime_error("no --out in the run's argument list");
  const fs::path program_out = folder.path() / "program.json";
  *(out_at + 1) = program_out.string();
  argv.insert(argv.begin(), kBacktest.string());
  fs::remove(first.out);

  std::vector<double> page_s, program_s, ratio;
  double program_peak = 0;
  std::string digest;
  for (auto _ : state) {
    for (int i = 0; i < pairs(); ++i) {
      const PageApi::Run a = page.run();
      const trv::bench::Finished b = trv::bench::run_process(argv);
      const std::string da = run_digest(a.out), db_digest = run_digest(program_out);
      if (da != db_digest) {
        state.SkipWithError(("the page's run digest " + da + " differs from trv_backtest's " + db_digest).c_str());
        return;
      }
      digest = da;
      fs::remove(a.out);
      fs::remove(program_out);
      page_s.push_back(a.seconds);
      program_s.push_back(b.seconds);
      ratio.push_back(a.seconds / b.seconds);
      program_peak = std::max(program_peak, b.peak_mb);
    }
    state.SetIterationTime(trv::bench::median(page_s));
  }
  state.counters["pairs"] = static_cast<double>(ratio.size());
  state.counters["page_s"] = trv::bench::median(page_s);
  state.counters["backtest_s"] = trv::bench::median(program_s);
  state.counters["vs_backtest"] = trv::bench::median(ratio);
  state.counters["vs_backtest_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["vs_backtest_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["backtest_peak_mb"] = program_peak;
  state.SetLabel("run_digest=" + digest.substr(0, 16) + " (equal in every pair)");
}

BENCHMARK(BM_PageRunVsBacktest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
