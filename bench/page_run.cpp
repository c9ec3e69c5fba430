// A back-test started from the page API against trv_backtest with the same
// arguments: the typical rule over the ten years of TRV_BENCH_DB, in the
// window's data folder (whose caches both use). The page's run goes through
// Api::call("run_start") with the settings the page sends (the side outputs
// on, as in every run the window starts) and is timed until its done event
// reaches the window; the program runs as a whole process with the argument
// list the page's run recorded in its document (another output path). The
// two run in turn (page, program, page, ...) so that each pair shares the
// machine's state; every pair's run digests must agree.
//   warm: the caches filled by a run before the pairs;
//   cold: the cache folders emptied before every run (the database file
//     stays in the file cache): the first run over a database.
// Reported: both medians, the median of the pairs' ratios (vs_backtest,
// bound 1.10) with its smallest and largest, the program's peak memory, and
// from the two documents' phase times the medians of the identity check,
// the back-test and the side outputs of each, and of each one's time beyond
// the phases its document records (beyond_phases_s: the write and what
// surrounds the run; for the page the worker's and the controller's
// handling of the document and the wait for the done event too).
// TRV_PAGE_RUN_PAIRS sets the number of pairs (default 5 warm, 3 cold).
//
// Before the pairs one run through the page API fills the caches (the
// database's identity and previous-race table) and gives the argument list;
// it is not counted.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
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

int pairs(int fallback) {
  const char* env = std::getenv("TRV_PAGE_RUN_PAIRS");
  const int n = env ? std::atoi(env) : fallback;
  return n > 0 ? n : fallback;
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

// The phase times a document's run record holds (a flat object of numbers).
std::map<std::string, double> phases(const fs::path& document) {
  const std::string text = trv::common::read_file(document);
  const std::size_t at = text.rfind("\"phases_sec\"");
  const std::size_t open = at == std::string::npos ? at : text.find('{', at);
  const std::size_t close = open == std::string::npos ? open : text.find('}', open);
  if (close == std::string::npos) throw std::runtime_error("no phases_sec in " + document.string());
  std::map<std::string, double> out;
  const json parsed = json::parse(text.substr(open, close - open + 1));
  for (const auto& [k, v] : parsed.items()) {
    if (v.is_number()) out[k] = v.get<double>();
  }
  return out;
}

double total_of(const std::map<std::string, double>& phases) {
  double sum = 0;
  for (const auto& [k, v] : phases) sum += v;
  return sum;
}

using trv::bench::PageApi;

void pairs_run(benchmark::State& state, bool cold) {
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
  // The cache folders both runs use (the program's are the window's).
  std::vector<fs::path> caches;
  for (const char* flag : {"--identity-cache-dir", "--derived-cache-dir"}) {
    const auto at = std::find(argv.begin(), argv.end(), flag);
    if (at != argv.end() && at + 1 != argv.end()) caches.emplace_back(*(at + 1));
  }
  const auto empty_caches = [&] {
    if (!cold) return;
    for (const fs::path& c : caches) fs::remove_all(c);
  };

  std::vector<double> page_s, program_s, ratio, page_beyond, program_beyond;
  std::map<std::string, std::vector<double>> page_phase, program_phase;
  double program_peak = 0;
  std::string digest;
  for (auto _ : state) {
    for (int i = 0; i < pairs(cold ? 3 : 5); ++i) {
      empty_caches();
      const PageApi::Run a = page.run();
      empty_caches();
      const trv::bench::Finished b = trv::bench::run_process(argv);
      const std::string da = run_digest(a.out), db_digest = run_digest(program_out);
      if (da != db_digest) {
        state.SkipWithError(("the page's run digest " + da + " differs from trv_backtest's " + db_digest).c_str());
        return;
      }
      digest = da;
      const auto pa = phases(a.out), pb = phases(program_out);
      for (const char* k : {"identity_master", "axes_votes", "run_backtest"}) {
        page_phase[k].push_back(pa.count(k) ? pa.at(k) : 0);
        program_phase[k].push_back(pb.count(k) ? pb.at(k) : 0);
      }
      page_beyond.push_back(a.seconds - total_of(pa));
      program_beyond.push_back(b.seconds - total_of(pb));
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
  state.counters["page_beyond_phases_s"] = trv::bench::median(page_beyond);
  state.counters["backtest_beyond_phases_s"] = trv::bench::median(program_beyond);
  for (const auto& [k, v] : page_phase) state.counters["page_" + k + "_s"] = trv::bench::median(v);
  for (const auto& [k, v] : program_phase) state.counters["backtest_" + k + "_s"] = trv::bench::median(v);
  state.SetLabel("run_digest=" + digest.substr(0, 16) + " (equal in every pair)");
}

void BM_PageRunVsBacktest(benchmark::State& state) { pairs_run(state, false); }
void BM_PageRunVsBacktestCold(benchmark::State& state) { pairs_run(state, true); }

BENCHMARK(BM_PageRunVsBacktest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PageRunVsBacktestCold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
