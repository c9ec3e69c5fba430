#pragma once
// The initial build's ledgers and plan: per data kind (RACE, SLOP, WOOD) the
// master fetch program keeps a ledger of how far its initial build has come,
// so that a stopped build continues where it stopped. The same plan rule
// decides what the fetch program runs and what the home screen says it will
// run: the six set-up buttons' confirmations and the unfinished-build line.
//
// Pure functions over the parsed ledgers and the home facts (JSON records as
// read from the files): nothing is read or written here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"

namespace trv::screens::home {

inline constexpr std::string_view RACE = "RACE";
inline constexpr std::string_view SLOP = "SLOP";
inline constexpr std::string_view WOOD = "WOOD";
inline constexpr std::array<std::string_view, 3> SETUP_KINDS{RACE, SLOP, WOOD};
inline constexpr int SETUP_PERIOD_DEFAULT_INDEX = 0;
inline constexpr int SETUP_OFFER_OPTION = 4;
inline constexpr int SETUP_RETRY_OPTION = 3;
inline constexpr std::array<std::string_view, 3> SETUP_KIND_KEYS{"race", "training", "all"};
inline constexpr std::string_view SETUP_JOB_MODE = "setup";
inline constexpr std::string_view PERIOD_UNKNOWN = "HOME_PERIOD_UNKNOWN";

struct KindTable {
  std::string_view kind;
  std::string_view table;
};
inline constexpr std::array<KindTable, 2> SETUP_TRAINING_TABLES{{{SLOP, "training_hanro"}, {WOOD, "training_wood"}}};

// The data kinds of a button key ("race", "training", "all"); KeyError for another.
std::vector<std::string> setup_kind_dataspecs(std::string_view key);

// Years of a period label; ValueError "HOME_PERIOD_UNKNOWN: 未知の取り込み範囲
// 'label'（候補=[...]）" for another label (never the default).
int setup_period_years(std::string_view label);

// The from-time of a period: the year of `today` minus `years`, not below
// 1900, followed by "0101000000". `today` none: the real local date.
std::string setup_fromtime_of(std::int64_t years, std::optional<common::CivilDate> today);

// The three ledgers' `setup` records in the order RACE, SLOP, WOOD (null
// where a file is absent, unreadable, has none or an empty one), from the
// parsed files: a list (cut to three, padded with nulls) or a single record
// (standing for RACE).
std::array<common::json, 3> setup_chain_setups(const common::json& side_states);
// The same when the entries are `setup` records already (the facts' `setup`).
std::array<common::json, 3> setup_records(const common::json& setups);

// A ledger done for `fromtime`: complete and of that from-time.
bool setup_done(const common::json& setup, std::string_view fromtime);
// A ledger that may be continued: not complete, windows left, option 4, and
// of `fromtime` when one is given.
bool setup_midway(const common::json& setup, const std::optional<std::string>& fromtime);
// Whether a stopped build exists (a list or a single record).
bool setup_resumable(const common::json& setups);

struct SetupPlan {
  std::vector<std::string> run;
  std::vector<std::string> skipped;
};
// The kinds to run and the kinds skipped (done for this from-time). Fewer
// than two kinds, or all of them done, run as given.
SetupPlan setup_plan(const std::array<common::json, 3>& setups, std::string_view fromtime,
                     const std::vector<std::string>& kinds);

// The words naming the kinds (the two workout kinds together as one).
std::string setup_kind_names(const std::vector<std::string>& specs);

// The data card's unfinished-build line and the period selector's index.
struct SetupUnfinished {
  std::string line;
  int period_index = SETUP_PERIOD_DEFAULT_INDEX;
};
SetupUnfinished setup_unfinished(const common::json& facts);

// The six confirmations of one period choice: setup_race, setup_training,
// setup_all, rebuild_race, rebuild_training, rebuild_all.
common::ordered_json setup_confirmations(const common::json& facts, std::string_view label, std::int64_t years);

}  // namespace trv::screens::home
