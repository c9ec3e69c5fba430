// The editor's two query sources over the ten-year database placed as the
// master database (TRV_BENCH_DB, scripts/bench makes it), warm: the
// connection, its views, the headcount and the previous-race tables are made
// before the timing.
//
//   RemainCount     one count of a race-condition tree the memo has not
//                   seen, from the request to its pushed answer, with no
//                   settle wait (the count itself, as after the settle)
//   PresetQuintiles the quintile bands of one raw column not asked for
//                   before, from the request to its pushed answer
//
// Each figure is per answer (manual time); the budget is 200 ms for a count
// and 500 ms for a preset.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "bench/window_folder.hpp"
#include "bridge/job_lock.hpp"
#include "bridge/preset_source.hpp"
#include "bridge/remain_source.hpp"
#include "engine/catalog/column_meta.hpp"
#include "screens/editor/remain_sql.hpp"

namespace bridge = trv::bridge;
using trv::common::json;
using trv::common::ordered_json;

namespace {

// The pushed events, waited for one at a time.
class Events {
 public:
  std::function<bool(const ordered_json&)> push() {
    return [this](const ordered_json& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      arrived_.notify_all();
      return true;
    };
  }
  ordered_json next() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return seen_ < events_.size(); });
    return events_[seen_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ordered_json> events_;
  std::size_t seen_ = 0;
};

// The window's data folder over the ten-year database, made once; false
// without the database.
bool place_database(benchmark::State& state) {
  const char* db = trv::bench::bench_db(state);
  if (db == nullptr) return false;
  static const trv::bench::WindowFolder folder(db);
  return true;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bridge::RemainRequest count_request(int lo, std::int64_t token) {
  const json tree = {{"op", "and"},
                     {"items", {{{"kind", "cond"}, {"col", "distance"}, {"cmp", "between"}, {"lo", lo}, {"hi", 2400}}}}};
  static const auto meta = trv::engine::load();
  const auto query = trv::screens::remain_sql::count_sql(tree, meta);
  return {query.first, trv::screens::remain_sql::bound_values(query.second), token,
          trv::screens::remain_sql::tree_hash(tree)};
}

void RemainCount(benchmark::State& state) {
  if (!place_database(state)) return;
  Events events;
  bridge::RemainCountSource source{bridge::SourceLinks{events.push(), bridge::JobLock::make()},
                                   std::chrono::milliseconds(0)};
  std::int64_t token = 0;
  source.request(count_request(900, ++token));  // warms the connection and its tables
  events.next();
  int lo = 1000;
  for (auto _ : state) {
    const double s = seconds_of([&] {
      source.request(count_request(lo++, ++token));
      const ordered_json answer = events.next();
      if (answer["type"] != "remain") state.SkipWithError(("count failed: " + answer.dump()).c_str());
    });
    state.SetIterationTime(s);
  }
  source.close();
}
BENCHMARK(RemainCount)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Raw numeric columns that get a database preset, each timed once (a
// source keeps the bands of a column it answered).
const std::vector<std::string> kColumns = {"age", "prev_gap_days", "prev_finish_pos", "prev_popularity",
                                           "prev_distance", "weight_carried_x10", "prev_n5_win_rate_bp",
                                           "prev_n5_place_rate_bp", "prev_career_starts", "prev_career_win_rate_bp"};

void PresetQuintiles(benchmark::State& state) {
  if (!place_database(state)) return;
  Events events;
  bridge::PresetQuantileSource source{bridge::SourceLinks{events.push(), bridge::JobLock::make()}};
  std::int64_t token = 0;
  // Warms the connection, its views and the previous-race table.
  for (const char* col : {"horse_weight", "prev_course_starts"}) {
    source.request({col, "t1", ++token});
    events.next();
  }
  std::size_t at = 0;
  for (auto _ : state) {
    const std::string& col = kColumns[at++ % kColumns.size()];
    const double s = seconds_of([&] {
      source.request({col, "t1", ++token});
      const ordered_json answer = events.next();
      if (answer["type"] != "preset") state.SkipWithError(("preset failed: " + answer.dump()).c_str());
    });
    state.SetIterationTime(s);
    state.counters[col + "_ms"] = s * 1000;
  }
  source.close();
}
BENCHMARK(PresetQuintiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
