/*
 * Names, lists and loads saved results, with the start stamp, the rule hash and the generation
 * carried by the file name itself. A listing parses each name into a sort key and orders by the
 * keys, so no document is opened for it. A new path is found by probing generations until a name
 * is free. Loading passes the path gate first, then a size-capped read and the JSON parser.
 */
#include "screens/shared/results_store.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::results_store {

namespace fs = std::filesystem;

namespace {

// Empty text counts as no digits, so a stem ending in a bare hyphen has no generation.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks nothing itself: the caller must have proved the range to be in bounds and all digits. For
// "20240131-093005", at 9 with length 2 it reads "09" as 9.
int number_at(std::string_view text, std::size_t at, std::size_t len) {
  int value = 0;
  for (std::size_t i = at; i < at + len; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// YYYYmmdd-HHMMSS naming a real date and time of day.
bool valid_stamp(std::string_view stamp) {
  // The length is tested first, which keeps stamp[8] and both substrings in range.
  if (stamp.size() != 15 || stamp[8] != '-' || !all_digits(stamp.substr(0, 8)) || !all_digits(stamp.substr(9))) {
    return false;
  }
  if (!common::parse_compact_date(stamp.substr(0, 8))) return false;
  // Seconds end at 59, so a stamp with second 60 is treated as a name outside the rule.
  return number_at(stamp, 9, 2) <= 23 && number_at(stamp, 11, 2) <= 59 && number_at(stamp, 13, 2) <= 59;
}

// The hash part and its generation suffix ("" for none) of the rest of a stem.
std::pair<std::string_view, std::string_view> split_generation(std::string_view rest) {
  // Only the last hyphen can start a generation: "ab12-3" splits into "ab12" and "3", while
  // "ab12-x" and "-3" stay whole. The returned views point into the caller's text.
  const std::size_t hyphen = rest.rfind('-');
  if (hyphen != std::string_view::npos && hyphen > 0 && all_digits(rest.substr(hyphen + 1))) {
    return {rest.substr(0, hyphen), rest.substr(hyphen + 1)};
  }
  return {rest, {}};
}

// The sort key of a listed name: the stem without its generation and the
// generation as an integer (digits without leading zeros; "1" for none).
struct SortKey {
  // The stamp, the underscore and the hash part, or the whole stem when the name is outside the
  // rule.
  std::string base;
  std::string generation;
  std::string name;
};

SortKey sort_key(const std::string& stem, const std::string& name) {
  const StemParts parts = parse_stem(stem);
  if (!parts.started) return {stem, "1", name};
  const std::string_view rest = std::string_view(stem).substr(parts.started->size() + 1);
  auto [hash, generation] = split_generation(rest);
  std::string digits(generation);
  // "007" becomes "7". For all zeros the search finds nothing, the minimum clamps it to the full
  // size and the text becomes empty, which sorts below generation 1.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (generation.empty()) digits = "1";
  return {std::string(stem.substr(0, parts.started->size() + 1)) + std::string(hash), digits, name};
}

// Without leading zeros the longer digit text is the larger number, so "10" beats "9" with no
// conversion and a suffix of any length cannot overflow. The full name settles what is still
// equal, such as "-2" and "-02".
bool newer(const SortKey& a, const SortKey& b) {
  if (a.base != b.base) return a.base > b.base;
  if (a.generation.size() != b.generation.size()) return a.generation.size() > b.generation.size();
  if (a.generation != b.generation) return a.generation > b.generation;
  return a.name > b.name;
}

bool ends_with_suffix(std::string_view name) {
  return name.size() >= RESULT_SUFFIX.size() && name.substr(name.size() - RESULT_SUFFIX.size()) == RESULT_SUFFIX;
}

}  // namespace

fs::path results_dir() { return workdir::resolve_workdir() / RESULTS_DIRNAME; }

// The first underscore separates stamp from hash: "20240131-093005_ab12-2" gives "20240131-093005"
// and "ab12". The generation is dropped here, so sort_key splits it off again for itself.
StemParts parse_stem(std::string_view stem) {
  const std::size_t underscore = stem.find('_');
  if (underscore == std::string_view::npos) return {};
  const std::string_view stamp = stem.substr(0, underscore);
  const std::string_view rest = stem.substr(underscore + 1);
  if (rest.empty() || !valid_stamp(stamp)) return {};
  return {std::string(stamp), std::string(split_generation(rest).first)};
}

common::ordered_json ResultEntry::to_json() const {
  common::ordered_json out = common::ordered_json::object();
  out["path"] = path.string();
  out["stem"] = stem;
  out["started"] = started ? common::ordered_json(*started) : common::ordered_json(nullptr);
  out["hash16"] = hash16 ? common::ordered_json(*hash16) : common::ordered_json(nullptr);
  return out;
}

std::vector<ResultEntry> result_entries(const std::optional<fs::path>& folder) {
  const fs::path dir = folder ? *folder : results_dir();
  std::error_code ec;
  // With an error code an absent folder simply reads as no directory. The iterator below has none,
  // so a folder that exists but cannot be opened raises.
  if (!fs::is_directory(dir, ec)) return {};
  std::vector<std::pair<SortKey, ResultEntry>> found;
  for (const fs::directory_entry& item : fs::directory_iterator(dir)) {
    const std::string name = item.path().filename().string();
    if (!ends_with_suffix(name) || item.is_directory(ec)) continue;
    std::string stem = name.substr(0, name.size() - RESULT_SUFFIX.size());
    StemParts parts = parse_stem(stem);
    // The key must be built before the next statement moves the stem away.
    SortKey key = sort_key(stem, name);
    found.push_back({std::move(key), ResultEntry{item.path(), std::move(stem), std::move(parts.started),
                                                 std::move(parts.hash16)}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return newer(a.first, b.first); });
  std::vector<ResultEntry> entries;
  entries.reserve(found.size());
  for (auto& [key, entry] : found) entries.push_back(std::move(entry));
  return entries;
}

std::vector<ResultEntry> list_results() { return result_entries(); }

fs::path build_out_path_at(std::string_view rule_hash, std::string_view stamp, const fs::path& folder) {
  const std::string base =
      std::string(stamp) + "_" + std::string(rule_hash.substr(0, std::min(rule_hash.size(), HASH_PREFIX_LEN)));
  fs::create_directories(folder);
  // Generation 1 is the plain name; the next ones tried are "-2", "-3" and so on.
  for (std::size_t generation = 1;; ++generation) {
    const std::string name = generation == 1 ? base + std::string(RESULT_SUFFIX)
                                             : base + "-" + std::to_string(generation) + std::string(RESULT_SUFFIX);
    const fs::path candidate = folder / name;
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still counts as a taken
    // name.
    const fs::file_status status = fs::symlink_status(candidate, ec);
    // A status that could not be read would make exists() answer false, and the name would pass as
    // free; so every error but "no such file" is raised.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("result name", candidate, ec);
    if (!fs::exists(status)) return candidate;
  }
}

fs::path build_out_path(std::string_view rule_hash) {
  const common::CivilTime now = common::local_now();
  char stamp[32];
  // Zero padding gives each field a fixed width, which parse_stem requires and which makes text
  // order equal to time order.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", now.date.year, now.date.month, now.date.day, now.hour,
                now.minute, now.second);
  return build_out_path_at(rule_hash, stamp, results_dir());
}

std::optional<std::string> result_file_gate(const fs::path& path) {
  const fs::path resolved = fs::canonical(path);  // raises for a missing file
  std::error_code ec;
  // The weak form also resolves a folder that does not exist, so the comparison below still has a
  // path to work with.
  const fs::path folder = fs::weakly_canonical(results_dir(), ec);
  // Both the given and the resolved name need the suffix, so a link "a.txt" to "b.json" is
  // refused. Comparing the parent refuses files in subfolders too.
  if (ec || !ends_with_suffix(path.filename().string()) || !ends_with_suffix(resolved.filename().string()) ||
      resolved.parent_path() != folder || !fs::is_regular_file(resolved)) {
    return std::string(GATE_OUTSIDE_RESULTS_DIR);
  }
  return std::nullopt;
}

common::json load_result(const fs::path& path) {
  // The gate runs before any reading; its own error for a missing file passes through as it is,
  // not as a UIReject.
  if (auto refusal = result_file_gate(path)) {
    throw UIReject(*refusal, "保存済み成績の置き場にある .json のファイルではありません: " + path.string());
  }
  return common::parse_json(common::read_file(path, common::read_cap::results_document));
}

}  // namespace trv::screens::results_store
