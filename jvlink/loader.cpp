#include "jvlink/loader.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "jvlink/codec.hpp"
#include "jvlink/decoder.hpp"
#include "jvlink/records.hpp"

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

// Upserts of one table, made from the table's definition: a row whose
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

  // Written rows are kept until taken instead of being freed here, so that
  // other threads can free them (see DecodeAhead::recycle).
  void keep_spent() { keep_spent_ = true; }
  std::vector<Row> take_spent() { return std::exchange(spent_, {}); }

  void flush_all() {
    for (auto& [name, e] : entries_) flush(e);
  }

  // Drops the rows not yet written (of a unit that is given up).
  void discard_pending() {
    for (auto& [name, e] : entries_) e.pending.clear();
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
    int n = 0;
    for (const Row& row : e.pending) {
      if (row.columns().size() != e.columns) throw common::ValueError("rows of " + e.table + " differ in columns");
      for (const Value& v : row.values()) {
        ++n;
        if (const auto* t = std::get_if<std::string>(&v)) {
          stmt.bind_static(n, *t);
        } else if (const auto* x = std::get_if<std::int64_t>(&v)) {
          stmt.bind(n, *x);
        } else if (std::holds_alternative<sq::Null>(v)) {
          stmt.bind(n, nullptr);
        } else {
          stmt.bind(n, v);
        }
      }
    }
    stmt.run();
    *e.rows += static_cast<std::int64_t>(e.pending.size());
    if (keep_spent_) std::move(e.pending.begin(), e.pending.end(), std::back_inserter(spent_));
    e.pending.clear();
  }

  sq::Connection& con_;
  const TableSpecs& specs_;
  LoadResult& result_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, std::vector<std::string>> heads_;
  bool keep_spent_ = false;
  std::vector<Row> spent_;
};

// One record decoded: the rows of each table it gives, in table order.
struct DecodedRecord {
  std::string type;
  enum class Kind { Rows, NoRows, Skipped } kind = Kind::Rows;
  std::vector<TableRows::Table> tables;
  // Set for a cut record only: its number in the unit and its race id.
  std::int64_t cut_number = 0;
  std::string cut_race_id;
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

// Which record types a pass decodes: all (empty `only` and `except`), only
// the listed ones, or all but the listed ones.
struct TypeFilter {
  std::vector<std::string> only;
  std::vector<std::string> except;
  bool takes(std::string_view type) const {
    auto listed = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), type) != v.end(); };
    return only.empty() ? !listed(except) : listed(only);
  }
};

// The race id of a record's first row that has one; empty when none has.
std::string race_id_of(const DecodedRecord& d) {
  for (const auto& t : d.tables)
    for (const Row& r : t.rows)
      if (const int i = r.index_of("race_id"); i >= 0)
        if (const auto* id = std::get_if<std::string>(&r.values()[i])) return *id;
  return {};
}

// The records of one unit that the filter takes, decoded; `all` gets the
// number of records in the unit.
std::vector<DecodedRecord> decode_unit(const Decoder& decoder, const fs::path& path, const TypeFilter& take,
                                       std::size_t* all = nullptr) {
  const std::string data = common::read_file(path, common::read_cap::delivery_unit);
  const UnitRecords split = split_records(data, path.string());
  if (all) *all = split.records.size();
  std::vector<DecodedRecord> out;
  for (std::size_t i = 0; i < split.records.size(); ++i) {
    const std::string_view rb = split.records[i];
    if (!take.takes(rb.substr(0, 2))) continue;
    try {
      out.push_back(decode_record(decoder, rb));
    } catch (const CodecError& e) {
      throw CodecError(path.string() + ", record " + std::to_string(i + 1) + " (byte offset " +
                       std::to_string(rb.data() - data.data()) + " of the unit): " + e.what());
    }
    if (split.last_cut && i + 1 == split.records.size()) {
      out.back().cut_number = static_cast<std::int64_t>(i + 1);
      out.back().cut_race_id = race_id_of(out.back());
    }
  }
  return out;
}

// Decodes the units on a few threads of its own, at most `window` units
// ahead of the reader, and hands them out strictly in order. Units differ
// widely in size (a race-data unit holds far more than a workout unit), so
// the window counts units well beyond the threads.
class DecodeAhead {
 public:
  DecodeAhead(const Decoder& decoder, const std::vector<StoredUnit>& units, const TypeFilter& take,
              std::size_t threads, std::size_t window)
      : decoder_(decoder), units_(units), take_(take), window_(std::max<std::size_t>(window, threads)),
        slots_(units.size()) {
    for (std::size_t t = 0; t < std::min(threads, units.size()); ++t) threads_.emplace_back([this] { work(); });
  }
  ~DecodeAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The records of the next unit (`all`: how many it holds); rethrows what
  // decoding it threw.
  std::vector<DecodedRecord> next(std::size_t* all = nullptr) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[taken_];
    done_.wait(lock, [&] { return slot.ready; });
    ++taken_;
    wake_.notify_all();
    if (slot.error) std::rethrow_exception(slot.error);
    if (all) *all = slot.all;
    return std::move(slot.records);
  }

  // Hands records and rows the writer is done with to the decoding threads
  // to free. The writer is the load's critical path, and freeing what other
  // threads allocated costs it their allocator's lock and cold memory.
  void recycle(std::vector<DecodedRecord> records, std::vector<Row> rows) {
    {
      std::lock_guard lock(mutex_);
      trash_.push_back({std::move(records), std::move(rows)});
    }
    wake_.notify_one();
  }

 private:
  struct Trash {
    std::vector<DecodedRecord> records;
    std::vector<Row> rows;
  };
  struct Slot {
    bool ready = false;
    std::vector<DecodedRecord> records;
    std::size_t all = 0;
    std::exception_ptr error;
  };

  void work() {
    for (;;) {
      std::size_t u;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] {
          return stop_ || !trash_.empty() || claimed_ >= units_.size() || claimed_ < taken_ + window_;
        });
        if (!trash_.empty()) {
          std::vector<Trash> trash;
          trash.swap(trash_);
          lock.unlock();
          continue;  // freed here, outside the lock
        }
        if (stop_ || claimed_ >= units_.size()) return;
        u = claimed_++;
      }
      Slot done;
      try {
        done.records = decode_unit(decoder_, units_[u].path, take_, &done.all);
      } catch (...) {
        done.error = std::current_exception();
      }
      done.ready = true;
      {
        std::lock_guard lock(mutex_);
        slots_[u] = std::move(done);
      }
      done_.notify_all();
    }
  }

  const Decoder& decoder_;
  const std::vector<StoredUnit>& units_;
  const TypeFilter take_;
  const std::size_t window_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::size_t claimed_ = 0, taken_ = 0;
  bool stop_ = false;
  std::vector<Trash> trash_;
};

// Units a decoding thread keeps ahead of the writer.
constexpr std::size_t kUnitsAhead = 8;

// Counts one decoded record of `unit` and queues its rows.
void put_record(Upserts& upserts, DecodedRecord& d, const StoredUnit& unit, LoadResult& result) {
  ++result.records;
  ++result.records_by_type[d.type];
  if (d.kind == DecodedRecord::Kind::Skipped) ++result.records_skipped;
  else if (d.kind == DecodedRecord::Kind::NoRows) ++result.records_without_rows;
  if (d.cut_number > 0) result.cut_records.push_back({unit.path.string(), d.cut_number, d.type, d.cut_race_id});
  for (auto& t : d.tables) {
    if (t.rows.empty()) continue;
    Upserts::Entry& e = upserts.entry(t.name, t.rows.front());
    for (Row& r : t.rows)
      if (!upserts.put(e, std::move(r))) ++result.incomplete_rows;
  }
}

void add_counts(LoadResult& to, const LoadResult& part) {
  to.records += part.records;
  for (const auto& [k, v] : part.records_by_type) to.records_by_type[k] += v;
  to.records_without_rows += part.records_without_rows;
  to.records_skipped += part.records_skipped;
  for (const auto& [k, v] : part.rows_by_table) to.rows_by_table[k] += v;
  to.incomplete_rows += part.incomplete_rows;
  to.cut_records.insert(to.cut_records.end(), part.cut_records.begin(), part.cut_records.end());
}

// The threads a load uses at most, the writing ones included: the cores of
// the machine, between two and eight.
std::size_t load_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8); }

// The failure of unit `u` of `units` as the caller sees it: which unit, and
// how many before it are in the database.
[[noreturn]] void stop_at(const std::vector<StoredUnit>& units, std::size_t u, const common::Error& cause) {
  throw LoadStopped(static_cast<std::int64_t>(u), units[u].path.string(), cause.what());
}

// The plain load: every record in delivery order into `con`. A unit goes in
// whole or not at all: whole units are grouped into transactions of about
// `transaction_records` records (never split), each unit under a savepoint
// of its own, so that a failing unit leaves the units before it committed
// and nothing of itself.
void load_direct(sq::Connection& con, const Decoder& decoder, const std::vector<StoredUnit>& units,
                 const LoadOptions& options, LoadResult& result) {
  Upserts upserts(con, decoder.table_specs(), result);
  const std::size_t helpers = load_threads() - 1;
  DecodeAhead ahead(decoder, units, TypeFilter{}, helpers, kUnitsAhead * helpers);
  upserts.keep_spent();
  std::unique_ptr<sq::Transaction> tx;
  std::size_t in_tx = 0;
  std::int64_t seen = 0;
  const auto keep_whole_units = [&] {
    if (tx) tx->commit();
    tx.reset();
  };
  for (std::size_t u = 0; u < units.size(); ++u) {
    std::vector<DecodedRecord> records;
    std::size_t all = 0;
    try {
      records = ahead.next(&all);
    } catch (const common::ValueError& e) {
      keep_whole_units();
      stop_at(units, u, e);
    } catch (const common::FileSystemError& e) {
      keep_whole_units();
      stop_at(units, u, e);
    }
    if (!tx) tx = std::make_unique<sq::Transaction>(con);
    con.exec("SAVEPOINT unit");
    try {
      for (DecodedRecord& d : records) put_record(upserts, d, units[u], result);
      upserts.flush_all();
    } catch (...) {
      upserts.discard_pending();
      con.exec("ROLLBACK TO unit");
      con.exec("RELEASE unit");
      keep_whole_units();
      throw;
    }
    con.exec("RELEASE unit");
    in_tx += records.size();
    ahead.recycle(std::move(records), upserts.take_spent());
    if (in_tx >= options.transaction_records) {
      keep_whole_units();
      in_tx = 0;
    }
    const StoredUnit& unit = units[u];
    ++result.units;
    result.last_stamp = unit.stamp;
    seen += static_cast<std::int64_t>(all);
    if (options.progress) options.progress(unit, u + 1, units.size(), seen);
  }
  keep_whole_units();
}

// The partitioned load into an empty database. Record types fall into
// groups whose tables no other group feeds, so each group can be written on
// its own thread in delivery order with the upserts of the plain load: the
// first group straight into the target inside one transaction, the others
// into scratch files beside it (no journal, no sync: they are thrown away).
// The scratch tables then move into the target within the same transaction
// by INSERT ... SELECT *, which SQLite copies record by record without
// decoding when the target table is empty and both have the same definition
// and indexes. The scratch files get their indexes after their fill.
// Until the commit the target holds only its migrated, empty tables.
const std::vector<TypeFilter>& type_groups() {
  static const std::vector<TypeFilter> groups = {
      {{"H1", "HR"}, {}},
      {{"O1", "O2", "O3"}, {}},
      {{}, {"H1", "HR", "O1", "O2", "O3"}},
  };
  return groups;
}

std::vector<std::string> split_types(const std::string& joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const std::size_t slash = std::min(joined.find('/', start), joined.size());
    out.push_back(joined.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The stored definition SQLite keeps for a table made by ddl_for.
std::string stored_ddl(const TableSpec& spec) {
  const std::string ddl = ddl_for(spec.name, spec);
  constexpr std::string_view made = "CREATE TABLE IF NOT EXISTS ";
  return "CREATE TABLE " + ddl.substr(made.size());
}

std::string stored_index_ddl(std::string_view ddl) {
  constexpr std::string_view made = "CREATE INDEX IF NOT EXISTS ";
  return "CREATE INDEX " + std::string(ddl.substr(made.size()));
}

bool index_is_on(std::string_view ddl, const std::string& table) {
  return ddl.find(" ON " + table + "(") != std::string_view::npos;
}

// The tables of each group, or nothing when a table is fed from two groups.
std::optional<std::vector<std::vector<const TableSpec*>>> group_tables(const TableSpecs& specs) {
  std::vector<std::vector<const TableSpec*>> out(type_groups().size());
  for (const TableSpec& spec : specs.tables) {
    std::optional<std::size_t> group;
    for (const std::string& type : split_types(spec.record_type)) {
      std::size_t g = 0;
      while (!type_groups()[g].takes(type)) ++g;  // the last group takes the rest
      if (group && *group != g) return std::nullopt;
      group = g;
    }
    out[*group].push_back(&spec);
  }
  return out;
}

// Which data tables of the target hold rows (true) and which are empty;
// none when a table is not stored exactly as the schema makes it, with the
// schema's indexes and no others.
std::optional<std::map<std::string, bool>> target_tables(sq::Connection& con, const TableSpecs& specs) {
  auto stored =
      con.prepare("SELECT type, sql FROM main.sqlite_master WHERE tbl_name = ? AND sql IS NOT NULL ORDER BY type, name");
  std::map<std::string, bool> out;
  for (const TableSpec& spec : specs.tables) {
    const std::vector<std::string> want = {stored_ddl(spec)};
    std::vector<std::string> indexes;
    for (const auto ddl : INDEX_DDL)
      if (index_is_on(ddl, spec.name)) indexes.push_back(stored_index_ddl(ddl));
    std::sort(indexes.begin(), indexes.end());
    std::vector<std::string> have, index_have;
    stored.bind(1, spec.name);
    while (stored.step()) {
      const std::string type = stored.column_text(0);
      if (type == "table") have.push_back(stored.column_text(1));
      else if (type == "index") index_have.push_back(stored.column_text(1));
      else return std::nullopt;
    }
    stored.reset();
    std::sort(index_have.begin(), index_have.end());
    if (have != want || index_have != indexes) return std::nullopt;
    out[spec.name] =
        sq::query_scalar(con, "SELECT 1 FROM main." + sq::quote_identifier(spec.name) + " LIMIT 1").has_value();
  }
  return out;
}

// True when the first key of a scratch table lies above every key of the
// target table: none of its rows can meet one already there.
bool keys_above(sq::Connection& con, const std::string& schema, const TableSpec& spec, const std::string& keys) {
  const std::string table = sq::quote_identifier(spec.name);
  auto first = con.prepare("SELECT " + keys + " FROM " + schema + "." + table + " ORDER BY " + keys + " LIMIT 1");
  if (!first.step()) return true;
  std::string params;
  for (std::size_t k = 0; k < spec.pk.size(); ++k) params += k > 0 ? ",?" : "?";
  auto clash = con.prepare("SELECT 1 FROM main." + table + " WHERE (" + keys + ") >= (" + params + ") LIMIT 1");
  for (std::size_t k = 0; k < spec.pk.size(); ++k) clash.bind(static_cast<int>(k + 1), first.column_value(static_cast<int>(k)));
  return !clash.step();
}

// Moves a scratch table into the target table of the same definition. Into
// an empty table SQLite copies the records as they are. Into one that holds
// rows, rows whose keys all lie above the target's go in as they are too
// (new races of a later window); otherwise each row is an upsert as the
// plain load makes it: a key already there takes the scratch row's values,
// which are the window's last.
void move_in(sq::Connection& con, const std::string& schema, const TableSpec& spec, bool target_has_rows) {
  const std::string table = sq::quote_identifier(spec.name);
  std::string sql = "INSERT INTO main." + table + " SELECT * FROM " + schema + "." + table;
  if (target_has_rows) {
    std::string keys, update;
    for (const std::string& k : spec.pk) keys += (keys.empty() ? "" : ",") + sq::quote_identifier(k);
    if (!keys_above(con, schema, spec, keys)) {
      for (const std::string& c : spec.column_names()) {
        if (std::find(spec.pk.begin(), spec.pk.end(), c) != spec.pk.end()) continue;
        const std::string col = sq::quote_identifier(c);
        update += (update.empty() ? "" : ",") + col + "=excluded." + col;
      }
      // WHERE true: the ON of the upsert would otherwise read as a join's.
      sql += " WHERE true ON CONFLICT (" + keys + ")" + (update.empty() ? " DO NOTHING" : " DO UPDATE SET " + update);
    }
  }
  con.exec(sql);
}

// One group's pass over the units: decode what the filter takes and write
// it in delivery order. With `helpers`, units are decoded ahead on that
// many threads of their own.
void fill_group(sq::Connection& con, const Decoder& decoder, const std::vector<StoredUnit>& units,
                const TypeFilter& take, std::size_t helpers, const std::atomic<bool>& stop, LoadResult& part,
                const std::function<void(std::size_t, std::size_t)>& after_unit) {
  Upserts upserts(con, decoder.table_specs(), part);
  std::optional<DecodeAhead> ahead;
  if (helpers > 0) {
    ahead.emplace(decoder, units, take, helpers, kUnitsAhead * helpers);
    upserts.keep_spent();
  }
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (stop.load(std::memory_order_relaxed)) return;
    std::size_t all = 0;
    std::vector<DecodedRecord> records = ahead ? ahead->next(&all) : decode_unit(decoder, units[u].path, take, &all);
    for (DecodedRecord& d : records) put_record(upserts, d, units[u], part);
    if (ahead) ahead->recycle(std::move(records), upserts.take_spent());
    if (after_unit) after_unit(u, all);
  }
  upserts.flush_all();
}

// A scratch database of one group, removed with its object.
class Scratch {
 public:
  explicit Scratch(fs::path path) : path_(std::move(path)) { remove(); }
  ~Scratch() { remove(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  void remove() {
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(fs::path(path_.string() + "-journal"), ec);
  }
  fs::path path_;
};

sq::Connection open_scratch(const fs::path& path) {
  sq::Connection con(path, sq::OpenMode::ReadWriteCreate);
  set_new_file_page_size(con);
  con.exec("PRAGMA journal_mode=OFF");
  con.exec("PRAGMA synchronous=OFF");
  con.exec("PRAGMA cache_size=-131072");
  con.exec("PRAGMA temp_store=MEMORY");
  return con;
}

// The schema's indexes on a scratch table.
void add_indexes(sq::Connection& s, const TableSpec& spec) {
  for (const auto ddl : INDEX_DDL)
    if (index_is_on(ddl, spec.name)) s.exec(ddl);
}

// The counts of the groups' loads of `units`, with one cut record per unit
// at most in delivery order: the groups found them apart.
void add_parts(LoadResult& result, const std::vector<LoadResult>& parts, const std::vector<StoredUnit>& units) {
  for (const LoadResult& p : parts) add_counts(result, p);
  std::map<std::string, std::size_t> order;
  for (std::size_t u = 0; u < units.size(); ++u) order[units[u].path.string()] = u;
  std::stable_sort(result.cut_records.begin(), result.cut_records.end(),
                   [&](const CutRecord& a, const CutRecord& b) { return order[a.unit] < order[b.unit]; });
}

// Scratch files attached to a connection, each under a schema of its own
// (the prefix and a number), detached again when this goes.
class Attached {
 public:
  Attached(sq::Connection& con, std::string prefix) : con_(con), prefix_(std::move(prefix)) {}
  ~Attached() {
    for (const std::size_t i : numbers_) {
      try {
        con_.exec("DETACH DATABASE " + schema(i));
      } catch (...) {
      }
    }
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  std::string schema(std::size_t i) const { return sq::quote_identifier(prefix_ + std::to_string(i)); }
  void attach(std::size_t i, const fs::path& file, sq::OpenMode mode) {
    con_.prepare("ATTACH DATABASE ? AS " + schema(i)).bind(1, sq::file_uri(file, mode)).run();
    numbers_.push_back(i);
  }

 private:
  sq::Connection& con_;
  std::string prefix_;
  std::vector<std::size_t> numbers_;
};

// Loads into a target whose data tables are empty and as the schema makes
// them; false (nothing done) when the tables cannot be split into groups or
// the target is not fresh once locked.
bool load_partitioned(sq::Connection& con, const fs::path& db, const Decoder& decoder,
                      const std::vector<StoredUnit>& units, const LoadOptions& options, LoadResult& result) {
  const auto groups = group_tables(decoder.table_specs());
  if (!groups) return false;
  const std::size_t n = groups->size();
  std::vector<std::unique_ptr<Scratch>> scratches;
  // The scratch files exist with their tables before the target attaches them.
  for (std::size_t g = 1; g < n; ++g) {
    scratches.push_back(std::make_unique<Scratch>(fs::path(db.string() + ".load" + std::to_string(g))));
    sq::Connection s = open_scratch(scratches.back()->path());
    for (const TableSpec* spec : (*groups)[g]) s.exec(ddl_for(spec->name, *spec));
  }
  Attached attached(con, "load");
  for (std::size_t g = 1; g < n; ++g) attached.attach(g, scratches[g - 1]->path(), sq::OpenMode::ReadWrite);
  // The write lock on the target alone: the scratch files stay writable for
  // their threads.
  sq::Transaction tx(con);
  con.exec("DELETE FROM main.db_meta WHERE 0");
  const auto has_rows = target_tables(con, decoder.table_specs());
  if (!has_rows) return false;
  std::atomic<bool> stop{false};
  std::vector<LoadResult> parts(n);
  std::vector<std::exception_ptr> errors(n);
  std::vector<std::thread> threads;
  // The first group, by far the largest, decodes ahead on the threads the
  // others leave free.
  const std::size_t helpers = load_threads() > n ? load_threads() - n : 1;
  for (std::size_t g = 1; g < n; ++g) {
    threads.emplace_back([&, g] {
      try {
        sq::Connection s = open_scratch(scratches[g - 1]->path());
        sq::Transaction stx(s);
        fill_group(s, decoder, units, type_groups()[g], 0, stop, parts[g], {});
        if (stop.load()) return;
        // Indexes only where the records are copied as they are.
        for (const TableSpec* spec : (*groups)[g])
          if (!has_rows->at(spec->name)) add_indexes(s, *spec);
        stx.commit();
      } catch (...) {
        errors[g] = std::current_exception();
        stop = true;
      }
    });
  }
  try {
    std::int64_t seen = 0;
    fill_group(con, decoder, units, type_groups()[0], helpers, stop, parts[0], [&](std::size_t u, std::size_t all) {
      const StoredUnit& unit = units[u];
      ++result.units;
      result.last_stamp = unit.stamp;
      seen += static_cast<std::int64_t>(all);
      if (options.progress) options.progress(unit, u + 1, units.size(), seen);
    });
  } catch (...) {
    errors[0] = std::current_exception();
    stop = true;
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  for (std::size_t g = 1; g < n; ++g)
    for (const TableSpec* spec : (*groups)[g]) move_in(con, attached.schema(g), *spec, has_rows->at(spec->name));
  tx.commit();
  add_parts(result, parts, units);
  return true;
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
  common::ordered_json cut = common::ordered_json::array();
  for (const CutRecord& c : cut_records) {
    common::ordered_json one = common::ordered_json::object();
    one["unit"] = c.unit;
    one["record"] = c.record;
    one["type"] = c.type;
    one["race_id"] = c.race_id;
    cut.push_back(std::move(one));
  }
  j["cut_records"] = std::move(cut);
  common::ordered_json passed = common::ordered_json::array();
  for (const SkippedFile& f : skipped_files) {
    common::ordered_json one = common::ordered_json::object();
    one["file"] = common::utf8_replace_invalid(f.file);
    one["reason"] = f.reason;
    passed.push_back(std::move(one));
  }
  j["skipped_files"] = std::move(passed);
  return j;
}

UnitRecords split_records(std::string_view data, const std::string& name) {
  auto refuse = [&](std::size_t offset, const std::string& what) {
    throw common::ValueError("stored unit " + name + " cannot be split into records at byte offset " +
                             std::to_string(offset) + ": " + what);
  };
  UnitRecords out;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t lf = data.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? data.size() : lf + 1;
    const std::string_view rb = data.substr(start, end - start);
    const bool last = end == data.size();
    bool complete = false;
    std::size_t body = rb.size();  // the bytes before the CR LF
    if (lf != std::string_view::npos) {
      if (rb.size() < 2 || rb[rb.size() - 2] != '\r') refuse(lf, "LF without CR before it");
      complete = true;
      body -= 2;
    } else if (rb.back() == '\r') {
      body -= 1;  // cut between its CR and LF
    }
    if (const std::size_t cr = rb.substr(0, body).find('\r'); cr != std::string_view::npos)
      refuse(start + cr, "CR without LF after it");
    if (body < 2 && !(last && !complete)) refuse(start, "record without a type");
    // The type's length, 0 for a type of no fixed length.
    const std::size_t length = body >= 2 ? record_length(rb.substr(0, 2)).value_or(0) : 0;
    if (length > 0 && rb.size() > length)
      refuse(start, std::string(rb.substr(0, 2)) + " record of " + std::to_string(rb.size()) + " bytes, longer than " +
                        std::to_string(length));
    const bool cut = !complete || (length > 0 && rb.size() < length);
    if (cut && !last)
      refuse(start, std::string(rb.substr(0, 2)) + " record of " + std::to_string(rb.size()) + " bytes, shorter than " +
                        std::to_string(length));
    out.records.push_back(rb);
    out.last_cut = cut;
    start = end;
  }
  return out;
}

namespace {

// Why a folder entry is not a delivery unit; empty when it is one (a
// regular file, through symbolic links).
std::string not_a_unit(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::error_code ec;
  const fs::file_status st = entry.status(ec);
  if (ec) {
    if (ec == std::errc::too_many_symbolic_link_levels) return "symbolic link loop";
    if (ec == std::errc::no_such_file_or_directory) return "dangling symbolic link";
    return "cannot be examined: " + ec.message();
  }
  if (st.type() == fs::file_type::not_found) return "dangling symbolic link";
  if (st.type() != fs::file_type::regular) return "not a regular file";
  if (name.size() != 14 + UNIT_SUFFIX.size() || name.compare(14, std::string::npos, UNIT_SUFFIX) != 0 ||
      !is_stamp(std::string_view(name).substr(0, 14))) {
    return "name is not a 14-digit stamp followed by " + std::string(UNIT_SUFFIX);
  }
  return {};
}

}  // namespace

std::vector<StoredUnit> list_stored_units(const fs::path& source, const LoadOptions& options,
                                          std::vector<SkippedFile>* skipped) {
  for (const std::string* bound : {&options.after, &options.until})
    if (!bound->empty() && !is_stamp(*bound))
      throw common::ValueError("delivery stamp must be 14 digits: '" + *bound + "'");
  std::vector<StoredUnit> units;
  for (const std::string& kind : options.kinds) {
    if (kind_rank(kind) < 0) throw common::ValueError("unknown data kind: '" + kind + "'");
    const fs::path dir = source / STORED_DIR / kind;
    if (!fs::is_directory(dir)) continue;
    std::vector<SkippedFile> passed;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (std::string reason = not_a_unit(entry); !reason.empty()) {
        passed.push_back({entry.path().string(), std::move(reason)});
        continue;
      }
      const std::string stamp = entry.path().filename().string().substr(0, 14);
      if (!options.after.empty() && stamp <= options.after) continue;
      if (!options.until.empty() && stamp > options.until) continue;
      units.push_back({stamp, kind, entry.path()});
    }
    std::sort(passed.begin(), passed.end(), [](const SkippedFile& a, const SkippedFile& b) { return a.file < b.file; });
    if (skipped) skipped->insert(skipped->end(), passed.begin(), passed.end());
  }
  std::sort(units.begin(), units.end(), [](const StoredUnit& a, const StoredUnit& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : kind_rank(a.kind) < kind_rank(b.kind);
  });
  return units;
}

namespace {

void require_source(const fs::path& source) {
  std::error_code ec;
  if (!fs::exists(source, ec)) throw common::ValueError("source folder " + source.string() + " does not exist");
  if (!fs::is_directory(source, ec)) throw common::ValueError("source " + source.string() + " is not a folder");
  if (!fs::is_directory(source / STORED_DIR, ec))
    throw common::ValueError("source folder " + source.string() + " has no " + std::string(STORED_DIR) +
                             "/ folder of delivery units");
}

// The database a load writes, created or migrated.
struct Target {
  sq::Connection con;
  bool wal = false;
};

Target open_target(const fs::path& db, const LoadOptions& options, const common::ordered_json& offsets,
                   LoadResult& result) {
  Target t{sq::Connection(db, sq::OpenMode::ReadWriteCreate)};
  // A large page cache; the journal mode is the database's own.
  t.con.exec("PRAGMA cache_size=-262144");
  t.con.exec("PRAGMA temp_store=MEMORY");
  t.wal = sq::query_scalar(t.con, "PRAGMA journal_mode") == sq::Value(std::string("wal"));
  if (t.wal && !options.checkpoint) {
    t.con.exec("PRAGMA wal_autocheckpoint=0");
    t.con.exec("PRAGMA synchronous=NORMAL");
    // Nor when it closes as the last connection.
    sqlite3_db_config(t.con.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  result.migrate = migrate(t.con, offsets);
  return t;
}

void close_target(Target& t, const LoadOptions& options) {
  // Leave nothing in the write-ahead log: readers open the file immutable.
  if (!t.wal || options.checkpoint) t.con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  t.con.close();
}

// Loads `units` into the target: the partitioned load when it can, else
// the plain one.
void load_units(Target& t, const fs::path& db, const Decoder& decoder, const std::vector<StoredUnit>& units,
                const LoadOptions& options, LoadResult& result) {
  bool loaded = units.empty();
  if (!loaded && options.partitioned) {
    // The partitioned load commits once at the end: when a unit stops it,
    // nothing is in, and the plain load then takes the units before that one.
    const auto start_over = [&] {
      LoadResult fresh;
      fresh.migrate = std::move(result.migrate);
      result = std::move(fresh);
    };
    try {
      loaded = load_partitioned(t.con, db, decoder, units, options, result);
    } catch (const common::ValueError&) {
      start_over();
    } catch (const common::FileSystemError&) {
      start_over();
    }
  }
  if (!loaded) load_direct(t.con, decoder, units, options, result);
}

}  // namespace

LoadResult load_source(const fs::path& db, const fs::path& source, const LoadOptions& options,
                       const common::ordered_json& offsets) {
  require_source(source);
  std::vector<SkippedFile> skipped;
  const std::vector<StoredUnit> units = list_stored_units(source, options, &skipped);
  const Decoder decoder(offsets);
  LoadResult result;
  Target target = open_target(db, options, offsets, result);
  load_units(target, db, decoder, units, options, result);
  result.skipped_files = std::move(skipped);
  close_target(target, options);
  return result;
}

// --- read ahead ------------------------------------------------------------

// Between a database's file name and the rest of a read-ahead scratch file's.
constexpr std::string_view kAheadInfix = ".ahead-";

struct LoadAhead::State {
  // One window read ahead: its units and a scratch file per table group.
  struct Read {
    std::vector<SkippedFile> skipped;
    std::vector<StoredUnit> units;
    std::vector<std::unique_ptr<Scratch>> scratch;
    LoadResult part;                 // the counts of every group
    std::vector<std::int64_t> seen;  // records of the units up to each one
    std::exception_ptr failure;      // the reading failed or never came
    bool done = false;
  };

  fs::path db, source;
  std::vector<LoadOptions> windows;
  common::ordered_json offsets;
  Decoder decoder;
  std::optional<std::vector<std::vector<const TableSpec*>>> groups;
  std::string name;
  std::vector<Read> reads;
  std::optional<Target> target;
  MigrateResult migrated;
  std::size_t applied = 0;  // windows applied (or being applied: the next one)

  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> stop{false};
  std::thread filler;
  bool direct_first;  // the first window is loaded as load_source loads it

  State(fs::path d, fs::path s, std::vector<LoadOptions> w, common::ordered_json off, bool direct)
      : db(std::move(d)), source(std::move(s)), windows(std::move(w)), offsets(std::move(off)), decoder(offsets),
        groups(group_tables(decoder.table_specs())), reads(windows.size()), direct_first(direct) {
    for (const std::string& k : windows.front().kinds) name += (name.empty() ? "" : "-") + k;
    // What a stopped run of the same kinds left behind.
    if (groups)
      for (std::size_t slot = 0; slot < kSlots; ++slot)
        for (std::size_t g = 0; g < groups->size(); ++g) Scratch left(scratch_path(slot, g));
  }

  // Two windows are read at most: the one going in and the next.
  static constexpr std::size_t kSlots = 2;

  fs::path scratch_path(std::size_t window, std::size_t group) const {
    return fs::path(db.string() + std::string(kAheadInfix) + name + "." + std::to_string(window % kSlots) + "." +
                    std::to_string(group));
  }

  void fill_all() {
    for (std::size_t w = direct_first ? 1 : 0; w < reads.size(); ++w) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop.load() || w <= applied + 1; });
      }
      if (stop.load()) break;
      Read& r = reads[w];
      try {
        r.units = list_stored_units(source, windows[w], &r.skipped);
        fill(r, w);
      } catch (...) {
        r.failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        r.done = true;
      }
      changed.notify_all();
      // Nothing is read after a window that failed: it stops the loads.
      if (r.failure) break;
    }
    // What was not read gets the plain load, should it be applied at all.
    std::lock_guard lock(mutex);
    for (std::size_t w = direct_first ? 1 : 0; w < reads.size(); ++w)
      if (Read& r = reads[w]; !r.done) {
        r.failure = std::make_exception_ptr(common::ValueError("not read ahead"));
        r.done = true;
      }
    changed.notify_all();
  }

  // The groups of the window's units, each into its scratch file on a
  // thread of its own, the first with the decoding threads.
  void fill(Read& r, std::size_t w) {
    if (!groups || r.units.empty()) return;
    const std::size_t n = groups->size();
    for (std::size_t g = 0; g < n; ++g) {
      r.scratch.push_back(std::make_unique<Scratch>(scratch_path(w, g)));
      sq::Connection s = open_scratch(r.scratch.back()->path());
      for (const TableSpec* spec : (*groups)[g]) s.exec(ddl_for(spec->name, *spec));
    }
    std::vector<LoadResult> parts(n);
    std::vector<std::exception_ptr> errors(n);
    std::atomic<bool> halt{false};
    const auto fill_one = [&](std::size_t g, std::size_t helpers) {
      try {
        sq::Connection s = open_scratch(r.scratch[g]->path());
        sq::Transaction tx(s);
        std::int64_t records = 0;
        fill_group(s, decoder, r.units, type_groups()[g], helpers, halt, parts[g], [&](std::size_t, std::size_t all) {
          if (stop.load()) halt = true;
          if (g != 0) return;
          records += static_cast<std::int64_t>(all);
          r.seen.push_back(records);
        });
        if (halt.load()) return;
        // The indexes of the schema, so that a table going into an empty one
        // is copied as it is.
        for (const TableSpec* spec : (*groups)[g]) add_indexes(s, *spec);
        tx.commit();
      } catch (...) {
        errors[g] = std::current_exception();
        halt = true;
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t g = 1; g < n; ++g) threads.emplace_back(fill_one, g, 0);
    fill_one(0, load_threads() > n ? load_threads() - n : 1);
    for (auto& t : threads) t.join();
    for (const auto& e : errors)
      if (e) std::rethrow_exception(e);
    if (halt.load()) throw common::ValueError("reading ahead was stopped");
    add_parts(r.part, parts, r.units);
  }

  // Moves a window read ahead in with one transaction; false (nothing done)
  // when the target's tables are not as the schema makes them.
  bool move(Read& r, const LoadOptions::Progress& progress, LoadResult& result) {
    sq::Connection& con = target->con;
    const std::size_t n = r.scratch.size();
    Attached attached(con, "ahead");
    for (std::size_t g = 0; g < n; ++g) attached.attach(g, r.scratch[g]->path(), sq::OpenMode::ReadOnly);
    sq::Transaction tx(con);
    con.exec("DELETE FROM main.db_meta WHERE 0");
    const auto has_rows = target_tables(con, decoder.table_specs());
    if (!has_rows) return false;
    for (std::size_t u = 0; u < r.units.size(); ++u) {
      ++result.units;
      result.last_stamp = r.units[u].stamp;
      if (progress) progress(r.units[u], u + 1, r.units.size(), r.seen[u]);
    }
    for (std::size_t g = 0; g < n; ++g)
      for (const TableSpec* spec : (*groups)[g]) move_in(con, attached.schema(g), *spec, has_rows->at(spec->name));
    tx.commit();
    add_counts(result, r.part);
    return true;
  }
};

LoadAhead::LoadAhead(const fs::path& db, const fs::path& source, const std::vector<LoadOptions>& windows,
                     const common::ordered_json& offsets, bool direct_first) {
  require_source(source);
  if (windows.empty()) throw common::ValueError("nothing to read ahead");
  for (const LoadOptions& w : windows)
    if (w.kinds != windows.front().kinds) throw common::ValueError("windows read ahead differ in their data kinds");
  state_ = std::make_unique<State>(db, source, windows, offsets, direct_first);
  State* st = state_.get();
  st->filler = std::thread([st] { st->fill_all(); });
}

LoadAhead::~LoadAhead() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
  if (state_->filler.joinable()) state_->filler.join();
  if (state_->target) {
    try {
      close_target(*state_->target, state_->windows.front());
    } catch (...) {
    }
  }
}

std::size_t LoadAhead::windows_left() const { return state_->windows.size() - state_->applied; }

LoadResult LoadAhead::apply(const LoadOptions::Progress& progress) {
  State& st = *state_;
  if (st.applied >= st.windows.size()) throw common::ValueError("every window read ahead is applied");
  const std::size_t w = st.applied;
  State::Read& r = st.reads[w];
  if (w == 0 && st.direct_first) {
    LoadOptions o = st.windows[w];
    o.progress = progress;
    LoadResult result;
    const std::vector<StoredUnit> units = list_stored_units(st.source, o, &result.skipped_files);
    if (!units.empty()) {
      st.target = open_target(st.db, o, st.offsets, result);
      st.migrated = result.migrate;
      load_units(*st.target, st.db, st.decoder, units, o, result);
    }
    finish_window(w);
    return result;
  }
  {
    std::unique_lock lock(st.mutex);
    st.changed.wait(lock, [&] { return r.done; });
  }
  LoadResult result;
  std::vector<StoredUnit> units = r.units;
  LoadOptions o = st.windows[w];
  o.progress = progress;
  if (r.failure) {
    r.skipped.clear();
    units = list_stored_units(st.source, o, &r.skipped);
  }
  // A window without units leaves the database as it is (not even made).
  if (units.empty()) {
    result.skipped_files = r.skipped;
    finish_window(w);
    return result;
  }
  if (!st.target) {
    st.target = open_target(st.db, st.windows[w], st.offsets, result);
    st.migrated = result.migrate;
  } else {
    result.migrate.db_uuid = st.migrated.db_uuid;
    result.migrate.schema_version = st.migrated.schema_version;
  }
  const bool moved = !r.failure && !r.scratch.empty() && st.move(r, progress, result);
  // A window whose reading stopped (on a unit it could not take) or a
  // target not as the schema makes it: the plain load of the same units,
  // which stops where the units say.
  if (!moved) {
    LoadResult fresh;
    fresh.migrate = std::move(result.migrate);
    result = std::move(fresh);
    load_direct(st.target->con, st.decoder, units, o, result);
  }
  result.skipped_files = r.skipped;
  finish_window(w);
  return result;
}

void LoadAhead::finish_window(std::size_t w) {
  State& st = *state_;
  st.reads[w].scratch.clear();
  {
    std::lock_guard lock(st.mutex);
    ++st.applied;
  }
  st.changed.notify_all();
  if (st.applied == st.windows.size() && st.target) {
    Target t = std::move(*st.target);
    st.target.reset();
    close_target(t, st.windows[w]);
  }
}

void remove_load_ahead_leftovers(const fs::path& db) {
  const std::string prefix = db.filename().string() + std::string(kAheadInfix);
  const fs::path folder = db.has_parent_path() ? db.parent_path() : fs::path(".");
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) left.push_back(it->path());
  for (const fs::path& p : left) fs::remove(p, ec);
}

}  // namespace trv::jvlink
