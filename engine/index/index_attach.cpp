/*
 * Copies an accepted import into TEMP tables of a SQLite connection, reads it back race by race,
 * and checks a rule that uses external indexes before it runs. Attaching replaces one column's
 * rows and meta row in a single transaction under a fresh generation number, then returns a
 * provider holding a snapshot of the meta table. The provider compares its remembered generations
 * with the stored ones before it queries values, so a column attached again makes older providers
 * fail instead of mixing two imports. The pre-run check uses that snapshot for columns, digests
 * and directions, and queries the value rows last, for race coverage.
 */
#include "engine/index/index_attach.hpp"

#include <algorithm>
#include <atomic>
#include <set>

#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

namespace {

using common::json;
using common::sqlite::Connection;
using common::sqlite::Statement;
using common::sqlite::Transaction;

constexpr std::size_t kCoverageChunk = 500;  // within every SQLite's parameter limit

// IF NOT EXISTS lets several columns share the two tables across repeated attaches. The primary
// key starts with col, so it cannot serve a lookup by race alone; the extra index does that. A
// NULL value marks a horse that has a row but no value.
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

// Filters on the race alone, so one read brings the values of all attached columns and the reader
// sorts them out by col.
constexpr std::string_view kRaceValuesSql =
    "SELECT col, umaban, value FROM temp.external_index WHERE race_id = ?1";

// The text written here is parsed back into a string list by the provider's constructor, so it has
// to stay a valid JSON array.
std::string sentinel_json(const std::vector<std::string>& sentinels) {
  common::WriteOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  options.ensure_ascii = true;
  return common::write_json(json(sentinels), options);
}

// temp.sqlite_master lists the temporary schema only, so a table of the same name in the main
// database does not count. Without this test the constructor's SELECT would fail on a connection
// where nothing was attached.
bool meta_table_exists(Connection& conn) {
  return common::sqlite::query_scalar(
             conn, "SELECT 1 FROM temp.sqlite_master WHERE type = 'table' AND name = 'external_index_meta'")
      .has_value();
}

// For n = 3 the list reads "?,?,?"; callers pass n of at least 1. DISTINCT is needed because a
// race has one row per horse and column.
std::string coverage_sql(std::size_t n) {
  std::string sql = "SELECT COUNT(DISTINCT race_id) FROM temp.external_index WHERE race_id IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
  return sql + ")";
}

}  // namespace

// fetch_add returns the value before the addition, hence the + 1: the first call gives 1. Relaxed
// ordering is enough because only the uniqueness of the number matters; no other data is handed
// over through the counter.
std::uint64_t next_index_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The id is checked before any table is touched. Rows and meta row change inside one transaction,
// so readers of the connection do not end up with new values under an old generation. A generation
// drawn for an attach that then fails is simply skipped.
ExternalIndexProvider ImportedIndex::attach(Connection& conn) const {
  check_index_id(col());
  const std::string generation = std::to_string(next_index_generation());
  conn.exec(kCreateSql);
  Transaction tx(conn);
  // Removes the column's earlier import first. Otherwise horses absent from the new import would
  // keep old values, and repeated keys would break the primary key. Other columns' rows stay as
  // they are.
  Statement remove = conn.prepare("DELETE FROM temp.external_index WHERE col = ?1");
  remove.bind(1, col()).run();
  Statement insert = conn.prepare(
      "INSERT INTO temp.external_index (col, race_id, umaban, value) VALUES (?1, ?2, ?3, ?4)");
  for (const IndexRow& row : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the binds.
    insert.reset();
    insert.bind(1, col()).bind(2, row.race_id).bind(3, row.umaban);
    if (row.value) {
      insert.bind(4, *row.value);
    } else {
      // A row without a value is stored as NULL rather than skipped, so its race still counts as
      // covered and n_rows agrees with the table.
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
  // Built after the commit, the provider covers every column attached to the connection so far,
  // not just this one.
  return ExternalIndexProvider(conn);
}

// Takes the snapshot that all later calls rely on. ORDER BY col leaves cols_ ascending and feeds
// the digests in the order digest_for uses, so both give the same result for the full set of
// columns. When the meta table is absent, everything stays empty.
ExternalIndexProvider::ExternalIndexProvider(Connection& conn) : conn_(&conn) {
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
    digests.push_back(meta.meta_digest);
    generations_[col] = read.column_text(5);
    metas_.emplace(col, std::move(meta));
    cols_.push_back(col);
  }
  meta_digest_ = index_digest_of(digests);
  // The statements are prepared only when there are columns; values_for_race and check_fresh test
  // cols_ before touching them and must keep doing so.
  if (!cols_.empty()) {
    race_stmt_ = conn.prepare(kRaceValuesSql);
    generation_stmt_ = conn.prepare("SELECT col, generation FROM temp.external_index_meta");
  }
}

std::string_view ExternalIndexProvider::race_values_sql() { return kRaceValuesSql; }

// Works on its own copy, so sorting leaves the caller's list alone. Repeated columns are not
// merged: one given twice adds its digest twice, so callers pass distinct names.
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

// Compares just the columns this provider knows; those attached later are ignored. If a column was
// read under generation 3 and attached again as 5, the texts differ and the provider is refused,
// as it is when the column's meta row is gone.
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

// The reference points at the one cached race, so a call for another race overwrites what it
// shows. Callers that need two races at once must copy.
const ExternalIndexProvider::RaceValues& ExternalIndexProvider::values_for_race(std::string_view race_id) {
  // A repeated request for the cached race is answered without a query or generation check; the
  // values are those read when the generations still matched.
  if (cached_race_ && *cached_race_ == race_id) return cached_values_;
  check_fresh();
  RaceValues values;
  // Gives each known column an entry even if the race has no rows, so callers find an empty map
  // rather than a missing key. The loop below also uses these entries to recognise its own
  // columns.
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
  // The cache is replaced only after the whole read, so an exception while stepping leaves the
  // earlier race paired with its own values.
  cached_values_ = std::move(values);
  cached_race_ = std::string(race_id);
  return cached_values_;
}

// Counts in chunks that each bind one parameter per id: 1,200 distinct ids give queries of 500,
// 500 and 200, whose counts are summed. A NULL value still counts, since only the row's existence
// matters.
std::int64_t ExternalIndexProvider::covered_race_count(const std::vector<std::string>& race_ids) {
  check_fresh();
  if (cols_.empty()) return 0;
  // Distinct ids, so that the chunks' counts add up.
  const std::set<std::string> ids(race_ids.begin(), race_ids.end());
  const std::vector<std::string> sorted(ids.begin(), ids.end());
  std::int64_t total = 0;
  Statement full;
  for (std::size_t start = 0; start < sorted.size(); start += kCoverageChunk) {
    const std::size_t n = std::min(kCoverageChunk, sorted.size() - start);
    Statement partial;
    Statement* stmt = &full;
    if (n == kCoverageChunk) {
      // Prepared on the first full chunk and reused afterwards; a list of 300 ids never needs it.
      // The shorter last chunk has fewer placeholders and so gets its own statement.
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

// Checks for eight leading digits, not for a real calendar day: "2024010506010101" gives
// "2024-01-05", while a month of 13 would pass through unchanged. Anything after the eighth
// character is ignored.
std::string race_id_date(std::string_view race_id) {
  if (race_id.size() < 8 ||
      !std::all_of(race_id.begin(), race_id.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) {
    throw common::ValueError("レースIDから日付が取れない: '" + std::string(race_id) + "'");
  }
  return std::string(race_id.substr(0, 4)) + "-" + std::string(race_id.substr(4, 2)) + "-" +
         std::string(race_id.substr(6, 2));
}

// Compares dates as text, which matches calendar order only for zero-padded YYYY-MM-DD. The given
// dates are not checked here, so callers must do it first, as preflight does.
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

namespace trv::engine {

namespace {

// Guards the text comparisons of dates: "2024-9-1" would sort after "2024-10-01". Only the shape
// is tested, so "2024-13-99" passes.
bool is_date_form(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool is_race_id_form(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string shown(const std::optional<std::string>& text) {
  return text ? literal_text(*text) : std::string("None");
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

[[noreturn]] void refuse(const std::string& identifier, const std::string& detail) {
  throw IndexImportError(identifier, detail);
}

}  // namespace

// The set removes duplicates and sorts in one go. A further rule element that can name columns has
// to join this list, or its indexes would escape preflight.
std::vector<std::string> index_columns_of(const CompiledRule& compiled) {
  std::set<std::string> cols;
  const ReferencedColumns& refs = compiled.referenced_columns;
  for (const auto* names : {&refs.race_cond, &refs.filter, &refs.score, &refs.rank_key}) {
    for (const std::string& name : *names) {
      if (is_index_column(name)) cols.insert(name);
    }
  }
  return {cols.begin(), cols.end()};
}

bool uses_index(const CompiledRule& compiled) { return !index_columns_of(compiled).empty(); }

// The order of checks matters: registration comes before digest_for, which throws KeyError for
// unknown columns; date shapes come before text comparison; race id shapes come before dates are
// cut from them. A null provider is refused only when the rule uses an index.
std::optional<json> preflight(const CompiledRule& compiled, ExternalIndexProvider* provider,
                              const std::optional<std::string>& backtest_start,
                              const std::optional<std::string>& backtest_end,
                              const std::optional<std::vector<std::string>>& race_ids,
                              const std::optional<std::vector<std::string>>& race_dates) {
  const std::vector<std::string> cols = index_columns_of(compiled);
  if (cols.empty()) return std::nullopt;
  if (provider == nullptr) {
    refuse("INDEX_PROVIDER_MISSING", "指数使用ルールなのに取込が接続されていない（02_§9-4）");
  }
  std::vector<std::string> missing;
  for (const std::string& col : cols) {
    if (provider->metas().count(col) == 0) missing.push_back(col);
  }
  if (!missing.empty()) {
    refuse("INDEX_NOT_REGISTERED", "このルールが使う指数が登録されていない（名称＝" + joined(missing, "、") + "）");
  }
  const std::string runtime_digest = provider->digest_for(cols);
  // A rule compiled without a digest holds nullopt, which never equals a string, so it is refused
  // here as well.
  if (compiled.index_meta_digest != runtime_digest) {
    const std::string compiled_digest = compiled.index_meta_digest.value_or("None");
    refuse("INDEX_META_MISMATCH", "コンパイル時メタ" + compiled_digest.substr(0, 12) + " != 実行時の取込メタ" +
                                      runtime_digest.substr(0, 12) + "（別の指数で組んだルールを走らせている）");
  }
  for (const std::string& col : cols) {
    // The dereference relies on the check for missing columns above; direction_of gives nullopt
    // only for a column that is not attached.
    const std::string direction = *provider->direction_of(col);
    if (std::find(DIRECTIONS.begin(), DIRECTIONS.end(), direction) == DIRECTIONS.end()) {
      refuse("INDEX_DIRECTION_UNREGISTERED",
             "取込メタの向きが未宣言/未知: " + literal_text(direction) + "（列=" + col + "）");
    }
  }
  // Although passed as optionals, both bounds are required once the rule uses an index: an absent
  // one is refused like a malformed one.
  const std::pair<const char*, const std::optional<std::string>*> bounds[] = {
      {"backtest_start", &backtest_start}, {"backtest_end", &backtest_end}};
  for (const auto& [word, value] : bounds) {
    if (!*value || !is_date_form(**value)) {
      refuse("INDEX_META_DATE_FORMAT",
             std::string(word) + "=" + shown(*value) + "（'YYYY-MM-DD'のみ＝生の文字列比較へ流さない）");
    }
  }
  const std::string& start = *backtest_start;
  const std::string& end = *backtest_end;
  if (start > end) refuse("INDEX_META_PERIOD_ORDER", "対象期間の前後が逆: [" + start + "," + end + "]");

  json note = json::object();
  json indices = json::array();
  // Merges the sentinels of all used columns into one sorted list without repeats, so the note
  // does not tell which column declared which.
  std::set<std::string> sentinels;
  for (const std::string& col : cols) {
    const AttachedIndexMeta& meta = provider->metas().at(col);
    indices.push_back({{"col", col}, {"name", meta.name}, {"direction", meta.direction}});
    sentinels.insert(meta.sentinel_values.begin(), meta.sentinel_values.end());
  }
  note["indices"] = indices;
  note["sentinel_values"] = std::vector<std::string>(sentinels.begin(), sentinels.end());
  note["meta_digest"] = runtime_digest;
  note["declared_period"] = json::array({start, end});
  // Set to null in advance so that the early returns below still give a note with all its keys.
  note["race_date_range"] = nullptr;
  note["n_races"] = nullptr;
  note["n_races_covered"] = nullptr;
  if (!race_ids && !race_dates) return note;

  const std::vector<std::string> no_items;
  const std::vector<std::string>& ids = race_ids ? *race_ids : no_items;
  const std::vector<std::string>& dates = race_dates ? *race_dates : no_items;
  // Race ids take precedence for the count, and dates are counted only without them; both feed the
  // date range. Repeated entries count each time.
  note["n_races"] = static_cast<std::int64_t>(race_ids ? ids.size() : dates.size());
  for (const std::string& date : dates) {
    if (!is_date_form(date)) {
      refuse("INDEX_META_DATE_FORMAT", "レース日付が'YYYY-MM-DD'でない: " + literal_text(date));
    }
  }
  for (const std::string& id : ids) {
    if (!is_race_id_form(id)) {
      refuse("INDEX_RACE_ID_FORMAT", "race_id=" + literal_text(id) + "（16桁のASCII数字のみ）");
    }
  }
  const auto range = race_date_range(ids, dates);
  // No range means both lists are empty; the note then shows n_races as 0 and leaves range and
  // coverage null.
  if (!range) return note;
  note["race_date_range"] = json::array({range->first, range->second});
  // Testing the two extremes is enough for all races, and both period ends are included. With a
  // period of 2024-01-01 to 2024-12-31, a race on 2025-01-05 is refused.
  if (range->first < start || range->second > end) {
    refuse("INDEX_PERIOD_NOT_DECLARED", "実対象レースの日付範囲[" + range->first + "," + range->second +
                                            "]が申告period[" + start + "," + end +
                                            "]の外（申告は実体を代表していない）");
  }
  // Coverage needs ids, so a run given only dates keeps it null. One covered race is enough to
  // pass; partial coverage is just recorded in the note.
  if (!ids.empty()) {
    const std::int64_t covered = provider->covered_race_count(ids);
    note["n_races_covered"] = covered;
    if (covered == 0) {
      refuse("INDEX_KEY_NO_OVERLAP",
             "取込" + joined(cols, "、") + "のキーが実対象" + std::to_string(ids.size()) +
                 "レースと1件も交差しない（キー形式違い・別開催のCSVの疑い＝全馬評価不能で完走する絵を止める）");
    }
  }
  return note;
}

}  // namespace trv::engine
