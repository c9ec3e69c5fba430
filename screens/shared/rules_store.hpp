#pragma once
// The saved rules of the data folder: the list of rule files for the rule
// management screen and the editor, one row's display values, the gate that
// decides whether a path from the page may be touched at all, deletion, and
// the trial count of a ledger. Rule files are read only through the rule
// file store, so its integrity checks always apply; nothing here repairs a
// file or creates the folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::rules_store {

inline constexpr std::string_view RULES_DIRNAME = "rules";
inline constexpr std::string_view MTIME_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr std::size_t RULE_ID_PREFIX_LEN = 8;
inline constexpr std::string_view ERROR_UNREADABLE = "RULE_FILE_UNREADABLE";
inline constexpr std::string_view GATE_OUTSIDE_RULES_DIR = "GATE_OUTSIDE_RULES_DIR";
inline constexpr std::string_view GATE_NOT_FOUND = "GATE_NOT_FOUND";
inline constexpr std::string_view DELETE_OUTSIDE_RULES_DIR = "RULE_DELETE_OUTSIDE_RULES_DIR";
inline constexpr std::string_view DELETE_NOT_FOUND = "RULE_DELETE_NOT_FOUND";
inline constexpr std::string_view DELETE_FAILED = "RULE_DELETE_FAILED";
inline constexpr auto DELETE_GATE_IDENTIFIERS = wording::labels({
    {GATE_OUTSIDE_RULES_DIR, DELETE_OUTSIDE_RULES_DIR},
    {GATE_NOT_FOUND, DELETE_NOT_FOUND},
});
// Written before the identifier in the name column of an unreadable file.
inline constexpr std::string_view UNREADABLE_NAME_HEAD = "読めない: ";

// RULES_DIRNAME inside resolve_workdir(), resolved afresh at every call; not created.
std::filesystem::path rules_dir();

// rules_dir() under a constant-like name: read afresh at every use.
struct RulesDir {
  operator std::filesystem::path() const { return rules_dir(); }
  std::filesystem::path path() const { return rules_dir(); }
};
inline constexpr RulesDir RULES_DIR{};

// One listed rule file; the optional values are absent for an unreadable file
// (mtime only when the time could not be read or formatted).
struct RuleRow {
  std::filesystem::path path;
  std::string stem;
  std::optional<std::string> rule_id;
  std::optional<std::string> name;
  std::optional<std::string> hash16;  // of the content, not of the file name
  std::optional<std::int64_t> trials;
  std::optional<std::string> mtime;
  std::optional<std::string> error;
  // The keys that are present, in the order above.
  common::ordered_json to_json() const;
};

// One row per "*.json" file (any letter case) directly in the folder
// (rules_dir() when none is given), newest modification first, ties by file
// name descending, files without a time last. An absent folder gives an
// empty list. One bad file never fails the listing.
std::vector<RuleRow> list_rules(const std::optional<std::filesystem::path>& folder = std::nullopt);

// The six display values: rule id (first 8), name (or the unreadable mark and
// identifier), hash16, mtime, trials, error identifier; DASH for absent or
// empty values (a trial count of 0 shows "0").
std::vector<std::string> rule_row_values(const RuleRow& row);

// Null when `path` may be touched: the path with every link resolved is a
// ".json" file (any letter case, its own name and the resolved one) standing
// directly in the resolved rules folder. Else GATE_OUTSIDE_RULES_DIR (also
// when either path is empty or cannot be resolved), or GATE_NOT_FOUND for a
// path that passes but is no existing file. Never raises.
std::optional<std::string> rule_file_gate(const std::filesystem::path& path,
                                          const std::optional<std::filesystem::path>& folder = std::nullopt);

// Null when the file was deleted; else RULE_DELETE_OUTSIDE_RULES_DIR,
// RULE_DELETE_NOT_FOUND or RULE_DELETE_FAILED, and the file is unchanged.
// Runs under the rules folder's lock, so it never interleaves with a save or
// an operate record of any process. Never raises.
std::optional<std::string> delete_rule_file(const std::filesystem::path& path,
                                            const std::optional<std::filesystem::path>& folder = std::nullopt);

// The number of ledger records that are objects of kind "run" (0 for an
// absent or malformed ledger; entries that are not records are skipped).
std::int64_t trial_run_count(const common::json& trial_ledger);

}  // namespace trv::screens::rules_store
