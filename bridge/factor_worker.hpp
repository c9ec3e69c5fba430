#pragma once
// The query worker of the per-value statistics: it answers the popup of the
// rule editor from the performance cache (asking the builder for it when it
// is missing or invalid) and pushes each answer as window.__trvFactorEvent.
// Within a request it may first work out two stages over the races of the
// analysis period: the row's within-race transform, and which runners pass
// the other filter conditions; both can be cancelled from the page and stop
// for a newer request or a job that needs the database.
//
// Everything here belongs to the worker's thread (trv-factor, a
// SourceWorker): the read-only connection and its temporary tables, the
// frequency table of the last request, the runner values and populations
// read last, the attached index files and the workout views. Only the
// worker's tasks call it, and its invalidation runs there too (or once the
// thread has ended); what the page's threads see goes through the board.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/factor_board.hpp"
#include "bridge/factor_indexes.hpp"
#include "bridge/factor_trn_views.hpp"
#include "bridge/master_reader.hpp"
#include "bridge/parts.hpp"
#include "bridge/source_worker.hpp"
#include "common/json.hpp"
#include "screens/popup/factor_freq.hpp"
#include "screens/popup/factor_popup.hpp"
#include "screens/popup/factor_runners.hpp"
#include "screens/popup/factor_sql.hpp"

namespace trv::engine {
struct ColumnMetaRow;
struct Population;
}

namespace trv::bridge {

class FactorBuilder;

// Columns whose runner values the worker keeps (a few MB each), and
// populations (with and without the warm-up, per span).
inline constexpr std::size_t COLUMN_LIMIT = 16;
inline constexpr std::size_t POPULATION_LIMIT = 4;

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

class FactorWorker {
 public:
  FactorWorker(SourceLinks links, SourceWorker& core, FactorBuilder& builder, FactorBoard& board);
  FactorWorker(const FactorWorker&) = delete;
  FactorWorker& operator=(const FactorWorker&) = delete;

  // One request, answered by one final event (none for a close).
  void query(const FactorRequest& request);
  // Drops the connection and everything read from it.
  void invalidate();

 private:
  // A frequency table of either form.
  using Table =
      std::variant<std::shared_ptr<const screens::factor::FreqTable>, std::shared_ptr<const screens::factor::CatFreqTable>>;
  // The table of a request, or why there is none: a reason word, with the
  // identifier or the job lock's holder that goes with it.
  struct TableAnswer {
    std::optional<Table> table;
    std::optional<std::string> notice;
    std::string reason;
    std::string identifier;
    std::optional<std::string> holder;
  };
  // How a stage over the races ended: "ok", "superseded", "apply_busy"
  // (with the holder), "cancelled", "stopped" or "index" (with the
  // identifier).
  struct Staged {
    std::string end;
    std::string identifier;
    std::optional<std::string> holder;
  };

  void compute(const FactorRequest& request);
  // The answer when there is no table.
  void push_failure(const FactorRequest& request, const TableAnswer& got);
  // The payload of each form; none for a numeric one without bins.
  common::ordered_json category_payload(const FactorRequest& request, const screens::factor::CatFreqTable& table,
                                        const std::optional<std::string>& notice,
                                        const common::ordered_json& others_view) const;
  std::optional<common::ordered_json> numeric_payload(const FactorRequest& request, const Table& table,
                                                      const std::optional<std::string>& notice,
                                                      const common::ordered_json& others_view);
  // The frequency table of a request, read in phases over one context;
  // each phase answers whether the reading goes on (else the context holds
  // the answer): the table kept or the cache not whole, the connection's
  // views, the previous races, the analysis period's races and the index
  // files, the two stages, the rows counted.
  struct Pass;
  TableAnswer frequency(const FactorRequest& request);
  bool find_cache(Pass& pass);
  common::sqlite::Connection& open_views(Pass& pass);
  bool prepare_prev(Pass& pass, common::sqlite::Connection& conn);
  bool analysis_races(Pass& pass, common::sqlite::Connection& conn);
  bool run_stages(Pass& pass);
  bool read_rows(Pass& pass, common::sqlite::Connection& conn, std::vector<screens::factor::QueryRow>& rows);
  // The connection's views for the request's race query.
  void prepare_views(common::sqlite::Connection& conn, const std::string& race_sql);
  // The frequency query's rows, counted from the runners held in memory
  // (loaded from the attached cache when first needed).
  std::vector<screens::factor::QueryRow> counted_rows(common::sqlite::Connection& conn,
                                                      const screens::factor::FreqArgs& args,
                                                      const engine::ColumnMetaRow* row, const std::string& col,
                                                      bool category, const std::string& perf_stamp,
                                                      const std::string& trn_stamp);
  // Makes the workout views those of the request's parameters.
  void match_training(const FactorRequest& request);
  // Which runners pass the other filter conditions, into trv_fs_pass (kept
  // while the request's key is unchanged).
  Staged apply_others(const FactorRequest& request, const common::json& identity, const screens::factor::FreqArgs& args,
                      const FactorBoard::Signal& cancel);
  // The values of the row's within-race transform for every race of the
  // analysis period, into trv_fs_tx (kept while the request's key is
  // unchanged).
  Staged transform_values(const FactorRequest& request, const screens::factor::FreqArgs& args,
                          const FactorBoard::Signal& cancel);
  // Before each race of a stage: its end when it must halt, else none, with
  // the progress pushed at most once a second (the first race always).
  std::optional<Staged> stage_step(const FactorRequest& request, const std::atomic<bool>& cancel, std::string_view head,
                                   std::size_t k, std::size_t total, std::chrono::steady_clock::time_point& last_push);
  // Reads and attaches the request's external index files unless attached
  // under the same key; (reason, identifier) of the first that fails.
  std::optional<std::pair<std::string, std::string>> attach_indexes(const FactorRequest& request);
  void keep_numbers(const FactorRequest& request, const std::string& key, const std::string& stamps,
                    const Table& table, const std::optional<std::string>& notice);

  SourceLinks links_;
  SourceWorker& core_;
  FactorBuilder& builder_;
  FactorBoard& board_;

  MasterReader reader_;
  bool view_ready_ = false;
  bool headcount_ready_ = false;
  bool prev_ready_ = false;
  std::string verified_;  // the cache file and database last found to agree
  WorkoutViews workouts_{reader_, builder_, board_.tallies()};
  // The table of the last request, under its key, with its notice.
  struct Cached {
    std::string key;
    Table table;
    std::optional<std::string> notice;
  };
  std::optional<Cached> cached_;
  // The last numeric payload, for the table it was made from and the
  // request's other inputs, with its held material.
  struct Shown {
    Table table;
    std::string key;
    std::shared_ptr<const screens::factor::Held> held;
    common::ordered_json payload;
  };
  std::optional<Shown> shown_;
  // Made after the reader, gone before it: the provider reads through the connection.
  IndexAttachments indexes_;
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
};

}  // namespace trv::bridge
