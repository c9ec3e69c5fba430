#pragma once
// The inputs of an operate application gathered for one race day, as the
// window and trv_operatectl both gather them: the day's pre-day entry
// source with the registered external indexes, the JRA races of the card,
// the race-day material (the final odds once the day is settled, else the
// day's race-day snapshot) and the application of one saved rule with the
// window's own checks before it.
//
// Nothing here keeps anything between calls or starts a thread: the window
// caches the day on its operate worker (bridge/operate_state), the tool
// builds it once. Every connection is opened, used and closed on the
// caller's thread.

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
#include "engine/source/prevday_source.hpp"
#include "screens/operate/operate_view.hpp"

namespace trv::screens::operate {

inline constexpr std::string_view UI_OPERATE_MASTER_MISSING = "UI_OPERATE_MASTER_MISSING";
inline constexpr std::string_view UI_OPERATE_MASTER_BUSY = "UI_OPERATE_MASTER_BUSY";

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

  // Closes the source and the index connection; a failure to close either
  // is written to the crash log.
  void close() noexcept;
};

// The day of `master` (none asked: the default day for `today`): its
// carded dates, its pre-day source and the indexes of `registry`. A
// refusal of the source is held in `error` (OPERATE_NO_RACES for a day
// without races), as is any other failure (also written to the crash log).
std::unique_ptr<OperateDay> build_day(const std::filesystem::path& master, const std::optional<std::string>& target_date,
                                      const std::string& today, const engine::TrainingParams& training_params,
                                      const std::vector<common::ordered_json>& registry);

// Attaches the indexes of `registry` to the day again.
void attach_indexes(OperateDay& day, const std::vector<common::ordered_json>& registry);

// The registry fingerprint: SHA-256 of the canonical JSON of its rows, each
// with its CSV file's size and modification time.
std::string index_fingerprint(const std::vector<common::ordered_json>& registry);

// Whether the indexes have a row for a JRA race of the day (none: unknown).
std::optional<bool> index_covered(OperateDay& day);

// The JRA races among `race_ids`, in order (an unreadable race stays).
std::vector<std::string> jra_race_ids(engine::DayEntrySource& source, const std::vector<std::string>& race_ids);

// The race-day snapshot file of the day (YYYY-MM-DD) in the data folder.
std::filesystem::path snapshot_path(const std::filesystem::path& workdir, const std::string& date);

// The snapshot state of the day: null, a record, or an error record.
common::ordered_json raceday_state(const std::filesystem::path& snapshot, const std::string& date);

// Opens a second read-only connection to the master for the final odds;
// none when it may not be read now (an import running) or cannot be opened.
using FinalConnection = std::function<std::optional<common::sqlite::Connection>()>;

// The master opened read-only for the final odds; none (the failure written
// to the crash log) when it cannot be.
std::optional<common::sqlite::Connection> open_final_connection(const std::filesystem::path& master);

// The race-day material of the day: its final odds when every JRA race has
// results and a win board can be read, else its snapshot, else none (or,
// on a settled day, OPERATE_DAY_NO_SUPPLY). `state` keeps the snapshot
// state once read, for a caller that shows it too.
std::optional<RacedayMaterial> raceday_material(const OperateDay& day, const std::filesystem::path& snapshot,
                                                const FinalConnection& open_final, std::optional<common::ordered_json>& state);

// What an application reads beside the day.
struct DayApplyInputs {
  std::string path;  // the rule file
  std::filesystem::path rules_dir;
  std::vector<common::ordered_json> registry;  // the registered indexes
  const RacedayMaterial* raceday = nullptr;
  // Only a rule file of the rules folder (the window's gate; a file
  // elsewhere is refused before anything is read).
  bool rules_folder_only = true;
  // Writes the operate record into the rule file (the window always does).
  bool record = true;
};

// The rule of `in.path` applied to the day's JRA races as the window applies
// it: the rules-folder gate, the race-date check, the stage table and the
// catalogue of the registered indexes. `result` is the application result
// (unformatted) or a rejection; a day without a source answers its build
// error. `applied`: the application itself ran (the checks before it passed).
struct DayApplication {
  common::ordered_json result;
  bool applied = false;
};
DayApplication apply_to_day(OperateDay& day, const DayApplyInputs& in);

}  // namespace trv::screens::operate
