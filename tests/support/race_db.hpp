/*
 * Builds a throwaway SQLite file that tests fill row by row and then read through the engine's own
 * kind of connection. The row helpers for races, entries, workouts and odds each supply default
 * columns and pass them to one generic insert, where the caller's columns win. Rows go in through
 * a writing connection held for the fixture's lifetime, while the reading connection is opened
 * separately on the same file, so it sees only committed rows.
 */
#pragma once
// A small race database for engine tests: the full schema from the race
// data layer, rows inserted directly by column name.

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/source/derived_views.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine::testing {

namespace sq = trv::common::sqlite;
using Cols = std::vector<std::pair<std::string, sq::Value>>;

// Schema of the race database (what the fetch programs build).
void create_race_schema(sq::Connection& db);

// Owns the folder, the file in it and the writing connection; a connection handed out by
// open_views is the caller's and should be closed before this object removes the folder.
class RaceDb {
 public:
  explicit RaceDb(const std::string& name = "race.db") : path_(dir_ / name) {
    db_ = sq::Connection(path_, sq::OpenMode::ReadWriteCreate);
    // A throwaway file: no waiting for the disk after each statement.
    db_.exec("PRAGMA synchronous = OFF");
    // The tables must exist before the first put, because preparing an insert already fails on an
    // unknown table or column.
    create_race_schema(db_);
  }

  const std::filesystem::path& path() const { return path_; }
  sq::Connection& rw() { return db_; }

  // INSERT OR REPLACE of one row; `cols` override `defaults` by name.
  void put(const std::string& table, Cols cols, const Cols& defaults = {}) {
    // Defaults fill only the gaps: with cols {going: 2}, a default going of 1 is dropped and the
    // other defaults are appended after the given columns.
    for (const auto& d : defaults) {
      bool given = false;
      for (const auto& c : cols) given = given || c.first == d.first;
      if (!given) cols.push_back(d);
    }
    std::string names, marks;
    for (const auto& c : cols) {
      names += (names.empty() ? "" : ", ") + sq::quote_identifier(c.first);
      marks += marks.empty() ? "?" : ", ?";
    }
    const std::string sql =
        "INSERT OR REPLACE INTO " + sq::quote_identifier(table) + " (" + names + ") VALUES (" + marks + ")";
    // The SQL text is the cache key, so rows with the same table and the same columns in the same
    // order share one prepared statement, whatever their values.
    auto it = statements_.find(sql);
    if (it == statements_.end()) it = statements_.emplace(sql, db_.prepare(sql)).first;
    sq::Statement& st = it->second;
    // A cached statement has already run, and SQLite refuses new bindings until it is reset.
    st.reset();
    for (std::size_t i = 0; i < cols.size(); ++i) st.bind(static_cast<int>(i) + 1, cols[i].second);
    st.run();
  }

  // A JRA turf race with official results unless overridden. The race id
  // is YYYYMMDD + course(2) + kai(2) + nichi(2) + race number(2).
  void race(const std::string& race_id, Cols cols = {}, bool results = true) {
    // For example, 2024050505020811 gives the date 2024-05-05 and, from characters 8 and 9,
    // course_code 5. The id is parsed even when cols override both, so a short or non-numeric one
    // throws.
    const std::string date = race_id.substr(0, 4) + "-" + race_id.substr(4, 2) + "-" + race_id.substr(6, 2);
    put("races", std::move(cols),
        {{"race_id", race_id},
         {"date", date},
         {"going", std::int64_t{1}},
         {"course_code", std::int64_t{std::stoi(race_id.substr(8, 2))}},
         {"distance", std::int64_t{1600}},
         {"track_code", std::int64_t{10}},
         {"n_starters", std::int64_t{0}},
         {"start_time", std::string("1500")},
         {"kyoso_joken_code_saijakunen", std::string("005")},
         {"shiba_babajotai_code", std::string("1")},
         {"dirt_babajotai_code", std::string("0")}});
    // Passing false only leaves this row out; it does not delete one put earlier for the same
    // race.
    if (results) put("race_meta_hr", {{"race_id", race_id}});
  }

  // Finish position and popularity both follow umaban unless overridden, so number 3 gets 3 in
  // each.
  void entry(const std::string& race_id, const std::string& horse_id, std::int64_t umaban, Cols cols = {}) {
    put("entries", std::move(cols),
        {{"race_id", race_id},
         {"horse_id", horse_id},
         {"umaban", umaban},
         {"finish_pos", umaban},
         {"popularity", umaban},
         {"ijo_kubun", std::int64_t{0}},
         {"jockey_id", std::string("01001")},
         {"trainer_id", std::string("01001")},
         {"weight_carried", 57.0},
         {"barei", std::string("04")}});
  }

  void workout(const std::string& table, const std::string& horse_id, const std::string& date,
               const std::string& time, const std::string& lap1, Cols cols = {}) {
    // Expects date as YYYY-MM-DD and skips the dashes: 2024-05-01 becomes 20240501, and the row
    // stores both forms.
    std::string compact = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
    put(table, std::move(cols),
        {{"horse_id", horse_id},
         {"chokyo_date", compact},
         {"chokyo_time", time},
         {"tresen", std::string("0")},
         {"date", date},
         {"haron4", std::string("0520")},
         {"lap4", std::string("130")},
         {"haron3", std::string("0390")},
         {"lap3", std::string("128")},
         {"haron2", std::string("0262")},
         {"lap2", std::string("126")},
         {"lap1", lap1}});
  }

  void odds(const std::string& race_id, int bet_type, const std::string& combo, sq::Value odds_x10,
            const std::string& status, Cols cols = {}) {
    put("odds_final", std::move(cols),
        {{"race_id", race_id},
         {"bet_type", std::int64_t{bet_type}},
         {"combo", combo},
         {"odds_low_x10", std::move(odds_x10)},
         {"status", status},
         {"popularity", sq::Null{}},
         {"data_kubun", std::string("4")},
         {"happyo_time", std::string("")}});
  }

  // The reading connection of the engine: checked read-only open, read
  // settings, derived views.
  sq::Connection open_views(const trv::engine::TrainingParams& params = {}) {
    sq::Connection conn = open_snapshot_ro(path_);
    apply_read_pragmas(conn);
    create_condition_views(conn, params);
    return conn;
  }

 private:
  // Declared first because path_ is built from it, and so destroyed last, after the connection to
  // the file has closed.
  trv::testing::TempDir dir_;
  std::filesystem::path path_;
  sq::Connection db_;
  std::map<std::string, sq::Statement> statements_;  // destroyed before the connection
};

}  // namespace trv::engine::testing
