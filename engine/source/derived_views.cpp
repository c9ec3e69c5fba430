#include "engine/source/derived_views.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

using common::sqlite::Connection;
using common::sqlite::Statement;

using common::json;

namespace sq = trv::common::sqlite;

namespace {

[[noreturn]] void fail(const std::string& identifier, const std::string& detail) {
  throw DerivationValidationError(identifier, detail);
}

bool main_table_exists(Connection& conn, std::string_view name) {
  auto v = sq::query_scalar(conn, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?",
                            {std::string(name)});
  return v.has_value();
}

// Race tables are named without a schema: a TEMP table of the same name
// (operate mode adds the target day's races in a TEMP race_meta_hr) takes
// the place of the race database's table.
std::string races_v_sql() {
  return "CREATE TEMP VIEW races_v AS SELECT r.*,"
         " CASE WHEN r.kyoso_joken_code_saijakunen IN ('000', '702') THEN NULL"
         " ELSE r.kyoso_joken_code_saijakunen END AS class_code,"
         " CASE WHEN r.track_code BETWEEN 10 AND 22 THEN NULLIF(r.shiba_babajotai_code, '0')"
         " WHEN r.track_code BETWEEN 23 AND 29 THEN NULLIF(r.dirt_babajotai_code, '0')"
         " ELSE NULL END AS baba_code,"
         " CASE WHEN r.track_code BETWEEN 10 AND 22 THEN 'shiba'"
         " WHEN r.track_code BETWEEN 23 AND 29 THEN 'dirt'"
         " WHEN r.track_code BETWEEN 51 AND 59 THEN 'shogai'"
         " ELSE NULL END AS track_kind"
         " FROM races AS r";
}

// The ages a runner may have (the age check's domain).
constexpr int kAgeMin = 2;
constexpr int kAgeMax = 18;

// The age from its text: digits only, else missing (never 0). The ages of
// the domain are matched as they are stored, two digits, by plain
// comparisons: a pattern test on every row is most of the cost of a scan of
// entries_v. Any other value takes the general rule, so every age is the
// same as by that rule alone. The unary + keeps the column's affinity out of
// the comparisons: only the stored text itself matches.
std::string age_sql() {
  std::string sql = "CASE +e.barei";
  for (int age = kAgeMin; age <= kAgeMax; ++age) {
    sql += std::string(" WHEN '") + (age < 10 ? "0" : "") + std::to_string(age) + "' THEN " + std::to_string(age);
  }
  return sql + " ELSE CASE WHEN e.barei GLOB '[0-9]*' AND NOT e.barei GLOB '*[^0-9]*'"
               " THEN CAST(e.barei AS INTEGER) END END";
}

std::string entries_v_sql() {
  // ROUND gives a REAL; the cast keeps every computed value an INTEGER.
  return "CREATE TEMP VIEW entries_v AS SELECT e.*,"
         " CAST(ROUND(e.weight_carried * 10) AS INTEGER) AS weight_carried_x10, " +
         age_sql() + " AS age FROM entries AS e";
}

// The text depends only on the table name and the two parameters.
std::string training_last_sql(std::string_view table, std::int64_t window_days,
                              std::int64_t max_lap1_tenths) {
  const std::string t(table);
  const std::string view = t + "_last";
  const std::string p = t + "_";
  const std::string days = std::to_string(window_days);
  const std::string cap = std::to_string(max_lap1_tenths);
  std::string sql = "CREATE TEMP VIEW " + view + " AS SELECT e.race_id AS race_id, e.horse_id AS horse_id,";
  sql += " w.tresen AS " + p + "tresen";
  for (const char* col : {"haron4", "lap4", "haron3", "lap3", "haron2", "lap2", "lap1"})
    sql += ", CAST(w." + std::string(col) + " AS INTEGER) AS " + p + col + "_x10";
  sql += " FROM entries AS e JOIN races AS r ON r.race_id = e.race_id"
         " JOIN " + t + " AS w ON w.rowid = ("
         "SELECT c.rowid FROM " + t + " AS c"
         " WHERE c.horse_id = e.horse_id"
         " AND c.date >= date(r.date, '-" + days + " days')"
         " AND c.date <= date(r.date, '-1 days')"
         " AND CAST(c.lap1 AS INTEGER) BETWEEN 1 AND " + cap +
         " ORDER BY CAST(c.lap1 AS INTEGER) ASC, c.date DESC, c.chokyo_time DESC,"
         " CASE c.tresen WHEN '0' THEN 0 WHEN '1' THEN 1 ELSE 2 END, c.tresen, c.rowid"
         " LIMIT 1)"
         " WHERE e.horse_id <> '" + std::string(HORSE_ID_SENTINEL) + "'";
  return sql;
}

// Races (or entries of races) with official results.
constexpr const char* kHasHr = "v.race_id IN (SELECT race_id FROM race_meta_hr)";

// True when a stored value plainly passes the check; false when in doubt
// (the SQL condition then decides).
using Screen = bool (*)(const Statement& st, int col);

struct Check {
  const char* identifier;
  const char* relation;  // races, races_v or entries, read as v
  std::string condition;  // a violation, among the rows of races with results
  const char* screen_column = nullptr;  // the one column the screen reads
  Screen screen = nullptr;
};

// A REAL whose tenths are a whole number far below 2^53: ROUND gives the
// same number back, so the difference is exactly 0.
bool plain_weight(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_FLOAT) return false;
  const double x = st.column_double(col) * 10;
  return std::fabs(x) < 0x1p50 && x == std::trunc(x);
}

// NULL, or two ASCII digits worth 2 to 18.
bool plain_age(const Statement& st, int col) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL) return true;
  if (type != SQLITE_TEXT) return false;
  const std::string_view s = st.column_text_view(col);
  if (s.size() != 2) return false;
  if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  const int age = (s[0] - '0') * 10 + (s[1] - '0');
  return age >= kAgeMin && age <= kAgeMax;
}

std::vector<Check> validation_checks() {
  const std::string raw = "v.kyoso_joken_code_saijakunen";
  return {
      {"CM_VAL_CLASS_SOURCE", "races", raw + " IN ('000', '702')"},
      {"CM_VAL_TRACK_KIND_NULL", "races_v", "v.track_kind IS NULL"},
      {"CM_VAL_BABA_PARTITION", "races_v",
       "((v.track_kind IN ('shiba', 'dirt') AND v.baba_code IS NULL)"
       " OR (v.track_kind = 'shogai' AND v.baba_code IS NOT NULL))"},
      {"CM_VAL_BABA_GOING_AGREE", "races_v",
       "v.track_kind IN ('shiba', 'dirt') AND (v.going IS NULL OR v.baba_code IS NOT CAST(v.going AS TEXT))"},
      {"CM_VAL_WCX10_LOSSLESS", "entries",
       "(v.weight_carried IS NULL OR abs(v.weight_carried * 10 - ROUND(v.weight_carried * 10)) > 1e-9)",
       "weight_carried", plain_weight},
      {"CM_VAL_AGE_DOMAIN", "entries",
       "v.barei IS NOT NULL AND (length(v.barei) <> 2 OR v.barei GLOB '*[^0-9]*'"
       " OR CAST(v.barei AS INTEGER) NOT BETWEEN 2 AND 18)",
       "barei", plain_age},
      {"CM_VAL_CLASS_CLOSED", "races_v",
       "v.class_code IS NOT NULL AND v.class_code NOT IN ('005', '010', '016', '701', '703', '999')"},
      {"CM_VAL_CLASS_DERIVE", "races_v",
       "((" + raw + " IN ('000', '702') AND v.class_code IS NOT NULL)"
       " OR (" + raw + " IS NOT NULL AND " + raw + " NOT IN ('000', '702') AND v.class_code IS NOT " + raw + "))"},
  };
}

// More doubtful rows than this are left to the full pass.
constexpr std::size_t kMaxDoubtfulRows = 256;

// The rowids of the relation's rows that some screen of the checks `which`
// cannot pass; nullopt when the relation cannot be screened (a check
// without a screen, no integer rowid, an error, too many doubtful rows).
std::optional<std::vector<std::int64_t>> doubtful_rows(Connection& conn, const std::string& relation,
                                                       const std::vector<Check>& checks,
                                                       const std::vector<std::size_t>& which) {
  std::string sql = "SELECT rowid";
  for (std::size_t i : which) {
    if (checks[i].screen == nullptr) return std::nullopt;
    sql += std::string(", ") + checks[i].screen_column;
  }
  sql += " FROM " + relation;
  std::vector<std::int64_t> out;
  try {
    Statement st = conn.prepare(sql);
    while (st.step()) {
      bool plain = true;
      for (std::size_t k = 0; k < which.size() && plain; ++k) plain = checks[which[k]].screen(st, static_cast<int>(k) + 1);
      if (plain) continue;
      if (st.column_type(0) != SQLITE_INTEGER || out.size() >= kMaxDoubtfulRows) return std::nullopt;
      out.push_back(st.column_int64(0));
    }
  } catch (const sq::SqliteError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool settle_write_ahead_log(const std::filesystem::path& db_path) {
  std::filesystem::path wal = db_path;
  wal += "-wal";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db_path, ec) || std::filesystem::file_size(wal, ec) == 0 || ec) return false;
  try {
    Connection conn(db_path, sq::OpenMode::ReadWrite);
    conn.set_busy_timeout(0);
    const auto row = sq::query_all(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    conn.close();
    // busy, log frames, frames moved: every frame in the file.
    return !row.empty() && row[0].size() == 3 && std::holds_alternative<std::int64_t>(row[0][0]) &&
           std::get<std::int64_t>(row[0][0]) == 0;
  } catch (const sq::SqliteError&) {
    return false;
  }
}

Connection open_snapshot_ro(const std::filesystem::path& db_path, std::optional<std::int64_t> expect_size) {
  const std::filesystem::path p = std::filesystem::absolute(db_path).lexically_normal();
  if (expect_size) {
    std::error_code ec;
    const auto actual = std::filesystem::file_size(p, ec);
    // A file that cannot be sized is left to the open, which reports it.
    if (!ec && static_cast<std::int64_t>(actual) != *expect_size) {
      fail("CM_DB_SIZE", "サイズ不一致: " + std::to_string(actual) + " != " + std::to_string(*expect_size) +
                             "（" + p.string() + "）");
    }
  }
  Connection conn(p, sq::OpenMode::ReadOnlyImmutable);
  std::vector<std::string> opened;
  int mains = 0;
  bool same = false;
  for (const auto& row : sq::query_all(conn, "PRAGMA database_list")) {
    const std::string name = std::holds_alternative<std::string>(row.at(1)) ? std::get<std::string>(row.at(1)) : "";
    const std::string file = std::holds_alternative<std::string>(row.at(2)) ? std::get<std::string>(row.at(2)) : "";
    opened.push_back(file);
    if (name != "main") continue;
    ++mains;
    if (file.empty()) continue;
    const std::filesystem::path f = std::filesystem::absolute(file).lexically_normal();
    std::error_code ec;
    // SQLite may report the path with symbolic links resolved: the same
    // file under another name is still the requested file.
    same = f == p || std::filesystem::equivalent(f, p, ec);
  }
  if (mains != 1 || !same) {
    conn.close();
    fail("CM_DB_TARGET", "開いた先が不一致: " + literal_list(opened) + " != " + p.string());
  }
  return conn;
}

void create_condition_views(Connection& conn, const TrainingParams& training_params) {
  conn.exec("DROP VIEW IF EXISTS temp.races_v");
  conn.exec(races_v_sql());
  conn.exec("DROP VIEW IF EXISTS temp.entries_v");
  conn.exec(entries_v_sql());
  bool both = true;
  for (auto t : TRAINING_SOURCE_TABLES) both = both && main_table_exists(conn, t);
  if (!both) return;
  for (std::size_t i = 0; i < TRAINING_SOURCE_TABLES.size(); ++i) {
    const WorkoutWindow& w = training_params.course(i);
    conn.exec("DROP VIEW IF EXISTS temp." + std::string(TRAINING_VIEWS[i]));
    conn.exec(training_last_sql(TRAINING_SOURCE_TABLES[i], w.days, w.tenths));
  }
}

std::vector<std::pair<std::string, std::int64_t>> derivation_counts(Connection& conn, bool screened) {
  // One pass per relation counts all of its checks.
  const std::vector<Check> checks = validation_checks();
  std::vector<std::int64_t> counts(checks.size(), 0);
  std::vector<std::string> relations;
  for (const Check& c : checks) {
    if (std::find(relations.begin(), relations.end(), c.relation) == relations.end()) relations.emplace_back(c.relation);
  }
  for (const std::string& relation : relations) {
    std::string select = "SELECT 0";
    std::string any;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      if (checks[i].relation != relation) continue;
      select += ", COALESCE(SUM(CASE WHEN " + checks[i].condition + " THEN 1 ELSE 0 END), 0)";
      any += (any.empty() ? "(" : " OR (") + checks[i].condition + ")";
      which.push_back(i);
    }
    // Rows that break no check are dropped in the scan; only the few left
    // are looked up among the races with results (LIMIT -1 keeps that test
    // out of the scan).
    const auto sql_for = [&](const std::string& head, const std::string& tail) {
      return select + " FROM (SELECT v.* FROM " + relation + " AS v WHERE " + head + any + tail +
             " LIMIT -1) AS v WHERE " + kHasHr;
    };
    std::optional<Statement> st;
    if (screened) {
      // Only the rows the screens cannot pass are read by the conditions;
      // whatever goes wrong here leaves the relation to the full pass, which
      // then reports it as before.
      if (const auto rows = doubtful_rows(conn, relation, checks, which)) {
        std::string in = "v.rowid IN (";
        for (std::size_t k = 0; k < rows->size(); ++k) in += k == 0 ? "?" : ", ?";
        in += ") AND (";
        try {
          st.emplace(conn.prepare(sql_for(in, ")")));
          for (std::size_t k = 0; k < rows->size(); ++k) st->bind(static_cast<int>(k) + 1, (*rows)[k]);
        } catch (const sq::SqliteError&) {
          st.reset();
        }
      }
    }
    if (!st) st.emplace(conn.prepare(sql_for("", "")));
    st->step();
    for (std::size_t k = 0; k < which.size(); ++k) counts[which[k]] = st->column_int64(static_cast<int>(k) + 1);
  }
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (std::size_t i = 0; i < checks.size(); ++i) out.emplace_back(checks[i].identifier, counts[i]);
  return out;
}

std::string derivation_checks_text() {
  std::string out = races_v_sql() + "\n" + entries_v_sql() + "\n" + kHasHr + "\n";
  for (const Check& c : validation_checks()) out += std::string(c.identifier) + "\t" + c.relation + "\t" + c.condition + "\n";
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> validate_derivations(Connection& conn) {
  // The verdicts come in the checks' own order.
  auto out = derivation_counts(conn);
  for (const auto& [identifier, n] : out) {
    if (n != 0) fail(identifier, "違反" + std::to_string(n) + "件（0件が合格）");
  }
  return out;
}

bool training_views_ready(Connection& conn) {
  for (auto v : TRAINING_VIEWS)
    if (!temp_object_exists(conn, "view", v)) return false;
  return true;
}

TrainingLastReader::TrainingLastReader(Connection& conn) {
  for (auto v : TRAINING_VIEWS) {
    View view{conn.prepare("SELECT * FROM temp." + std::string(v) + " WHERE race_id = ?"), {}};
    for (int i = 0; i < view.stmt.column_count(); ++i) view.columns.push_back(view.stmt.column_name(i));
    views_.push_back(std::move(view));
  }
}

std::map<std::string, Row, std::less<>> TrainingLastReader::read(const std::string& race_id) {
  std::map<std::string, Row, std::less<>> out;
  for (View& view : views_) {
    view.stmt.reset();
    view.stmt.bind(1, race_id);
    while (view.stmt.step()) {
      Row& row = out[view.stmt.column_text(1)];
      for (std::size_t i = 2; i < view.columns.size(); ++i)
        row.insert_or_assign(view.columns[i], view.stmt.column_value(static_cast<int>(i)));
    }
  }
  return out;
}

std::map<std::string, Row, std::less<>> training_last_by_horse(Connection& conn, const std::string& race_id) {
  TrainingLastReader reader(conn);
  return reader.read(race_id);
}

std::optional<std::int64_t> agg_rate_bp(std::int64_t num, std::int64_t den) {
  // Counts of runs: small and non-negative, so 64 bits suffice (the
  // general form works in 128 bits).
  constexpr std::int64_t kSmall = std::int64_t{1} << 31;
  if (num >= 0 && num <= den && den < kSmall) {
    if (den == 0) return std::nullopt;
    return (num * 20000 + den) / (2 * den);
  }
  auto v = trv::common::rate_bp(num, den);
  if (v && (*v < 0 || *v > 10000))
    fail("CM_AGG_RATE_RANGE", "率" + std::to_string(*v) + "が[0,10000]の外（" + std::to_string(num) + "/" +
                                  std::to_string(den) + "）");
  return v;
}

std::optional<std::int64_t> agg_avg_tenths(std::int64_t total, std::int64_t k) {
  return trv::common::average_tenths(total, k);
}

void apply_read_pragmas(Connection& conn) {
  for (const auto& [name, value] : READ_PRAGMAS)
    conn.exec("PRAGMA " + std::string(name) + " = " + std::to_string(value));
}

std::vector<std::string> column_names(Connection& conn, std::string_view relation) {
  Statement st = conn.prepare("SELECT * FROM " + std::string(relation) + " LIMIT 0");
  std::vector<std::string> out;
  for (int i = 0; i < st.column_count(); ++i) out.push_back(st.column_name(i));
  return out;
}

bool temp_object_exists(Connection& conn, std::string_view type, std::string_view name) {
  return sq::query_scalar(conn, "SELECT 1 FROM sqlite_temp_master WHERE type = ? AND name = ?",
                          {std::string(type), std::string(name)})
      .has_value();
}

}  // namespace trv::engine
