#pragma once
// The cached operate state of one target race day: the day's pre-day entry
// source (seconds to build: it resolves the previous races of all the day's
// horses) and a private in-memory database with the registered external
// indexes attached, plus the last successful application, unformatted.
//
// Built on the first call that needs it, for the asked or the default day;
// reused while calls ask for no day or the same one; dropped for another
// day, around every import and at shutdown. Every method runs on the
// operate worker, the only thread that touches these connections.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/index/index_attach.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/source/prevday_source.hpp"

namespace trv::bridge {

inline constexpr std::string_view UI_OPERATE_MASTER_MISSING = "UI_OPERATE_MASTER_MISSING";
inline constexpr std::string_view UI_OPERATE_MASTER_BUSY = "UI_OPERATE_MASTER_BUSY";

// What the state reads of the window around it.
struct OperateContext {
  // The lock's reason text while a set-up or differential update holds the
  // job lock; none otherwise.
  std::function<std::optional<std::string>()> import_running;
  std::function<std::filesystem::path()> master_db;
  std::function<std::string()> today;  // local date, YYYY-MM-DD
  std::function<engine::TrainingParams()> training_params;  // none: the engine's defaults
  std::function<std::vector<common::ordered_json>()> index_registry;
};

struct OperateDay {
  std::optional<std::string> target_date;
  std::unique_ptr<engine::PrevDayEntrySource> source;
  std::vector<std::string> dates;  // carded days, newest first
  std::optional<std::pair<std::string, std::string>> error;  // identifier, message
  common::sqlite::Connection index_conn;
  std::unique_ptr<engine::ExternalIndexProvider> index_provider;
  std::vector<engine::IndexMeta> index_meta;
  std::optional<std::pair<std::string, std::string>> index_error;
  std::optional<std::string> index_fingerprint;
};

class OperateState {
 public:
  explicit OperateState(OperateContext context);
  ~OperateState();

  // The state of the day (none: the cached or the default day), built when
  // needed. A refusal while an import runs or without a master database is
  // never cached.
  OperateDay& day(const std::optional<std::string>& target_date);
  // Drops the kept result and, unless `keep_source`, the state.
  void reset(bool keep_source);
  bool has_state() const { return cached_ != nullptr || kept_.has_value(); }

  // Attaches the indexes again when the registry changed.
  OperateDay& index_current(OperateDay& day);
  // Whether the indexes have a row for a JRA race of the day (none: unknown).
  std::optional<bool> index_covered(OperateDay& day);
  // The JRA races among `race_ids`, in order (an unreadable race stays).
  std::vector<std::string> jra_race_ids(engine::DayEntrySource& source, const std::vector<std::string>& race_ids);

  // The last successful application, unformatted.
  std::optional<common::ordered_json>& kept() { return kept_; }

  // The registry fingerprint: SHA-256 of the canonical JSON of its rows, each
  // with its CSV file's size and modification time.
  static std::string fingerprint(const std::vector<common::ordered_json>& rows);

 private:
  void attach_indexes(OperateDay& day);
  std::unique_ptr<OperateDay> build(const std::optional<std::string>& target_date);

  OperateContext context_;
  std::unique_ptr<OperateDay> cached_;
  OperateDay transient_;  // the refusals that are never cached
  std::optional<common::ordered_json> kept_;
};

}  // namespace trv::bridge
