/*
 * Builds one race day's SQLite file in memory and writes it out whole, and opens and checks such a
 * file for reading. Writing is one call: write_snapshot creates the tables, fills them in a
 * transaction and passes the serialised image to an atomic write. Reading is a chain the caller
 * runs: snapshot_path_for, open_snapshot, read_meta, then check_snapshot_meta. open_snapshot looks
 * at neither the day nor the schema version, so the last two calls are needed before the rows are
 * relied on. The column lists drive both table creation and the positional inserts.
 */
#include "jvlink/raceday/snapshot.hpp"

#include <sqlite3.h>

#include <memory>

#include "common/dates.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "jvlink/decoder.hpp"

namespace trv::jvlink {

namespace fs = std::filesystem;
namespace sq = common::sqlite;

// The order is binding: rows are inserted without column names, so the values of each row must
// follow these lists exactly.
const std::vector<std::string> SNAPSHOT_RACE_COLUMNS = {"race_id",    "start_time",           "henkomae_hasso_jikoku",
                                                        "tenko_code", "shiba_babajotai_code", "dirt_babajotai_code",
                                                        "track_code"};
const std::vector<std::string> SNAPSHOT_ENTRY_COLUMNS = {"race_id", "umaban", "ijo_kubun"};
const std::vector<std::string> SNAPSHOT_WEIGHT_COLUMNS = WEIGHT_COLUMNS;
const std::vector<std::string> SNAPSHOT_ODDS_COLUMNS = {"race_id", "bet_type", "combo",
                                                        "odds_low_x10", "status", "popularity"};

namespace {

// The length alone picks the format and nothing is trimmed, so a date with a blank beside it gives
// none.
std::optional<common::CivilDate> parse_day(std::string_view date) {
  if (date.size() == 10) return common::parse_iso_date(date);
  if (date.size() == 8) return common::parse_compact_date(date);
  return std::nullopt;
}

common::CivilDate day_or_refuse(std::string_view date) {
  const auto day = parse_day(date);
  if (!day) throw common::ValueError("対象日が YYYY-MM-DD／YYYYMMDD ではありません: '" + std::string(date) + "'");
  return *day;
}

// Null gives "", the same as empty text. An integer 1 gives "1", while a double goes through
// std::to_string and gets six decimals: 1.5 reads as "1.500000".
std::string text_of(const sq::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  if (const auto* b = std::get_if<sq::Blob>(&v)) return b->bytes;
  return "";
}

// The table's DDL: race_id and the key columns typed, every other column
// without a type, so that each value keeps the storage class it was given.
std::string table_sql(std::string_view table, const std::vector<std::string>& columns,
                      const std::vector<std::string>& key) {
  std::string sql = "CREATE TABLE " + sq::quote_identifier(table) + " (";
  // Every column can end in a comma because the key clause follows. For entries this gives race_id
  // TEXT NOT NULL, umaban, ijo_kubun, PRIMARY KEY (race_id, umaban), with the names quoted.
  for (const std::string& c : columns) sql += sq::quote_identifier(c) + (c == "race_id" ? " TEXT NOT NULL" : "") + ", ";
  sql += "PRIMARY KEY (";
  for (std::size_t i = 0; i < key.size(); ++i) sql += (i ? ", " : "") + sq::quote_identifier(key[i]);
  return sql + "))";
}

void insert_rows(sq::Connection& conn, std::string_view table, const std::vector<std::string>& columns,
                 const std::vector<std::vector<sq::Value>>& rows) {
  std::string sql = "INSERT INTO " + sq::quote_identifier(table) + " VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  auto st = conn.prepare(sql + ")");
  for (const auto& row : rows) {
    // Checked before binding: a short row would leave parameters without a value of its own, and a
    // long one would bind past the last.
    if (row.size() != columns.size())
      throw common::ValueError("snapshot row of " + std::string(table) + " has " + std::to_string(row.size()) +
                               " values, not " + std::to_string(columns.size()));
    // SQLite numbers its parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < row.size(); ++i) st.bind(static_cast<int>(i + 1), row[i]);
    st.run();
    st.reset();
  }
}

}  // namespace

std::string ymd_of(std::string_view date) { return common::format_compact_date(day_or_refuse(date)); }
std::string iso_of(std::string_view date) { return common::format_iso_date(day_or_refuse(date)); }

// Both date forms lead to the same file: "2024-01-05" and "20240105" give 20240105.sqlite. A bad
// date throws ValueError.
fs::path snapshot_path_for(const fs::path& base, std::string_view date) {
  return base / SNAPSHOT_DIRNAME / (ymd_of(date) + std::string(SNAPSHOT_SUFFIX));
}

sq::Connection open_snapshot(const fs::path& path) {
  const fs::path abs = fs::absolute(path).lexically_normal();
  std::error_code ec;
  // With the error_code form, a path that cannot be examined counts as missing instead of throwing
  // a filesystem error.
  if (!fs::exists(abs, ec))
    throw RacedaySourceError(std::string(RD_SNAPSHOT_MISSING), "当日情報がありません: " + abs.string());
  try {
    sq::Connection conn(abs, sq::OpenMode::ReadOnly);
    conn.exec("PRAGMA query_only = 1");
    // SQLite may open a file without reading it, so this first statement is what exposes a
    // non-database or a missing meta table. An empty meta table passes here.
    conn.prepare("SELECT key, value FROM meta LIMIT 1").step();
    // A torn or damaged file is refused here, not halfway through the
    // day's races (the file is small: this reads it once).
    const auto check = sq::query_scalar(conn, "PRAGMA quick_check(1)");
    // quick_check answers "ok" or describes a problem. No answer becomes "" and is refused too;
    // the throw below is caught here and reported as RD_SNAPSHOT_OPEN.
    const std::string verdict = check ? text_of(*check) : "";
    if (verdict != "ok") throw common::DatabaseError("quick_check: " + verdict);
    return conn;
  } catch (const common::Error& e) {
    throw RacedaySourceError(std::string(RD_SNAPSHOT_OPEN), "当日情報を開けません: " + abs.string() + "（" +
                                                                std::string(e.kind()) + ": " + e.what() + "）");
  }
}

std::map<std::string, std::string> read_meta(sq::Connection& conn) {
  std::map<std::string, std::string> out;
  auto st = conn.prepare("SELECT key, value FROM meta");
  while (st.step()) out[text_of(st.column_value(0))] = text_of(st.column_value(1));
  return out;
}

void check_snapshot_meta(const std::map<std::string, std::string>& meta, std::string_view target_date) {
  // Converted first, so a malformed target_date is the caller's ValueError, not a
  // RacedaySourceError about the snapshot.
  const std::string want = iso_of(target_date);
  const auto date = meta.find("target_date");
  const std::string stored = date == meta.end() ? "" : common::strip_ascii(date->second);
  if (stored.empty())
    throw RacedaySourceError(std::string(RD_DATE_MISMATCH), "当日情報に対象日が入っていません");
  const auto day = parse_day(stored);
  // Both sides are compared in ISO form, so a stored "20240105" matches a target of "2024-01-05".
  // Text that is no date stays as it is for the message and cannot equal a valid day.
  const std::string shown = day ? common::format_iso_date(*day) : stored;
  if (shown != want)
    throw RacedaySourceError(std::string(RD_DATE_MISMATCH),
                             "当日情報の対象日が違います（写し " + shown + " / 画面 " + want + "）");
  const auto version = meta.find("schema_version");
  const std::string v = version == meta.end() ? "" : version->second;
  // An exact text comparison without trimming; a missing version reads as "" and is refused.
  if (v != SNAPSHOT_SCHEMA_VERSION)
    throw RacedaySourceError(std::string(RD_SCHEMA), "当日情報の形式が古い版です（'" + v + "'）");
}

std::optional<std::int64_t> int_reading(const sq::Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  const auto* s = std::get_if<std::string>(&value);
  if (s == nullptr) return std::nullopt;
  std::string t = common::strip_ascii(*s);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  // Eighteen digits at most fit in 64 bits, so stoll cannot overflow. Leading zeros count towards
  // the limit; "-07" gives -7.
  if (!common::is_ascii_digits(t) || t.size() > 18) return std::nullopt;
  const std::int64_t n = std::stoll(t);
  return negative ? -n : n;
}

std::optional<std::string> baba_code_of(const sq::Value& track_code, const sq::Value& shiba_going,
                                        const sq::Value& dirt_going) {
  const auto track = int_reading(track_code);
  if (!track) return std::nullopt;
  const sq::Value* going = nullptr;
  // Track 17 takes the turf going and 24 the dirt one; 30 lies outside both ranges and leaves no
  // going.
  if (*track >= TRACK_SHIBA_FIRST && *track <= TRACK_SHIBA_LAST) going = &shiba_going;
  else if (*track >= TRACK_DIRT_FIRST && *track <= TRACK_DIRT_LAST) going = &dirt_going;
  // Null must be caught before text_of, which would turn it into "" and have it returned as a
  // code.
  if (going == nullptr || std::holds_alternative<sq::Null>(*going)) return std::nullopt;
  std::string code = text_of(*going);
  if (code == BABA_NONE) return std::nullopt;
  return code;
}

// Needs a database without these tables, since none of the statements tolerates an existing one.
void create_snapshot_tables(sq::Connection& conn) {
  conn.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
  conn.exec(table_sql("races", SNAPSHOT_RACE_COLUMNS, {"race_id"}));
  conn.exec(table_sql("entries", SNAPSHOT_ENTRY_COLUMNS, {"race_id", "umaban"}));
  conn.exec(table_sql("weights", SNAPSHOT_WEIGHT_COLUMNS, {"race_id", "umaban"}));
  conn.exec(table_sql("odds", SNAPSHOT_ODDS_COLUMNS, {"race_id", "bet_type", "combo"}));
}

// The target is touched only by the last step, so a row of the wrong width throws while the
// previous file is still in place.
void write_snapshot(const fs::path& target, const SnapshotContent& content) {
  sq::Connection conn = sq::Connection::open_memory();
  create_snapshot_tables(conn);
  conn.exec("BEGIN");
  {
    auto meta = conn.prepare("INSERT INTO meta (key, value) VALUES (?, ?)");
    for (const auto& [k, v] : content.meta) {
      meta.bind(1, k).bind(2, v).run();
      meta.reset();
    }
  }
  insert_rows(conn, "races", SNAPSHOT_RACE_COLUMNS, content.races);
  insert_rows(conn, "entries", SNAPSHOT_ENTRY_COLUMNS, content.entries);
  insert_rows(conn, "weights", SNAPSHOT_WEIGHT_COLUMNS, content.weights);
  insert_rows(conn, "odds", SNAPSHOT_ODDS_COLUMNS, content.odds);
  conn.exec("COMMIT");
  sqlite3_int64 size = 0;
  // Flag 0 asks SQLite for a copy of the whole database in its own allocation, which has to be
  // released with sqlite3_free. It is taken after COMMIT so that it holds the finished rows.
  std::unique_ptr<unsigned char, decltype(&sqlite3_free)> bytes(sqlite3_serialize(conn.handle(), "main", &size, 0),
                                                                 &sqlite3_free);
  if (!bytes) throw sq::SqliteError("the snapshot could not be serialised", SQLITE_NOMEM);
  // A bare file name has an empty parent path, so the current folder stands in for it.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::create_directories(folder);
  common::atomic_write(target, std::string_view(reinterpret_cast<const char*>(bytes.get()),
                                                static_cast<std::size_t>(size)));
}

}  // namespace trv::jvlink
