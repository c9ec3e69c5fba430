#pragma once
// Applying one saved rule to a race day: the bets the rule would place,
// race by race, determined exactly as the back-test does (the same compiled
// rule, bets_for_race and allocation). Nothing is voted.
//
// All or nothing: a rule that cannot be evaluated is refused before any
// race; the first race that fails stops the application, and no partial
// table is ever returned. A completed application appends an operate record
// to the rule file's trial ledger under the rules folder's lock, so records
// of concurrent applications and editor saves are never lost.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/index/index_attach.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "screens/operate/operate_view.hpp"

namespace trv::screens::operate {

inline constexpr std::string_view OPERATE_KIND = "operate";

struct ApplyInputs {
  std::string path;
  engine::DayEntrySource* source = nullptr;  // the pre-day source of the day
  engine::OddsProvider* odds_provider = nullptr;  // the refusing provider of pre-day data
  std::optional<std::vector<std::string>> race_ids;  // every race of the source when absent
  std::optional<std::filesystem::path> rules_dir;   // the data folder's when absent
  const StageTable* stage_table = nullptr;           // the default table when absent
  const engine::ColumnMeta* meta = nullptr;          // the static catalogue when absent
  const RacedayMaterial* raceday = nullptr;
  engine::ExternalIndexProvider* index_provider = nullptr;
  std::vector<engine::IndexMeta> index_meta;
  std::set<std::string, std::less<>> ignore_race_cond_cols = {"date"};
  std::optional<std::string> at;  // the record's time; now when absent
  bool record = true;             // false: nothing is written (`record` stays null)
};

// The application result (ok true, 18 keys) or a rejection (ok false,
// identifier, message and, for a race that failed, race_id).
common::ordered_json apply_rule(const ApplyInputs& in);

// The screen payload of a result under the mask; a rejection comes back
// unchanged with the mask flags.
common::ordered_json applied_payload(const common::ordered_json& materials, bool mask);

// The 12-key record; reads no clock.
common::ordered_json operate_record(const std::string& target_date, std::int64_t n_races, std::int64_t n_hit_races,
                                    std::int64_t n_bets, const std::string& rule_hash16,
                                    const std::string& table_version,
                                    const std::optional<std::string>& confirmed_last_date, const std::string& at,
                                    const std::optional<std::string>& raceday_at, const std::string& odds_basis,
                                    const std::string& index_basis);

// Appends the record to the rule file's ledger and saves it in the rules
// folder, under the folder's lock: ok true with the path written and the
// record, or a rejection (nothing written).
common::ordered_json record_operate_for_rule(const std::string& path, const common::ordered_json& record,
                                             const std::optional<std::filesystem::path>& rules_dir);

// The local time now as YYYY-MM-DDTHH:MM:SS.
std::string local_now_text();

}  // namespace trv::screens::operate
