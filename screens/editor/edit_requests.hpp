#pragma once
// The background requests of the editing session as the page API receives
// them: one struct per kind, handed to the callbacks the API attaches (each
// only queues the request with its query source), and the state of the
// remaining-race count.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"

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

// The per-value statistics of a stage-2 row: the worker's request record and
// the page's token, handed back with the answer.
struct FactorRequest {
  common::json request;
  common::json token;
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
