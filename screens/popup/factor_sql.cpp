/*
 * Builds the SQL text for filling factor_perf and for counting a column's values over it. A
 * frequency query is put together in layers: analysis_races_cte narrows the races to r1,
 * value_source picks the relation joined as t, value_of wraps its value in the evaluable test, and
 * freq_query joins all of it to the runners f and groups. values_sql reuses the same value
 * expression but reads the relation on its own. Plain question marks bind by position, so
 * parameters must be appended in the order their marks appear in the text.
 */
#include "screens/popup/factor_sql.hpp"

#include <algorithm>

#include "common/sqlite.hpp"
#include "engine/backtest/gatekeeper.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/popup/factor_bins.hpp"

namespace trv::screens::factor {

using common::json;
using common::sqlite::quote_identifier;

namespace {

// Spliced into the fill as a literal, which leaves the two race ids as its sole parameters.
const std::string K = std::to_string(K_WEIGHT);

// The runner's horse number as the two-digit combo of the odds and payouts.
constexpr std::string_view COMBO = "printf('%02d', CAST(e.umaban AS INTEGER))";

// Quotes the two names separately, so the dot between them stays a separator and is not read as
// part of one name.
std::string qualified(std::string_view alias, std::string_view table) {
  return quote_identifier(alias) + "." + quote_identifier(table);
}

// Accepts ASCII letters, digits and underscores; an empty name fails, while a leading digit
// passes.
bool plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Marked noreturn so that callers can go on to use a row or view after their check without an else
// branch.
[[noreturn]] void unsupported(std::string_view detail, std::string_view col) {
  throw FactorStatsError("FACTOR_UNSUPPORTED_COLUMN", std::string(detail) + ": " + std::string(col));
}

// The fill's source rows: official results, races_v, the entries and their
// final win odds of status ok. CROSS JOIN keeps this order: left to itself
// the planner scans odds_final whole (every bet type), ten times slower.
std::string perf_source() {
  // The aliases h, r, e and o are used by the text that perf_insert_sql wraps around this one, so
  // renaming one here breaks the fill. These are inner joins: a runner without an ok win-odds row
  // gets no row at all.
  return "FROM race_meta_hr h CROSS JOIN races_v r ON r.race_id = h.race_id CROSS JOIN entries e ON e.race_id = h.race_id "
         "CROSS JOIN odds_final o ON o.race_id = h.race_id AND o.bet_type = 1 AND o.combo = " +
         std::string(COMBO) + " AND o.status = 'ok' ";
}

// The primary key makes the fill fail if it yields the same horse twice in a race, rather than
// count it twice. The table keeps its implicit rowid, which runners_sql selects and sorts by.
const std::string PERF_DDL_BODY =
    "(race_id TEXT NOT NULL, horse_id TEXT NOT NULL, umaban INTEGER NOT NULL, date TEXT NOT NULL, "
    "year INTEGER NOT NULL, track_kind TEXT, distance INTEGER, class_code TEXT, course_code INTEGER, "
    "win_pay INTEGER NOT NULL, place_pay INTEGER NOT NULL, tansho_odds_x10 INTEGER NOT NULL, "
    "popularity_at_sale INTEGER, w INTEGER NOT NULL, wpay INTEGER NOT NULL, PRIMARY KEY (race_id, horse_id))";

const std::vector<std::string> TRN_VALUE_SUFFIXES = {"haron4_x10", "lap4_x10", "haron3_x10", "lap3_x10",
                                                     "haron2_x10", "lap2_x10", "lap1_x10"};

}  // namespace

// A column without a catalogue row, or without a view, counts as not needing the previous race.
bool needs_prev(const engine::ColumnMetaRow* row) {
  if (row == nullptr) return false;
  const std::optional<std::string> view = engine::view_of(*row);
  return view && *view == "prev_resolution";
}

std::string perf_create_sql(std::string_view alias) {
  return "CREATE TABLE " + qualified(alias, PERF_TABLE) + " " + PERF_DDL_BODY;
}

// The select list must follow the order of PERF_COLUMNS, since the insert pairs them by position.
// With odds of 3.5 (stored as 35) and a win payout of 350, w is 10^12 / 35 = 28571428571 and wpay
// is 350 * 10^12 / 3500 = 10^11. Both divisions drop the remainder.
std::string perf_insert_sql(std::string_view alias) {
  std::string cols;
  for (const std::string& c : PERF_COLUMNS) cols += (cols.empty() ? "" : ", ") + c;
  // Used as a divisor below. Odds of zero would make SQLite return null, which the NOT NULL
  // columns w and wpay refuse, so the insert fails.
  const std::string odds = "CAST(o.odds_low_x10 AS INTEGER)";
  // A runner without a win payout row has a null here from the left join; it is stored as 0, so
  // that w still counts its stake and wpay adds nothing.
  const std::string win = "CAST(COALESCE(pw.pay_yen, 0) AS INTEGER)";
  // Horse numbers are compared as integers in the refund test, so a padded '03' still matches 3.
  // The payout joins are left joins because losing runners must stay in the table.
  return "INSERT INTO " + qualified(alias, PERF_TABLE) + " (" + cols +
         ") SELECT h.race_id, e.horse_id, CAST(e.umaban AS INTEGER), r.date, CAST(substr(r.date, 1, 4) AS INTEGER), "
         "r.track_kind, r.distance, r.class_code, r.course_code, " +
         win + ", CAST(COALESCE(pp.pay_yen, 0) AS INTEGER), " + odds +
         ", CASE WHEN typeof(o.popularity) = 'integer' AND o.popularity > 0 THEN o.popularity END, "
         "CAST(CAST(" + K + " AS INTEGER) / " + odds + " AS INTEGER), "
         "CAST(CAST(" + win + " * " + K + " AS INTEGER) / CAST(100 * " + odds + " AS INTEGER) AS INTEGER) " +
         perf_source() +
         "LEFT JOIN payouts pw ON pw.race_id = h.race_id AND pw.bet_type = 1 AND pw.combo = " + std::string(COMBO) +
         " AND pw.status = 'ok' "
         "LEFT JOIN payouts pp ON pp.race_id = h.race_id AND pp.bet_type = 2 AND pp.combo = " + std::string(COMBO) +
         " AND pp.status = 'ok' "
         "WHERE h.race_id BETWEEN ?1 AND ?2 AND NOT EXISTS (SELECT 1 FROM race_refunds x WHERE x.race_id = h.race_id "
         "AND x.refund_kind = 'uma' AND CAST(x.number AS INTEGER) = CAST(e.umaban AS INTEGER))";
}

// Either source is enough to count a race, and EXISTS counts it once however many rows match. A
// null flag is not equal to '0', so it counts the race as well.
std::string void_races_sql() {
  return "SELECT COUNT(*) FROM race_meta_hr h WHERE h.race_id BETWEEN ?1 AND ?2 AND ("
         "EXISTS (SELECT 1 FROM payouts p WHERE p.race_id = h.race_id AND p.bet_type IN (1, 2) AND p.status = '" +
         std::string(VOID_STATUS) +
         "') OR EXISTS (SELECT 1 FROM race_bet_status_hr s WHERE s.race_id = h.race_id AND s.bet_type IN (1, 2) "
         "AND (COALESCE(CAST(s.fuseiritsu AS TEXT), '') <> '0' OR COALESCE(CAST(s.tokubarai AS TEXT), '') <> '0')))";
}

// The ascending order matters: chunk_ranges takes the first and last id of a slice as the limits
// of a BETWEEN.
std::string build_race_ids_sql() { return "SELECT race_id FROM race_meta_hr ORDER BY race_id"; }

// Runs over all races instead of a range and keeps refunded horses, so the count can exceed the
// rows stored.
std::string population_rows_sql() { return "SELECT COUNT(*) " + perf_source(); }

// Needs ids sorted and distinct, otherwise the closed ranges overlap or miss races. Five ids with
// size 2 give (1st, 2nd, 2), (3rd, 4th, 2) and (5th, 5th, 1); no ids give no ranges.
std::vector<std::tuple<std::string, std::string, std::int64_t>> chunk_ranges(const std::vector<std::string>& ids,
                                                                             std::int64_t size) {
  // A size of zero or less becomes 1, since a step of 0 would keep the loop from advancing.
  const std::size_t step = static_cast<std::size_t>(std::max<std::int64_t>(size, 1));
  std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
  for (std::size_t i = 0; i < ids.size(); i += step) {
    const std::size_t end = std::min(ids.size(), i + step);
    out.emplace_back(ids[i], ids[end - 1], static_cast<std::int64_t>(end - i));
  }
  return out;
}

namespace {

// The left join of a value source on the runner's race and key.
void join_on(ValueSource& out, std::string relation, std::string_view key, std::string where = {}) {
  out.relation = std::move(relation);
  out.key = key;
  out.where = std::move(where);
  // The extra condition belongs in the ON clause. In a WHERE it would drop the runners without a
  // source row, who must stay and be counted under the null value.
  out.join = "LEFT JOIN " + out.relation + " t ON t.race_id = f.race_id AND t." + out.key + " = f." + out.key +
             (out.where.empty() ? "" : " AND " + out.where);
}

}  // namespace

// The order of the branches decides: a missing source wins over transformed values, these over
// index columns, and the catalogue row is needed only after all three. A null row is therefore
// fine for the first three cases.
ValueSource value_source(const engine::ColumnMetaRow* row, std::string_view col, std::string_view perf_alias,
                         std::string_view trn_alias, bool tx, bool absent) {
  ValueSource out;
  if (absent) {
    // No relation and no join are set, so the condition is false for each runner and the whole
    // column comes out null. values_sql recognises this case by the empty relation.
    out.evaluable = "0=1";
    out.value = "NULL";
    return out;
  }
  if (tx) {
    join_on(out, "temp." + quote_identifier(TX_TABLE), "umaban");
    out.evaluable = "t.v IS NOT NULL";
    out.value = "t.v";
    return out;
  }
  if (engine::is_index_column(col)) {
    if (!plain_name(col)) unsupported("列名が識別子でない", col);
    // The question mark ends up inside the join text, and the column name pushed next is its
    // parameter.
    join_on(out, "temp.external_index", "umaban", "t.col = ?");
    out.params.push_back(std::string(col));
    out.evaluable = "t.value IS NOT NULL";
    out.value = "t.value";
    return out;
  }
  if (row == nullptr) unsupported("読み口の無い列", col);
  engine::StatExprs exprs;
  try {
    // A gate error is turned into FACTOR_UNSUPPORTED_COLUMN, so callers have one error type to
    // handle for a column that cannot be read.
    exprs = engine::stat_exprs(*row);
  } catch (const engine::GateError&) {
    unsupported("列名が識別子でない", col);
  }
  out.evaluable = exprs.evaluable;
  out.value = exprs.value;
  const std::optional<std::string> view = engine::view_of(*row);
  if (!view) {
    // Without a view the value must be one of the factor_perf columns listed in
    // PERF_VALUE_COLUMNS. The table is then joined to itself, as f for the runner and t for the
    // value.
    if (std::find(PERF_VALUE_COLUMNS.begin(), PERF_VALUE_COLUMNS.end(), row->column) == PERF_VALUE_COLUMNS.end()) {
      unsupported("読み口の無い列", col);
    }
    join_on(out, qualified(perf_alias, PERF_TABLE), "horse_id");
  } else if (*view == "training_hanro_last" || *view == "training_wood_last") {
    // With an alias the workouts come from the cache table in that database, otherwise from the
    // relation of the same name in temp.
    join_on(out, trn_alias.empty() ? "temp." + quote_identifier(*view) : qualified(trn_alias, *view), "horse_id");
  } else if (*view == "entries_v" || *view == "prev_resolution") {
    join_on(out, "temp." + quote_identifier(*view), "horse_id");
  } else {
    unsupported("馬単位でない列", col);
  }
  return out;
}

// The race conditions come first in the text, so their parameters come first, then the cut-off and
// then the boundary. The cut-off date itself is inside the period and the boundary date is outside
// it.
SqlQuery analysis_races_cte(const std::string& race_sql, const json& race_params, std::string_view warmup_cutoff,
                            std::string_view boundary) {
  // Anything but an array, null included, is taken as no parameters.
  json params = race_params.is_array() ? race_params : json::array();
  std::string sql = "WITH r0(race_id) AS (" + race_sql +
                    "), r1 AS (SELECT r0.race_id AS race_id FROM r0 JOIN main.races rr ON rr.race_id = r0.race_id"
                    " WHERE 1=1";
  if (!warmup_cutoff.empty()) {
    sql += " AND rr.date >= ?";
    params.push_back(std::string(warmup_cutoff));
  }
  if (!boundary.empty()) {
    sql += " AND rr.date < ?";
    params.push_back(std::string(boundary));
  }
  sql += ")";
  return {sql, params};
}

SqlQuery apply_races_sql(const std::string& race_sql, const json& race_params, std::string_view warmup_cutoff,
                         std::string_view boundary) {
  SqlQuery cte = analysis_races_cte(race_sql, race_params, warmup_cutoff, boundary);
  cte.first += " SELECT r1.race_id FROM r1 JOIN main.race_meta_hr hh ON hh.race_id = r1.race_id ORDER BY r1.race_id";
  return cte;
}

std::string trn_table_sql(std::string_view qualified_name, std::string_view source) {
  const std::string p(source);
  // The first workout column has no declared type, so SQLite stores its values without conversion.
  // Both arguments go into the text as they are: the caller quotes the name, and the source must
  // be a known constant.
  std::string sql = "CREATE TABLE " + std::string(qualified_name) + " (race_id TEXT NOT NULL, horse_id TEXT NOT NULL, " +
                    p + "_tresen";
  for (const std::string& s : TRN_VALUE_SUFFIXES) sql += ", " + p + "_" + s + " INTEGER";
  return sql + ", PRIMARY KEY (race_id, horse_id))";
}

// Run the first two statements in order, then the third once per runner. A null v is allowed and
// makes the runner not evaluable in value_source.
std::vector<std::string> tx_ddl() {
  const std::string t = quote_identifier(TX_TABLE);
  return {"DROP TABLE IF EXISTS temp." + t,
          "CREATE TEMP TABLE " + t + " (race_id TEXT NOT NULL, umaban INTEGER NOT NULL, v INTEGER, "
          "PRIMARY KEY (race_id, umaban))",
          "INSERT INTO temp." + t + " (race_id, umaban, v) VALUES (?1, ?2, ?3)"};
}

// The primary key keeps a runner to one row, so the inner join in freq_query can drop runners but
// not multiply them.
std::vector<std::string> pass_ddl() {
  const std::string t = quote_identifier(PASS_TABLE);
  return {"DROP TABLE IF EXISTS temp." + t,
          "CREATE TEMP TABLE " + t + " (race_id TEXT NOT NULL, umaban INTEGER NOT NULL, PRIMARY KEY (race_id, umaban))",
          "INSERT INTO temp." + t + " (race_id, umaban) VALUES (?1, ?2)"};
}

namespace {

SqlQuery freq_query(const FreqArgs& a, const ValueSource& source, const std::string& v_expr) {
  SqlQuery q = analysis_races_cte(a.race_sql, a.race_params, a.warmup_cutoff, a.boundary);
  // Runners that are not evaluable share the null value, which forms its own group per year and
  // sorts first.
  q.first += " SELECT " + v_expr +
             " AS v, f.year AS y, COUNT(*) AS n, "
             "CAST(SUM(CASE WHEN f.win_pay > 0 THEN 1 ELSE 0 END) AS INTEGER), "
             "CAST(SUM(CASE WHEN f.place_pay > 0 THEN 1 ELSE 0 END) AS INTEGER), "
             "CAST(SUM(f.win_pay) AS INTEGER), CAST(SUM(f.place_pay) AS INTEGER), "
             "CAST(SUM(f.w) AS INTEGER), CAST(SUM(f.wpay) AS INTEGER), MIN(f.date), MAX(f.date) "
             "FROM r1 JOIN " + qualified(a.perf_alias, PERF_TABLE) + " f ON f.race_id = r1.race_id ";
  if (a.pass) {
    q.first += "JOIN temp." + quote_identifier(PASS_TABLE) + " p ON p.race_id = f.race_id AND p.umaban = f.umaban ";
  }
  q.first += source.join + " GROUP BY v, y ORDER BY v, y";
  // The source's marks stand in the join, after those of the CTE, so its parameters go last.
  for (const json& p : source.params) q.second.push_back(p);
  return q;
}

// The value source and value expression of the numeric or category form.
std::pair<ValueSource, std::string> value_of(const FreqArgs& a, const engine::ColumnMetaRow* row, std::string_view col,
                                             bool category) {
  if (!category) {
    ValueSource source = value_source(row, col, a.perf_alias, a.trn_alias, a.tx, a.absent);
    // The missing ELSE is what turns a value that is not evaluable into null.
    std::string expr = "CASE WHEN " + source.evaluable + " THEN CAST(" + source.value + " AS INTEGER) END";
    return {std::move(source), std::move(expr)};
  }
  // Transformed values are switched off here, so a category query reads the column itself even
  // when the arguments ask for tx.
  ValueSource source = value_source(row, col, a.perf_alias, a.trn_alias, false, a.absent);
  std::string text = "NULL";
  if (!a.absent && row != nullptr) {
    const std::string domain = engine::domain_expr(*row);
    text = row->col_type == "bool" ? "CASE WHEN " + domain + " <> 0 THEN 'true' ELSE 'false' END" : domain;
  }
  std::string expr = "CASE WHEN " + source.evaluable + " THEN " + text + " END";
  return {std::move(source), std::move(expr)};
}

}  // namespace

SqlQuery freq_sql(const FreqArgs& a, const engine::ColumnMetaRow* row, std::string_view col) {
  const auto [source, expr] = value_of(a, row, col, false);
  return freq_query(a, source, expr);
}

SqlQuery cat_freq_sql(const FreqArgs& a, const engine::ColumnMetaRow* row, std::string_view col) {
  const auto [source, expr] = value_of(a, row, col, true);
  return freq_query(a, source, expr);
}

std::string runners_sql(std::string_view perf_alias) {
  return "SELECT rowid, race_id, horse_id, umaban, year, date, win_pay, place_pay, w, wpay FROM " +
         qualified(perf_alias, PERF_TABLE) + " ORDER BY rowid";
}

// Must give the same values as the join in freq_query, hence the shared value_of. The race CTE and
// factor_perf's runners are left out, so the caller has to match the rows by race id and key.
ValuesQuery values_sql(const FreqArgs& a, const engine::ColumnMetaRow* row, std::string_view col, bool category) {
  const auto [source, expr] = value_of(a, row, col, category);
  ValuesQuery out;
  out.by_umaban = source.key == "umaban";
  // A missing source has no table to read: the row query keeps three columns but returns nothing,
  // and the expression can be selected alone since it does not mention t.
  if (source.relation.empty()) {
    out.rows = {"SELECT NULL, NULL, NULL WHERE 0", json::array()};
    out.unmatched = "SELECT " + expr;
    return out;
  }
  // With no runner to keep, the join's condition can move to a WHERE, and the source's parameters
  // are the only ones to bind.
  out.rows = {"SELECT t.race_id, t." + source.key + ", " + expr + " FROM " + source.relation + " t" +
                  (source.where.empty() ? "" : " WHERE " + source.where),
              source.params};
  // A left join that matches nothing: every column of t is null (an empty
  // relation, since a join ON 0 still reads the whole source).
  out.unmatched = "SELECT " + expr + " FROM (SELECT 1) LEFT JOIN (SELECT * FROM " + source.relation + " LIMIT 0) t ON 1";
  return out;
}

// Unlike apply_races_sql this neither sorts nor asks for official results, and a race listed twice
// in r1 comes back twice.
SqlQuery analysis_race_rows_sql(const FreqArgs& a) {
  SqlQuery q = analysis_races_cte(a.race_sql, a.race_params, a.warmup_cutoff, a.boundary);
  q.first += " SELECT r1.race_id FROM r1";
  return q;
}

std::string pass_rows_sql() { return "SELECT race_id, umaban FROM temp." + quote_identifier(PASS_TABLE); }

}  // namespace trv::screens::factor
