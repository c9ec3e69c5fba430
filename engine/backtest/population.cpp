/*
 * Turns a period of race dates into the list of race ids to process, together with a report of how
 * the list came about. The arguments are checked first; then the earliest date with official
 * results gives the warm-up cutoff, and the races of the period are read in id order. Races before
 * the cutoff are dropped if the warm-up applies, and hold-out boundaries are then placed on the
 * race days that remain. Dates stay "YYYY-MM-DD" text throughout and are compared as text, which
 * gives date order because the shape is fixed.
 */
#include "engine/backtest/population.hpp"

#include <algorithm>

#include "common/dates.hpp"
#include "common/numeric.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

using common::json;

namespace sq = trv::common::sqlite;

namespace {

// Checks the shape alone, not the calendar: ten characters, digits with dashes at positions 4 and
// 7. This is the precondition for comparing dates as text here and in SQL.
bool iso_shaped(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::string pair_text(const Period& p) {
  return "(" + literal_text(p.first) + ", " + literal_text(p.second) + ")";
}

// SUM over no rows is NULL in SQL, so anything that is not an integer counts as 0.
std::int64_t int_of(const std::optional<sq::Value>& v) {
  if (!v) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&*v)) return *i;
  return 0;
}

struct NoneCounts {
  // `init` and `oow` count the rows whose missing reason is 'init' and 'prev_out_of_window'.
  std::int64_t total = 0, none = 0, init = 0, oow = 0;
};

// Both dates are included. The join is to races alone, so races without official results count
// here too, unlike in the candidate list of select_population.
NoneCounts count_prev_none(sq::Connection& conn, const std::string& from, const std::string& to) {
  auto rows = sq::query_all(conn,
                            "SELECT COUNT(*), SUM(p.prev_race_id IS NULL), SUM(p.prev_missing_reason = 'init'),"
                            " SUM(p.prev_missing_reason = 'prev_out_of_window')"
                            " FROM temp.prev_resolution AS p JOIN races AS r ON r.race_id = p.race_id"
                            " WHERE r.date BETWEEN ? AND ?",
                            {from, to});
  // An aggregate without GROUP BY returns exactly one row even when nothing matches, so at(0)
  // finds it.
  const auto& r = rows.at(0);
  auto n = [&](std::size_t i) { return int_of(r[i]); };
  return {n(0), n(1), n(2), n(3)};
}

}  // namespace

std::string add_months(const std::string& date, int months) {
  const auto d = trv::common::parse_iso_date(date);
  if (!d) throw trv::common::ValueError("日付でない: " + literal_text(date));
  // Months are counted from year 0 with January as 0, so that one floor division handles both
  // directions. 2016-01-31 minus 3 months: 2016 * 12 + 0 - 3 = 24189, which is year 2015,
  // remainder 9, hence October: 2015-10-31.
  const std::int64_t index = static_cast<std::int64_t>(d->year) * 12 + (d->month - 1) + months;
  const int year = static_cast<int>(trv::common::floor_div(index, 12));
  const int month = static_cast<int>(trv::common::floor_mod(index, 12)) + 1;
  const int day = std::min(d->day, trv::common::days_in_month(year, month));
  return trv::common::format_iso_date({year, month, day});
}

std::optional<std::string> percent_one_decimal(std::int64_t count, std::int64_t total) {
  if (total == 0) return std::nullopt;
  // Rounds half up in tenths of a percent: twice the value is floored, then 1 is added before
  // halving. 1 of 16 (6.25%) gives 2000 / 16 = 125, (125 + 1) / 2 = 63, so "6.3".
  const std::int64_t p = (2000 * count / total + 1) / 2;
  return std::to_string(p / 10) + "." + std::to_string(p % 10);
}

bool rule_uses_prev(const CompiledRule& compiled, const ColumnMeta& meta) {
  const auto& refs = compiled.referenced_columns;
  for (const auto* group : {&refs.race_cond, &refs.filter, &refs.score, &refs.rank_key}) {
    for (const auto& name : *group) {
      const ColumnMetaRow* row = meta.by_logical(name);
      // rfind from position 0 can match only at the start, which makes these prefix tests.
      if (row && (row->column.rfind("prev_", 0) == 0 || row->column.rfind("is_stable", 0) == 0)) return true;
    }
  }
  return false;
}

std::string db_left_edge(sq::Connection& conn) {
  auto v = sq::query_scalar(conn,
                            "SELECT MIN(r.date) FROM races AS r"
                            " WHERE EXISTS (SELECT 1 FROM race_meta_hr AS h WHERE h.race_id = r.race_id)");
  // MIN over no rows yields a NULL rather than no row; asking for text catches both cases.
  const auto* text = v ? std::get_if<std::string>(&*v) : nullptr;
  if (!text) throw trv::common::ValueError("HR母集団が空（母集団選定の前提破れ）");
  return *text;
}

Population select_population(sq::Connection& conn, const CompiledRule& compiled, const ColumnMeta& meta,
                             const Period& period, bool warmup, const std::optional<std::string>& oos_segment) {
  const auto& [start, end] = period;
  // The shape comes before the order check, since start > end means something only for texts of
  // this shape.
  if (!iso_shaped(start) || !iso_shaped(end))
    throw PopulationError("POPULATION_PERIOD_INVALID", "periodがISO日付でない: " + pair_text(period));
  if (start > end) throw PopulationError("POPULATION_PERIOD_INVALID", "start>end: " + pair_text(period));

  const std::int64_t holdout_pct = compiled.oos.holdout_pct;
  if (oos_segment) {
    if (*oos_segment != "in" && *oos_segment != "out")
      throw PopulationError("POPULATION_OOS_SEGMENT_INVALID",
                            "oos_segmentは'in'か'out'（指定=" + literal_text(*oos_segment) + "）");
    // A share of 0 would make n_out 0 below, and the boundary index would then point one past the
    // last race day.
    if (holdout_pct == 0)
      throw PopulationError("POPULATION_OOS_DISABLED", "holdout_pct=0のルールにはout-of-sample区間が無い");
  }

  const std::string left_edge = db_left_edge(conn);
  const std::string cutoff = add_months(left_edge, WARMUP_MONTHS);
  const bool uses_prev = rule_uses_prev(compiled, meta);
  const bool warmup_applied = warmup && uses_prev;

  std::vector<std::pair<std::string, std::string>> candidates;
  {
    // The order by race_id carries through `kept` and `ids`, which are filled in the same
    // sequence; the ascending result rests on it.
    sq::Statement st = conn.prepare(
        "SELECT r.race_id, r.date FROM races AS r WHERE r.date BETWEEN ? AND ?"
        " AND EXISTS (SELECT 1 FROM race_meta_hr AS h WHERE h.race_id = r.race_id) ORDER BY r.race_id");
    st.bind(1, start).bind(2, end);
    while (st.step()) candidates.emplace_back(st.column_text(0), st.column_text(1));
  }
  std::vector<std::pair<std::string, std::string>> kept;
  // The cutoff day itself is kept.
  for (const auto& c : candidates)
    if (!warmup_applied || c.second >= cutoff) kept.push_back(c);
  std::vector<std::string> ids;
  for (const auto& k : kept) ids.push_back(k.first);

  // Sorted and without repeats, as the binary search and the indexing below require. The days come
  // from `kept`, so days removed by the warm-up do not count towards a hold-out.
  std::vector<std::string> days;
  for (const auto& k : kept) days.push_back(k.second);
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  // Splits the kept races at a boundary day, which itself belongs to the "out" side.
  auto split = [&](const std::string& boundary) {
    std::int64_t in = 0;
    for (const auto& k : kept) in += k.second < boundary ? 1 : 0;
    return std::pair<std::int64_t, std::int64_t>{in, static_cast<std::int64_t>(kept.size()) - in};
  };

  json oos_report;
  // This branch leaves `ids` whole and only reports the split. The boundary is the first race day
  // on or after the last race day minus exclude_months: with a last day of 2024-06-30 and 3
  // months, the first one from 2024-03-30 on.
  if (compiled.oos.exclude && !kept.empty()) {
    const std::string& word = *compiled.oos.exclude;
    const std::string from = add_months(days.back(), -compiled.oos.exclude_months);
    const std::string boundary = *std::lower_bound(days.begin(), days.end(), from);
    const auto [in, out] = split(boundary);
    if (in == 0)
      throw PopulationError("POPULATION_EXCLUDE_TOO_WIDE", "除外幅(" + word + ")が対象期間を覆い分析期間の開催日が0日（開催日 " +
                                                               days.front() + "〜" + days.back() + "・境界 " + boundary + "）");
    oos_report = {{"basis", "racedays"}, {"exclude", word}, {"boundary_date", boundary},
                  {"in_races", in},      {"out_races", out}};
  }
  if (oos_segment) {
    const auto d = static_cast<std::int64_t>(days.size());
    // The share is taken of race days, not of races, and rounded up: 7 days at 20% give (140 + 99)
    // / 100 = 2, so days[5] is the boundary and five days stay "in".
    const std::int64_t n_out = std::min(d, (d * holdout_pct + 99) / 100);
    json boundary = nullptr;
    std::int64_t in = 0, out = 0;
    if (d > 0) {
      const std::string b = days[static_cast<std::size_t>(d - n_out)];
      boundary = b;
      std::tie(in, out) = split(b);
      std::vector<std::string> side;
      for (const auto& k : kept)
        if ((k.second >= b) == (*oos_segment == "out")) side.push_back(k.first);
      ids = std::move(side);
    }
    // Replaces a report from the exclude branch. in_races and out_races describe both sides, while
    // included_races below counts the chosen side only.
    oos_report = {{"segment", *oos_segment}, {"holdout_pct", holdout_pct}, {"basis", "racedays"},
                  {"boundary_date", boundary}, {"in_races", in},         {"out_races", out}};
  }

  // The figures on missing previous races stay null unless the block below fills them.
  json report = {
      {"db_left_edge", left_edge},
      {"warmup_months", WARMUP_MONTHS},
      {"warmup_cutoff", cutoff},
      {"rule_uses_prev", uses_prev},
      {"warmup_enabled", warmup},
      {"warmup_applied", warmup_applied},
      {"candidate_races", static_cast<std::int64_t>(candidates.size())},
      {"included_races", static_cast<std::int64_t>(ids.size())},
      {"excluded_races", static_cast<std::int64_t>(candidates.size() - ids.size())},
      {"warnings", ids.empty() ? json::array({"POPULATION_EMPTY"}) : json::array()},
      {"prev_none_total", nullptr},
      {"prev_none_count", nullptr},
      {"prev_none_init", nullptr},
      {"prev_none_out_of_window", nullptr},
      {"prev_none_rate_pct", nullptr},
      {"left_edge_month_total", nullptr},
      {"left_edge_month_none", nullptr},
  };
  // With the warm-up off, races near the left edge of the data stay in, so the report tells how
  // many lack a previous race.
  if (uses_prev && !warmup) {
    if (!temp_object_exists(conn, "table", "prev_resolution") && !temp_object_exists(conn, "view", "prev_resolution"))
      throw PopulationError("POPULATION_PREV_RESOLUTION_MISSING", "prev_resolution未構築（build_prev_resolutionを先に）");
    const NoneCounts p = count_prev_none(conn, start, end);
    report["prev_none_total"] = p.total;
    report["prev_none_count"] = p.none;
    report["prev_none_init"] = p.init;
    report["prev_none_out_of_window"] = p.oow;
    const auto rate = percent_one_decimal(p.none, p.total);
    report["prev_none_rate_pct"] = rate ? json(*rate) : json(nullptr);
    // From the left edge to the same day a month later, both included, whatever the requested
    // period is.
    const NoneCounts first = count_prev_none(conn, left_edge, add_months(left_edge, 1));
    report["left_edge_month_total"] = first.total;
    report["left_edge_month_none"] = first.none;
  }
  if (!oos_report.is_null()) report["oos"] = std::move(oos_report);
  return {std::move(ids), std::move(report)};
}

}  // namespace trv::engine
