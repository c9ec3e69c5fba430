/*
 * Checks that a result document is complete, masks values for sharing, words skip reasons, and
 * finds the files that belong to a result. Both loaders check that a file lies directly in its
 * folder before they read it. The rule is found through the hash in the header, related results
 * through the same hash prefix in the folder listing. The stamp covers those places by file size
 * and time without parsing anything, so a caller can tell whether the lookups might now answer
 * differently.
 */
#include "screens/results/results_view.hpp"

#include <algorithm>
#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/rules_store.hpp"

namespace trv::screens::results_view {

namespace fs = std::filesystem;
using common::json;
using common::ordered_json;

void require_result(const ResultsDoc* out) {
  std::string missing;
  // The entries stand in the order of RESULT_REQUIRED_KEYS, since the loop pairs them by index. A
  // change to one list needs the same change in the other.
  const bool present[] = {out != nullptr && out->has_run_digest, out != nullptr && out->has_header,
                          out != nullptr && out->has_races};
  // The loop gathers all missing keys before throwing, so a document without digest and races is
  // refused once, with "run_digest, races".
  for (std::size_t i = 0; i < RESULT_REQUIRED_KEYS.size(); ++i) {
    if (present[i]) continue;
    if (!missing.empty()) missing += ", ";
    missing += RESULT_REQUIRED_KEYS[i];
  }
  if (!missing.empty()) {
    throw UIReject("UI_RESULT_INCOMPLETE",
                   "結果が不完全です（欠落キー: " + missing + "）＝一部だけを集計して表示することはしません");
  }
}

ordered_json masked(const ordered_json& value, bool mask) {
  return mask ? ordered_json(wording::MASK_TEXT) : value;
}

std::string masked(const std::string& text, bool mask) { return mask ? std::string(wording::MASK_TEXT) : text; }

namespace detail {

std::string mask_line(std::string_view line, const std::vector<json>& values, bool mask) {
  return mask ? wording::mask_values(line, values) : std::string(line);
}

}  // namespace detail

// The mask text is sent even when the mask is off, so the payload has the same keys in both
// states.
ordered_json mask_flags(bool mask) {
  ordered_json out = ordered_json::object();
  out["mask"] = mask;
  out["mask_text"] = wording::MASK_TEXT;
  return out;
}

std::string skip_reason_label(std::string_view value, std::optional<std::string_view> stage,
                              std::optional<std::string_view> fallback) {
  // An unknown stage falls through to the general text for no_candidates in the table below.
  if (value == "no_candidates" && stage) {
    if (auto text = NO_CANDIDATES_STAGE_LABEL.find(*stage)) return std::string(*text);
  }
  if (auto text = SKIP_RESULT_LABEL.find(value)) return std::string(*text);
  return std::string(fallback.value_or(value));
}

std::optional<std::string> segment_of(const ResultsDoc& doc) { return doc.header_fields.population.segment; }

// --- Lookups -----------------------------------------------------------------------

namespace {

// The first HASH_PREFIX_LEN characters of a rule hash when they are the
// lower-case hexadecimal digits the rule file store names its files with.
std::optional<std::string> rule_file_prefix(const std::optional<std::string>& rule_hash) {
  if (!rule_hash) return std::nullopt;
  const std::string& hash = *rule_hash;
  // A shorter hash cannot fill the file name, so it names no file.
  if (hash.size() < results_store::HASH_PREFIX_LEN) return std::nullopt;
  const std::string prefix = hash.substr(0, results_store::HASH_PREFIX_LEN);
  // Admitting only these digits keeps separators and dots out of the name, so the joined path
  // stays in the rules folder. Upper-case digits are refused too.
  const bool hex = std::all_of(prefix.begin(), prefix.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  return hex ? std::optional(prefix) : std::nullopt;
}

// Whether `path`, links resolved, is a regular file directly in `folder`.
bool directly_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  // Resolving the path fails for a missing file, which is how absence turns into false. A link in
  // the folder that leads elsewhere resolves to its target and fails the parent comparison below.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(resolved, ec)) return false;
  // The folder is resolved as well, or a folder reached through a link would never equal the
  // resolved parent.
  const fs::path dir = fs::canonical(folder, ec);
  return !ec && resolved.parent_path() == dir;
}

// The rule file a document names in `folder`, if its hash names one.
std::optional<fs::path> rule_file_of(const ResultsDoc& out, const fs::path& folder) {
  const std::optional<std::string> prefix = rule_file_prefix(out.header_fields.rule_hash);
  if (!prefix) return std::nullopt;
  return folder / (*prefix + ".json");
}

// The file's size and modification time, or "-" when there is none.
void add_file_stamp(std::string& stamp, const fs::path& path) {
  stamp += path.string();
  // A null character cannot occur in a path, so the path and the figures after it cannot run
  // together.
  stamp += '\0';
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    // An absent file still leaves a mark, so the stamp changes once the file appears.
    stamp += "-\n";
    return;
  }
  std::error_code size_ec;
  std::error_code time_ec;
  // The size is asked only of a regular file; anything else is entered as 0.
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, size_ec) : 0;
  const fs::file_time_type time = fs::last_write_time(path, time_ec);
  // On an error the library returns filler values, so both figures are written as 0 instead.
  stamp += std::to_string(size_ec ? 0 : size) + ":" +
           std::to_string(time_ec ? 0 : time.time_since_epoch().count()) + "\n";
}

}  // namespace

RuleDocLookup load_rule_doc(const ResultsDoc& out, const std::optional<fs::path>& rules_dir) {
  const fs::path folder = rules_dir ? *rules_dir : rules_store::rules_dir();
  const std::optional<fs::path> named = rule_file_of(out, folder);
  if (!named) return {};
  const fs::path& file = *named;
  // The check runs before the store is asked, so a missing file ends as no rule without an error
  // text and not as a refusal.
  if (!directly_inside(file, folder)) return {};
  try {
    return {engine::load_rule(file), std::nullopt};
  } catch (const engine::RuleFailClosed& e) {
    return {json(), e.identifier() + ": " + file.string() + "（" + e.detail() + "）"};
  }
}

std::shared_ptr<const ResultsDoc> load_listed_result(const fs::path& path, const fs::path& folder) {
  if (!directly_inside(path, folder)) return nullptr;
  try {
    std::shared_ptr<const ResultsDoc> doc = results_doc::load_results_doc(path);
    // A file that parses but has no record is treated like an unreadable one, so callers need only
    // test for null.
    return doc->record ? doc : nullptr;
  } catch (const common::Error&) {
    return nullptr;
  } catch (const fs::filesystem_error&) {
    return nullptr;
  }
}

std::string related_stamp(const ResultsDoc& out) {
  std::string stamp;
  if (const std::optional<fs::path> rule = rule_file_of(out, rules_store::rules_dir())) add_file_stamp(stamp, *rule);
  const fs::path folder = results_store::results_dir();
  // The folder has its own line, so a switch to another folder changes the stamp even when both
  // are empty.
  stamp += "\1" + folder.string() + "\n";
  // Every listed result is stamped, not only those of the same rule, and SCAN_LIMIT does not
  // apply. Files that the payload comes to read from elsewhere would have to be added here.
  for (const results_store::ResultEntry& entry : result_entries(folder)) add_file_stamp(stamp, entry.path);
  return stamp;
}

Related find_related(const std::optional<fs::path>& out_path, const ResultsDoc& out) {
  Related related;
  const std::optional<std::string> segment = segment_of(out);
  // These pointers refer to the caller's document, which held does not own, so that document must
  // outlive the returned record.
  if (segment == "in") related.in_out = &out;
  if (segment == "out") related.out_out = &out;
  const std::optional<std::string>& rule_hash = out.header_fields.rule_hash;
  // Without a rule hash nothing can be matched, and the record holds at most the document itself.
  if (!rule_hash || rule_hash->empty()) return related;
  const std::string hash16 = rule_hash->substr(0, results_store::HASH_PREFIX_LEN);

  std::error_code ec;
  // Both paths are normalised before comparison, so the opened file is recognised under another
  // spelling. Without out_path no entry is left out on this ground.
  const std::optional<fs::path> opened =
      out_path ? std::optional(fs::weakly_canonical(*out_path, ec)) : std::nullopt;
  const fs::path folder = results_store::results_dir();
  std::size_t taken = 0;
  for (const results_store::ResultEntry& entry : result_entries()) {
    if (entry.hash16 != hash16) continue;
    if (opened && fs::weakly_canonical(entry.path, ec) == *opened) continue;
    if (taken >= SCAN_LIMIT) break;
    // The count rises before loading, so unreadable files use up the limit as well and the number
    // of attempts stays bounded.
    ++taken;
    std::shared_ptr<const ResultsDoc> candidate = load_listed_result(entry.path, folder);
    if (!candidate) continue;
    const std::optional<std::string> their = segment_of(*candidate);
    bool used = false;
    // Two absent segments compare equal, so a document without a split finds an earlier one
    // without a split. For an open "out" result and candidates out, in, out, the first becomes
    // prev_out, the second in_out, and the third is dropped.
    if (related.prev_out == nullptr && their == segment) related.prev_out = candidate.get(), used = true;
    if (related.in_out == nullptr && their == "in") related.in_out = candidate.get(), used = true;
    if (related.out_out == nullptr && their == "out") related.out_out = candidate.get(), used = true;
    // Only a candidate that filled a place is kept alive. Moving the shared pointer leaves the
    // document where it is, so the raw pointers set above stay valid.
    if (used) related.held.push_back(std::move(candidate));
  }
  return related;
}

}  // namespace trv::screens::results_view
