#pragma once
// Loading delivered JV-Data into a race database: every record of the stored
// delivery units of a source folder, in delivery order, decoded and upserted
// by primary key. This is the core of the database builders (the stand-in
// master fetch program wraps it; trv_jvtool load calls it).
//
// A source folder holds stored/KIND/STAMP.jvd, KIND one of RACE, SLOP and
// WOOD, STAMP the unit's 14-digit delivery time (YYYYMMDDhhmmss); a unit is
// the concatenation of its records, each ending in CR LF.
//
// A unit that cannot be split so (a bare CR or LF between records, a record
// longer than its type's length, or one cut short before the last) is
// refused: a quiet partial load would lose every record after the fault. Its
// last record may be cut (a torn download): it is decoded all the same, and
// counted and listed in the result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "jvlink/schema.hpp"

namespace trv::jvlink {

// Data kinds of the stored deliveries; equal stamps load in this order.
inline constexpr std::string_view STORED_KINDS[] = {"RACE", "SLOP", "WOOD"};
inline constexpr std::string_view STORED_DIR = "stored";
inline constexpr std::string_view UNIT_SUFFIX = ".jvd";

struct StoredUnit {
  std::string stamp;
  std::string kind;
  std::filesystem::path path;
};

// The records of a unit's bytes, each with its CR LF. `name` (the unit
// file) and the byte offset of the fault are in the ValueError of a unit
// that cannot be split.
struct UnitRecords {
  std::vector<std::string_view> records;
  bool last_cut = false;  // the last record lacks its CR LF or is short of its type's length
};
UnitRecords split_records(std::string_view data, const std::string& name);

// A record that ends early; the last of its unit.
struct CutRecord {
  std::string unit;     // the unit file
  std::int64_t record;  // its number within the unit, from 1
  std::string type;
  std::string race_id;  // empty when its rows carry none
};

// A file among the delivery units that is not loaded: a name that is not
// STAMP.jvd (a suffix in capitals included), or a folder, device, FIFO or
// symbolic link that loops or points nowhere.
struct SkippedFile {
  std::string file;
  std::string reason;
};

struct LoadOptions {
  // Only units with a stamp above `after` and not above `until` (both 14
  // digits, or empty for no bound): a differential update passes the last
  // stamp it loaded as `after`.
  std::string after;
  std::string until;
  std::vector<std::string> kinds{"RACE", "SLOP", "WOOD"};
  // Records per transaction of the plain load, rounded up to whole units
  // (a unit is never split between transactions).
  std::size_t transaction_records = 20000;
  // Load the record type groups on separate threads and move them in at the
  // end (the same rows as the plain load, committed at once) when the data
  // tables are stored as the schema makes them; otherwise, or when false,
  // the plain load in delivery order.
  bool partitioned = true;
  // The write-ahead log of a database in that mode: true, the loader
  // checkpoints it at its commits and leaves it empty at the end; false, it
  // leaves the log to the caller, which moves it into the database file on
  // its own (while the next load runs) and so also decides when the writes
  // are on disk: the commits do not wait for the disk.
  bool checkpoint = true;
  // Called after each unit with the unit, the units done, the total and the
  // records of the units done (all of them, kept or not). In the
  // partitioned load the calls come before the one commit at the end.
  using Progress = std::function<void(const StoredUnit&, std::size_t done, std::size_t total, std::int64_t records)>;
  Progress progress;
};

struct LoadResult {
  MigrateResult migrate;
  std::int64_t units = 0;
  std::int64_t records = 0;
  std::map<std::string, std::int64_t> records_by_type;
  std::int64_t records_without_rows = 0;  // no usable race identity or key
  std::int64_t records_skipped = 0;       // types the race database does not hold (WH) or unknown
  std::map<std::string, std::int64_t> rows_by_table;
  std::int64_t incomplete_rows = 0;       // rows with a null key column, dropped
  std::string last_stamp;                 // of the last unit loaded (empty: none)
  std::vector<CutRecord> cut_records;     // in delivery order
  std::vector<SkippedFile> skipped_files; // by kind, then by name
  common::ordered_json to_json() const;
};

// The stored units of `source` that the options select, in delivery order
// (stamp, then kind in STORED_KINDS order). Files whose names are not a
// 14-digit stamp with the suffix, and entries that are not regular files, are
// not loaded: they are added to `skipped` when it is given. ValueError for a
// bound that is neither empty nor 14 digits, or an unknown kind.
std::vector<StoredUnit> list_stored_units(const std::filesystem::path& source, const LoadOptions& options = {},
                                          std::vector<SkippedFile>* skipped = nullptr);

// A load stopped by a unit it could not take (one that cannot be split or
// decoded, or cannot be read): the units before it are in the database, each
// whole, and nothing of it or of the units after it.
class LoadStopped : public common::ValueError {
 public:
  LoadStopped(std::int64_t units_loaded, const std::string& unit, const std::string& cause)
      : common::Error("load stopped at " + unit + " after " + std::to_string(units_loaded) +
                      " units loaded whole, none of it: " + cause),
        units_loaded_(units_loaded) {}
  const char* kind() const noexcept override { return "LoadStopped"; }
  std::int64_t units_loaded() const { return units_loaded_; }

 private:
  std::int64_t units_loaded_;
};

// Creates or migrates the database at `db` (with `offsets`, or the layout
// file when it is null or empty) and loads the selected units into it.
// ValueError, before anything is created, when `source` is no folder or has
// no stored/ folder. A unit that cannot be split, or a record whose race
// identity cp932 cannot read, stops the load with the unit file and the
// record number (LoadStopped). Database errors reach the caller; in either
// case every unit is in the database whole or not at all.
LoadResult load_source(const std::filesystem::path& db, const std::filesystem::path& source,
                       const LoadOptions& options = {}, const common::ordered_json& offsets = {});

// Loads read ahead while the database takes other loads: windows of units
// (each selected by its options, all of the same data kinds) that go in one
// after another, each with one transaction. Each window's record type groups
// are decoded into scratch files beside the database on threads of their
// own, in delivery order, the next window while one goes in; moving a
// window in is then all the database's writer does for it. apply() gives
// the result and the progress calls as load_source gives them; a unit that
// stopped the reading, or a database whose tables are not as the schema
// makes them, gets the plain load of the window's units instead. The
// scratch files, named after the database and the data kinds, go with the
// object: one at a time for the same kinds. With `direct_first` the first
// window is not read ahead but loaded as load_source loads it (partitioned
// when its options say so) while the second is read.
class LoadAhead {
 public:
  LoadAhead(const std::filesystem::path& db, const std::filesystem::path& source,
            const std::vector<LoadOptions>& windows, const common::ordered_json& offsets = {},
            bool direct_first = false);
  ~LoadAhead();
  LoadAhead(const LoadAhead&) = delete;
  LoadAhead& operator=(const LoadAhead&) = delete;
  // Loads the next window, once its reading is done; `progress` as in
  // LoadOptions (the windows' own is not called). The database is opened
  // (created or migrated) for the first window and closed after the last,
  // as the first window's options say for its write-ahead log.
  LoadResult apply(const LoadOptions::Progress& progress = {});
  std::size_t windows_left() const;

 private:
  void finish_window(std::size_t w);
  struct State;
  std::unique_ptr<State> state_;
};

// Removes the scratch files that read-ahead loads into `db` left beside it
// when their process was stopped before it could (a kill, a crash). Only
// while nothing loads into `db`.
void remove_load_ahead_leftovers(const std::filesystem::path& db);

}  // namespace trv::jvlink
