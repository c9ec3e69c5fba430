/*
 * Opens the master database read-only, and answers from it which days can be worked on and how far
 * the results reach. open_master_ro lets a connection out only after its tables and columns are
 * checked, and the other queries rely on those names. carded_dates supplies the date list that the
 * pure text functions choose from, while ready_target_date also probes single days through
 * day_is_ready and day_is_confirmed. master_staleness builds on the last confirmed date found by
 * master_coverage, which a caller can pass in to avoid counting again. No state is kept between
 * calls.
 */
#include "engine/source/master_days.hpp"

#include <algorithm>
#include <set>

#include "common/dates.hpp"
#include "engine/source/derived_views.hpp"

namespace trv::engine {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;

namespace {

// Of race_meta_hr only the presence is checked here, not its columns. The queries below join it by
// race_id, and a row there is what marks a race as confirmed.
constexpr std::array<std::string_view, 3> MASTER_REQUIRED_TABLES = {"races", "entries", "race_meta_hr"};
constexpr std::array<std::string_view, 6> RACE_COLUMNS = {"race_id",  "date",        "course_code",
                                                          "distance", "track_code", "kyoso_joken_code_saijakunen"};
constexpr std::array<std::string_view, 5> ENTRY_COLUMNS = {"race_id", "umaban", "horse_id", "barei", "ijo_kubun"};

// Collects every absent column before throwing, so one error names them all. Names are compared
// exactly, including case. `wanted` is generic because the column arrays differ in length.
void check_columns(sq::Connection& conn, std::string_view table, const auto& wanted, const std::string& path) {
  const std::vector<std::string> have = main_table_columns(conn, table);
  std::vector<std::string> missing;
  for (std::string_view c : wanted) {
    if (std::find(have.begin(), have.end(), c) == have.end()) missing.emplace_back(c);
  }
  if (!missing.empty()) {
    throw PrevdayEntryError("PD_COLUMN_MISSING",
                            "マスタの " + std::string(table) + " に列が無い " + common::literal_list(missing) + "（" + path + "）");
  }
}

// An aggregate such as MAX over no rows still returns one row holding NULL; that and a missing row
// both become nullopt here.
std::optional<std::string> optional_text(const std::optional<sq::Value>& v) {
  if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

// A missing row or a value that is not an integer counts as 0.
std::int64_t count_of(sq::Connection& conn, std::string_view sql, const std::vector<sq::Value>& params = {}) {
  const auto v = sq::query_scalar(conn, sql, params);
  return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : 0;
}

// An absent value is written as JSON null, so the key stays in the object.
common::ordered_json opt_json(const std::optional<std::string>& v) { return v ? common::ordered_json(*v) : nullptr; }

}  // namespace

// An unknown table gives an empty list, not an error.
std::vector<std::string> main_table_columns(sq::Connection& conn, std::string_view table) {
  std::vector<std::string> out;
  sq::Statement st = conn.prepare("SELECT name FROM pragma_table_info(?1, 'main')");
  st.bind(1, table);
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

sq::Connection open_master_ro(const fs::path& path) {
  const fs::path abs = fs::absolute(path).lexically_normal();
  const std::string text = abs.string();
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined reads as "not a regular file"
  // and gets the same refusal, instead of a filesystem exception.
  if (!fs::is_regular_file(abs, ec)) throw PrevdayEntryError("PD_DB_MISSING", "マスタDBが在りません: " + text);
  sq::Connection conn;
  try {
    conn = open_snapshot_ro(abs);
  } catch (const DerivationValidationError& e) {
    // Only the target refusal is renamed to its PD_ form; any other derivation error passes on
    // unchanged.
    if (e.identifier() == "CM_DB_TARGET") {
      throw PrevdayEntryError("PD_DB_TARGET", e.message() + "（" + text + "）");
    }
    throw;
  } catch (const sq::SqliteError& e) {
    throw PrevdayEntryError("PD_DB_OPEN", "マスタDBを開けません（" + std::string(e.kind()) + ": " + e.message() + "）: " + text);
  }
  std::set<std::string> tables;
  try {
    // SQLite can put off reading a file until its first statement, so a file that is not a
    // database may fail here and not at the open; both cases report PD_DB_OPEN. Views are not
    // listed, so a view under a required name does not satisfy the check.
    sq::Statement st = conn.prepare("SELECT name FROM main.sqlite_master WHERE type = 'table'");
    while (st.step()) tables.insert(st.column_text(0));
  } catch (const sq::SqliteError& e) {
    throw PrevdayEntryError("PD_DB_OPEN", "マスタDBを開けません（" + std::string(e.kind()) + ": " + e.message() + "）: " + text);
  }
  std::vector<std::string> missing;
  for (std::string_view t : MASTER_REQUIRED_TABLES) {
    if (!tables.count(std::string(t))) missing.emplace_back(t);
  }
  if (!missing.empty()) throw PrevdayEntryError("PD_TABLE_MISSING", "表が無い " + common::literal_list(missing) + "（" + text + "）");
  // Runs after the table check, so that an absent table is reported as such and not as a table
  // lacking all its columns.
  check_columns(conn, "races", RACE_COLUMNS, text);
  check_columns(conn, "entries", ENTRY_COLUMNS, text);
  return conn;
}

// The descending order is part of the contract: default_target_date takes the first element as the
// latest day.
std::vector<std::string> carded_dates(sq::Connection& conn) {
  std::vector<std::string> out;
  // The distinct dates come from the date index alone; the wide race rows
  // are read once per date, not once per race.
  sq::Statement st = conn.prepare(
      "SELECT d.date FROM (SELECT DISTINCT date FROM main.races WHERE date IS NOT NULL) d"
      " WHERE EXISTS (SELECT 1 FROM main.races r WHERE r.date = d.date AND r.course_code IS NOT NULL)"
      " ORDER BY d.date DESC");
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

// Works on a list in any order. Today itself is excluded, and ISO dates compare correctly as text.
std::optional<std::string> next_card_date(const std::vector<std::string>& dates, std::string_view today) {
  std::optional<std::string> best;
  for (const std::string& d : dates) {
    if (d > today && (!best || d < *best)) best = d;
  }
  return best;
}

std::optional<std::string> default_target_date(const std::vector<std::string>& dates, std::string_view today) {
  if (auto next = next_card_date(dates, today)) return next;
  if (!dates.empty()) return dates.front();
  return std::nullopt;
}

std::string reference_date(const std::vector<std::string>& dates, std::string_view today) {
  if (auto next = next_card_date(dates, today)) return *next;
  return std::string(today);
}

bool day_is_ready(sq::Connection& conn, const std::string& date) {
  // The sum counts races without a positive horse number: with 12 carded races, one of which has
  // only entries numbered 0, the row is (12, 1) and the day is not ready. A day without carded
  // races gives (0, 0), which the count test rejects.
  sq::Statement st = conn.prepare(
      "SELECT COUNT(*), COALESCE(SUM(NOT EXISTS (SELECT 1 FROM main.entries e WHERE e.race_id = r.race_id"
      " AND CAST(e.umaban AS INTEGER) > 0)), 0)"
      " FROM main.races r WHERE r.date = ?1 AND r.course_code IS NOT NULL");
  st.bind(1, date);
  // An aggregate without GROUP BY always yields exactly one row, so the columns can be read
  // without testing for a row.
  st.step();
  return st.column_int64(0) > 0 && st.column_int64(1) == 0;
}

bool day_is_confirmed(sq::Connection& conn, const std::string& date) {
  // Races with course codes outside 1 to 10 neither block confirmation nor count towards it.
  sq::Statement st = conn.prepare(
      "SELECT COUNT(*), COALESCE(SUM(NOT EXISTS (SELECT 1 FROM main.race_meta_hr h WHERE h.race_id = r.race_id)), 0)"
      " FROM main.races r WHERE r.date = ?1 AND CAST(r.course_code AS INTEGER) BETWEEN 1 AND 10");
  st.bind(1, date);
  st.step();
  return st.column_int64(0) > 0 && st.column_int64(1) == 0;
}

std::optional<std::string> ready_target_date(sq::Connection& conn, const std::vector<std::string>& dates,
                                             std::string_view today, int limit) {
  // Works on a sorted copy without duplicates, so repeated dates do not use up the probe limit;
  // `dates` keeps its own order for the fallback at the end.
  std::vector<std::string> sorted(dates);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.empty()) return std::nullopt;
  try {
    std::vector<std::string> future, past;
    for (const std::string& d : sorted) {
      // Today counts as a future day here, unlike in next_card_date. Each direction is capped at
      // `limit` days, nearest first, which bounds the number of probe queries.
      if (d >= today && static_cast<int>(future.size()) < limit) future.push_back(d);
    }
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
      if (*it < today && static_cast<int>(past.size()) < limit) past.push_back(*it);
    }
    // If today is ready but settled and tomorrow is ready and unsettled, today is remembered and
    // tomorrow is returned. Had tomorrow been settled or not ready, with no later candidate, today
    // would be returned.
    std::optional<std::string> first_ready;
    for (const std::string& d : future) {
      if (!day_is_ready(conn, d)) continue;
      if (!first_ready) first_ready = d;
      if (!day_is_confirmed(conn, d)) return d;
    }
    if (first_ready) return first_ready;
    for (const std::string& d : past) {
      if (day_is_ready(conn, d)) return d;
    }
  } catch (const sq::SqliteError&) {
  }
  // Reached when no probed day is ready or a probe threw an SQLite error. It passes the caller's
  // list, not the sorted copy, whose first element would be the oldest day.
  return default_target_date(dates, today);
}

std::string main_db_path(sq::Connection& conn) {
  sq::Statement st = conn.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
  return st.step() ? st.column_text(0) : std::string();
}

common::ordered_json MasterCoverage::to_json() const {
  return {{"master_path", master_path},
          {"confirmed_first_date", opt_json(confirmed_first_date)},
          {"confirmed_last_date", opt_json(confirmed_last_date)},
          {"confirmed_races", confirmed_races},
          {"carded_last_date", opt_json(carded_last_date)},
          {"carded_races", carded_races},
          {"carded_last_races", carded_last_races}};
}

MasterCoverage master_coverage(sq::Connection& conn) {
  MasterCoverage c;
  c.master_path = main_db_path(conn);
  // The count walks the two key indexes; each end walks the date index from
  // its side and stops at the first race with results.
  c.confirmed_races = count_of(conn,
                               "SELECT COUNT(*) FROM main.race_meta_hr h"
                               " WHERE EXISTS (SELECT 1 FROM main.races r WHERE r.race_id = h.race_id)");
  // Without any confirmed race both end searches would walk the whole date range to find nothing,
  // so they are skipped and the dates stay unset.
  if (c.confirmed_races > 0) {
    const std::string confirmed_end =
        "SELECT r.date FROM main.races r WHERE r.date IS NOT NULL"
        " AND EXISTS (SELECT 1 FROM main.race_meta_hr h WHERE h.race_id = r.race_id) ORDER BY r.date ";
    c.confirmed_first_date = optional_text(sq::query_scalar(conn, confirmed_end + "LIMIT 1"));
    c.confirmed_last_date = optional_text(sq::query_scalar(conn, confirmed_end + "DESC LIMIT 1"));
  }
  c.carded_last_date = optional_text(sq::query_scalar(conn, "SELECT MAX(date) FROM main.races WHERE course_code IS NOT NULL"));
  c.carded_races = count_of(conn, "SELECT COUNT(*) FROM main.races WHERE course_code IS NOT NULL");
  if (c.carded_last_date) {
    c.carded_last_races = count_of(conn, "SELECT COUNT(*) FROM main.races WHERE course_code IS NOT NULL AND date = ?1",
                                   {*c.carded_last_date});
  }
  return c;
}

// Subtracts on day numbers, so month ends need no special care: 1 March of a non-leap year with
// `days` 2 gives 27 February.
std::string unconfirmed_bound(std::string_view target, int days) {
  const auto d = common::parse_iso_date(target);
  if (!d) throw common::ValueError("対象日が YYYY-MM-DD ではありません: '" + std::string(target) + "'");
  return common::format_iso_date(common::civil_from_days(common::days_from_civil(*d) - days));
}

common::ordered_json MasterStaleness::to_json() const {
  common::ordered_json dates = common::ordered_json::array();
  for (const UnconfirmedDate& u : unconfirmed_dates) {
    dates.push_back({{"date", u.date}, {"n_races", u.n_races}, {"n_entries", u.n_entries}});
  }
  return {{"confirmed_last_date", opt_json(confirmed_last_date)},
          {"stale_days", stale_days ? common::ordered_json(*stale_days) : nullptr},
          {"unconfirmed_dates", std::move(dates)},
          {"unconfirmed_races", unconfirmed_races},
          {"unconfirmed_entries", unconfirmed_entries}};
}

MasterStaleness master_staleness(sq::Connection& conn, std::string_view target,
                                 const std::optional<MasterCoverage>& coverage,
                                 const std::optional<std::string>& before_date) {
  const auto t = common::parse_iso_date(target);
  if (!t) throw common::ValueError("対象日が YYYY-MM-DD ではありません: '" + std::string(target) + "'");
  // A coverage passed in must come from the same database, since its last confirmed date becomes
  // the lower bound of the query below.
  const MasterCoverage c = coverage ? *coverage : master_coverage(conn);
  MasterStaleness s;
  s.confirmed_last_date = c.confirmed_last_date;
  if (c.confirmed_last_date) {
    if (const auto last = common::parse_iso_date(*c.confirmed_last_date)) {
      // Negative when the target lies before the last confirmed date; unset when there is no such
      // date or it does not parse.
      s.stale_days = common::days_from_civil(*t) - common::days_from_civil(*last);
    }
  }
  // Joining the entries repeats a race once per entry, hence the DISTINCT. Two races with 16 and 0
  // entries give 17 joined rows, counted as 2 races and 16 entries. Both date bounds are
  // exclusive.
  sq::Statement st = conn.prepare(
      "SELECT r.date, COUNT(DISTINCT r.race_id), COUNT(e.race_id) FROM main.races r"
      " LEFT JOIN main.race_meta_hr h ON h.race_id = r.race_id"
      " LEFT JOIN main.entries e ON e.race_id = r.race_id"
      " WHERE h.race_id IS NULL AND (?1 IS NULL OR r.date > ?1) AND (?2 IS NULL OR r.date < ?2)"
      " AND CAST(r.course_code AS INTEGER) BETWEEN 1 AND 10"
      " GROUP BY r.date ORDER BY r.date");
  // A NULL parameter switches its bound off, so without a confirmed date the listing starts from
  // the earliest race.
  if (c.confirmed_last_date) st.bind(1, *c.confirmed_last_date);
  else st.bind(1, nullptr);
  if (before_date) st.bind(2, *before_date);
  else st.bind(2, nullptr);
  while (st.step()) {
    UnconfirmedDate u{st.column_text(0), st.column_int64(1), st.column_int64(2)};
    s.unconfirmed_races += u.n_races;
    s.unconfirmed_entries += u.n_entries;
    s.unconfirmed_dates.push_back(std::move(u));
  }
  return s;
}

}  // namespace trv::engine
