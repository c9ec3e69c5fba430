// Building the derived views, their validation and prev_resolution over
// generated race databases of growing size, against one plain ordered pass
// over the same entries as the baseline.
//
// The databases are named by TRV_BENCH_RACE_DBS as "years=path" items
// separated by commas (for example "1=/tmp/y1.db,3=/tmp/y3.db,10=/tmp/y10.db").

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/prev_resolution.hpp"

namespace {

namespace sq = trv::common::sqlite;
using namespace trv::engine;

// Splits at commas, then at the first equals sign: "1=/tmp/a.db,3=/tmp/b.db" gives ("1",
// "/tmp/a.db") and ("3", "/tmp/b.db"). Items without an equals sign are dropped, and a path may
// hold an equals sign but no comma.
std::vector<std::pair<std::string, std::string>> databases() {
  std::vector<std::pair<std::string, std::string>> out;
  const char* env = std::getenv("TRV_BENCH_RACE_DBS");
  if (!env) return out;
  std::string s = env;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    const std::string item = s.substr(start, end - start);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    // Steps over the comma; after the last item this lies past the end and stops the loop.
    start = end + 1;
  }
  return out;
}

sq::Connection open_reading(const std::string& path) {
  sq::Connection conn = open_snapshot_ro(path);
  apply_read_pragmas(conn);
  return conn;
}

// Gives 0 when the query has no value. The value has to be an integer, since std::get throws on
// another type.
std::int64_t count_of(sq::Connection& conn, const char* sql) {
  auto v = sq::query_scalar(conn, sql);
  return v ? std::get<std::int64_t>(*v) : 0;
}

// Baseline: one ordered read of every entry with its race date.
void baseline(benchmark::State& state, const std::string& path) {
  // Opened outside the loop and so not timed, whereas preparing the statement is part of each
  // round.
  sq::Connection conn = open_reading(path);
  for (auto _ : state) {
    sq::Statement st = conn.prepare(
        "SELECT e.race_id, e.horse_id, e.jockey_id, e.finish_pos, r.date FROM entries AS e"
        " JOIN races AS r ON r.race_id = e.race_id ORDER BY e.horse_id, e.race_id");
    // Summing a column makes each row's value count, and DoNotOptimize keeps the sum from being
    // dropped.
    std::int64_t n = 0;
    while (st.step()) n += st.column_int64(3);
    benchmark::DoNotOptimize(n);
  }
}

void views_and_validation(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    // A new connection for each round, so the views are created afresh; the opening is part of the
    // measured time.
    sq::Connection conn = open_reading(path);
    create_condition_views(conn);
    benchmark::DoNotOptimize(validate_derivations(conn));
  }
}

// Views are created once, untimed, and only build_prev_resolution is measured. It runs repeatedly
// on one connection, so it has to cope with its own earlier result.
void prev_resolution(benchmark::State& state, const std::string& path) {
  sq::Connection conn = open_reading(path);
  create_condition_views(conn);
  PrevStats stats;
  for (auto _ : state) stats = build_prev_resolution(conn);
  // Taken from the last round, not summed over the rounds.
  state.counters["rows"] = static_cast<double>(stats.total);
}

// The whole preparation a run does: open, views, validation, prev_resolution.
void all(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    sq::Connection conn = open_reading(path);
    create_condition_views(conn);
    validate_derivations(conn);
    benchmark::DoNotOptimize(build_prev_resolution(conn));
  }
}

// The lambda runs during static initialisation, which registers the benchmarks before main; the
// bool exists only to trigger it. With no databases it prints a note and registers nothing.
const bool registered = [] {
  const auto dbs = databases();
  if (dbs.empty()) std::cerr << "TRV_BENCH_RACE_DBS is not set: nothing to measure\n";
  for (const auto& [years, path] : dbs) {
    {
      // The inner block closes this connection before the benchmarks for the database are
      // registered.
      sq::Connection conn = open_reading(path);
      std::cerr << years << " years: " << count_of(conn, "SELECT count(*) FROM races") << " races, "
                << count_of(conn, "SELECT count(*) FROM entries") << " entries (" << path << ")\n";
    }
    // A copy for the lambda below to capture: the benchmarks run after `dbs` is gone.
    const std::string p = path;
    for (auto [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&, const std::string&)>>{
             {"baseline_ordered_read", baseline},
             {"views_and_validation", views_and_validation},
             {"prev_resolution", prev_resolution},
             {"all", all}}) {
      // Names come out as "all/years:3", one for each measure and database.
      benchmark::RegisterBenchmark((std::string(name) + "/years:" + years).c_str(),
                                   [fn, p](benchmark::State& s) { fn(s, p); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
    }
  }
  return true;
}();

}  // namespace
