#pragma once
// The window's per-value statistics source: a background builder
// (trv-factor-build) that keeps the per-horse performance cache of the
// master database up to date, and a query worker (trv-factor) that answers
// the popup of the rule editor from it and pushes each answer as
// window.__trvFactorEvent.
//
// The builder never holds the job lock: it reads the holder at every chunk
// boundary, stops for a set-up or an update and pauses during a back-test.
// The cache file is written through an attached temporary file and moved
// over the old one when whole, so a reader sees either the old file or the
// new one, never a half-built one.
//
// The worker keeps its read-only connection, the frequency table of the last
// request and, per popup token, the material from which slider moves and
// typed bounds are answered without a database (held_for).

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

inline constexpr std::int64_t FACTOR_CACHE_FORMAT = 1;
inline constexpr std::int64_t FACTOR_CACHE_VERSION = 1;
inline constexpr std::string_view FACTOR_CACHE_SUFFIX = ".factor_perf.sqlite";
inline constexpr std::string_view FACTOR_WRITE_ALIAS = "trv_fs_out";
inline constexpr std::string_view FACTOR_READ_ALIAS = "trv_fs_cache";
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

// The performance cache of a master database, in the data folder's
// cache/derived: "<path key>_<file name>.factor_perf.sqlite".
std::filesystem::path factor_cache_path(const std::filesystem::path& master);
// Null when the cache file is whole and made from the database of this
// identity; else the word of the first failed check (format, version, k,
// source, columns, rows, unreadable).
std::optional<std::string> cache_verdict(const std::filesystem::path& path, const common::json& identity);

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
  // `build_hook`, for tests only: called at each chunk boundary of a build
  // with the chunks done so far.
  explicit FactorStatsSource(SourceLinks links, std::function<void(std::int64_t)> build_hook = {});
  ~FactorStatsSource() override;

  // Queues one query of the editor's request; false (with a factor_error
  // pushed) when the token is no integer or the query could not be queued.
  bool request(const FactorRequest& request) override;
  // Signals the running pass of this token to stop; whether one ran.
  bool cancel_apply(std::int64_t token);
  // The material of a numeric popup opened with this token, or null.
  std::shared_ptr<const screens::factor::Held> held_for(const common::json& token) const;

  // Asks for a build pass and returns at once: true when a pass is running
  // or was started. The entry the home screen calls after an import.
  bool schedule_build();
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
  };
  Counters counters() const;
  std::vector<std::string> failure_log() const;
  // The result of the last finished pass ("" before the first).
  std::string last_build() const;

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

  // Builder.
  bool ask_pass(std::optional<Waiting> waiting);
  void build_loop();
  std::string build_pass(const std::shared_ptr<std::atomic<bool>>& stop);
  // True when the pass must stop; waits while a back-test holds the lock.
  bool boundary(const std::shared_ptr<std::atomic<bool>>& stop, const std::vector<Waiting>* waiting_copy);
  void push_preparing(std::int64_t token, bool with_progress);
  void push_preparing_all(bool force);
  void answer_waiting(const std::vector<Waiting>& waiting, const std::string& result);

  // Worker.
  void query(std::int64_t token, const common::json& request);
  void compute(std::int64_t token, const common::json& request);
  struct TableAnswer;
  TableAnswer frequency(std::int64_t token, const common::json& request);
  void invalidate();
  // The frequency query's rows, counted from the runners held in memory
  // (loaded from the attached cache when first needed).
  std::vector<screens::factor::QueryRow> counted_rows(common::sqlite::Connection& conn,
                                                      const screens::factor::FreqArgs& args,
                                                      const engine::ColumnMetaRow* row, const std::string& col,
                                                      bool category, const std::string& perf_stamp);
  // Which runners pass the other filter conditions, into trv_fs_pass
  // (kept while the request's key is unchanged). Its end: "ok",
  // "superseded", "apply_busy" (with the holder), "cancelled", "stopped"
  // or "index" (with the identifier).
  struct Applied {
    std::string end;
    std::string identifier;
    std::optional<std::string> holder;
  };
  Applied apply_others(std::int64_t token, const common::json& request, const std::string& race_sql,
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

  // Build state, under build_lock_.
  mutable std::mutex build_lock_;
  std::condition_variable build_wake_;
  bool running_ = false;
  bool closed_ = false;
  std::int64_t generation_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<Waiting> waiting_;
  Progress progress_;
  std::chrono::steady_clock::time_point last_push_{};
  std::string last_build_;
  std::thread build_thread_;
  std::atomic<std::int64_t> passes_{0}, built_{0};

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
  std::string cached_key_;
  std::shared_ptr<const void> cached_table_;  // FreqTable or CatFreqTable
  std::optional<std::string> cached_notice_;
  bool cached_category_ = false;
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
