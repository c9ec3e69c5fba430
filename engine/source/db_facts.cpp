/*
 * Keeps the results of two costly looks at a race database in a small JSON file, so that a later
 * run can skip them. The constructor settles path_ and loads the file; an empty path_ turns
 * loading and saving off. doubtful_ holds the boards as callers use them, facts_ the same facts as
 * JSON, so a new fact goes into facts_ before save() writes the whole document again.
 */
#include "engine/source/db_facts.hpp"

#include <algorithm>
#include <cctype>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_views.hpp"

namespace trv::engine {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
using common::json;

namespace {

constexpr const char* kDoubtful = "doubtful_final_boards";
constexpr const char* kValidated = "derivations_valid";  // the checks' version that passed

// The identity's hash and size, the file's key.
json source_of(const json& identity) {
  const auto stamp = source_stamp(identity);
  if (!stamp) return nullptr;
  return json{{"source_sha256", stamp->sha256}, {"source_size", stamp->size}};
}

json doubtful_json(const DoubtfulBoards& boards) {
  json out = json::array();
  for (const auto& [race_id, bet_type] : boards) out.push_back(json::array({race_id, bet_type}));
  return out;
}

// One malformed pair rejects the whole list: a partly read list would pass for a complete one and
// hide boards from the caller.
std::optional<DoubtfulBoards> doubtful_of(const json& v) {
  if (!v.is_array()) return std::nullopt;
  DoubtfulBoards out;
  for (const json& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number_integer()) return std::nullopt;
    const auto bt = pair[1].get<std::int64_t>();
    // Checked on the 64-bit value, since the cast to int below would turn 4294967297 into 1,
    // another bet type.
    if (bt < INT32_MIN || bt > INT32_MAX) return std::nullopt;
    out.emplace(pair[0].get<std::string>(), static_cast<int>(bt));
  }
  return out;
}

// Hashes the text of the checks, so any change to that text stops an earlier pass from matching.
std::string checks_version() { return common::sha256_hex(derivation_checks_text()); }

}  // namespace

fs::path db_facts_path(const fs::path& master_path, const fs::path& derived_dir) {
  return derived_dir / (path_key(master_path) + "_" + master_path.filename().string() + DB_FACTS_SUFFIX);
}

DbFacts::DbFacts(const fs::path& master_path, json identity, const std::optional<fs::path>& derived_dir)
    : identity_(std::move(identity)) {
  // An identity without a usable hash and size leaves path_ empty too, which is why load() and
  // save() may take source_of() to be an object.
  if (derived_dir && !source_of(identity_).is_null()) path_ = db_facts_path(master_path, *derived_dir);
  load();
}

// Facts of another database, another format or an unreadable file count as none.
void DbFacts::load() {
  if (!path_) return;
  std::error_code ec;
  if (!fs::is_regular_file(*path_, ec)) return;
  try {
    json doc = common::parse_json(common::read_file(*path_, common::read_cap::small_document));
    if (!doc.is_object() || doc.value("format", json()) != json(DB_FACTS_FORMAT)) return;
    const json source = source_of(identity_);
    if (doc.value("source_sha256", json()) != source["source_sha256"] ||
        doc.value("source_size", json()) != source["source_size"]) {
      return;
    }
    if (doc.contains(kDoubtful)) doubtful_ = doubtful_of(doc[kDoubtful]);
    // Copied only after parsing succeeded, so save() does not carry a malformed list forward.
    if (doubtful_) facts_[kDoubtful] = doc[kDoubtful];
    if (doc.value(kValidated, json()).is_string()) facts_[kValidated] = doc[kValidated];
  } catch (const std::exception&) {
  }
}

// A failed write costs the next run the time to find the facts again.
void DbFacts::save() const {
  if (!path_) return;
  json doc = facts_;
  // Source and format are laid over the facts last, so they win over equal keys.
  doc.update(source_of(identity_));
  doc["format"] = DB_FACTS_FORMAT;
  try {
    fs::create_directories(path_->parent_path());
    common::atomic_write(*path_, common::canonical_json(doc));
  } catch (const std::exception&) {
  }
}

const DoubtfulBoards* DbFacts::doubtful_boards(sq::Connection& conn) {
  if (!path_) return nullptr;
  if (!doubtful_) {
    doubtful_ = doubtful_final_boards(conn);
    facts_[kDoubtful] = doubtful_json(*doubtful_);
    save();
  }
  return &*doubtful_;
}

bool DbFacts::validate_derivations(sq::Connection& conn) {
  const std::string version = checks_version();
  if (path_ && facts_.value(kValidated, json()) == json(version)) return false;
  // A failure throws out of here, so the pass below is not recorded.
  engine::validate_derivations(conn);
  keep_validated();
  return true;
}

void DbFacts::keep_validated() {
  const std::string version = checks_version();
  if (!path_ || facts_.value(kValidated, json()) == json(version)) return;
  facts_[kValidated] = version;
  save();
}

}  // namespace trv::engine
