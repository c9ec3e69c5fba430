#pragma once
// The background requests of the editing session as the page API receives
// them: one struct per kind, made of the fields the session checked when it
// built it, handed to the callbacks the API attaches (each only queues the
// request with its query source), and the state of the remaining-race count.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/rules/compiled_rule.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/source/training_params.hpp"
#include "screens/popup/factor_payload.hpp"
#include "screens/popup/factor_popup.hpp"

namespace trv::screens::edit_session {

// The quantile bands of a raw column, for a new score table still without rows.
struct PresetRequest {
  std::string col;
  std::string tid;
  std::int64_t token = 0;
};

// The count of the races the stage-1 tree keeps: the COUNT query with its
// parameters as SQLite binds them, and the tree hash the answer must still
// match.
struct RemainRequest {
  std::string sql;
  std::vector<common::sqlite::Value> params;
  std::int64_t token = 0;
  std::string tree_hash;
};

// One external index file the numbers of a popup read: the row's own
// column, or one that the other conditions read.
struct FactorIndexFile {
  std::string id;
  std::string csv_path;  // empty: not registered
  // The declarations as the index file reader takes them (id, name,
  // direction, sentinel_values), and checked; none when not registered.
  common::json declaration;
  std::optional<engine::IndexMeta> meta;
};

// The other stage-2 conditions of the popup's row as the session judged them.
struct FactorOthers {
  factor::OthersJudged judged;
  bool apply = false;  // asked for with them (the switch's side)
  // The judging rule {rule_format, elements} when they compiled, and
  // whether it reads workout columns.
  std::optional<common::json> rule;
  bool reads_workouts = false;
  // Whether the runners that pass them are worked out first.
  bool applies() const { return apply && judged.n > 0 && rule.has_value(); }
};

// The category form of a popup: the row's comparison and codes, the pick,
// the texts that apply and undo it, and the key of the same request without
// the other conditions (its numbers are kept under that key).
struct FactorCategory {
  std::string cmp;
  std::vector<std::string> initial, pick;
  std::optional<factor::FieldEdit> apply;
  factor::FieldEdit undo;
  std::string key_skip;
};

// The per-value statistics of a stage-2 row, with the page's token handed
// back with the answer.
struct FactorRequest {
  std::int64_t token = 0;
  // Every input the numbers are made of, and the identity of the external
  // index files they read: equal keys, equal numbers.
  std::string key, index_key;

  // The row and what the popup shows of it.
  std::string nid, col, col_label, unit;
  std::string lo_text, hi_text;  // the row's bounds as written
  common::json filters;          // the fixed filter lines of stage 1
  // The row's within-race transform as the row holds it (null for none),
  // and the same typed.
  common::json transform;
  std::optional<engine::Transform> within_race;
  std::optional<FactorCategory> category;  // none: the numeric form

  // What is counted: the races of the race conditions (their query and its
  // parameters, the SQL builders' form), the race-date span, the columns the
  // rule reads and its hold-out, as the back-test would take them.
  std::string race_sql;
  common::json race_params = common::json::array();
  std::pair<std::string, std::string> span;
  engine::ReferencedColumns refs;
  engine::HoldOut oos;
  FactorOthers others;
  std::vector<FactorIndexFile> index_files;  // by id
  // The workout parameters in force: a workout column's views are made
  // with them and the workout-last cache is kept for them. None: the
  // defaults, and no workout-last cache asked for.
  std::optional<engine::TrainingParams> training;
};

// The request callbacks; an empty one takes no request of its kind.
struct Providers {
  std::function<void(const PresetRequest&)> preset = {};
  std::function<void(const RemainRequest&)> remain = {};
  std::function<void(const FactorRequest&)> factor = {};
};

// The state of the remaining-race count, as the snapshot shows it.
enum class RemainPhase { off, computing, ready, unavailable };
// "off", "computing", "ready", "unavailable".
std::string_view remain_phase_text(RemainPhase phase);

}  // namespace trv::screens::edit_session
