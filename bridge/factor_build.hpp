#pragma once
// The background builder of the per-value statistics caches: one thread
// (trv-factor-build) that runs passes over the active master database. A
// pass makes the per-horse performance cache; a pass that leaves it whole
// goes on to the workout-last cache for the workout parameters last asked
// for (TrnCacheBuild).
//
// The builder never holds the job lock: it reads the holder at every chunk
// boundary, stops for a set-up or an update and pauses during a back-test.
// Queries that found no whole cache wait for the pass and are asked again
// when it leaves one (else answered with its failure); while they wait, the
// pass's progress is pushed to them at most once a second.
//
// Everything the thread and its callers share is under one mutex and its
// condition variable; a pass's own state lives on the builder's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/factor_events.hpp"
#include "bridge/factor_trn_build.hpp"
#include "bridge/master_reader.hpp"
#include "bridge/parts.hpp"
#include "bridge/source_worker.hpp"
#include "engine/source/training_params.hpp"

namespace trv::bridge {

inline constexpr std::string_view FACTOR_BUILD_THREAD = "trv-factor-build";
inline constexpr std::int64_t FACTOR_BUILD_CHUNK_RACES = 2000;
inline constexpr std::chrono::milliseconds BUILD_POLL{1000};
inline constexpr std::chrono::nanoseconds PREPARING_EVERY{1000000000};
inline constexpr int FACTOR_COUNT_PROGRESS_N = 10000;

// The result words of one build pass.
inline constexpr std::string_view BUILD_BUILT = "built";
inline constexpr std::string_view BUILD_FRESH = "fresh";
inline constexpr std::string_view BUILD_STOPPED = "stopped";
inline constexpr std::string_view BUILD_DISCARDED = "discarded";
inline constexpr std::string_view BUILD_NO_DB = "no_db";
inline constexpr std::string_view BUILD_WAL_PENDING = "wal_pending";
inline constexpr std::string_view BUILD_VOID_FOUND = "void_found";
inline constexpr std::string_view BUILD_WRITE_FAILED = "write_failed";
inline constexpr std::string_view BUILD_ERROR = "error";
inline constexpr std::string_view BUILD_NO_TABLE = "no_table";  // the workout-last cache only

class FactorBuilder {
 public:
  using Hook = std::function<void(std::int64_t)>;
  // `core` pushes the events and records the failures; `requeue` takes a
  // query again once a pass it waited for left the cache whole. The hooks,
  // for tests only, are called at each boundary of the performance build
  // with the rows done so far, and at each chunk boundary of the
  // workout-last build with the chunks done so far.
  FactorBuilder(SourceLinks links, SourceWorker& core, std::function<void(const FactorRequest&)> requeue,
                Hook build_hook = {}, Hook trn_hook = {});
  ~FactorBuilder();
  FactorBuilder(const FactorBuilder&) = delete;
  FactorBuilder& operator=(const FactorBuilder&) = delete;

  // Asks for a pass and returns at once: true when a pass is running or was
  // started. `db_path` is only noted (a pass works on the active master
  // database); given workout parameters are kept and decide the
  // workout-last cache that follows a pass that left the performance cache
  // whole.
  bool schedule(const std::filesystem::path& db_path, std::optional<engine::TrainingParams> training);
  // A pass for a query that found no whole cache: its preparing event goes
  // out first, then it waits for the pass's end and gets one answer then
  // (never before the preparing event). Its workout parameters are kept as
  // above.
  bool wait_for_pass(const FactorRequest& request);
  // Only the workout-last cache is wanted, for these parameters when given:
  // once more after the one being made for them, else a pass.
  bool refresh_workouts(std::optional<engine::TrainingParams> training);
  // Stops a running pass at its next boundary; false when none runs.
  bool stop();
  // Stops the thread; waiting queries get no answer. Safe to call twice.
  void close();

  // The preparing event of the running pass for one query.
  void push_preparing(std::int64_t token, bool with_progress);

  struct Counters {
    std::int64_t passes = 0;      // build passes run
    std::int64_t built = 0;       // passes that wrote a cache
    std::int64_t trn_stages = 0;  // workout-last builds run
    std::int64_t trn_built = 0;   // those that wrote a cache
  };
  Counters counters() const;
  // The result of the last finished pass ("" before the first), and of the
  // last workout-last build.
  std::string last_build() const;
  std::string last_trn() const;

 private:
  using Stop = std::shared_ptr<std::atomic<bool>>;

  // `waiting`: a query to answer when the pass ends; `refresh`: only the
  // workout-last cache is wanted.
  bool ask(std::optional<FactorRequest> waiting, std::optional<engine::TrainingParams> training, bool refresh);
  void loop();
  void answer_waiting(const std::vector<FactorRequest>& waiting, const std::string& result);

  // The performance cache: a pass and its boundaries (true when it must
  // stop; waits while a back-test holds the lock, the waiting told so).
  std::string perf_pass(const Stop& stop);
  std::string perf_write(const Stop& stop, const std::filesystem::path& master, const common::json& identity);
  bool boundary(const Stop& stop);
  void note_rows(std::int64_t added, std::chrono::steady_clock::time_point start);
  void push_preparing_all(bool force);

  // The workout-last cache as the second stage of the pass of generation
  // `g`, and its boundary: true when it must stop, also for a newer
  // generation or a close; waits while a back-test holds the lock.
  std::string trn_stage(const Stop& stop, std::int64_t g, const engine::TrainingParams& training, bool warm);
  bool trn_boundary(const Stop& stop, std::int64_t g);

  SourceLinks links_;
  SourceWorker& core_;
  std::function<void(const FactorRequest&)> requeue_;
  Hook build_hook_;
  TrnCacheBuild trn_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  // Under lock_.
  bool running_ = false;
  bool closed_ = false;
  std::int64_t generation_ = 0;
  Stop stop_;
  std::vector<FactorRequest> waiting_;
  std::optional<engine::TrainingParams> trn_params_;  // the workout parameters last asked for
  bool trn_running_ = false;                          // the second stage runs
  bool trn_again_ = false;                            // and is asked for once more
  std::filesystem::path db_path_;                     // noted, never built from
  BuildProgress progress_;
  std::chrono::steady_clock::time_point last_push_{};
  std::string last_build_, last_trn_;
  std::thread thread_;

  std::atomic<std::int64_t> passes_{0}, built_{0}, trn_stages_{0}, trn_built_{0};
};

}  // namespace trv::bridge
