/*
 * Answers requests for the value bands of a numeric column, drawn from the quantiles of its values
 * in the database. A request becomes a task handed to core_; compute asks answer_for for the
 * bands, and push sends them as an event carrying the request's tid and token. answer_for serves
 * repeated columns from a cache, which must be dropped together with the connection whenever the
 * database or the workout parameters it rests on change. A column without usable statistics, or a
 * failure on the way, still ends in an event, with empty bands.
 */
#include "bridge/preset_source.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/backtest/gatekeeper.hpp"
#include "engine/catalog/column_directions.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/prev_resolution.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::bridge {

namespace sq = common::sqlite;
using common::json;
using common::ordered_json;
namespace presets = screens::presets;

namespace {

constexpr std::string_view PREV_VIEW = "prev_resolution";
constexpr std::string_view TRAINING_PREFIX = "training_";
constexpr int QUANTILES = 5;

}  // namespace

// The three parts enter the statement as raw SQL, so they must come from the column metadata, as
// in answer_for. The brackets around the condition keep an OR inside it from widening the race
// filter.
std::string values_sql(std::string_view view, std::string_view column, std::string_view eval_cond) {
  return "SELECT t." + std::string(column) + " FROM " + std::string(view) +
         " t WHERE t.race_id IN (SELECT race_id FROM race_meta_hr) AND (" + std::string(eval_cond) + ")";
}

// Missing values are passed as a count and placed ahead of the sorted ones by arithmetic alone.
// The result is empty when there are no values or when any group after the first holds none.
std::optional<json> quantile_stats(std::int64_t nulls, std::vector<std::int64_t> values) {
  const std::int64_t n = nulls + static_cast<std::int64_t>(values.size());
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // NTILE(5) in ascending order, missing values first: the first n % 5
  // groups hold one value more. A group's least value is its first present one.
  const std::int64_t per = n / QUANTILES;
  // For n = 12, per is 2 and extra is 2, so the groups start at 0, 3, 6, 8 and 10, and start(5)
  // gives 12, the end of the last one.
  const std::int64_t extra = n % QUANTILES;
  const auto start = [&](std::int64_t group) { return group * per + std::min(group, extra); };
  json stats = json::object();
  stats["n"] = n;
  stats["min"] = values.front();
  stats["max"] = values.back();
  for (std::int64_t group = 1; group < QUANTILES; ++group) {
    // Positions count the missing values, so nulls is taken off again for the index. With n = 10
    // and 3 nulls, group 1 spans 2 to 3 and its first value is at 3, giving values[0]. With 4
    // nulls that group is wholly missing and the answer is empty.
    const std::int64_t at = std::max(start(group), nulls);
    if (at >= start(group + 1)) return std::nullopt;  // a group with no value
    stats["q" + std::to_string(group)] = values[static_cast<std::size_t>(at - nulls)];
  }
  return stats;
}

PresetQuantileSource::PresetQuantileSource(SourceLinks links)
    : core_(std::string(PRESET_THREAD), std::move(links), [this] { invalidate(); }) {}

// The core is closed before the members are destroyed, since its tasks hold `this`.
PresetQuantileSource::~PresetQuantileSource() { core_.close(); }

bool PresetQuantileSource::request(const PresetRequest& request) {
  // Both callbacks own copies of what they need, because the request may be gone when they run.
  return core_.take([this, tid = request.tid, token = request.token] { push(tid, token, std::nullopt); },
                    [this, request] { compute(request.col, request.tid, request.token); });
}

bool PresetQuantileSource::close() { return core_.close(); }

void PresetQuantileSource::invalidate() {
  reader_.drop();
  // The flag speaks of the dropped connection; left set, the next one would be read without the
  // view being built.
  prev_built_ = false;
  cache_.clear();
}

void PresetQuantileSource::compute(const std::string& col, const std::string& tid, std::int64_t token) {
  std::optional<Answer> answer;
  try {
    answer = answer_for(col);
  } catch (...) {
    core_.fail(std::current_exception());
    // The push below then reports an error, so the requester is not left waiting on this token.
    answer.reset();
  }
  push(tid, token, answer);
}

std::optional<PresetQuantileSource::Answer> PresetQuantileSource::answer_for(const std::string& col) {
  // Both checks come before the cache lookup, or an answer from an older database or older
  // parameters could be served. Changed parameters clear the answers but do not call for a full
  // invalidate.
  if (reader_.drop_if_stale()) invalidate();
  if (reader_.follow_training_params()) cache_.clear();
  if (const auto cached = cache_.find(col); cached != cache_.end()) return cached->second;

  if (!meta_) meta_ = engine::load();
  const engine::ColumnMetaRow* row = meta_->by_logical(col);
  if (row == nullptr || row->col_type != "numeric") return std::nullopt;
  const std::optional<std::string> view = engine::view_of(*row);
  if (!view) return std::nullopt;
  const engine::StatExprs exprs = engine::stat_exprs(*row);

  sq::Connection& conn = reader_.open();
  if (*view == PREV_VIEW && !prev_built_) {
    engine::build_prev_resolution(conn);
    prev_built_ = true;
  }
  // A database without workout tables has no workout views to read.
  if (row->column.starts_with(TRAINING_PREFIX) && !engine::temp_object_exists(conn, "view", *view)) {
    return std::nullopt;
  }
  ++statements_;
  // The values are read and ordered here: a window function over every
  // runner of the database takes seconds.
  sq::Statement st = conn.prepare(values_sql(*view, row->column, exprs.evaluable));
  std::int64_t nulls = 0;
  std::vector<std::int64_t> values;
  while (st.step()) {
    // SQLite types each value and not the column, so the check is made row by row; a single real
    // or text value ends the reading.
    const int type = st.column_type(0);
    if (type == SQLITE_NULL) {
      ++nulls;
    } else if (type == SQLITE_INTEGER) {
      values.push_back(st.column_int64(0));
    } else {
      return std::nullopt;  // not an integer column: no statistics, nothing cached
    }
  }
  const std::optional<json> stats = quantile_stats(nulls, std::move(values));
  if (!stats) return std::nullopt;
  const std::optional<std::string> direction = engine::direction_of(col);
  Answer answer;
  answer.bands = presets::raw_bands(*stats, direction, screens::builder_core::unit_scale_of(row));
  answer.else_points = presets::else_points_for(direction);
  cache_[col] = answer;
  return answer;
}

void PresetQuantileSource::push(const std::string& tid, std::int64_t token, const std::optional<Answer>& answer) {
  try {
    // An answer whose band list is empty counts as an error too. Both event types carry the same
    // keys, so a receiver can read them alike.
    const bool banded = answer && answer->bands && !answer->bands->empty();
    ordered_json event = ordered_json::object();
    event["type"] = banded ? EVENT_PRESET : EVENT_PRESET_ERROR;
    event["tid"] = tid;
    event["token"] = token;
    event["bands"] = ordered_json::array();
    if (banded) {
      for (const presets::Band& band : *answer->bands) event["bands"].push_back(band.to_json());
    }
    event["else_points"] = banded ? answer->else_points : std::string(NO_ELSE_POINTS);
    core_.push(event);
  } catch (...) {
    core_.fail(std::current_exception());
  }
}

// The figures are read one after another, not as one snapshot, so they may be slightly out of step
// while a task runs.
PresetQuantileSource::Counters PresetQuantileSource::counters() const {
  Counters out;
  out.statements = statements_.load();
  out.opened = reader_.opened();
  out.off_thread = reader_.released_off_thread();
  out.failures = core_.failures();
  out.push_failures = core_.push_failures();
  return out;
}

std::vector<std::string> PresetQuantileSource::failure_log() const { return core_.failure_log(); }

}  // namespace trv::bridge
