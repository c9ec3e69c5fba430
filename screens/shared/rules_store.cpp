/*
 * Lists rule files as rows for display, decides which paths may be touched and deletes a file once
 * that decision allows it. A failure while reading one file is stored in its row, so a damaged
 * file still appears in the list with an error identifier. Modification times in nanoseconds live
 * beside the rows only while they are sorted; the row keeps the formatted text. Deletion consults
 * the same gate that callers can ask, and translates its identifiers into its own.
 */
#include "screens/shared/rules_store.hpp"

#include <algorithm>
#include <system_error>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/shared/crash.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::screens::rules_store {

namespace fs = std::filesystem;
using common::json;
using common::ordered_json;

namespace {

constexpr std::string_view JSON_SUFFIX = ".json";

bool has_json_suffix(const std::string& name) {
  if (name.size() < JSON_SUFFIX.size()) return false;
  return common::ascii_lower(std::string_view(name).substr(name.size() - JSON_SUFFIX.size())) == JSON_SUFFIX;
}

using common::member;

// Counts code points, not bytes, so a character of several bytes is never cut in half.
std::string first_code_points(const std::string& text, std::size_t n) {
  std::u32string cps = common::utf8_to_u32(text);
  if (cps.size() > n) cps.resize(n);
  return common::u32_to_utf8(cps);
}

std::string shown(const std::optional<std::string>& value) {
  return value && !value->empty() ? *value : std::string(wording::DASH);
}

// The row of one file; read failures become its error.
RuleRow build_row(const fs::path& path, std::optional<std::int64_t>& mtime_ns) {
  RuleRow row;
  row.path = path;
  const std::string name = path.filename().string();
  // Relies on the caller having checked the suffix; a shorter name would make the subtraction wrap
  // around.
  row.stem = name.substr(0, name.size() - JSON_SUFFIX.size());
  // The time has its own try block, so a file whose time cannot be read still has its content
  // loaded.
  try {
    mtime_ns = common::mtime_ns(path);
    std::int64_t seconds = *mtime_ns / 1'000'000'000;
    // Division truncates toward zero, so times before 1970 need rounding down: -500,000,000 ns
    // divides to 0 and becomes second -1.
    if (*mtime_ns % 1'000'000'000 < 0) --seconds;
    row.mtime = common::format_datetime(common::local_time(seconds));
  } catch (const std::exception&) {
    // Both go together: a time that was read but could not be formatted also sorts the file among
    // those without one.
    mtime_ns.reset();
    row.mtime.reset();
  }
  try {
    const json doc = engine::load_rule(path);
    const std::string hash = engine::rule_hash_of_document(doc);
    const json& rule_id = member(doc, "rule_id");
    row.rule_id = wording::text_form(rule_id);
    const json& meta_name = member(member(doc, "meta"), "name");
    std::string text = meta_name.is_null() ? std::string() : wording::text_form(meta_name);
    if (!text.empty()) row.name = std::move(text);
    row.hash16 = hash.substr(0, engine::HASH_PREFIX_LEN);
    row.trials = trial_run_count(member(doc, "trial_ledger"));
  } catch (const common::IdentifierError& e) {
    // An error with an identifier of its own keeps it; all other exceptions share
    // ERROR_UNREADABLE.
    row.error = e.identifier();
  } catch (const std::exception&) {
    row.error = std::string(ERROR_UNREADABLE);
  }
  // A failure midway can leave the id or the name already set. Clearing them keeps a row from
  // mixing an error with partial content; the modification time stays.
  if (row.error) {
    row.rule_id.reset();
    row.name.reset();
    row.hash16.reset();
    row.trials.reset();
  }
  return row;
}

}  // namespace

fs::path rules_dir() { return workdir::resolve_workdir() / RULES_DIRNAME; }

// Absent values leave their key out, whereas ResultEntry::to_json writes null for them.
ordered_json RuleRow::to_json() const {
  ordered_json out = ordered_json::object();
  out["path"] = path.string();
  out["stem"] = stem;
  if (rule_id) out["rule_id"] = *rule_id;
  if (name) out["name"] = *name;
  if (hash16) out["hash16"] = *hash16;
  if (trials) out["trials"] = *trials;
  if (mtime) out["mtime"] = *mtime;
  if (error) out["error"] = *error;
  return out;
}

std::vector<RuleRow> list_rules(const std::optional<fs::path>& folder) {
  const fs::path dir = folder ? *folder : rules_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  struct Listed {
    std::optional<std::int64_t> mtime_ns;
    RuleRow row;
  };
  std::vector<Listed> listed;
  fs::directory_iterator it(dir, ec);
  // An error while advancing ends the loop and keeps the rows found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A separate error code, because ec is the loop's condition and one failed type check would
    // otherwise end the listing.
    std::error_code kind_ec;
    if (!has_json_suffix(name) || it->is_directory(kind_ec)) continue;
    Listed item;
    item.row = build_row(it->path(), item.mtime_ns);
    listed.push_back(std::move(item));
  }
  // Files with a time come before those without. Two files without one skip the time comparison
  // and fall through to the name.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.mtime_ns.has_value() != b.mtime_ns.has_value()) return a.mtime_ns.has_value();
    if (a.mtime_ns && *a.mtime_ns != *b.mtime_ns) return *a.mtime_ns > *b.mtime_ns;
    return a.row.path.filename().string() > b.row.path.filename().string();
  });
  std::vector<RuleRow> rows;
  rows.reserve(listed.size());
  for (Listed& item : listed) rows.push_back(std::move(item.row));
  return rows;
}

std::vector<std::string> rule_row_values(const RuleRow& row) {
  const std::optional<std::string> rule_id =
      row.rule_id ? std::optional<std::string>(first_code_points(*row.rule_id, RULE_ID_PREFIX_LEN)) : std::nullopt;
  // An error takes over the name column and appears again in the last one.
  const std::optional<std::string> name =
      row.error ? std::optional<std::string>(std::string(UNREADABLE_NAME_HEAD) + *row.error) : row.name;
  const std::optional<std::string> trials =
      row.trials ? std::optional<std::string>(std::to_string(*row.trials)) : std::nullopt;
  return {shown(rule_id), shown(name), shown(row.hash16), shown(row.mtime), shown(trials), shown(row.error)};
}

std::optional<std::string> rule_file_gate(const fs::path& path, const std::optional<fs::path>& folder) {
  const std::optional<std::string> outside = std::string(GATE_OUTSIDE_RULES_DIR);
  const fs::path dir = folder ? *folder : rules_dir();
  if (path.empty() || dir.empty()) return outside;
  std::error_code ec;
  // The strict form needs an existing folder, so an absent rules folder is answered as outside,
  // not as not found.
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return outside;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return outside;
  // The entry itself and, with every link followed, the file it names must
  // both stand directly in the folder: neither a link out of the folder nor
  // a link into it from elsewhere passes.
  const fs::path entry_dir = fs::canonical(absolute.parent_path(), ec);
  if (ec) return outside;
  // The weak form accepts a missing last component, which lets an absent file reach the
  // GATE_NOT_FOUND check below.
  const fs::path real = fs::weakly_canonical(absolute, ec);
  if (ec) return outside;
  if (entry_dir != real_dir || real.parent_path() != real_dir || !has_json_suffix(absolute.filename().string()) ||
      !has_json_suffix(real.filename().string())) {
    return outside;
  }
  // A status that cannot be read, or a directory named like a rule file, is no regular file and
  // also ends here.
  if (!fs::is_regular_file(fs::status(real, ec))) return std::string(GATE_NOT_FOUND);
  return std::nullopt;
}

std::optional<std::string> delete_rule_file(const fs::path& path, const std::optional<fs::path>& folder) {
  const auto gate = [&]() -> std::optional<std::string> {
    // The table must hold every identifier the gate can return; a new one there needs its entry in
    // DELETE_GATE_IDENTIFIERS.
    if (const auto refusal = rule_file_gate(path, folder)) return std::string(DELETE_GATE_IDENTIFIERS.at(*refusal));
    return std::nullopt;
  };
  // The gate first, so that a folder that is not there is never made by
  // taking its lock; again under the lock, where nothing moves.
  if (auto refused = gate()) return refused;
  try {
    // The lock lives until the end of the try block, so it covers both the second gate and the
    // removal.
    const engine::RuleFileLock lock(folder ? *folder : rules_dir());
    if (auto refused = gate()) return refused;
    std::error_code ec;
    // remove() returns false without an error when the file is already gone, which counts as a
    // failure too. For a link it removes the link, not its target.
    if (!fs::remove(path, ec) || ec) return std::string(DELETE_FAILED);
  } catch (const std::exception&) {
    return std::string(DELETE_FAILED);
  }
  return std::nullopt;
}

std::int64_t trial_run_count(const json& trial_ledger) {
  if (!trial_ledger.is_array()) return 0;
  return std::count_if(trial_ledger.begin(), trial_ledger.end(), [](const json& record) {
    const json& kind = member(record, "kind");
    // The type is tested first because get_ref throws on a value that is no string.
    return kind.is_string() && kind.get_ref<const std::string&>() == "run";
  });
}

}  // namespace trv::screens::rules_store
