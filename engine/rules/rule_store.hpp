#pragma once
// The rule file store: one JSON document per rule, named after its rule
// hash, holding the canonical elements, the rule's id and name and an
// append-only trial ledger, sealed by an integrity hash.
//
// Every save, every load-append-save and every deletion runs under the
// rules folder's lock, so that the editor's save, operate mode's recording
// and the development tools never interleave, in one process or several;
// files are replaced through a temporary file and a rename, so that a crash
// never leaves a half-written rule file.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace trv::engine {

// The failure of the store: "IDENT: detail".
TRV_IDENTIFIER_ERROR(RuleFailClosed)

// Holds the lock of one rules folder (created with its parents when
// missing): an exclusive flock on the folder itself, so that other processes
// take turns, under a process-wide recursive mutex, so that threads of this
// one do. A thread that holds it may take it again (the store's own saves
// do). Hold it over a load, a merge and a save or deletion of one rule.
class RuleFileLock {
 public:
  explicit RuleFileLock(const std::filesystem::path& rules_dir);
  ~RuleFileLock();
  RuleFileLock(const RuleFileLock&) = delete;
  RuleFileLock& operator=(const RuleFileLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  std::pair<std::uint64_t, std::uint64_t> folder_;  // device and inode
};

// A new document: canonical elements, a fresh rule_id, meta {"name"}, an
// empty ledger and its integrity hash. Writes nothing.
common::json new_rule_document(const common::json& elements, const std::string& name = "");

// SHA-256 of the canonical JSON of {"rule_format", "elements", "trial_ledger"}.
std::string file_integrity_of(const common::json& doc);

// The file text: keys sorted, one blank of indent per level, ": " and ",",
// non-ASCII as is, one final line feed.
std::string rule_file_text(const common::json& doc);

// Writes the document after the ledger check against the file at `path`;
// returns a copy with the integrity hash recomputed.
common::json save_rule(const common::json& doc, const std::filesystem::path& path);

// Reads and verifies a rule file. A read or parse failure is a plain
// failure (FileSystemError, JsonParseError) naming the file, never
// RuleFailClosed.
common::json load_rule(const std::filesystem::path& path);

// rule_hash_of of the canonicalised elements (RuleReject when they cannot be).
std::string rule_hash_of_document(const common::json& doc);

// Appends one record (an object with a non-empty text "kind") to the ledger
// in memory; returns the same document.
common::json& append_trial(common::json& doc, const common::json& record);

// A copy for saving under another name: fresh rule_id, the given name, the
// elements canonicalised again and the ledger copied.
common::json duplicate_rule_document(const common::json& doc, const std::string& name);

// Places and saves the document in the rules folder: the file named by the
// first 16 digits of its rule hash. Refuses to shrink the ledger of any file
// of the same rule_id and to overwrite another rule's file; removes the
// other files of the same rule_id afterwards.
std::pair<std::filesystem::path, common::json> save_rule_in_dir(const common::json& doc, const std::filesystem::path& rules_dir);

// load_rule, append_trial and save_rule_in_dir in the rule's folder, as one
// step under the folder's lock.
std::pair<std::filesystem::path, common::json> append_trial_to_file(const std::filesystem::path& rule_file,
                                                            const common::json& record);

}  // namespace trv::engine
