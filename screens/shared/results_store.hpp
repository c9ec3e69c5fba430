#pragma once
// The place and the names of saved back-test results. Every finished run
// leaves one file "stamp_hash16.json" (or "stamp_hash16-N.json" for a later
// generation of the same second) in the results folder; nothing here ever
// overwrites, renames or deletes one. Names are read only by parse_stem.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/shared/crash.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::screens::results_store {

inline constexpr std::string_view RESULTS_DIRNAME = workdir::RESULTS_DIRNAME;
inline constexpr std::string_view STAMP_FORMAT = "%Y%m%d-%H%M%S";
// The one length of a shortened rule hash, in names and lists alike.
inline constexpr std::size_t HASH_PREFIX_LEN = 16;
inline constexpr std::string_view RESULT_SUFFIX = ".json";

// Refusals of a caller-supplied result path.
inline constexpr std::string_view GATE_OUTSIDE_RESULTS_DIR = "GATE_OUTSIDE_RESULTS_DIR";

// RESULTS_DIRNAME inside resolve_workdir(), resolved afresh at every call;
// never created here.
std::filesystem::path results_dir();

// results_dir() under a constant-like name: read afresh at every use.
struct ResultsDir {
  operator std::filesystem::path() const { return results_dir(); }
  std::filesystem::path path() const { return results_dir(); }
};
inline constexpr ResultsDir RESULTS_DIR{};

// What a file stem says: both null when it does not follow the naming rule.
struct StemParts {
  std::optional<std::string> started;  // "YYYYmmdd-HHMMSS" as written
  std::optional<std::string> hash16;   // the hash part without a generation suffix
  friend bool operator==(const StemParts&, const StemParts&) = default;
};
StemParts parse_stem(std::string_view stem);

struct ResultEntry {
  std::filesystem::path path;
  std::string stem;
  std::optional<std::string> started;
  std::optional<std::string> hash16;
  // {path, stem, started, hash16}, nulls kept.
  common::ordered_json to_json() const;
};

// One entry per "*.json" file directly in the folder (results_dir() when
// none is given), newest first: by stamp and hash descending, then the
// generation number as an integer descending (the plain name is generation
// 1); names outside the rule sort by their whole stem. An absent folder
// gives an empty list. No file is opened and nothing is created.
std::vector<ResultEntry> result_entries(const std::optional<std::filesystem::path>& folder = std::nullopt);
std::vector<ResultEntry> list_results();

// A path for a new result of a run that starts now: the local time in
// STAMP_FORMAT, "_", the first HASH_PREFIX_LEN characters of the rule hash,
// then the first free generation. Creates the results folder (with parents)
// when missing; the file itself is not created. Raises the file-system error
// when the folder cannot be made.
std::filesystem::path build_out_path(std::string_view rule_hash);
// The same for a given stamp and folder (build_out_path's own step).
std::filesystem::path build_out_path_at(std::string_view rule_hash, std::string_view stamp,
                                        const std::filesystem::path& folder);

// Null when `path`, with every link resolved, is a file ending in ".json"
// directly in the resolved results folder; else GATE_OUTSIDE_RESULTS_DIR.
// A missing file raises the file-system error.
std::optional<std::string> result_file_gate(const std::filesystem::path& path);

// The results document at `path` as JSON (strict reader, no check of its
// content). The path must pass result_file_gate (UIReject otherwise); read
// and parse failures are raised unchanged.
common::json load_result(const std::filesystem::path& path);

}  // namespace trv::screens::results_store
