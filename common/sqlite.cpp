/*
 * Opens SQLite databases through percent-encoded URIs, runs prepared statements on them and turns
 * failing result codes into SqliteError. A Connection owns the sqlite3 handle and passes it to the
 * Statements it prepares; a Statement owns its sqlite3_stmt and goes through bind, step and column
 * reads in that order. The query helpers at the end chain those stages over vectors of Value, and
 * Transaction ties BEGIN and ROLLBACK to a scope. Moving an owner nulls the source pointer, so a
 * handle is released once.
 */
#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace trv::common::sqlite {
namespace {

// With a connection, the text comes from sqlite3_errmsg, which describes the latest call on that
// handle, so raise() has to run before another call replaces it. Without one, only the generic
// text for rc is available.
[[noreturn]] void raise(sqlite3* db, int rc, std::string_view context = {}) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) {
    message += " (";
    message += context;
    message += ")";
  }
  throw SqliteError(std::move(message), rc);
}

// Only SQLITE_OK passes. SQLITE_ROW and SQLITE_DONE would raise here, which is why step() sorts
// its result codes itself.
void check(sqlite3* db, int rc, std::string_view context = {}) {
  if (rc != SQLITE_OK) raise(db, rc, context);
}

// Explicit ASCII ranges keep the answer independent of the locale. Bytes from 0x80 up are false,
// so UTF-8 file names are percent-encoded byte by byte.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

const char* mode_query(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadOnly:
      return "mode=ro";
    case OpenMode::ReadOnlyImmutable:
      return "mode=ro&immutable=1";
    case OpenMode::ReadWrite:
      return "mode=rw";
    case OpenMode::ReadWriteCreate:
      return "mode=rwc";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  throw ValueError("unknown SQLite open mode");
}

// The read-only modes pass read-write flags: the URI's mode=ro keeps the
// main database read-only (and never creates it), while a database the
// connection ATTACHes later may be opened for writing by its own URI (the
// connection's flags bound what an attached URI may ask for).
int mode_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadOnly:
    case OpenMode::ReadOnlyImmutable:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::ReadWrite:
      return SQLITE_OPEN_READWRITE;
    case OpenMode::ReadWriteCreate:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  throw ValueError("unknown SQLite open mode");
}

// Allocation statistics take a global mutex on every allocation; nothing
// here reads them. Set once, before the library's first initialisation.
void configure_library() {
  // The function-local static runs the call once even when several threads open their first
  // connection together. The result is not checked: once SQLite is initialised, sqlite3_config
  // refuses with SQLITE_MISUSE and the setting stays as it was.
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

// A connection lives on one thread, so it goes without SQLite's own
// per-call mutex (which costs on every bind and step).
sqlite3* open_handle(const std::string& name, int flags, std::string_view context) {
  configure_library();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message. The text is copied
    // before the close frees it, and closing a null handle does nothing.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqliteError(message + " (" + std::string(context) + ")", rc);
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// `data` is the std::function that the connection holds in progress_. A non-zero return tells
// SQLite to stop the running statement.
int progress_trampoline(void* data) noexcept {
  try {
    return (*static_cast<std::function<bool()>*>(data))() ? 1 : 0;
  } catch (...) {
    return 1;  // a failing handler stops the statement rather than unwinding through SQLite
  }
}

}  // namespace

std::string library_version() { return sqlite3_libversion(); }

std::string file_uri(const std::filesystem::path& path, OpenMode mode) {
  std::string raw;
  try {
    // A relative path is resolved against the current directory at this moment; the file itself
    // need not exist.
    raw = std::filesystem::absolute(path).string();
  } catch (const std::filesystem::filesystem_error& e) {
    throw SqliteError(std::string("cannot make the database path absolute: ") + e.what(), SQLITE_CANTOPEN);
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  // "file://" with an empty authority, then the absolute path: a path that
  // itself starts with "//" can never be read as a host name.
  std::string uri = "file://";
  uri.reserve(raw.size() * 3 + 32);
  for (unsigned char c : raw) {
    if (c == '\0') throw SqliteError("database path contains a NUL byte", SQLITE_CANTOPEN);
    if (is_unreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // The byte is unsigned, so both halves index 0 to 15: 0xC3 gives 'C' and '3'.
      uri += hex[c >> 4];
      uri += hex[c & 0x0F];
    }
  }
  uri += '?';
  uri += mode_query(mode);
  return uri;
}

// ---- Connection ----

Connection::Connection(const std::filesystem::path& path, OpenMode mode) {
  // SQLITE_OPEN_URI is what makes SQLite parse the name as a URI; without it the mode query would
  // not be applied.
  db_ = open_handle(file_uri(path, mode), mode_flags(mode) | SQLITE_OPEN_URI,
                    "opening " + path.string());
  if (mode != OpenMode::ReadOnlyImmutable) sqlite3_busy_timeout(db_, kDefaultBusyTimeoutMs);
}

// Passes the special name directly, not through file_uri(), which would turn it into a path on
// disk. Each call gives a separate, private database.
Connection Connection::open_memory() {
  Connection c;
  c.db_ = open_handle(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "opening :memory:");
  return c;
}

Connection::~Connection() { close(); }

// SQLite holds the address of the std::function, not of the Connection. Because that function
// lives on the heap behind progress_, moving the pointer keeps the address valid and the handler
// needs no new registration.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), progress_(std::move(other.progress_)) {}

// The current handle is closed before the other one is taken over. Without the self check,
// assigning a connection to itself would close it.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    progress_ = std::move(other.progress_);
  }
  return *this;
}

// May be called repeatedly, since a null handle skips the SQLite calls. The handler is
// unregistered before progress_ frees the function it points to.
void Connection::close() {
  if (db_ != nullptr) {
    // The handler dies with this object even if statements keep the handle alive.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  progress_.reset();
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied and then released with sqlite3_free.
    // Statements that ran before the failing one are not undone here; that takes a surrounding
    // transaction.
    std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(std::move(message), rc);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

void Connection::set_busy_timeout(int milliseconds) { check(db_, sqlite3_busy_timeout(db_, milliseconds)); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// A new limit of -1 changes nothing and makes sqlite3_limit return the current value.
int Connection::variable_limit() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

// Text holding only blanks or comments also counts as compiling: SQLite returns SQLITE_OK with a
// null statement, and finalizing null is harmless.
bool Connection::compiles(std::string_view sql) const {
  sqlite3_stmt* probe = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &probe, nullptr);
  sqlite3_finalize(probe);
  return rc == SQLITE_OK;
}

void Connection::create_aggregate(const char* name, AggregateStep step, AggregateFinal final) {
  // The argument count of -1 accepts any number of arguments. No user data is registered, so the
  // callbacks must find their per-group state through the sqlite3_context they receive.
  check(db_, sqlite3_create_function_v2(db_, name, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, step,
                                        final, nullptr),
        std::string("registering ") + name);
}

// An empty handler unregisters first and frees afterwards. An instruction count below 1 also makes
// SQLite disable the handler.
void Connection::set_progress_handler(int instructions, std::function<bool()> handler) {
  if (!handler) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    progress_.reset();
    return;
  }
  auto owned = std::make_unique<std::function<bool()>>(std::move(handler));
  // The new function is registered before progress_ releases the old one, so SQLite is never left
  // with a pointer to a freed handler.
  sqlite3_progress_handler(db_, instructions, &progress_trampoline, owned.get());
  progress_ = std::move(owned);
}

// Statements running on this connection fail with SQLITE_INTERRUPT, which step() raises as
// SqliteError.
void Connection::interrupt() { sqlite3_interrupt(db_); }

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) {
  const char* tail = nullptr;
  // The length is passed, so sql needs no terminating NUL. SQLite compiles the first statement
  // only and leaves tail just behind it.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    raise(db, rc, "in: " + std::string(sql));
  }
  // SQLITE_OK with a null statement means the text held nothing but blanks or comments.
  if (stmt_ == nullptr) throw SqliteError("no SQL statement (in: " + std::string(sql) + ")", SQLITE_MISUSE);
  // One statement per prepare: trailing SQL would silently never run.
  // Blanks and comments after the statement are fine.
  const char* end = sql.data() + sql.size();
  // Compiles what is left to see whether it holds a statement. After "SELECT 1; -- done" the rest
  // compiles to nothing and is accepted; after "SELECT 1; SELECT 2" it yields a second statement
  // and is refused. A rest that does not compile counts as more SQL too.
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &extra, &next);
    const bool more = rc != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) {
      // The destructor does not run for a constructor that throws, so the first statement must be
      // finalized here.
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw SqliteError("more than one SQL statement (in: " + std::string(sql) + ")", SQLITE_MISUSE);
    }
    // Without progress the loop would never end.
    if (next == tail) break;
    tail = next;
  }
}

// Finalizing null does nothing, so default-constructed and moved-from statements need no check.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// Despite its name this always throws; callers reach it only after a bind has failed. An index
// outside the statement's parameters arrives as SQLITE_RANGE.
void Statement::check_bind(int rc, int index) const {
  raise(sqlite3_db_handle(stmt_), rc, "binding parameter " + std::to_string(index));
}

// The null destructor leaves ownership with the caller, so the object must outlive its use by the
// statement. `type` is not copied either and should be a string literal. Plain SQL sees the value
// as NULL.
Statement& Statement::bind_pointer(int index, void* pointer, const char* type) {
  if (const int rc = sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr); rc != SQLITE_OK) {
    check_bind(rc, index);
  }
  return *this;
}

// SQLite stores a NaN as NULL, so it does not read back as a double.
Statement& Statement::bind(int index, double v) {
  if (const int rc = sqlite3_bind_double(stmt_, index, v); rc != SQLITE_OK) check_bind(rc, index);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; empty text must stay text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away before step().
  if (const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK) {
    check_bind(rc, index);
  }
  return *this;
}

Statement& Statement::bind(int index, const Blob& blob) {
  // An empty blob must stay a blob (a null pointer would bind NULL).
  int rc = blob.bytes.empty()
               ? sqlite3_bind_zeroblob(stmt_, index, 0)
               : sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) check_bind(rc, index);
  return *this;
}

Statement& Statement::bind(int index, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Null has no overload of its own: passing it on unchanged would convert it back to a
        // Value and recurse into this method without end.
        if constexpr (std::is_same_v<T, Null>) {
          bind(index, nullptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          bind(index, std::string_view(x));
        } else {
          bind(index, x);
        }
      },
      v);
  return *this;
}

// SQLite reports an unknown name as index 0, as parameters count from 1. The copy supplies the
// terminating NUL.
Statement& Statement::bind_named(std::string_view name, const Value& v) {
  const std::string key(name);
  int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) throw SqliteError("no SQL parameter named " + key, SQLITE_RANGE);
  return bind(index, v);
}

// Any code besides a row or completion throws, including SQLITE_BUSY and SQLITE_INTERRUPT.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise(sqlite3_db_handle(stmt_), rc);
}

// Rows the statement yields are discarded. If step() throws, the reset below is skipped, so call
// reset() before binding again.
void Statement::run() {
  while (step()) {
  }
  sqlite3_reset(stmt_);
}

void Statement::reset() {
  // The result of reset repeats the last step's failure, already raised.
  sqlite3_reset(stmt_);
  // SQLite keeps bindings across a reset; clearing them makes unbound parameters NULL in the next
  // run instead of repeating old values.
  sqlite3_clear_bindings(stmt_);
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name != nullptr ? name : "";
}

// The text is fetched before its size because fetching may convert the value, and the size must be
// that of the converted text. Using the size keeps embedded NUL bytes.
std::string Statement::column_text(int i) const {
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  const int size = sqlite3_column_bytes(stmt_, i);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an empty
// Blob here; column_value() tells them apart by type.
Blob Statement::column_blob(int i) const {
  const void* data = sqlite3_column_blob(stmt_, i);
  const int size = sqlite3_column_bytes(stmt_, i);
  if (data == nullptr) return {};
  return Blob{std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))};
}

Value Statement::column_value(int i) const {
  // The type is read before any getter, since a converting read can leave the reported type
  // undefined.
  switch (column_type(i)) {
    case SQLITE_INTEGER:
      return column_int64(i);
    case SQLITE_FLOAT:
      return column_double(i);
    case SQLITE_TEXT:
      return column_text(i);
    case SQLITE_BLOB:
      return column_blob(i);
    default:
      return Null{};
  }
}

// Keeps NULL distinct from a stored 0, which column_int64() alone cannot do.
std::optional<std::int64_t> Statement::column_optional_int64(int i) const {
  if (is_null(i)) return std::nullopt;
  return column_int64(i);
}

std::optional<std::string> Statement::column_optional_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return column_text(i);
}

std::vector<Value> Statement::row_values() const {
  std::vector<Value> row;
  const int n = column_count();
  row.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) row.push_back(column_value(i));
  return row;
}

// The returned text belongs to the statement and is valid until that is finalized.
const char* Statement::sql() const { return sqlite3_sql(stmt_); }

std::string Statement::expanded_sql() const {
  char* text = sqlite3_expanded_sql(stmt_);
  // SQLite returns null when memory runs out or the expanded text exceeds its length limit.
  if (text == nullptr) return {};
  std::string out(text);
  sqlite3_free(text);
  return out;
}

// ---- Transaction ----

Transaction::Transaction(Connection& db, std::string_view begin_sql) : db_(&db) { db_->exec(begin_sql); }

Transaction::~Transaction() {
  // Cleared by a successful commit() or by any rollback() call, after which there is nothing to
  // undo.
  if (!active_) return;
  // A failed statement may already have rolled the transaction back.
  if (sqlite3_get_autocommit(db_->handle()) != 0) return;
  try {
    db_->exec("ROLLBACK");
  } catch (...) {
    // Nothing more to do in a destructor; the connection reports the state.
  }
}

void Transaction::commit() {
  // A COMMIT that fails throws before the flag is cleared.
  db_->exec("COMMIT");
  active_ = false;
}

void Transaction::rollback() {
  // Cleared first, unlike in commit(): if ROLLBACK throws, the destructor does not try it again.
  active_ = false;
  if (sqlite3_get_autocommit(db_->handle()) != 0) return;
  db_->exec("ROLLBACK");
}

// ---- helpers ----

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // SQL text ends at the first NUL, so one inside a name would cut the statement short.
    if (c == '\0') throw ValueError("SQL identifier contains a NUL byte");
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Tests characters only, so a keyword such as "select" passes too.
bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name.front())) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

namespace {
// params[0] goes to parameter 1. Surplus values raise SQLITE_RANGE, while parameters left without
// a value stay NULL.
Statement prepare_bound(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  Statement st = db.prepare(sql);
  for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
  return st;
}
}  // namespace

// Holds the whole result in memory, so its size should be bounded by the query.
std::vector<std::vector<Value>> query_all(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  Statement st = prepare_bound(db, sql, params);
  std::vector<std::vector<Value>> rows;
  while (st.step()) rows.push_back(st.row_values());
  return rows;
}

// Only the first row is computed. A row whose first column is NULL gives a Value holding Null, not
// nullopt.
std::optional<Value> query_scalar(Connection& db, std::string_view sql, const std::vector<Value>& params) {
  Statement st = prepare_bound(db, sql, params);
  if (!st.step()) return std::nullopt;
  return st.column_value(0);
}

// Column 3 of the plan rows is the detail text; the ids that describe nesting are dropped.
std::vector<std::string> query_plan(Connection& db, std::string_view sql) {
  Statement st = db.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  std::vector<std::string> details;
  while (st.step()) details.push_back(st.column_text(3));
  return details;
}

}  // namespace trv::common::sqlite
