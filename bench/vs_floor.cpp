// The ten-year back-test of the typical rule against its floor, warm and as
// the first run over the database: the program trv_floor, which reads the
// rows that run needs by the same primary-key lookups and does nothing
// else. Both run as whole processes, in turn (run, floor, run, floor, ...),
// so that each pair shares the machine's state; the ratio is taken pair by
// pair and its median reported (vs_floor), beside the medians of both and
// each one's peak resident memory. TRV_FLOOR_PAIRS sets the number of pairs
// (default 5).
//
// Before the pairs: one run fills the identity and previous-race caches and
// writes the document whose bought combinations the floor reads, and the
// floor runs once; neither is counted.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/source/derived_cache.hpp"
#include "bench/measure.hpp"
#include "bench/typical_run.hpp"

namespace {

namespace fs = std::filesystem;
using trv::common::json;
using trv::bench::median;
using trv::bench::run_process;
using trv::bench::Finished;

const fs::path kBacktest = fs::path(TRV_BINARY_DIR) / "cli" / "trv_backtest";
const fs::path kFloor = fs::path(TRV_BINARY_DIR) / "bench" / "floor" / "trv_floor";

struct Scratch {
  fs::path path = fs::temp_directory_path() / ("trv_bench_vs_floor_" + std::to_string(::getpid()));
  Scratch() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The races that bought and their combinations, one line per race, and the
// population's warm-up cutoff (empty when none) in `cutoff`. Done
// in a child process that then ends: the document's values would otherwise
// stay in this process's memory, and a child started afterwards begins with
// this process's resident pages, which its peak memory then counts.
void write_bought(const fs::path& document, const fs::path& out, const fs::path& cutoff) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("writing the bought combinations failed");
    }
    return;
  }
  const json doc = json::parse(trv::common::read_file(document));
  std::ofstream o(out);
  std::ofstream(cutoff) << doc["header"]["population"].value("warmup_cutoff", std::string());
  for (const json& race : doc["races"]) {
    if (race["bets"].empty()) continue;
    o << race["race_id"].get<std::string>();
    for (const json& bet : race["bets"]) o << ' ' << bet["combo"].get<std::string>();
    o << '\n';
  }
  o.close();
  ::_exit(o ? 0 : 1);
}

int pairs() {
  const char* env = std::getenv("TRV_FLOOR_PAIRS");
  const int n = env ? std::atoi(env) : 5;
  return n > 0 ? n : 5;
}

// The phase times of a written document (its cli.phases_sec), read from
// the text without parsing the whole document in this process.
std::map<std::string, double> phases_of(const fs::path& document) {
  std::ifstream in(document, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find("\"phases_sec\":{");
  std::map<std::string, double> out;
  if (at == std::string::npos) return out;
  const std::size_t open = text.find('{', at);
  const json phases = json::parse(text.substr(open, text.find('}', open) - open + 1));
  for (const auto& [k, v] : phases.items()) out[k] = v.get<double>();
  return out;
}

// The ten-year back-test of the typical rule paired with the floor: warm
// (the caches filled by an earlier run) or the first run over the database
// (fresh cache folders before each run, the database file in the page
// cache), whose phase times are reported too (phase_<name>, medians; the
// identity is hashed beside the phases up to the previous-race table, so
// its time overlaps theirs).
void pair_with_floor(benchmark::State& state, bool first_run) {
  const char* db = trv::bench::bench_db(state);
  if (db == nullptr) return;
  const Scratch scratch;
  const std::string period = trv::bench::period_of(10);
  const std::string from = period.substr(0, 10), to = period.substr(11);
  int serial = 0;
  auto run_argv = [&] {
    return std::vector<std::string>{kBacktest.string(),
                                    "--rule", trv::bench::TYPICAL_RULE.string(),
                                    "--period", period,
                                    "--mode", "equal_payout",
                                    "--out", (scratch.path / ("run" + std::to_string(++serial) + ".json")).string(),
                                    "--master-db", db,
                                    "--identity-cache-dir", (scratch.path / "identity").string(),
                                    "--derived-cache-dir", (scratch.path / "derived").string(),
                                    "--quiet"};
  };
  auto out_of = [](const std::vector<std::string>& argv) { return fs::path(argv[8]); };
  auto fresh_caches = [&] {
    fs::remove_all(scratch.path / "identity");
    fs::remove_all(scratch.path / "derived");
  };

  // The caches, the document and the bought combinations, outside the
  // measurement (this run also brings the database file into the page cache).
  const std::vector<std::string> first = run_argv();
  run_process(first);
  const fs::path bought = scratch.path / "bought.txt", cutoff = scratch.path / "cutoff.txt";
  write_bought(out_of(first), bought, cutoff);
  fs::remove(out_of(first));
  const std::vector<std::string> floor_argv = {
      kFloor.string(), db, trv::engine::derived_cache_path(db, scratch.path / "derived").string(), bought.string(),
      from, to, trv::common::read_file(cutoff, 64)};
  const fs::path floor_out = scratch.path / "floor.txt";
  run_process(floor_argv, floor_out);

  std::vector<double> run_s, floor_s, ratio;
  std::map<std::string, std::vector<double>> phases;
  double run_peak = 0, floor_peak = 0;
  for (auto _ : state) {
    for (int i = 0; i < pairs(); ++i) {
      if (first_run) fresh_caches();
      const std::vector<std::string> argv = run_argv();
      const Finished a = run_process(argv);
      if (first_run) {
        for (const auto& [k, v] : phases_of(out_of(argv))) phases[k].push_back(v);
      }
      fs::remove(out_of(argv));
      // The floor reads the previous-race file the run (first or not) left.
      const Finished b = run_process(floor_argv);
      run_s.push_back(a.seconds);
      floor_s.push_back(b.seconds);
      ratio.push_back(a.seconds / b.seconds);
      run_peak = std::max(run_peak, a.peak_mb);
      floor_peak = std::max(floor_peak, b.peak_mb);
    }
    state.SetIterationTime(median(run_s));
  }
  state.counters["pairs"] = static_cast<double>(ratio.size());
  state.counters["run_s"] = median(run_s);
  state.counters["floor_s"] = median(floor_s);
  state.counters["vs_floor"] = median(ratio);
  state.counters["vs_floor_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["vs_floor_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["run_peak_mb"] = run_peak;
  state.counters["floor_peak_mb"] = floor_peak;
  for (const auto& [k, v] : phases) {
    if (median(v) >= 0.0005) state.counters["phase_" + k] = median(v);
  }
  std::string counts = trv::common::read_file(floor_out, 4096);
  while (!counts.empty() && counts.back() == '\n') counts.pop_back();
  state.SetLabel(counts);
}

void BM_WarmTenYearVsFloor(benchmark::State& state) { pair_with_floor(state, false); }
void BM_FirstTenYearVsFloor(benchmark::State& state) { pair_with_floor(state, true); }

BENCHMARK(BM_WarmTenYearVsFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FirstTenYearVsFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
