#pragma once
// The results document of the typical rule over the last `years` years of
// the ten-year race database (TRV_BENCH_DB, from scripts/sample-db --bench),
// with its side tables, written once per process into a scratch folder of
// this process that is removed at exit.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/measure.hpp"
#include "bench/typical_run.hpp"
#include "engine/backtest/runner.hpp"

namespace trv::bench {

struct Scratch {
  std::filesystem::path path;
  explicit Scratch(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline const std::filesystem::path& scratch() {
  static const Scratch dir("trv_bench_results");
  return dir.path;
}

// The document's path, or null (the benchmark marked skipped) without the database.
inline const std::filesystem::path* typical_document(benchmark::State& state, int years) {
  static std::map<int, std::filesystem::path> made;
  if (auto it = made.find(years); it != made.end()) return &it->second;
  const char* db = bench_db(state);
  if (db == nullptr) return nullptr;
  const std::filesystem::path out = scratch() / ("result_" + std::to_string(years) + ".json");
  engine::RunOptions o = typical_run(db, years, out, scratch());
  o.axes_votes = true;
  engine::run(o);
  return &(made[years] = out);
}

}  // namespace trv::bench
