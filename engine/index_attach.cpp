/*
 * Copies an imported index column into TEMP tables of one SQLite connection and serves its values
 * back race by race. Attaching replaces that column's rows and meta under a new generation number,
 * then builds a provider that snapshots the meta and generation of each column attached at that
 * moment. Values stay in the tables and are read one race at a time, with the last race cached.
 * Before it queries them, the provider compares its generations with the stored ones and throws if
 * one of its columns was imported again. It holds a pointer to the connection, which must outlive
 * it.
 */
#include "engine/index_attach.hpp"

#include <algorithm>
#include <atomic>
#include <set>

#include "engine/rule_hash.hpp"

namespace trv::engine {

namespace {

using common::json;
using common::sqlite::Connection;
using common::sqlite::Statement;
using common::sqlite::Transaction;

constexpr std::size_t kCoverageChunk = 500;  // within every SQLite's parameter limit

// The primary key starts with col, so lookups by race_id alone need the separate index. A NULL
// value means the horse has a row but no number, which differs from having no row. IF NOT EXISTS
// lets every attach run this script again on the same connection.
constexpr std::string_view kCreateSql = R"sql(
CREATE TEMP TABLE IF NOT EXISTS external_index (
  col TEXT NOT NULL,
  race_id TEXT NOT NULL,
  umaban INTEGER NOT NULL,
  value INTEGER,
  PRIMARY KEY (col, race_id, umaban)
);
CREATE INDEX IF NOT EXISTS temp.ix_external_index_race ON external_index (race_id);
CREATE TEMP TABLE IF NOT EXISTS external_index_meta (
  col TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  direction TEXT NOT NULL,
  sentinel_values TEXT NOT NULL,
  meta_digest TEXT NOT NULL,
  generation TEXT NOT NULL,
  source_name TEXT,
  source_sha256 TEXT,
  n_rows INTEGER NOT NULL,
  n_null INTEGER NOT NULL
);
)sql";

constexpr std::string_view kRaceValuesSql =
    "SELECT col, umaban, value FROM temp.external_index WHERE race_id = ?1";

// The provider's constructor parses this text back into the same list, so it has to stay valid
// JSON.
std::string sentinel_json(const std::vector<std::string>& sentinels) {
  common::WriteOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  options.ensure_ascii = true;
  return common::write_json(json(sentinels), options);
}

// Tells a connection that never had an import from one that did; on the former the provider's
// queries would fail to prepare.
bool meta_table_exists(Connection& conn) {
  return common::sqlite::query_scalar(
             conn, "SELECT 1 FROM temp.sqlite_master WHERE type = 'table' AND name = 'external_index_meta'")
      .has_value();
}

// For n = 3 the list ends in "(?,?,?)". The caller passes at least 1.
std::string coverage_sql(std::size_t n) {
  std::string sql = "SELECT COUNT(DISTINCT race_id) FROM temp.external_index WHERE race_id IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
  return sql + ")";
}

}  // namespace

// One counter serves the whole process, starting at 1, so two attaches never share a number, even
// on different connections or threads. Relaxed order is enough because only uniqueness matters.
std::uint64_t next_index_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

ExternalIndexProvider ImportedIndex::attach(Connection& conn) const {
  // ImportedIndex is a plain struct, so its id may not have passed through validate_meta; it is
  // checked again before anything is written.
  if (!is_index_id(col())) {
    throw IndexImportError("INDEX_ID_CONFLICT", "指数の列名が規約外: '" + col() + "'");
  }
  const std::string generation = std::to_string(next_index_generation());
  conn.exec(kCreateSql);
  // Old rows, new rows and meta change in one transaction, so the stored generation always
  // describes the rows beside it. Duplicate race and horse pairs in rows would break the primary
  // key and throw before the commit.
  Transaction tx(conn);
  Statement remove = conn.prepare("DELETE FROM temp.external_index WHERE col = ?1");
  remove.bind(1, col()).run();
  Statement insert = conn.prepare(
      "INSERT INTO temp.external_index (col, race_id, umaban, value) VALUES (?1, ?2, ?3, ?4)");
  for (const IndexRow& row : rows) {
    insert.reset();
    insert.bind(1, col()).bind(2, row.race_id).bind(3, row.umaban);
    if (row.value) {
      insert.bind(4, *row.value);
    } else {
      insert.bind(4, nullptr);
    }
    insert.run();
  }
  Statement remove_meta = conn.prepare("DELETE FROM temp.external_index_meta WHERE col = ?1");
  remove_meta.bind(1, col()).run();
  Statement insert_meta = conn.prepare(
      "INSERT INTO temp.external_index_meta (col, name, direction, sentinel_values, meta_digest, "
      "generation, source_name, source_sha256, n_rows, n_null) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  insert_meta.bind_all(col(), name(), direction(), sentinel_json(meta.sentinel_values), digest,
                       generation, source_name, source_sha256,
                       static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(n_null));
  insert_meta.run();
  tx.commit();
  return ExternalIndexProvider(conn);
}

ExternalIndexProvider::ExternalIndexProvider(Connection& conn) : conn_(&conn) {
  // With nothing attached the provider simply has no columns, and its statements stay unprepared.
  if (!meta_table_exists(conn)) return;
  Statement read = conn.prepare(
      "SELECT col, name, direction, sentinel_values, meta_digest, generation, source_name, "
      "source_sha256, n_rows, n_null FROM temp.external_index_meta ORDER BY col");
  std::vector<std::string> digests;
  while (read.step()) {
    const std::string col = read.column_text(0);
    AttachedIndexMeta meta;
    meta.name = read.column_text(1);
    meta.direction = read.column_text(2);
    meta.sentinel_values = common::parse_json(read.column_text(3)).get<std::vector<std::string>>();
    meta.meta_digest = read.column_text(4);
    meta.source_name = read.column_optional_text(6);
    meta.source_sha256 = read.column_optional_text(7);
    meta.n_rows = read.column_int64(8);
    meta.n_null = read.column_int64(9);
    // Taken before the move below empties meta. ORDER BY col puts the digests in column order, the
    // same order digest_for uses.
    digests.push_back(meta.meta_digest);
    generations_[col] = read.column_text(5);
    metas_.emplace(col, std::move(meta));
    cols_.push_back(col);
  }
  meta_digest_ = index_digest_of(digests);
  // check_fresh and values_for_race test cols_ for emptiness before they touch these statements.
  if (!cols_.empty()) {
    race_stmt_ = conn.prepare(kRaceValuesSql);
    generation_stmt_ = conn.prepare("SELECT col, generation FROM temp.external_index_meta");
  }
}

std::string_view ExternalIndexProvider::race_values_sql() { return kRaceValuesSql; }

// Sorting makes the result independent of the caller's order, so asking for all attached columns
// gives the same digest as the constructor computed. A column named twice contributes its digest
// twice.
std::string ExternalIndexProvider::digest_for(std::vector<std::string> cols) const {
  std::sort(cols.begin(), cols.end());
  std::vector<std::string> digests;
  for (const std::string& col : cols) {
    const auto it = metas_.find(col);
    if (it == metas_.end()) throw common::KeyError("取込のない指数列: " + col);
    digests.push_back(it->second.meta_digest);
  }
  return index_digest_of(digests);
}

std::optional<std::string> ExternalIndexProvider::direction_of(std::string_view col) const {
  const auto it = metas_.find(std::string(col));
  if (it == metas_.end()) return std::nullopt;
  return it->second.direction;
}

std::optional<std::string> ExternalIndexProvider::name_of(std::string_view col) const {
  const auto it = metas_.find(std::string(col));
  if (it == metas_.end()) return std::nullopt;
  return it->second.name;
}

// Only this provider's own columns are compared, so attaching a further column does not make it
// stale. If it was built at generation 1 and the same column is attached again as generation 2,
// "1" against "2" throws; a missing meta row throws too.
void ExternalIndexProvider::check_fresh() {
  if (cols_.empty()) return;
  std::map<std::string, std::string> stored;
  generation_stmt_.reset();
  while (generation_stmt_.step()) stored[generation_stmt_.column_text(0)] = generation_stmt_.column_text(1);
  for (const std::string& col : cols_) {
    const auto it = stored.find(col);
    const std::string& mine = generations_.at(col);
    if (it == stored.end() || it->second != mine) {
      throw IndexImportError("INDEX_PROVIDER_STALE",
                             "取込世代の不一致: 供給器=" + mine + " 接続上の表=" +
                                 (it == stored.end() ? std::string("なし") : it->second) + "（列=" + col +
                                 "）（同一接続で再取込された＝この供給器は古い値を返す）");
    }
  }
}

// The returned reference points at the cache, so its contents are replaced by the next call for a
// different race.
const ExternalIndexProvider::RaceValues& ExternalIndexProvider::values_for_race(std::string_view race_id) {
  if (cached_race_ && *cached_race_ == race_id) return cached_values_;
  check_fresh();
  RaceValues values;
  // Each column gets an entry up front, so a race without rows yields empty maps rather than
  // missing columns.
  for (const std::string& col : cols_) values[col];
  if (!cols_.empty()) {
    race_stmt_.reset();
    race_stmt_.bind(1, race_id);
    while (race_stmt_.step()) {
      const auto it = values.find(race_stmt_.column_text(0));
      if (it == values.end()) continue;  // a column attached after this provider
      it->second[static_cast<int>(race_stmt_.column_int64(1))] = race_stmt_.column_optional_int64(2);
    }
  }
  // The cache is replaced only after the whole race has been read, so an exception while reading
  // leaves the previous race intact.
  cached_values_ = std::move(values);
  cached_race_ = std::string(race_id);
  return cached_values_;
}

// A race counts once if it has a row in any column, even when the value is NULL.
std::int64_t ExternalIndexProvider::covered_race_count(const std::vector<std::string>& race_ids) {
  check_fresh();
  if (cols_.empty()) return 0;
  // Distinct ids, so that the chunks' counts add up.
  const std::set<std::string> ids(race_ids.begin(), race_ids.end());
  const std::vector<std::string> sorted(ids.begin(), ids.end());
  std::int64_t total = 0;
  // Full chunks share one prepared statement and the remainder gets its own: 1200 distinct ids run
  // as 500, 500 and 200.
  Statement full;
  for (std::size_t start = 0; start < sorted.size(); start += kCoverageChunk) {
    const std::size_t n = std::min(kCoverageChunk, sorted.size() - start);
    Statement partial;
    Statement* stmt = &full;
    if (n == kCoverageChunk) {
      if (full.handle() == nullptr) full = conn_->prepare(coverage_sql(n));
      full.reset();
    } else {
      partial = conn_->prepare(coverage_sql(n));
      stmt = &partial;
    }
    for (std::size_t i = 0; i < n; ++i) stmt->bind(static_cast<int>(i + 1), sorted[start + i]);
    if (stmt->step()) total += stmt->column_int64(0);
  }
  return total;
}

// Takes the date from the first eight characters, so "2024010506010101" gives "2024-01-05". Only
// digits are checked, not whether the day exists in the calendar.
std::string race_id_date(std::string_view race_id) {
  if (race_id.size() < 8 ||
      !std::all_of(race_id.begin(), race_id.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) {
    throw common::ValueError("レースIDから日付が取れない: '" + std::string(race_id) + "'");
  }
  return std::string(race_id.substr(0, 4)) + "-" + std::string(race_id.substr(4, 2)) + "-" +
         std::string(race_id.substr(6, 2));
}

// Dates are compared as text, which matches time order only for the fixed-width YYYY-MM-DD form,
// so race_dates must already use it. Both lists feed one range, with both ends inclusive; two
// empty lists give nullopt, and a malformed race id throws.
std::optional<std::pair<std::string, std::string>> race_date_range(
    const std::vector<std::string>& race_ids, const std::vector<std::string>& race_dates) {
  std::optional<std::pair<std::string, std::string>> range;
  auto take = [&](const std::string& date) {
    if (!range) {
      range.emplace(date, date);
    } else {
      range->first = std::min(range->first, date);
      range->second = std::max(range->second, date);
    }
  };
  for (const std::string& date : race_dates) take(date);
  for (const std::string& id : race_ids) take(race_id_date(id));
  return range;
}

}  // namespace trv::engine
