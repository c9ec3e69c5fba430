/*
 * Answers date and freshness questions from the races, entries and race_meta_hr tables. Callers
 * pass the list from carded_dates to the date choosers, which compare ISO texts as plain strings
 * because their text order is their date order. ready_target_date adds the two day tests, each a
 * pair of counts, and falls back to default_target_date. master_staleness builds on a Coverage,
 * given or measured by master_coverage, whose last confirmed date is the lower bound of its
 * search.
 */
#include "screens/home/coverage.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace trv::screens::home {

namespace sq = common::sqlite;

namespace {

// Keeps SQL NULL apart from text: MIN and MAX over no rows give NULL, which must become an absent
// date and not an empty one.
std::optional<std::string> opt_text(const sq::Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.column_text(i);
}

common::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? common::ordered_json(*v) : common::ordered_json();
}

common::CivilDate iso_or_throw(const std::string& text, const char* what) {
  const auto day = common::parse_iso_date(text);
  if (!day) throw common::ValueError(std::string(what) + " is not an ISO date: '" + text + "'");
  return *day;
}

// Two counts of one statement over one day.
std::pair<std::int64_t, std::int64_t> day_counts(sq::Connection& conn, std::string_view sql, const std::string& date) {
  sq::Statement st = conn.prepare(sql);
  st.bind(1, date);
  // No row counts as {0, 0}, which makes both day tests below false, since each needs a first
  // count above zero.
  if (!st.step()) return {0, 0};
  return {st.column_int64(0), st.column_int64(1)};
}

}  // namespace

std::vector<std::string> carded_dates(sq::Connection& conn) {
  sq::Statement st = conn.prepare(
      "SELECT DISTINCT date FROM main.races WHERE course_code IS NOT NULL AND date IS NOT NULL ORDER BY date DESC");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

// Scans the whole list, so the order does not matter and duplicates do no harm. Today itself is
// excluded: with today 2024-05-01 and dates 05-05, 05-04 and 05-01, the result is 2024-05-04.
std::optional<std::string> next_card_date(const std::vector<std::string>& dates, const common::CivilDate& today) {
  const std::string t = common::format_iso_date(today);
  std::optional<std::string> best;
  for (const std::string& d : dates)
    if (d > t && (!best || d < *best)) best = d;
  return best;
}

std::optional<std::string> default_target_date(const std::vector<std::string>& dates, const common::CivilDate& today) {
  if (auto next = next_card_date(dates, today)) return next;
  // The front is the latest date only while the list is newest first, as carded_dates orders it; a
  // list in another order would give another day here.
  if (!dates.empty()) return dates.front();
  return std::nullopt;
}

// Never falls back to a past card, unlike default_target_date, so it has a value even for an empty
// list.
std::string reference_date(const std::vector<std::string>& dates, const common::CivilDate& today) {
  if (auto next = next_card_date(dates, today)) return *next;
  return common::format_iso_date(today);
}

bool day_is_ready(sq::Connection& conn, const std::string& date) {
  // NOT EXISTS is 1 for a race without a single entry whose umaban is above 0, so the sum counts
  // the unnumbered races. Twelve races with one unnumbered give (12, 1): not ready. COALESCE is
  // needed because SUM over no rows is NULL.
  const auto [carded, unnumbered] = day_counts(conn,
      "SELECT COUNT(*), COALESCE(SUM(NOT EXISTS (SELECT 1 FROM main.entries e WHERE e.race_id = r.race_id"
      " AND CAST(e.umaban AS INTEGER) > 0)), 0) FROM main.races r WHERE r.date = ?1 AND r.course_code IS NOT NULL",
      date);
  return carded > 0 && unnumbered == 0;
}

bool day_is_confirmed(sq::Connection& conn, const std::string& date) {
  // The literals 1 and 10 repeat JRA_COURSE_CODE_MIN and JRA_COURSE_CODE_MAX, here and in
  // master_staleness, so a change of range must reach all of them. A day with races only on other
  // courses counts 0 and is not confirmed.
  const auto [jra, open] = day_counts(conn,
      "SELECT COUNT(*), COALESCE(SUM(NOT EXISTS (SELECT 1 FROM main.race_meta_hr h WHERE h.race_id = r.race_id)), 0)"
      " FROM main.races r WHERE r.date = ?1 AND r.course_code BETWEEN 1 AND 10",
      date);
  return jra > 0 && open == 0;
}

std::optional<std::string> ready_target_date(sq::Connection& conn, const std::vector<std::string>& dates,
                                             const common::CivilDate& today, int limit) {
  // Sorts a copy, because default_target_date at the end still needs the caller's own order.
  std::vector<std::string> sorted = dates;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.empty()) return std::nullopt;
  const std::string t = common::format_iso_date(today);
  // The first date not before today, so today belongs to the future half here, although
  // next_card_date leaves it out.
  const auto first_future = std::lower_bound(sorted.begin(), sorted.end(), t);
  std::vector<std::string> future(first_future, sorted.end());
  std::vector<std::string> past(sorted.begin(), first_future);
  // Nearest day first, so that the cut to the limit below drops the days farthest away on this
  // side too.
  std::reverse(past.begin(), past.end());
  // The limit holds for each side on its own: with 7, at most 14 days are probed, however long the
  // list is.
  if (future.size() > static_cast<std::size_t>(limit)) future.resize(static_cast<std::size_t>(limit));
  if (past.size() > static_cast<std::size_t>(limit)) past.resize(static_cast<std::size_t>(limit));
  try {
    std::optional<std::string> first_ready;
    // A ready but confirmed day is only remembered, and the search goes on. If Saturday is ready
    // and confirmed and Sunday is ready and open, Sunday is returned; if both are confirmed,
    // Saturday is.
    for (const std::string& d : future) {
      if (!day_is_ready(conn, d)) continue;
      if (!first_ready) first_ready = d;
      if (!day_is_confirmed(conn, d)) return d;
    }
    if (first_ready) return first_ready;
    for (const std::string& d : past)
      if (day_is_ready(conn, d)) return d;
  } catch (const sq::SqliteError&) {
    // falls back to the default below
  }
  // Reached when no probed day is ready or a statement failed. A failure also discards a
  // first_ready already found, as that lives inside the try block.
  return default_target_date(dates, today);
}

common::ordered_json Coverage::to_json() const {
  common::ordered_json out = common::ordered_json::object();
  out["master_path"] = master_path;
  out["confirmed_first_date"] = opt_json(confirmed_first_date);
  out["confirmed_last_date"] = opt_json(confirmed_last_date);
  out["confirmed_races"] = confirmed_races;
  out["carded_last_date"] = opt_json(carded_last_date);
  out["carded_races"] = carded_races;
  out["carded_last_races"] = carded_last_races;
  return out;
}

// Confirmed races are those with a race_meta_hr row, whatever their course code; carded races are
// those with a course code. The two counts therefore overlap and neither contains the other by
// definition.
Coverage master_coverage(sq::Connection& conn) {
  Coverage out;
  {
    sq::Statement st = conn.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (st.step()) out.master_path = st.column_text(0);
  }
  {
    sq::Statement st = conn.prepare(
        "SELECT MIN(r.date), MAX(r.date), COUNT(*) FROM main.races r"
        " WHERE EXISTS (SELECT 1 FROM main.race_meta_hr h WHERE h.race_id = r.race_id)");
    if (st.step()) {
      out.confirmed_first_date = opt_text(st, 0);
      out.confirmed_last_date = opt_text(st, 1);
      out.confirmed_races = st.column_int64(2);
    }
  }
  {
    sq::Statement st = conn.prepare("SELECT COUNT(*), MAX(date) FROM main.races WHERE course_code IS NOT NULL");
    if (st.step()) {
      out.carded_races = st.column_int64(0);
      out.carded_last_date = opt_text(st, 1);
    }
  }
  // Without a latest date there is no day to count, and carded_last_races stays 0.
  if (out.carded_last_date) {
    sq::Statement st = conn.prepare("SELECT COUNT(*) FROM main.races WHERE course_code IS NOT NULL AND date = ?1");
    st.bind(1, *out.carded_last_date);
    if (st.step()) out.carded_last_races = st.column_int64(0);
  }
  return out;
}

// Subtracts in day numbers, so month ends and leap years come out right: 2024-03-01 less 2 days is
// 2024-02-28.
std::string unconfirmed_bound(const std::string& target, int days) {
  const common::CivilDate day = iso_or_throw(target, "the target date");
  return common::format_iso_date(common::civil_from_days(common::days_from_civil(day) - days));
}

common::ordered_json Staleness::to_json() const {
  common::ordered_json out = common::ordered_json::object();
  out["confirmed_last_date"] = opt_json(confirmed_last_date);
  out["stale_days"] = stale_days ? common::ordered_json(*stale_days) : common::ordered_json();
  common::ordered_json days = common::ordered_json::array();
  for (const UnconfirmedDay& d : unconfirmed_dates)
    days.push_back({{"date", d.date}, {"n_races", d.n_races}, {"n_entries", d.n_entries}});
  out["unconfirmed_dates"] = std::move(days);
  out["unconfirmed_races"] = unconfirmed_races;
  out["unconfirmed_entries"] = unconfirmed_entries;
  return out;
}

Staleness master_staleness(sq::Connection& conn, const std::string& target, const std::optional<Coverage>& coverage,
                           const std::optional<std::string>& before_date) {
  // Both dates are checked before any statement runs; the bound's parsed value is dropped, because
  // the query compares its text.
  const common::CivilDate day = iso_or_throw(target, "the target date");
  if (before_date) iso_or_throw(*before_date, "the bound");
  const Coverage cov = coverage ? *coverage : master_coverage(conn);
  Staleness out;
  out.confirmed_last_date = cov.confirmed_last_date;
  if (cov.confirmed_last_date) {
    const auto last = common::parse_iso_date(*cov.confirmed_last_date);
    if (!last) throw common::ValueError("the last confirmed date is not an ISO date: '" + *cov.confirmed_last_date + "'");
    // Target 2024-05-01 with last confirmed date 2024-04-28 gives 3. The value is negative when
    // the target lies before the last confirmed date.
    out.stale_days = common::days_from_civil(day) - common::days_from_civil(*last);
  }
  // The join repeats a race once per entry, hence COUNT(DISTINCT) for races, while
  // COUNT(e.race_id) skips the NULL row of a race without entries. Two races with 16 and 0 entries
  // give 17 rows, counted as 2 races and 16 entries.
  sq::Statement st = conn.prepare(
      "SELECT r.date, COUNT(DISTINCT r.race_id), COUNT(e.race_id) FROM main.races r"
      " LEFT JOIN main.race_meta_hr h ON h.race_id = r.race_id"
      " LEFT JOIN main.entries e ON e.race_id = r.race_id"
      " WHERE h.race_id IS NULL AND (?1 IS NULL OR r.date > ?1) AND (?2 IS NULL OR r.date < ?2)"
      " AND r.course_code BETWEEN 1 AND 10 GROUP BY r.date ORDER BY r.date");
  // A NULL bound switches its condition off, so with no confirmed date the search has no lower
  // end. Both bounds are exclusive.
  if (cov.confirmed_last_date) st.bind(1, *cov.confirmed_last_date); else st.bind(1, nullptr);
  if (before_date) st.bind(2, *before_date); else st.bind(2, nullptr);
  while (st.step()) {
    UnconfirmedDay d{st.column_text(0), st.column_int64(1), st.column_int64(2)};
    out.unconfirmed_races += d.n_races;
    out.unconfirmed_entries += d.n_entries;
    out.unconfirmed_dates.push_back(std::move(d));
  }
  return out;
}

}  // namespace trv::screens::home
