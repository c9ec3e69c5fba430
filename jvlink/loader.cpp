#include "jvlink/loader.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "jvlink/decoder.hpp"

namespace trv::jvlink {

namespace fs = std::filesystem;
namespace sq = common::sqlite;

namespace {

bool is_stamp(std::string_view s) { return s.size() == 14 && common::is_ascii_digits(s); }

int kind_rank(std::string_view kind) {
  for (std::size_t i = 0; i < std::size(STORED_KINDS); ++i)
    if (STORED_KINDS[i] == kind) return static_cast<int>(i);
  return -1;
}

// Upserts of one table, made from the table's specification: a row whose
// key exists already takes the new row's values. Rows wait in a batch and go
// in with one statement of many rows; a batch is written in order, so a later
// row of the same key still wins.
class Upserts {
 public:
  struct Entry {
    std::string table;
    std::size_t columns = 0;
    std::vector<int> key_index;
    std::size_t batch = 1;
    std::vector<Row> pending;
    std::map<std::size_t, sq::Statement> statements;  // by number of rows
    std::int64_t* rows = nullptr;                      // the table's row counter of the result
  };

  Upserts(sq::Connection& con, const TableSpecs& specs, LoadResult& result)
      : con_(con), specs_(specs), result_(result) {}

  // The entry of a table whose rows have the columns of `row`.
  Entry& entry(const std::string& table, const Row& row) {
    auto it = entries_.find(table);
    if (it != entries_.end()) return it->second;
    const TableSpec& spec = specs_.at(table);
    Entry e;
    e.table = table;
    e.columns = row.columns().size();
    for (const std::string& k : spec.pk) {
      const int idx = row.index_of(k);
      if (idx < 0) throw common::KeyError("row of " + table + " has no key column " + k);
      e.key_index.push_back(idx);
    }
    // Well below the bound parameters SQLite allows in one statement.
    e.batch = std::max<std::size_t>(1, std::min<std::size_t>(64, 30000 / std::max<std::size_t>(1, e.columns)));
    e.rows = &result_.rows_by_table[table];
    auto& stored = entries_.emplace(table, std::move(e)).first->second;
    heads_.emplace(table, row.columns());
    return stored;
  }

  // Queues a row; false when a key column is null (the row is dropped).
  bool put(Entry& e, Row row) {
    for (int k : e.key_index)
      if (std::holds_alternative<sq::Null>(row.values()[k])) return false;
    e.pending.push_back(std::move(row));
    if (e.pending.size() >= e.batch) flush(e);
    return true;
  }

  void flush_all() {
    for (auto& [name, e] : entries_) flush(e);
  }

 private:
  sq::Statement& statement(Entry& e, std::size_t n) {
    auto it = e.statements.find(n);
    if (it != e.statements.end()) return it->second;
    const TableSpec& spec = specs_.at(e.table);
    const std::vector<std::string>& cols = heads_.at(e.table);
    std::string sql = "INSERT INTO ";
    sql += sq::quote_identifier(e.table);
    sql += " (";
    std::string update, tuple = "(";
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const std::string col = sq::quote_identifier(cols[i]);
      if (i > 0) {
        sql += ',';
        tuple += ',';
      }
      sql += col;
      tuple += '?';
      if (std::find(spec.pk.begin(), spec.pk.end(), cols[i]) != spec.pk.end()) continue;
      if (!update.empty()) update += ',';
      update += col;
      update += "=excluded.";
      update += col;
    }
    tuple += ')';
    sql += ") VALUES ";
    for (std::size_t r = 0; r < n; ++r) {
      if (r > 0) sql += ',';
      sql += tuple;
    }
    sql += " ON CONFLICT (";
    for (std::size_t k = 0; k < spec.pk.size(); ++k) {
      if (k > 0) sql += ',';
      sql += sq::quote_identifier(spec.pk[k]);
    }
    if (update.empty()) {
      sql += ") DO NOTHING";
    } else {
      sql += ") DO UPDATE SET ";
      sql += update;
    }
    return e.statements.emplace(n, con_.prepare(sql)).first->second;
  }

  // Writes the waiting rows. Texts are bound without a copy: the rows
  // outlive the step.
  void flush(Entry& e) {
    if (e.pending.empty()) return;
    sq::Statement& stmt = statement(e, e.pending.size());
    sqlite3_stmt* st = stmt.handle();
    int n = 0;
    for (const Row& row : e.pending) {
      if (row.columns().size() != e.columns) throw common::ValueError("rows of " + e.table + " differ in columns");
      for (const Value& v : row.values()) {
        ++n;
        int rc;
        if (const auto* t = std::get_if<std::string>(&v))
          rc = sqlite3_bind_text64(st, n, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
        else if (const auto* x = std::get_if<std::int64_t>(&v))
          rc = sqlite3_bind_int64(st, n, *x);
        else if (const auto* d = std::get_if<double>(&v))
          rc = sqlite3_bind_double(st, n, *d);
        else if (std::holds_alternative<sq::Null>(v))
          rc = sqlite3_bind_null(st, n);
        else {
          stmt.bind(n, v);
          rc = SQLITE_OK;
        }
        if (rc != SQLITE_OK) throw sq::SqliteError(sqlite3_errstr(rc), rc);
      }
    }
    stmt.run();
    *e.rows += static_cast<std::int64_t>(e.pending.size());
    e.pending.clear();
  }

  sq::Connection& con_;
  const TableSpecs& specs_;
  LoadResult& result_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, std::vector<std::string>> heads_;
};

// One record decoded: the rows of each table it gives, in table order.
struct DecodedRecord {
  std::string type;
  enum class Kind { Rows, NoRows, Skipped } kind = Kind::Rows;
  std::vector<TableRows::Table> tables;
};

void add_rows(DecodedRecord& d, const std::string& table, Row r) {
  auto& t = d.tables.emplace_back();
  t.name = table;
  t.rows.push_back(std::move(r));
}

DecodedRecord decode_record(const Decoder& decoder, std::string_view rb) {
  DecodedRecord d;
  d.type = std::string(rb.substr(0, 2));
  auto single = [&](const char* table, std::optional<Row> r) {
    if (r) add_rows(d, table, std::move(*r));
    else d.kind = DecodedRecord::Kind::NoRows;
  };
  auto tables = [&](std::optional<TableRows> rows_of) {
    if (rows_of) d.tables = std::move(rows_of->tables());
    else d.kind = DecodedRecord::Kind::NoRows;
  };
  const std::string& type = d.type;
  if (type == "RA") single("races", decoder.decode_ra(rb));
  else if (type == "SE") {
    if (auto r = decoder.decode_se(rb)) {
      add_rows(d, "entries", std::move(r->entry));
      add_rows(d, "horses", std::move(r->horse));
    } else {
      d.kind = DecodedRecord::Kind::NoRows;
    }
  } else if (type == "HC") single("training_hanro", decoder.decode_hc(rb));
  else if (type == "WC") single("training_wood", decoder.decode_wc(rb));
  else if (type == "HR") tables(decoder.decode_hr(rb));
  else if (type == "H1") tables(decoder.decode_h1(rb));
  else if (type == "O1") tables(decoder.decode_o1(rb));
  else if (type == "O2") tables(decoder.decode_o2(rb));
  else if (type == "O3") tables(decoder.decode_o3(rb));
  else d.kind = DecodedRecord::Kind::Skipped;
  return d;
}

// The records of one unit (each ending in LF; shorter than two bytes is no
// record), decoded.
std::vector<DecodedRecord> decode_unit(const Decoder& decoder, const fs::path& path) {
  const std::string data = common::read_file(path);
  std::vector<DecodedRecord> out;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    end = end == std::string::npos ? data.size() : end + 1;
    if (end - start >= 2) out.push_back(decode_record(decoder, std::string_view(data).substr(start, end - start)));
    start = end;
  }
  return out;
}

// Units are decoded ahead on other threads while this one writes: decoding
// does not touch the database, and the rows go in strictly in delivery order.
std::size_t decode_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n > 1 ? n - 1 : 1, 1, 8);
}

}  // namespace

common::ordered_json LoadResult::to_json() const {
  common::ordered_json j = common::ordered_json::object();
  j["migrate"] = migrate.to_json();
  j["units"] = units;
  j["records"] = records;
  common::ordered_json by_type = common::ordered_json::object();
  for (const auto& [k, v] : records_by_type) by_type[k] = v;
  j["records_by_type"] = by_type;
  j["records_without_rows"] = records_without_rows;
  j["records_skipped"] = records_skipped;
  common::ordered_json by_table = common::ordered_json::object();
  for (const auto& [k, v] : rows_by_table) by_table[k] = v;
  j["rows_by_table"] = by_table;
  j["incomplete_rows"] = incomplete_rows;
  j["last_stamp"] = last_stamp;
  return j;
}

std::vector<StoredUnit> list_stored_units(const fs::path& source, const LoadOptions& options) {
  for (const std::string* bound : {&options.after, &options.until})
    if (!bound->empty() && !is_stamp(*bound))
      throw common::ValueError("delivery stamp must be 14 digits: '" + *bound + "'");
  std::vector<StoredUnit> units;
  for (const std::string& kind : options.kinds) {
    if (kind_rank(kind) < 0) throw common::ValueError("unknown data kind: '" + kind + "'");
    const fs::path dir = source / STORED_DIR / kind;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (name.size() != 14 + UNIT_SUFFIX.size() || name.compare(14, std::string::npos, UNIT_SUFFIX) != 0) continue;
      const std::string stamp = name.substr(0, 14);
      if (!is_stamp(stamp)) continue;
      if (!options.after.empty() && stamp <= options.after) continue;
      if (!options.until.empty() && stamp > options.until) continue;
      units.push_back({stamp, kind, entry.path()});
    }
  }
  std::sort(units.begin(), units.end(), [](const StoredUnit& a, const StoredUnit& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : kind_rank(a.kind) < kind_rank(b.kind);
  });
  return units;
}

LoadResult load_source(const fs::path& db, const fs::path& source, const LoadOptions& options,
                       const common::ordered_json& offsets) {
  const std::vector<StoredUnit> units = list_stored_units(source, options);
  const Decoder decoder(offsets);
  sq::Connection con(db, sq::OpenMode::ReadWriteCreate);
  LoadResult result;
  result.migrate = migrate(con, offsets);
  // A large page cache; the journal mode is the database's own (a write-ahead
  // log is checkpointed at the end).
  con.exec("PRAGMA cache_size=-262144");
  con.exec("PRAGMA temp_store=MEMORY");
  {
    Upserts upserts(con, decoder.table_specs(), result);
    std::deque<std::future<std::vector<DecodedRecord>>> ahead;
    const std::size_t window = 2 * decode_threads();
    std::size_t next = 0;
    auto fill = [&] {
      while (next < units.size() && ahead.size() < window)
        ahead.push_back(std::async(std::launch::async, decode_unit, std::cref(decoder), units[next++].path));
    };
    std::unique_ptr<sq::Transaction> tx;
    std::size_t in_tx = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
      fill();
      std::vector<DecodedRecord> records = ahead.front().get();
      ahead.pop_front();
      fill();
      for (DecodedRecord& d : records) {
        if (!tx) tx = std::make_unique<sq::Transaction>(con);
        ++result.records;
        ++result.records_by_type[d.type];
        if (d.kind == DecodedRecord::Kind::Skipped) ++result.records_skipped;
        else if (d.kind == DecodedRecord::Kind::NoRows) ++result.records_without_rows;
        for (auto& t : d.tables) {
          if (t.rows.empty()) continue;
          Upserts::Entry& e = upserts.entry(t.name, t.rows.front());
          for (Row& r : t.rows)
            if (!upserts.put(e, std::move(r))) ++result.incomplete_rows;
        }
        if (++in_tx >= options.transaction_records) {
          upserts.flush_all();
          tx->commit();
          tx.reset();
          in_tx = 0;
        }
      }
      const StoredUnit& unit = units[u];
      ++result.units;
      result.last_stamp = unit.stamp;
      if (options.progress) options.progress(unit, u + 1, units.size());
    }
    if (tx) {
      upserts.flush_all();
      tx->commit();
    }
  }
  // Leave nothing in the write-ahead log: readers open the file immutable.
  con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  con.close();
  return result;
}

}  // namespace trv::jvlink
