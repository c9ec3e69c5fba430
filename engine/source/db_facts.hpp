#pragma once
// Facts of a race database that follow from its content alone, kept under
// the database's identity in one small file per database beside the
// previous-race cache: which final-odds boards hold a doubtful row, and
// that the derived views passed their validation. Like the other caches a
// fact never changes a result and never fails a run: it is verified against
// the identity before use, found again on any mismatch, and written through
// a temporary file and one replace. A database with a new identity has none
// of its facts yet.

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/odds/final_odds.hpp"

namespace trv::engine {

inline constexpr std::int64_t DB_FACTS_FORMAT = 1;
inline constexpr const char* DB_FACTS_SUFFIX = ".facts.json";

// "<path key>_<file name>.facts.json" in the folder; creates nothing.
std::filesystem::path db_facts_path(const std::filesystem::path& master_path, const std::filesystem::path& derived_dir);

class DbFacts {
 public:
  // The facts of the database at `master_path` with `identity` ({name,
  // sha256, size, ...}); without a folder nothing is kept between runs.
  DbFacts(const std::filesystem::path& master_path, common::json identity,
          const std::optional<std::filesystem::path>& derived_dir);

  // The database's doubtful final-odds boards, found by one pass over
  // odds_final the first time and kept; nullptr without a folder (the pass
  // would cost more than the whole boards it spares one run).
  const DoubtfulBoards* doubtful_boards(common::sqlite::Connection& conn);

  // validate_derivations on the connection (with the derived views), unless
  // this database passed it under the same views and checks: a pass is
  // kept, a failure raised as always and never kept. True when the checks
  // ran.
  bool validate_derivations(common::sqlite::Connection& conn);
  // Keeps a pass of validate_derivations that ran before the identity was
  // known (on this database, under the same views and checks).
  void keep_validated();

 private:
  void load();
  void save() const;

  std::optional<std::filesystem::path> path_;
  common::json identity_;
  common::json facts_ = common::json::object();  // the file's facts when they are this database's
  std::optional<DoubtfulBoards> doubtful_;
};

}  // namespace trv::engine
