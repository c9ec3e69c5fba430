#pragma once
// The window's supplier of raw-value score presets: five bands cut at the
// quintiles of a raw numeric column over every race with confirmed results
// of the master database.
//
// A request never waits: it is queued on the source's one worker thread
// (trv-preset), which owns the source's read-only connection, its views,
// the previous-race resolution and the answers computed on it. Every
// request ends in exactly one pushed event for its token,
// window.__trvScoreEvent {type "preset", tid, token, bands, else_points} or
// {type "preset_error", tid, token, bands [], else_points ""}, which the page
// passes back to the editing session (score_apply_preset). Nothing is read
// while a job that rewrites the master database holds the job lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/master_reader.hpp"
#include "bridge/parts.hpp"
#include "bridge/source_worker.hpp"
#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "screens/editor/score_presets.hpp"

namespace trv::bridge {

inline constexpr std::string_view SCORE_EVENT_FUNCTION = "__trvScoreEvent";
inline constexpr std::string_view EVENT_PRESET = "preset";
inline constexpr std::string_view EVENT_PRESET_ERROR = "preset_error";
inline constexpr std::string_view NO_ELSE_POINTS = "";
inline constexpr std::string_view PRESET_THREAD = "trv-preset";

// The statement of a column's values in `view` (alias t) over races with
// confirmed results that meet `eval_cond`. `column` and `view` come from the
// catalogue.
std::string values_sql(std::string_view view, std::string_view column, std::string_view eval_cond);

// A column's quintile statistics from its `nulls` missing and its present
// `values`: n, min, max and the least value of the second to fifth of five
// equal-count groups (q1 to q4) in ascending order, missing values first;
// none when a group holds no present value.
std::optional<common::json> quantile_stats(std::int64_t nulls, std::vector<std::int64_t> values);

class PresetQuantileSource final : public PresetSource {
 public:
  explicit PresetQuantileSource(SourceLinks links);
  ~PresetQuantileSource() override;

  // Takes one request without waiting and never fails: true when the
  // computation was queued, false when a blocking job holds the lock or the
  // request could not be queued. Either way one event follows.
  bool request(const PresetRequest& request) override;
  // Closes the connection on the worker and stops it after the queued
  // tasks; false when no worker was ever made. Safe to call twice.
  bool close() override;

  // What the source did, for tests and benchmarks; shown nowhere.
  struct Counters {
    std::int64_t statements = 0;     // quantile statements run
    std::int64_t opened = 0;         // connections opened
    std::int64_t off_thread = 0;     // connections released off their thread
    std::int64_t failures = 0;       // failures recorded
    std::int64_t push_failures = 0;  // events not handed over after two attempts
  };
  Counters counters() const;
  // The kind and message of each failure recorded, in order.
  std::vector<std::string> failure_log() const;

 private:
  struct Answer {
    std::optional<screens::presets::Bands> bands;
    std::string else_points;
  };

  void compute(const std::string& col, const std::string& tid, std::int64_t token);
  std::optional<Answer> answer_for(const std::string& col);
  void invalidate();
  void push(const std::string& tid, std::int64_t token, const std::optional<Answer>& answer);

  // The worker's own state.
  MasterReader reader_;
  bool prev_built_ = false;
  std::optional<engine::ColumnMeta> meta_;
  std::map<std::string, Answer, std::less<>> cache_;
  std::atomic<std::int64_t> statements_{0};

  // Made last, stopped first: its tasks use everything above.
  SourceWorker core_;
};

}  // namespace trv::bridge
