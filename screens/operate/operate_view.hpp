#pragma once
// The operate view of one target race day: the day's races, the saved rules
// with their stage judgement and what each needs before it can be applied,
// the freshness of the data and the race-day material in use. Pure: the page
// API hands in the entry source, the rule list and the material; the texts
// come from the display words.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/odds/odds_board.hpp"
#include "engine/source/prevday_source.hpp"
#include "screens/operate/stage_judge.hpp"

namespace trv::screens::operate {

// The race list met a failure of the source itself.
TRV_IDENTIFIER_ERROR(OperateSourceChanged)

inline const std::vector<std::string> SOURCE_LEVEL_IDENTIFIERS = {"PD_GENERATION_CHANGED", "PD_DB_MISSING", "PD_DB_OPEN",
                                                                  "PD_DB_TARGET", "PD_TABLE_MISSING"};

// A source that answers for the pre-day source of the day and overlays the
// race-day snapshot; destroying it closes the snapshot only.
using WrappedSource = std::unique_ptr<engine::EntrySource>;

// The race-day material of an application or a view: the day's final odds,
// the race-day snapshot, or a refusal. Absent (nullopt) when there is none.
struct RacedayMaterial {
  std::string basis;  // "final" or "raceday"
  std::optional<std::string> asof_time, fetched_at;
  std::string target_date;
  std::optional<std::int64_t> n_odds;
  std::function<std::unique_ptr<engine::OddsProvider>()> make_odds;
  std::function<WrappedSource(engine::DayEntrySource&)> wrap;  // empty for final odds
  // identifier and message of an error record
  std::optional<std::pair<std::string, std::string>> error;
  bool usable() const { return !error.has_value(); }
  static RacedayMaterial failed(std::string identifier, std::string message) {
    RacedayMaterial m;
    m.error = std::pair(std::move(identifier), std::move(message));
    return m;
  }
};

// --- Display helpers ---------------------------------------------------------
std::string start_time_text(const common::json& value);
std::string course_label(const common::json& code);
std::string race_bango_text(const engine::Row* race_row, const std::string& race_id);
// The race number as shown: "11R"; the dash when there is no number.
std::string race_no_text(const std::string& race_no);
std::string bet_label(const common::json& bet_type);
std::string rule_display_name(const common::json& doc);
std::vector<int> umaban_list_of(std::string_view combo);
std::string umaban_text(std::string_view combo);
std::string hhmm_of(const std::optional<std::string>& asof_time);
std::string saved_text_of(const std::optional<std::string>& mtime);
std::string raceday_line(const common::ordered_json& raceday);
std::string basis_note(std::string_view odds_basis);
std::string blocking_labels(const std::vector<std::string>& cols);
std::string bet_text_of(const common::json& elements);
std::string priority_text_of(const common::json& elements, const std::map<std::string, std::string>& index_names,
                             const std::map<std::string, std::string>& index_directions);
std::string alloc_text_of(const common::json& elements, const std::optional<std::string>& mode, bool mask);
std::string rank_direction_text(const common::json& key, const std::map<std::string, std::string>& index_directions);
common::ordered_json freshness_view(const common::ordered_json& freshness);

// The value of a Row cell as JSON (null for an absent cell).
common::json cell_json(const engine::Row& row, std::string_view column);

// --- Rows ------------------------------------------------------------------
common::ordered_json race_rows(engine::EntrySource& source, const std::vector<std::string>& race_ids);

struct LoadedRule {
  bool ok = false;
  common::json doc;
  Judgement judge;
  std::string identifier, message;
};
LoadedRule load_and_judge(const std::string& path, const StageTable& stage_table);

struct RuleEntry {
  std::string path, name;
  std::optional<std::string> mtime;
};
struct RuleRowContext {
  const StageTable* stage_table = nullptr;
  bool mask = false;
  const RacedayMaterial* raceday = nullptr;
  std::optional<bool> index_covered;
  std::map<std::string, std::string> index_names, index_directions;
};
common::ordered_json rule_row(const RuleEntry& entry, const RuleRowContext& context);
common::ordered_json rule_rows(const std::vector<RuleEntry>& entries, const RuleRowContext& context);

common::ordered_json labels(bool training);
common::ordered_json notes();

struct ViewInputs {
  common::ordered_json freshness;  // null without a source
  common::ordered_json build_error, source_error;
  common::ordered_json races = common::ordered_json::array();
  common::ordered_json rules = common::ordered_json::array();
  common::ordered_json fetch, fetch_raceday, key_offer;
  common::ordered_json target_dates = common::ordered_json::array();
  common::ordered_json raceday;  // the snapshot state
  bool mask = false;
  std::vector<std::string> diff_kinds;
};
common::ordered_json view_payload(const ViewInputs& in);

// The target-date choices: value, label (date with its weekday), selected.
common::ordered_json target_date_choices(const std::vector<std::string>& dates, const std::optional<std::string>& target);

}  // namespace trv::screens::operate
