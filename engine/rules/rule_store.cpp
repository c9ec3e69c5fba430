/*
 * Rule documents are sealed, checked and written here, with each changing operation run under a
 * folder lock that nests. A new or duplicated document exists only in memory until
 * save_rule_in_dir derives its file name from its elements, checks for a collision and a shorter
 * ledger, and hands it to save_rule for sealing and writing. Changing the elements therefore moves
 * a rule to another file, and the old one is removed last. Loading recomputes the seal and refuses
 * a document that does not match it. Nested locks share one process-wide table of held folders,
 * which relies on the mutex being taken first.
 */
#include "engine/rules/rule_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

using common::canonical_json;

namespace fs = std::filesystem;
using json = common::json;

namespace {

// One mutex serves every folder, so saves to two different folders in one process also take turns.
// It must be recursive because append_trial_to_file, save_rule_in_dir and save_rule each take the
// lock on the same thread.
std::recursive_mutex& rule_file_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The folders whose flock this process holds, by device and inode, with the
// descriptor and the depth of nested locks; used only under the mutex. A
// second flock on another descriptor of this process would wait for the
// first, so a nested lock only counts.
struct HeldFolder {
  // Stays open for as long as the lock is held, since closing it gives up the flock.
  int fd;
  // Runs 1, 2, 3 as append_trial_to_file calls save_rule_in_dir and that calls save_rule, then
  // back down to 0, where the descriptor is closed.
  int depth;
};
std::map<std::pair<std::uint64_t, std::uint64_t>, HeldFolder>& held_folders() {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, HeldFolder> held;
  return held;
}

// The folder a file stands in ("." for a bare name).
fs::path folder_of(const fs::path& file) {
  // An empty path cannot be opened as a folder, so save_rule on a bare file name locks the current
  // directory instead.
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

[[noreturn]] void fail_lock(const fs::path& dir, int error) {
  throw trv::common::FileSystemError("cannot lock the rules folder " + dir.string() + ": " +
                                     std::system_category().message(error));
}

[[noreturn]] void fail(const char* identifier, const std::string& detail) { throw RuleFailClosed(identifier, detail); }

using common::member;

// Anything but an array counts as 0, so a stored document without a usable ledger never blocks a
// save.
std::size_t ledger_length(const json& doc) {
  const json& ledger = member(doc, "trial_ledger");
  return ledger.is_array() ? ledger.size() : 0;
}

// `file` holds the longer ledger.
void refuse_shrink(std::size_t stored, std::size_t given, const fs::path& file) {
  // Only the counts are compared: with 5 stored, 4 given is refused, while 5 or 6 passes.
  if (given < stored) {
    fail("TRIAL_LEDGER_SHRUNK", "trial_ledgerが" + std::to_string(stored) + "件→" + std::to_string(given) +
                                    "件＝追記のみ・リセット不可（03_§8）＝保存拒否: " + file.string());
  }
}

json read_json_file(const fs::path& path) { return trv::common::parse_json(trv::common::read_file(path, trv::common::read_cap::rule_file));
}

// The files "*.json" directly in `dir`, ascending by path (hidden names,
// such as the temporary files of a replace, are not rule files).
std::vector<fs::path> json_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || entry.path().extension() != ".json") continue;
    out.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the file named in an error the same on
  // each run.
  std::sort(out.begin(), out.end());
  return out;
}

// The files of the rule `rule_id` in `dir` that pass the loader's checks,
// with their documents. A file that fails them (a tampered copy among them)
// is no copy of the rule: its ledger is not compared and it is not removed.
std::vector<std::pair<fs::path, json>> files_of_rule(const fs::path& dir, const json& rule_id) {
  std::vector<std::pair<fs::path, json>> out;
  for (const auto& path : json_files(dir)) {
    json doc;
    try {
      doc = load_rule(path);
    } catch (const trv::common::Error&) {
      continue;
    }
    if (member(doc, "rule_id") == rule_id) out.emplace_back(path, std::move(doc));
  }
  return out;
}

}  // namespace

// The mutex is taken in the initialiser, before the table of held folders is touched, and is
// released again if the body throws.
RuleFileLock::RuleFileLock(const fs::path& rules_dir) : lock_(rule_file_mutex()) {
  fs::create_directories(rules_dir);
  const int fd = ::open(rules_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_lock(rules_dir, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    fail_lock(rules_dir, error);
  }
  // Device and inode identify the folder itself, so a relative and an absolute path to it count as
  // the same lock.
  folder_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  auto& held = held_folders();
  if (const auto it = held.find(folder_); it != held.end()) {
    ++it->second.depth;
    ::close(fd);
    return;
  }
  int rc;
  // A signal can interrupt the wait for another process; that is no failure, so the call is
  // repeated.
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    fail_lock(rules_dir, error);
  }
  held.emplace(folder_, HeldFolder{fd, 1});
}

RuleFileLock::~RuleFileLock() {
  auto& held = held_folders();
  const auto it = held.find(folder_);
  // The test itself lowers the depth, and only the outermost lock gets past it. The mutex is still
  // held here, because lock_ is destroyed after this body.
  if (it == held.end() || --it->second.depth > 0) return;
  ::close(it->second.fd);  // releases the flock
  held.erase(it);
}

// rule_id and meta stay outside the seal, so a new name alone leaves it valid. Any change to the
// other three members calls for a new one.
std::string file_integrity_of(const json& doc) {
  const json sealed = {{"rule_format", member(doc, "rule_format")},
                       {"elements", member(doc, "elements")},
                       {"trial_ledger", member(doc, "trial_ledger")}};
  return trv::common::sha256_hex(canonical_json(sealed));
}

std::string rule_file_text(const json& doc) { return trv::common::indented_json(doc, 1, true) + "\n"; }

json new_rule_document(const json& elements, const std::string& name) {
  json doc = {{"rule_format", RULE_FORMAT},
              {"rule_id", trv::common::uuid4_hyphenated()},
              {"meta", {{"name", name}}},
              {"elements", canonicalize_elements(elements)},
              {"trial_ledger", json::array()}};
  doc["file_integrity"] = file_integrity_of(doc);
  return doc;
}

// The lock spans both the ledger check and the write, so no other holder can lengthen the stored
// ledger in between. An existing file that cannot be read stops the save, as its ledger length is
// unknown.
json save_rule(const json& doc, const fs::path& path) {
  RuleFileLock lock(folder_of(path));
  if (fs::exists(path)) {
    json stored;
    try {
      stored = read_json_file(path);
    } catch (const trv::common::Error& e) {
      fail("TRIAL_LEDGER_UNREADABLE",
           "既存ルールファイルを読めない＝台帳の縮小を検査できない: " + path.string() + " (" + e.what() + ")");
    }
    refuse_shrink(ledger_length(stored), ledger_length(doc), path);
  }
  json saved = doc;
  // Resealed on the copy, so the caller may pass a document whose seal is out of date, as it is
  // after append_trial.
  saved["file_integrity"] = file_integrity_of(saved);
  trv::common::atomic_write(path, rule_file_text(saved));
  return saved;
}

json load_rule(const fs::path& path) {
  json doc;
  try {
    doc = read_json_file(path);
  } catch (const trv::common::JsonParseError& e) {
    // The parser knows the line, not the file; every reader of a rule shows this.
    throw trv::common::JsonParseError(path.string() + ": " + e.what());
  }
  for (const char* key : {"rule_format", "rule_id", "elements", "trial_ledger", "file_integrity"}) {
    // A document that is not an object fails on the first key, which keeps the lookups below
    // valid.
    if (!doc.is_object() || !doc.contains(key)) fail("FILE_SCHEMA_MISSING", std::string("必須キー欠落: ") + key);
  }
  const json& format = doc["rule_format"];
  // The format is checked before the seal, so a file of another format is reported as unsupported
  // and not as damaged.
  if (!(is_int(format) && *int_value(format) == RULE_FORMAT)) {
    fail("RULE_FORMAT_UNSUPPORTED",
         "rule_format=" + literal(format) + "（対応=" + std::to_string(RULE_FORMAT) + "・移行変換器は版上げ時）");
  }
  if (doc["file_integrity"] != file_integrity_of(doc)) {
    fail("FILE_INTEGRITY_MISMATCH", "file_integrity不一致（手編集・破損の疑い）＝fail-closed");
  }
  return doc;
}

std::string rule_hash_of_document(const json& doc) {
  // Canonicalising first gives elements with the same canonical form the same hash, and so the
  // same file name.
  return rule_hash_of(canonicalize_elements(member(doc, "elements")));
}

// The record is checked before the ledger is touched, so a refused record leaves the document
// unchanged. The seal is not renewed here; save_rule does that.
json& append_trial(json& doc, const json& record) {
  if (!record.is_object()) fail("TRIAL_RECORD_INVALID", "試行記録がdictでない: " + type_name(record));
  const json& kind = member(record, "kind");
  if (!kind.is_string() || kind.get_ref<const std::string&>().empty()) {
    fail("TRIAL_RECORD_INVALID", "kindが非空文字列でない: " + literal(kind));
  }
  json& ledger = doc["trial_ledger"];
  if (ledger.is_null()) ledger = json::array();
  if (!ledger.is_array()) throw trv::common::ValueError("trial_ledgerが配列でない: " + type_name(ledger));
  ledger.push_back(record);
  return doc;
}

// The fresh rule_id makes the copy a separate rule, but unchanged elements still give the source's
// file name. save_rule_in_dir refuses such a copy as a collision while the source's file stands
// there.
json duplicate_rule_document(const json& doc, const std::string& name) {
  const json& ledger = member(doc, "trial_ledger");
  json copy = {{"rule_format", RULE_FORMAT},
               {"rule_id", trv::common::uuid4_hyphenated()},
               {"meta", {{"name", name}}},
               {"elements", canonicalize_elements(member(doc, "elements"))},
               {"trial_ledger", ledger.is_array() ? ledger : json::array()}};
  copy["file_integrity"] = file_integrity_of(copy);
  return copy;
}

// The order matters: all refusals come before the write, and old files go only after the new one
// has been written and read back. A failure part way thus leaves at least one file of a rule that
// was already stored.
std::pair<fs::path, json> save_rule_in_dir(const json& doc, const fs::path& rules_dir) {
  RuleFileLock lock(rules_dir);
  const fs::path path = rules_dir / (rule_hash_of_document(doc).substr(0, HASH_PREFIX_LEN) + ".json");
  const json& rule_id = member(doc, "rule_id");

  if (fs::exists(path)) {
    json existing;
    try {
      existing = read_json_file(path);
    } catch (const trv::common::Error& e) {
      fail("RULE_FILE_COLLISION", "既存ファイルを読めない＝同じルールか判定できない: " + path.string() + "（" + e.what() +
                                      "）＝上書きしません");
    }
    if (!existing.is_object()) {
      fail("RULE_FILE_COLLISION", "既存ファイルを読めない（JSONオブジェクトでない）: " + path.string() + "＝上書きしません");
    }
    if (member(existing, "rule_id") != rule_id) {
      fail("RULE_FILE_COLLISION", "同じ保存先に別のルールが実在: " + path.string() + "（既存rule_id=" +
                                      literal(member(existing, "rule_id")) + " ／ 保存しようとしたrule_id=" +
                                      literal(rule_id) + "）＝上書きしません");
    }
  }
  // The files of this rule under other names are removed below: none of
  // them may hold a longer ledger than the one being saved.
  for (const auto& [other, stored] : files_of_rule(rules_dir, rule_id)) {
    refuse_shrink(ledger_length(stored), ledger_length(doc), other);
  }

  json saved = save_rule(doc, path);
  // The result is dropped; the call is made for its checks, which throw before any old file is
  // deleted.
  load_rule(path);
  for (const auto& [stale, stored] : files_of_rule(rules_dir, rule_id)) {
    if (stale.filename() == path.filename()) continue;
    std::error_code ec;
    // A file that is already gone returns false with no error code and is accepted. On a real
    // error the new file stays in place beside the old one.
    if (!fs::remove(stale, ec) && ec) {
      fail("RULE_STALE_FILE_UNDELETED", "旧ファイルを削除できない: " + stale.string() + "（" + ec.message() +
                                            "）＝1 rule_id=1ファイルが破れたまま＝手で削除してから保存し直してください");
    }
  }
  return {path, std::move(saved)};
}

std::pair<fs::path, json> append_trial_to_file(const fs::path& rule_file, const json& record) {
  // Taken before the load, so that two recorders cannot both read 3 trials and both save 4, which
  // would lose one and still pass the length check. The returned path differs from rule_file when
  // that file was not named after its hash.
  RuleFileLock lock(folder_of(rule_file));
  json doc = load_rule(rule_file);
  append_trial(doc, record);
  return save_rule_in_dir(doc, rule_file.parent_path());
}

}  // namespace trv::engine
