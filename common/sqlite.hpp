#pragma once
// A thin RAII wrapper over the SQLite C API.
//
// Connections are opened by URI with the path percent-encoded, so no
// character of a file name can change how the file is opened. Values are
// always bound; SQL text comes only from our own code. Extended result codes
// are on; every failure raises SqliteError.
//
// A connection is opened, used and closed on one thread. A Statement must not
// outlive the Connection it was prepared on (closing a connection that still
// has statements defers the close until the last one is destroyed, but using
// such a statement is an error).

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/errors.hpp"

namespace trv::common::sqlite {

class SqliteError : public DatabaseError {
 public:
  SqliteError(std::string message, int code) : Error(std::move(message)), code_(code) {}
  int code() const noexcept { return code_; }  // SQLite's extended result code
  const char* kind() const noexcept override { return "SqliteError"; }

 private:
  int code_;
};

// A value with its SQLite storage class kept ("7" is not 7, 7.0 is not 7).
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

enum class OpenMode {
  ReadOnly,         // mode=ro
  ReadOnlyImmutable,// mode=ro&immutable=1
  ReadWrite,        // mode=rw
  ReadWriteCreate,  // mode=rwc
};

// "file:" URI for `path` (made absolute) with every byte outside the
// unreserved set and "/" percent-encoded, followed by the query for `mode`.
std::string file_uri(const std::filesystem::path& path, OpenMode mode);

class Statement;

class Connection {
 public:
  // Busy timeout set on every connection that takes locks (all but immutable).
  static constexpr int kDefaultBusyTimeoutMs = 5000;

  Connection() = default;
  // Opens `path` through file_uri(); the URI's mode decides, so a read-only
  // open never creates or writes its file (files it ATTACHes by URI may be
  // written when their own URI asks for it).
  Connection(const std::filesystem::path& path, OpenMode mode);
  static Connection open_memory();
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const noexcept { return db_ != nullptr; }
  void close();
  sqlite3* handle() const noexcept { return db_; }

  // Runs SQL text without parameters (may hold several statements).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  void set_busy_timeout(int milliseconds);
  // True while a transaction is open (the connection is not in autocommit).
  bool in_transaction() const;
  // The most parameters one statement may have.
  int variable_limit() const;
  // True when `sql` prepares here (every table, column and function it names
  // exists); nothing runs.
  bool compiles(std::string_view sql) const;
  // Registers an aggregate SQL function of any number of arguments, callable
  // only from our own SQL text (not from views or triggers).
  using AggregateStep = void (*)(sqlite3_context*, int, sqlite3_value**);
  using AggregateFinal = void (*)(sqlite3_context*);
  void create_aggregate(const char* name, AggregateStep step, AggregateFinal final);

  // Called about every `instructions` VM steps; returning true interrupts
  // the running statement (it fails with SQLITE_INTERRUPT). Empty to clear.
  // The handler is owned by the connection; one that throws interrupts too.
  void set_progress_handler(int instructions, std::function<bool()> handler);
  void interrupt();

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::function<bool()>> progress_;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based. The binds and column reads that a pass over
  // many rows makes are inline: a failure check is all they add.
  Statement& bind(int index, std::nullptr_t) {
    if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) check_bind(rc, index);
    return *this;
  }
  Statement& bind(int index, std::int64_t v) {
    if (const int rc = sqlite3_bind_int64(stmt_, index, v); rc != SQLITE_OK) check_bind(rc, index);
    return *this;
  }
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const Blob& blob);
  Statement& bind(int index, const Value& v);
  // Text bound without a copy: it must stay unchanged until the statement
  // has run or been reset.
  Statement& bind_static(int index, std::string_view text) {
    // A null data pointer would bind NULL; empty text must stay text.
    const char* data = text.data() != nullptr ? text.data() : "";
    if (const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
        rc != SQLITE_OK) {
      check_bind(rc, index);
    }
    return *this;
  }
  // A pointer of the given type, read by our own SQL functions only.
  Statement& bind_pointer(int index, void* pointer, const char* type);
  // Other integer types (long long, unsigned ...): refused with ValueError
  // when outside int64.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int> &&
             !std::is_same_v<T, std::int64_t>)
  Statement& bind(int index, T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) throw ValueError("integer out of range for SQLite");
    }
    return bind(index, static_cast<std::int64_t>(v));
  }
  // `name` includes its prefix, e.g. ":race_id".
  Statement& bind_named(std::string_view name, const Value& v);
  // Binds all values in order from parameter 1.
  template <class... Ts>
  Statement& bind_all(const Ts&... values) {
    int i = 1;
    (bind(i++, values), ...);
    return *this;
  }

  // Steps once: true while a row is available.
  bool step();
  // Steps to completion (for statements without rows), then resets the
  // statement (bindings are kept).
  void run();
  void reset();           // reset and clear bindings
  void clear_bindings();

  int column_count() const;
  std::string column_name(int i) const;
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }  // SQLITE_INTEGER, ...
  // The typed getters convert as SQLite does (NULL reads as 0 or "");
  // column_value keeps the storage class.
  bool is_null(int i) const { return column_type(i) == SQLITE_NULL; }
  std::int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double column_double(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string column_text(int i) const;
  // The text of a column without a copy, valid until the next step or reset
  // (or a read of that column as a blob).
  std::string_view column_text_view(int i) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return text != nullptr ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                           : std::string_view();
  }
  Blob column_blob(int i) const;
  Value column_value(int i) const;
  std::optional<std::int64_t> column_optional_int64(int i) const;  // null -> nullopt
  std::optional<std::string> column_optional_text(int i) const;
  std::vector<Value> row_values() const;

  const char* sql() const;
  std::string expanded_sql() const;
  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  [[noreturn]] void check_bind(int rc, int index) const;
  sqlite3_stmt* stmt_ = nullptr;
};

// Begins a transaction; rolls back on destruction unless committed (or
// rolled back explicitly). Commit failures leave it active, so the
// destructor still rolls back.
class Transaction {
 public:
  explicit Transaction(Connection& db, std::string_view begin_sql = "BEGIN");
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();

 private:
  Connection* db_;
  bool active_ = true;
};

// Quote an identifier for SQL text ("a""b"). Callers pass only names from
// our own catalogues and layout file. A NUL byte is refused (ValueError).
std::string quote_identifier(std::string_view name);
// True for plain identifiers: [A-Za-z_][A-Za-z0-9_]*.
bool is_plain_identifier(std::string_view name);

// One-shot helpers. query_scalar gives the first column of the first row,
// nullopt when there is no row.
std::vector<std::vector<Value>> query_all(Connection& db, std::string_view sql,
                                          const std::vector<Value>& params = {});
std::optional<Value> query_scalar(Connection& db, std::string_view sql,
                                  const std::vector<Value>& params = {});
// "EXPLAIN QUERY PLAN" detail lines of a statement, in plan order
// (e.g. "SEARCH t USING INDEX t_k (k=?)"). Parameters stay unbound.
std::vector<std::string> query_plan(Connection& db, std::string_view sql);

std::string library_version();  // sqlite3_libversion()

}  // namespace trv::common::sqlite
