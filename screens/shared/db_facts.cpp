/*
 * Derives the master database's path, size and state file paths from the data folder or from a
 * path the caller gives. Nothing is cached here, so two calls can differ when the file appears or
 * goes in between. All state paths are built from the database's own folder and stem, so they
 * follow a database with another name or place.
 */
#include "screens/shared/db_facts.hpp"

#include <string>
#include <system_error>

#include "common/text.hpp"

namespace trv::screens::db_facts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DB_SUFFIX = ".db";
constexpr std::string_view JSON_SUFFIX = ".json";

// The error_code overload answers false for a path that cannot be examined, where the other one
// would throw.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path state_dir(const fs::path& db_path) { return db_path.parent_path() / MASTER_STATE_DIRNAME; }

fs::path db_or_customer(const std::optional<fs::path>& db_path) { return db_path ? *db_path : customer_master_db(); }

}  // namespace

fs::path customer_master_db() { return workdir::resolve_workdir() / MASTER_DIRNAME / MASTER_DB_NAME; }

ActiveMasterDb active_master_db() {
  fs::path path = customer_master_db();
  const bool present = names_regular_file(path);
  return {std::move(path), present ? SOURCE_CUSTOMER : SOURCE_MISSING};
}

MasterDbIdentity master_db_identity(const std::optional<fs::path>& path) {
  MasterDbIdentity out{path ? *path : active_master_db().path, std::nullopt};
  if (names_regular_file(out.path)) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(out.path, ec);
    // The file can vanish after the check above; the size then stays nullopt.
    if (!ec) out.size = size;
  }
  return out;
}

std::string db_stem(const fs::path& db_path) {
  const std::string name = db_path.filename().string();
  // The length test keeps the subtraction from wrapping around on short names. "Main.DB" gives
  // "Main", and a file named just ".db" gives an empty stem.
  if (name.size() >= DB_SUFFIX.size() &&
      common::ascii_lower(name.substr(name.size() - DB_SUFFIX.size())) == DB_SUFFIX) {
    return name.substr(0, name.size() - DB_SUFFIX.size());
  }
  return name;
}

fs::path master_state_path(const std::optional<fs::path>& db_path) {
  const fs::path db = db_or_customer(db_path);
  return state_dir(db) / (db_stem(db) + "_state.json");
}

fs::path master_side_state_path(const std::optional<fs::path>& db_path) {
  return master_side_state_paths(db_path)[0];
}

std::array<fs::path, 3> master_side_state_paths(const std::optional<fs::path>& db_path) {
  const fs::path db = db_or_customer(db_path);
  const std::string base = std::string(SIDE_STATE_PREFIX) + db_stem(db) + std::string(SIDE_STATE_SUFFIX);
  // "_<stem>_builddb_state" before ".json"; the workout kinds add "_<kind>" there.
  const std::string head = base.substr(0, base.size() - JSON_SUFFIX.size());
  std::array<fs::path, 3> out;
  for (std::size_t i = 0; i < SIDE_STATE_DATASPECS.size(); ++i) {
    // For trv_master.db the names are _trv_master_builddb_state.json, then the same with _slop and
    // _wood before ".json". Index 0 must stay the one without a kind, because
    // master_side_state_path returns it.
    const std::string kind = i == 0 ? std::string() : "_" + common::ascii_lower(SIDE_STATE_DATASPECS[i]);
    out[i] = state_dir(db) / (head + kind + std::string(JSON_SUFFIX));
  }
  return out;
}

}  // namespace trv::screens::db_facts
