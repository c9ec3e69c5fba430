#pragma once
// The runner's refusal and the inputs it checks before a run opens anything
// heavy: required files, the output name, the rule's amounts, the kind and
// state of the database files, and the index registry copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/backtest/runner_options.hpp"
#include "engine/rules/compiled_rule.hpp"

namespace trv::engine {

// "IDENT: detail": a refusal of the run's inputs met while it runs (the
// CLI_ identifiers and INDEX_ID_CONFLICT).
TRV_IDENTIFIER_ERROR(RunRefusal)

// The refusal of a fault in the options: its identifier, and the detail in
// `words` (the facts joined by ", " without them).
RunRefusal refusal(const OptionFault& fault, const OptionWords& words);

// The path when it names an existing regular file, else CLI_FILE_NOT_FOUND:
// "{label}が無い: {path}", or for what exists but is not a regular file (a
// FIFO, a folder, a device), a symbolic link that loops or one that points
// nowhere, a text that says which.
std::filesystem::path require_file(const std::filesystem::path& path, const std::string& label);

// The results document's name, checked before any work: valid UTF-8, a file
// name no longer than a file system takes, not taken yet, and a folder that
// exists or can be made. CLI_OUT_EXISTS for a taken name, else
// CLI_OUT_INVALID; nothing is created.
void require_output_name(const std::filesystem::path& out);
// CLI_OUT_EXISTS for `out`: the name was taken before the run, or by another
// run while this one ran (the document is created exclusively).
RunRefusal output_exists(const std::filesystem::path& out);

// The largest amount of the allocation element (B, fixed, payout) in yen.
// One bet then stakes at most 10^8 yen (odds are at least 1.0) and, at a
// payout below 10^9 yen per 100 yen (the record's nine digits), returns
// below 10^15 yen; a race of at most 153 bets (quinella or wide over 18
// horses) stakes below 1.6e10 and returns below 1.6e17 yen. The bootstrap's
// sums stay inside 64 bits for 10^5 races (about thirty years of races)
// whose returns stay below 9.2e13 yen each, far beyond any real payout.
inline constexpr std::int64_t LIMIT_STAKE_MAX = 100000000;

// CLI_STAKE_TOO_LARGE for an amount above LIMIT_STAKE_MAX.
void require_stake_bound(const AllocationSpec& allocation);

// Refuses (CLI_DB_JOURNAL_PRESENT) a database with a write under way or cut
// off beside it: a "-wal" file, or a "-journal" that holds a journal header
// (a hot journal). A database opened immutable would read past either.
void require_settled(const std::filesystem::path& db, const std::string& label);

// What a database file must be: the race database (the tables a back-test
// reads) or the time-series odds archive (fetch_log and raw_records).
enum class DbKind { race, ts_archive };
// CLI_DB_WRONG_KIND for a file that is not SQLite or lacks a table of its
// kind (the detail names them); the file is opened immutable and closed.
void require_db_kind(const std::filesystem::path& db, DbKind kind, const std::string& label);

// Device, inode, size and modification time of a database file, with its
// SQLite change counter (a commit within one tick of the clock moves it):
// what changes when another program writes or replaces the file.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<std::int64_t> change_counter;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// Throws FileSystemError when the file cannot be looked at.
FileStamp file_stamp(const std::filesystem::path& path);
// CLI_DB_CHANGED when the file's stamp is no longer `opened` (or it is gone).
void require_unchanged(const std::filesystem::path& db, const FileStamp& opened, const std::string& label);

// Installation defaults: the master database in the data folder as
// platform::data_folder() names it, and the time-series odds archive beside
// it.
std::string default_master_db();
std::string default_ts_db();

// One row of the index registry copy.
struct RegistryRow {
  std::string id;        // the index column name
  std::string csv_path;
  std::string name;       // empty by default
  std::string direction;  // empty by default
  common::json sentinel_values = common::json::array();

  // {id, name, direction, sentinel_values}: the meta of its import.
  common::json meta() const;
};

// The rows of {"index_registry": [...]} in ascending id. A file that cannot
// be read or holds anything else is refused as registry_unreadable.
std::vector<RegistryRow> load_index_registry(const std::filesystem::path& path, const OptionWords& words = {});

}  // namespace trv::engine
