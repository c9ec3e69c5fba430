// Operate mode on the ten-year race database (TRV_BENCH_DB): building the
// pre-day entry source of one race day (the state the operate view keeps),
// and one application of a typical pre-day rule to that day's races, against
// a baseline of the day's rows read once by plain SQL.
//
// The day is the database's busiest carded day of its last year, so that
// the previous races of all its horses are resolved over the whole span.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/api.hpp"
#include "bridge/operate_worker.hpp"
#include "common/sqlite.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/source/master_days.hpp"
#include "engine/source/prevday_source.hpp"
#include "screens/operate/operate_apply.hpp"

namespace {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
using trv::common::json;
using namespace trv::engine;

std::string bench_db() {
  const char* db = std::getenv("TRV_BENCH_DB");
  return db && fs::exists(db) ? std::string(db) : std::string();
}

// The carded day with the most races in the database's last 365 days.
std::string busiest_day(const std::string& db) {
  sq::Connection conn = open_master_ro(db);
  const auto v = sq::query_scalar(conn,
                                  "SELECT date FROM races WHERE course_code IS NOT NULL AND date >="
                                  " (SELECT date(MAX(date), '-365 days') FROM races) GROUP BY date"
                                  " ORDER BY COUNT(*) DESC, date DESC LIMIT 1");
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : std::string();
}

void BM_BuildOperateSource(benchmark::State& state) {
  const std::string db = bench_db();
  if (db.empty()) return state.SkipWithError("TRV_BENCH_DB names no ten-year race database");
  const std::string day = busiest_day(db);
  std::size_t races = 0;
  for (auto _ : state) {
    PrevDayEntrySource source(db, day);
    races = source.race_ids().size();
    benchmark::DoNotOptimize(races);
  }
  state.counters["races"] = static_cast<double>(races);
}
BENCHMARK(BM_BuildOperateSource)->Unit(benchmark::kMillisecond)->Iterations(3);

// A typical pre-day rule: previous finish and age in the filter, the
// previous finish as the rank key, a quinella box of three with equal stakes.
json typical_rule() {
  return {{"construction", {{"U", 3}, {"bet_type", "umaren"}, {"construction", "box"}}},
          {"filter", {{"op", "and"}, {"items", json::array({{{"cmp", "between"}, {"col", "prev_finish_pos"}, {"lo", 1}, {"hi", 9}},
                                                            {{"cmp", "between"}, {"col", "age"}, {"lo", 3}, {"hi", 6}}})}}},
          {"rank", {{"form", "top_n"}, {"n_top", 3}, {"key", {{"kind", "column"}, {"col", "prev_finish_pos"}, {"invert", false}, {"direction", "smaller_better"}}}}},
          {"allocation", {{"mode", "equal"}, {"B", 1200}}}};
}

void BM_ApplyTypicalRule(benchmark::State& state) {
  const std::string db = bench_db();
  if (db.empty()) return state.SkipWithError("TRV_BENCH_DB names no ten-year race database");
  PrevDayEntrySource source(db, busiest_day(db));
  const fs::path dir = fs::temp_directory_path() / ("trv_bench_operate_" + std::to_string(::getpid()));
  const fs::path rule = save_rule_in_dir(new_rule_document(typical_rule(), "bench"), dir / "rules").first;
  trv::screens::operate::ApplyInputs in;
  in.path = rule.string();
  in.source = &source;
  in.rules_dir = dir / "elsewhere";  // the record is refused: only the application is timed
  std::int64_t bets = 0;
  for (auto _ : state) {
    const auto out = trv::screens::operate::apply_rule(in);
    if (out["ok"] != true) return state.SkipWithError(out.dump().c_str());
    bets = out["n_bets"].get<std::int64_t>();
  }
  state.counters["races"] = static_cast<double>(source.race_ids().size());
  state.counters["bets"] = static_cast<double>(bets);
  fs::remove_all(dir);
}
BENCHMARK(BM_ApplyTypicalRule)->Unit(benchmark::kMillisecond);

// operate_view once the day's state is kept: a data folder over the bench
// database with one saved rule, the first view (which builds the state)
// left out of the timing.
void BM_OperateViewWarm(benchmark::State& state) {
  const std::string db = bench_db();
  if (db.empty()) return state.SkipWithError("TRV_BENCH_DB names no ten-year race database");
  const fs::path dir = fs::temp_directory_path() / ("trv_bench_view_" + std::to_string(::getpid()));
  fs::create_directories(dir / "master");
  fs::create_symlink(fs::absolute(db), dir / "master" / "trv_master.db");
  save_rule_in_dir(new_rule_document(typical_rule(), "bench"), dir / "rules");
  ::setenv("TRV_GUI_WORKDIR", dir.c_str(), 1);
  {
    trv::bridge::ApiParts parts;
    parts.operate_pool = [] { return std::make_shared<trv::bridge::OperateWorker>(); };
    trv::bridge::Api api(std::move(parts));
    const std::string day = busiest_day(db);
    const auto first = api.call("operate_view", json{{"target_date", day}});
    if (first["ok"] != true) return state.SkipWithError(first.dump().c_str());
    for (auto _ : state) {
      const auto out = api.call("operate_view", json::object());
      if (out["ok"] != true) return state.SkipWithError(out.dump().c_str());
      benchmark::DoNotOptimize(out);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OperateViewWarm)->Unit(benchmark::kMillisecond);

// Baseline: the day's entry rows with their race rows, read once.
void BM_DayRowsBaseline(benchmark::State& state) {
  const std::string db = bench_db();
  if (db.empty()) return state.SkipWithError("TRV_BENCH_DB names no ten-year race database");
  const std::string day = busiest_day(db);
  sq::Connection conn = open_master_ro(db);
  for (auto _ : state) {
    sq::Statement st = conn.prepare("SELECT e.*, r.* FROM races r JOIN entries e ON e.race_id = r.race_id WHERE r.date = ?1");
    st.bind(1, day);
    std::int64_t n = 0;
    while (st.step()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DayRowsBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
