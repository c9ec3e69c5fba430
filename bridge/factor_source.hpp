#pragma once
// The window's per-value statistics source: a background builder
// (trv-factor-build) that keeps two cache files of the master database up
// to date, and a query worker (trv-factor) that answers the popup of the
// rule editor from them and pushes each answer as window.__trvFactorEvent.
//
// The builder's pass makes the per-horse performance cache; a pass that
// leaves it whole goes on to the workout-last cache: the chosen last workout
// of every runner for the current workout parameters, copied from the
// connection's workout-last views, which are slow to evaluate.
//
// The builder never holds the job lock: it reads the holder at every chunk
// boundary, stops for a set-up or an update and pauses during a back-test.
// Each cache file is written through an attached temporary file and moved
// over the old one when whole, so a reader sees either the old file or the
// new one, never a half-built one.
//
// The worker keeps its read-only connection, the frequency table of the last
// request and, per popup token, the material from which slider moves and
// typed bounds are answered without a database (held_for). A workout column
// is read from the workout cache when it is valid for the database, the
// parameters and the views' definitions, else from the views themselves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/master_reader.hpp"
#include "bridge/parts.hpp"
#include "bridge/source_worker.hpp"
#include "common/json.hpp"
#include "screens/popup/factor_freq.hpp"
#include "screens/popup/factor_payload.hpp"
#include "screens/popup/factor_popup.hpp"
#include "screens/popup/factor_runners.hpp"
#include "screens/popup/factor_sql.hpp"

namespace trv::engine {
class ExternalIndexProvider;
struct ColumnMetaRow;
struct Population;
}

namespace trv::bridge {

inline constexpr std::string_view FACTOR_EVENT_FUNCTION = "__trvFactorEvent";
inline constexpr std::string_view EVENT_FACTOR = "factor";
inline constexpr std::string_view EVENT_FACTOR_ERROR = "factor_error";
inline constexpr std::string_view EVENT_FACTOR_BUSY = "factor_busy";
inline constexpr std::string_view EVENT_FACTOR_PREPARING = "factor_preparing";
inline constexpr std::string_view EVENT_FACTOR_APPLYING = "factor_applying";
inline constexpr std::string_view EVENT_FACTOR_CANCELLED = "factor_cancelled";
inline constexpr std::string_view FACTOR_THREAD = "trv-factor";
inline constexpr std::string_view FACTOR_BUILD_THREAD = "trv-factor-build";
inline constexpr std::string_view FACTOR_VIEW_THREAD = "trv-factor-view";  // a workout view read for the build

inline constexpr std::int64_t FACTOR_CACHE_FORMAT = 1;
inline constexpr std::int64_t FACTOR_CACHE_VERSION = 1;
inline constexpr std::string_view FACTOR_CACHE_SUFFIX = ".factor_perf.sqlite";
inline constexpr std::string_view FACTOR_WRITE_ALIAS = "trv_fs_out";
inline constexpr std::string_view FACTOR_READ_ALIAS = "trv_fs_cache";
inline constexpr std::int64_t FACTOR_TRN_FORMAT = 1;
inline constexpr std::int64_t FACTOR_TRN_VERSION = 1;
inline constexpr std::string_view FACTOR_TRN_SUFFIX = ".trn_last.sqlite";
inline constexpr std::string_view FACTOR_TRN_WRITE_ALIAS = "trv_fs_trn_out";
inline constexpr std::string_view FACTOR_TRN_ALIAS = "trv_fs_trn";
inline constexpr std::string_view TRN_SWAP_PREFIX = "trv_fs_sw_";
inline constexpr std::int64_t FACTOR_BUILD_CHUNK_RACES = 2000;
inline constexpr std::chrono::milliseconds BUILD_POLL{1000};
inline constexpr std::chrono::nanoseconds PREPARING_EVERY{1000000000};
inline constexpr int FACTOR_COUNT_PROGRESS_N = 10000;
inline constexpr std::size_t FACTOR_WARM_CHUNK_BYTES = 8388608;
inline constexpr std::size_t HELD_LIMIT = 2;
// Columns whose runner values the worker keeps (a few MB each), and
// populations (with and without the warm-up, per span).
inline constexpr std::size_t COLUMN_LIMIT = 16;
inline constexpr std::size_t POPULATION_LIMIT = 4;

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

// How a workout column was read: the workout cache, the views, or (for the
// other conditions) the views redefined over copies of the cache's tables.
inline constexpr std::string_view TRN_READ_CACHE = "cache";
inline constexpr std::string_view TRN_READ_VIEW = "view";
inline constexpr std::string_view TRN_READ_SWAP = "swap";

// The performance cache of a master database, in the data folder's
// cache/derived: "<path key>_<file name>.factor_perf.sqlite".
std::filesystem::path factor_cache_path(const std::filesystem::path& master);
// Null when the cache file is whole and made from the database of this
// identity; else the word of the first failed check (format, version, k,
// source, columns, rows, unreadable).
std::optional<std::string> cache_verdict(const std::filesystem::path& path, const common::json& identity);
// The workout-last cache beside it: "<path key>_<file name>.trn_last.sqlite".
std::filesystem::path trn_cache_path(const std::filesystem::path& master);
// The same for the workout-last cache, made for these workout parameters
// (canonical JSON) and this template digest: format, version, template,
// training_params, source, columns, rows, unreadable.
std::optional<std::string> trn_verdict(const std::filesystem::path& path, const common::json& identity,
                                       const std::string& params, const std::string& template_sha256);
// The SHA-256 (lower-case hex) of the definitions of the connection's two
// workout-last views: each view's name and SQL text, in name order, joined
// by newlines. None when the views are missing.
std::optional<std::string> trn_template_digest(common::sqlite::Connection& conn);

// The few things last used, by key: the least recently used goes first.
template <class T>
class Recent {
 public:
  explicit Recent(std::size_t limit) : limit_(limit) {}
  std::shared_ptr<const T> find(const std::string& key) const {
    for (const auto& [k, v] : items_) {
      if (k == key) return v;
    }
    return nullptr;
  }
  void put(const std::string& key, std::shared_ptr<const T> value) {
    std::erase_if(items_, [&](const auto& item) { return item.first == key; });
    items_.emplace_back(key, std::move(value));
    while (items_.size() > limit_) items_.pop_front();
  }
  void clear() { items_.clear(); }

 private:
  std::size_t limit_;
  std::deque<std::pair<std::string, std::shared_ptr<const T>>> items_;
};

class FactorStatsSource final : public FactorSource {
 public:
  // `build_hook` and `trn_hook`, for tests only: called at each boundary of
  // the performance build with the rows done so far, and at each chunk
  // boundary of the workout-last build with the chunks done so far.
  explicit FactorStatsSource(SourceLinks links, std::function<void(std::int64_t)> build_hook = {},
                             std::function<void(std::int64_t)> trn_hook = {});
  ~FactorStatsSource() override;

  // Queues one query of the editor's request; false (with a factor_error
  // pushed) when the token is no integer or the query could not be queued.
  bool request(const FactorRequest& request) override;
  // Signals the running pass of this token to stop; whether one ran.
  bool cancel_apply(std::int64_t token);
  // The material of a numeric popup opened with this token, or null.
  std::shared_ptr<const screens::factor::Held> held_for(const common::json& token) const;

  // Asks for a build pass and returns at once: true when a pass is running
  // or was started. The entry the home screen calls after an import. The
  // pass always works on the active master database (`db_path` is only
  // noted); given workout parameters (normal form) are kept and decide the
  // workout-last cache that follows a pass that left the performance cache
  // whole.
  bool schedule_build(const std::filesystem::path& db_path = {}, const common::json& training_params = nullptr);
  // The query worker's call when a cache is missing or invalid: with a token
  // the query waits for the pass and gets one answer when it ends; without,
  // only the workout-last cache is to be refreshed and nothing answers. The
  // request's `trn` is kept as schedule_build keeps its parameters.
  bool ensure_build(std::optional<std::int64_t> token, const common::json& request);
  // Stops a running pass at its next boundary; false when none runs.
  bool stop_build();
  // Stops the builder and the worker; waiting queries get no answer.
  bool close() override;

  // Leftover temporary files of earlier writers removed; how many.
  std::size_t cleanup_leftovers();

  struct Counters {
    std::int64_t passes = 0;      // build passes run
    std::int64_t built = 0;       // passes that wrote a cache
    std::int64_t table_reads = 0; // frequency queries run
    std::int64_t failures = 0;
    std::int64_t trn_stages = 0;  // workout-last builds run
    std::int64_t trn_built = 0;   // those that wrote a cache
    // Workout columns read from the workout cache and from the views, and
    // swaps of the cache in for the other conditions.
    std::int64_t trn_cache_reads = 0, trn_view_reads = 0, trn_swaps = 0;
  };
  Counters counters() const;
  std::vector<std::string> failure_log() const;
  // The result of the last finished pass ("" before the first), and of the
  // last workout-last build.
  std::string last_build() const;
  std::string last_trn() const;

 private:
  struct Waiting {
    std::int64_t token;
    common::json request;
  };
  struct Progress {
    std::int64_t done = 0, total = 0;
    std::optional<std::int64_t> sec;
    bool paused = false;
  };

  // Builder. `params`: canonical workout parameters to keep; `refresh`: a
  // query without token that only wants the workout-last cache.
  bool ask_pass(std::optional<Waiting> waiting, std::optional<std::string> params, bool refresh);
  void build_loop();
  std::string build_pass(const std::shared_ptr<std::atomic<bool>>& stop);
  // True when the pass must stop; waits while a back-test holds the lock.
  bool boundary(const std::shared_ptr<std::atomic<bool>>& stop, const std::vector<Waiting>* waiting_copy);
  // The workout-last cache for the parameters `params` (canonical JSON),
  // as the second stage of the pass of generation `g`.
  std::string trn_stage(const std::shared_ptr<std::atomic<bool>>& stop, std::int64_t g, const std::string& params,
                        bool warm);
  std::string trn_write(const std::shared_ptr<std::atomic<bool>>& stop, std::int64_t g, const std::string& params,
                        bool warm);
  // True when the second stage must stop (also for a newer generation or a
  // close); waits while a back-test holds the lock, without pushing.
  bool trn_boundary(const std::shared_ptr<std::atomic<bool>>& stop, std::int64_t g);
  void push_preparing(std::int64_t token, bool with_progress);
  void push_preparing_all(bool force);
  void answer_waiting(const std::vector<Waiting>& waiting, const std::string& result);

  // Worker.
  void query(std::int64_t token, const common::json& request);
  void compute(std::int64_t token, const common::json& request);
  struct TableAnswer;
  TableAnswer frequency(std::int64_t token, const common::json& request);
  void invalidate();
  // Makes the connection's workout views those of `wanted` (canonical JSON
  // of the parameters; null for the defaults). A change removes the swap,
  // the template digest and the values read through the views.
  void match_training(const common::json& wanted);
  // The canonical JSON of the parameters the connection's workout views have.
  std::string views_params() const;
  // The template digest of the connection's workout views, taken once.
  const std::optional<std::string>& views_template();
  // The workout cache's file and its stamp when it is valid for this
  // database, the connection's parameters and its views; else none.
  std::optional<std::string> valid_trn_cache(const common::json& identity);
  // The views redefined over copies of the workout cache's tables when the
  // cache is valid (TRN_READ_SWAP), else left to be read (TRN_READ_VIEW).
  std::string_view swap_in(const common::json& identity);
  // The frequency query's rows, counted from the runners held in memory
  // (loaded from the attached cache when first needed).
  std::vector<screens::factor::QueryRow> counted_rows(common::sqlite::Connection& conn,
                                                      const screens::factor::FreqArgs& args,
                                                      const engine::ColumnMetaRow* row, const std::string& col,
                                                      bool category, const std::string& perf_stamp,
                                                      const std::string& trn_stamp);
  // Which runners pass the other filter conditions, into trv_fs_pass
  // (kept while the request's key is unchanged). Its end: "ok",
  // "superseded", "apply_busy" (with the holder), "cancelled", "stopped"
  // or "index" (with the identifier).
  struct Applied {
    std::string end;
    std::string identifier;
    std::optional<std::string> holder;
  };
  Applied apply_others(std::int64_t token, const common::json& request, const common::json& identity,
                       const std::string& race_sql,
                       const common::json& race_params, const std::string& cutoff, const std::string& boundary,
                       const std::shared_ptr<std::atomic<bool>>& cancel);
  // The values of the row's within-race transform for every race of the
  // analysis period, into trv_fs_tx (kept while the request's key is
  // unchanged). Its end as for apply_others.
  Applied transform_values(std::int64_t token, const common::json& request, const std::string& race_sql,
                           const common::json& race_params, const std::string& cutoff, const std::string& boundary,
                           const std::shared_ptr<std::atomic<bool>>& cancel);
  // Before each race of a stage: its end when it must halt, else none, with
  // the progress pushed at most once a second (the first race always).
  std::optional<Applied> stage_step(std::int64_t token, const std::atomic<bool>& cancel, const std::string& nid,
                                    const std::string& col, std::string_view head, std::size_t k, std::size_t total,
                                    std::chrono::steady_clock::time_point& last_push);
  void push_applying(std::int64_t token, const std::string& nid, const std::string& col, std::string_view head,
                     std::size_t done, std::size_t total);
  bool is_closed() const;
  // Reads and attaches the request's external index files unless attached
  // under the same key; (reason, identifier) of the first that fails.
  std::optional<std::pair<std::string, std::string>> attach_indexes(std::int64_t token, const common::json& request);
  void push_error(std::int64_t token, std::string_view reason, const std::string& text);
  void push_busy(std::int64_t token, const std::optional<std::string>& holder);
  void push(const common::ordered_json& event);
  void keep_held(std::shared_ptr<const screens::factor::Held> held);

  SourceLinks links_;
  std::function<void(std::int64_t)> build_hook_;
  std::function<void(std::int64_t)> trn_hook_;

  // Build state, under build_lock_.
  mutable std::mutex build_lock_;
  std::condition_variable build_wake_;
  bool running_ = false;
  bool closed_ = false;
  std::int64_t generation_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<Waiting> waiting_;
  std::optional<std::string> trn_params_;  // the workout parameters last asked for
  bool trn_running_ = false;               // the second stage runs
  bool trn_again_ = false;                 // and is asked for once more
  std::filesystem::path db_path_;          // noted, never built from
  Progress progress_;
  std::chrono::steady_clock::time_point last_push_{};
  std::string last_build_, last_trn_;
  std::thread build_thread_;
  std::atomic<std::int64_t> passes_{0}, built_{0}, trn_stages_{0}, trn_built_{0};

  // Newest token and the running pass's cancel signal.
  std::atomic<std::int64_t> latest_{INT64_MIN};
  mutable std::mutex apply_lock_;
  std::int64_t apply_token_ = INT64_MIN;
  std::shared_ptr<std::atomic<bool>> apply_cancel_;

  // Held material, under held_lock_.
  mutable std::mutex held_lock_;
  std::deque<std::shared_ptr<const screens::factor::Held>> held_;

  // The worker's own state.
  MasterReader reader_;
  bool view_ready_ = false;
  bool headcount_ready_ = false;
  bool prev_ready_ = false;
  bool blocked_ = false;
  std::string verified_;  // the cache file and database last found to agree
  std::string trn_verified_;  // the same for the workout cache, its parameters and views
  // The workout views' template digest (taken once per making of the views)
  // and the swap in place: the parameters and the cache file's stamp.
  bool template_taken_ = false;
  std::optional<std::string> template_;
  struct Swap {
    std::string params, stamp;
  };
  std::optional<Swap> swap_;
  std::atomic<std::int64_t> trn_cache_reads_{0}, trn_view_reads_{0}, trn_swaps_{0};
  std::string cached_key_;
  std::shared_ptr<const void> cached_table_;  // FreqTable or CatFreqTable
  std::optional<std::string> cached_notice_;
  bool cached_category_ = false;
  // The last numeric payload, for the table it was made from and the
  // request's other inputs, with its held material.
  struct Shown {
    std::shared_ptr<const void> table;
    std::string key;
    std::shared_ptr<const screens::factor::Held> held;
    common::ordered_json payload;
  };
  std::optional<Shown> shown_;
  std::atomic<std::int64_t> table_reads_{0};
  // External index columns attached to the connection, with the bins and
  // value window of each, while their key is unchanged.
  std::string index_key_;
  std::unique_ptr<engine::ExternalIndexProvider> index_provider_;
  std::map<std::string, screens::factor::Bins> index_bins_;
  std::map<std::string, std::optional<screens::factor::Window>> index_windows_;
  std::vector<common::json> index_rows_;  // the registry rows attached
  std::string pass_key_;  // the request key trv_fs_pass was filled for
  std::string tx_key_;    // the request key trv_fs_tx was filled for
  std::optional<screens::factor::ApplyOutcome> outcome_;  // of the last application
  // The performance cache in memory, for the file stamp it was read from,
  // the runner values of the columns counted last and the populations of
  // the last spans.
  std::shared_ptr<const screens::factor::RunnerTable> runners_;
  std::string runners_stamp_;
  Recent<screens::factor::ColumnValues> columns_{COLUMN_LIMIT};
  std::int64_t tx_fills_ = 0;  // fillings of trv_fs_tx: transformed values belong to one
  Recent<engine::Population> populations_{POPULATION_LIMIT};

  // Made last, stopped first: its tasks use everything above.
  SourceWorker core_;
};

}  // namespace trv::bridge
