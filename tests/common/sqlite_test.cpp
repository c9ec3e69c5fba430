// The SQLite wrapper: file URIs, open modes that never create or write,
// storage classes, transactions, interrupts, query plans, errors and quoting.
#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <stdexcept>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::common::sqlite {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

using trv::testing::names_in;

// Extended SQLite codes keep the primary code in their low byte, so masking lets a test accept
// whichever variant the library reports. SQLITE_CONSTRAINT_UNIQUE is 2067 (0x813), for example,
// and masks to 19, SQLITE_CONSTRAINT.
int primary(const SqliteError& e) { return e.code() & 0xFF; }

// Returns a copy of the caught error, so code and message can both be checked after the failing
// objects are gone. If f returns normally the logic_error fails the test; other exception types
// pass straight through.
template <class F>
SqliteError sqlite_error_of(F&& f) {
  try {
    f();
  } catch (const SqliteError& e) {
    return e;
  }
  throw std::logic_error("no SqliteError raised");
}

// The name goes through quote_identifier, so tables with quotes or spaces in their names can be
// counted too. count(*) yields one integer row even for an empty table; std::get would throw on
// another storage class.
std::int64_t count_rows(Connection& db, std::string_view table) {
  auto v = query_scalar(db, "SELECT count(*) FROM " + quote_identifier(table));
  return std::get<std::int64_t>(v.value());
}

TEST(SqliteUri, EncodesEveryByteOutsideUnreservedAndSlash) {
  struct Case {
    const char* path;
    OpenMode mode;
    const char* uri;
  };
  const Case cases[] = {
      {"/d/race.db", OpenMode::ReadOnly, "file:///d/race.db?mode=ro"},
      {"/d/x.db?mode=rwc", OpenMode::ReadOnly, "file:///d/x.db%3Fmode%3Drwc?mode=ro"},
      {"/a#b%c/sp ace&k=v.db", OpenMode::ReadOnlyImmutable,
       "file:///a%23b%25c/sp%20ace%26k%3Dv.db?mode=ro&immutable=1"},
      {"/d/Az09-._~+", OpenMode::ReadWrite, "file:///d/Az09-._~%2B?mode=rw"},
      {"//host/\xE6\x97\xA5.db", OpenMode::ReadWriteCreate, "file:////host/%E6%97%A5.db?mode=rwc"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri(c.path, c.mode), c.uri) << c.path;

  // Relative paths are made absolute first.
  EXPECT_EQ(file_uri("rel/t.db", OpenMode::ReadOnly),
            file_uri(std::filesystem::current_path() / "rel/t.db", OpenMode::ReadOnly));
}

// A name holding URI syntax is just a name: the file made is exactly that
// name, and a read-only open of it stays read-only.
TEST(SqliteOpen, PathWithUriSyntaxOpenedReadOnlyStaysReadOnly) {
  // In a URI '#' would start a fragment, '%' an escape and '?' the query, so each must be escaped
  // in folder names as well as in the file name. The plain folder is the control.
  for (const char* folder : {"plain", "a#b%c", "sp ace?x=1"}) {
    trv::testing::TempDir tmp;
    const auto dir = tmp / folder;
    std::filesystem::create_directory(dir);
    const auto path = dir / "race.db?mode=rwc";
    {
      // The writer leaves scope before the directory is listed and the bytes are read, so the
      // snapshot is of a finished file with no writer open.
      Connection db(path, OpenMode::ReadWriteCreate);
      db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    }
    EXPECT_EQ(names_in(dir), std::set<std::string>{"race.db?mode=rwc"}) << folder;
    const std::string before = read_file(path);

    Connection ro(path, OpenMode::ReadOnly);
    EXPECT_EQ(count_rows(ro, "t"), 1) << folder;
    auto e = sqlite_error_of([&] { ro.exec("INSERT INTO t VALUES (2)"); });
    EXPECT_EQ(primary(e), SQLITE_READONLY) << folder << ": " << e.what();
    EXPECT_THROW(ro.exec("CREATE TABLE u(y)"), SqliteError);
    // Closing comes before the comparison, so a change made while closing would show up as well.
    ro.close();
    EXPECT_EQ(read_file(path), before) << folder;
    EXPECT_EQ(names_in(dir), std::set<std::string>{"race.db?mode=rwc"}) << folder;
  }
}

TEST(SqliteOpen, MissingFileIsNeverCreatedWithoutCreateMode) {
  trv::testing::TempDir tmp;
  const auto dir = tmp / "a#b%c";
  std::filesystem::create_directory(dir);
  // These are the three modes that may not create a file. ReadWrite belongs here because mode=rw
  // opens existing files only.
  for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadOnlyImmutable, OpenMode::ReadWrite}) {
    auto e = sqlite_error_of([&] { Connection db(dir / "missing.db?mode=rwc", mode); });
    EXPECT_EQ(primary(e), SQLITE_CANTOPEN);
    // The message carries the name as the caller gave it, not the percent-encoded form from the
    // URI.
    EXPECT_THAT(e.what(), HasSubstr("missing.db?mode=rwc"));
    EXPECT_TRUE(names_in(dir).empty());
  }
}

TEST(SqliteOpen, ImmutableReadsAndRefusesWrites) {
  trv::testing::TempDir tmp;
  const auto path = tmp / "m.db";
  {
    // The writer must be closed before the immutable open below: immutable=1 tells SQLite that the
    // file cannot change, so it skips locking and change detection.
    Connection db(path, OpenMode::ReadWriteCreate);
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
    EXPECT_EQ(query_scalar(db, "PRAGMA busy_timeout"), Value{std::int64_t{Connection::kDefaultBusyTimeoutMs}});
  }
  Connection db(path, OpenMode::ReadOnlyImmutable);
  EXPECT_EQ(query_scalar(db, "SELECT sum(x) FROM t"), Value{std::int64_t{6}});
  auto e = sqlite_error_of([&] { db.exec("DELETE FROM t"); });
  EXPECT_EQ(primary(e), SQLITE_READONLY);

  // Moving keeps the open connection usable.
  Connection moved = std::move(db);
  EXPECT_FALSE(db.is_open());
  EXPECT_EQ(count_rows(moved, "t"), 3);
}

TEST(SqliteValues, StorageClassesRoundTrip) {
  auto db = Connection::open_memory();
  // Column v has no declared type and therefore no converting affinity. With TEXT affinity the
  // integer 7 would be stored as '7', and with INTEGER affinity the text '7' would become a
  // number, so the class checks below would fail.
  db.exec("CREATE TABLE t(i INTEGER PRIMARY KEY, v)");
  struct Case {
    Value value;
    const char* type;
  };
  // The same "7" appears in several classes to catch silent conversion. Empty text and an empty
  // blob must not turn into NULL, and the three-byte blob with zero bytes at both ends fails if a
  // length is taken from a terminator.
  const Case cases[] = {
      {std::string("7"), "text"},
      {std::int64_t{7}, "integer"},
      {7.0, "real"},
      {Blob{"7"}, "blob"},
      {Null{}, "null"},
      {std::string(), "text"},
      {Blob{}, "blob"},
      {Blob{std::string("\0\xFF\0", 3)}, "blob"},
      {std::int64_t{INT64_MIN}, "integer"},
      {std::int64_t{INT64_MAX}, "integer"},
      {-0.5, "real"},
      {std::string("東京 ?#%"), "text"},
  };
  // One insert and one select, reused for every case.
  Statement insert = db.prepare("INSERT INTO t(i, v) VALUES (?1, :v)");
  Statement select = db.prepare("SELECT v, typeof(v) FROM t WHERE i = ?");
  int i = 0;
  for (const auto& c : cases) {
    ++i;
    // SQLite refuses to bind to a statement that has been stepped and not reset, so both
    // statements are reset before new values go in.
    insert.reset();
    // The two parameters are bound in different ways, ?1 by position and :v by name; SQLite gives
    // :v the next free number, 2.
    insert.bind(1, i).bind_named(":v", c.value).run();
    select.reset();
    select.bind(1, i);
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_value(0), c.value) << "case " << i;
    EXPECT_EQ(select.column_text(1), c.type) << "case " << i;
    EXPECT_FALSE(select.step());
  }
  // Equality covers the storage class as well as the content. Otherwise the round-trip checks
  // above could accept a value that came back in the wrong class.
  EXPECT_NE(Value{std::string("7")}, Value{std::int64_t{7}});
  EXPECT_NE(Value{7.0}, Value{std::int64_t{7}});
  EXPECT_NE(Value{Blob{"7"}}, Value{std::string("7")});

  // Plain C++ arguments bind with the class their type names.
  Statement row = db.prepare("SELECT typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), typeof(?)");
  row.bind_all(3, 4LL, 2.5, "a", std::string("b"), nullptr, std::size_t{9});
  ASSERT_TRUE(row.step());
  std::vector<Value> types = row.row_values();
  std::vector<Value> expected;
  for (const char* t : {"integer", "integer", "real", "text", "text", "null", "integer"}) expected.emplace_back(std::string(t));
  EXPECT_EQ(types, expected);
  // SQLite integers are signed 64-bit. 2^63 is one above INT64_MAX, so it is refused instead of
  // wrapping round to INT64_MIN.
  EXPECT_THROW(db.prepare("SELECT ?").bind(1, std::uint64_t{1} << 63), ValueError);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto db = Connection::open_memory();
  db.exec("CREATE TABLE t(x)");
  {
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(count_rows(db, "t"), 0);
  try {
    // The throw destroys tx during unwinding, so the rollback is done before the count after the
    // handler. The second argument replaces the default BEGIN statement.
    Transaction tx(db, "BEGIN IMMEDIATE");
    db.exec("INSERT INTO t VALUES (2)");
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count_rows(db, "t"), 0);
  {
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES (3)");
    tx.commit();
  }
  EXPECT_EQ(count_rows(db, "t"), 1);
  {
    // After an explicit rollback the destructor has nothing left to undo, so it must leave the
    // later insert alone.
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES (4)");
    tx.rollback();
    db.exec("INSERT INTO t VALUES (5)");  // autocommit again: kept
  }
  // Rows 1, 2 and 4 were rolled back, 3 was committed and 5 was stored on its own.
  EXPECT_EQ(query_all(db, "SELECT x FROM t ORDER BY x"),
            (std::vector<std::vector<Value>>{{std::int64_t{3}}, {std::int64_t{5}}}));
}

TEST(SqliteProgress, HandlerInterruptsLongRead) {
  // The recursion has no end condition, so only the progress handler can stop this query; were the
  // handler lost, the test would hang, not fail.
  const char* endless = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c";
  auto db = Connection::open_memory();
  int calls = 0;
  // SQLite calls the handler about once per 1000 virtual machine steps, and a true result
  // interrupts the statement. The 50th call returns true, and the exact count below shows that no
  // further call follows.
  db.set_progress_handler(1000, [&calls] { return ++calls >= 50; });
  // The handler is owned by the connection and survives a move.
  Connection moved = std::move(db);
  auto e = sqlite_error_of([&] { query_scalar(moved, endless); });
  EXPECT_EQ(e.code(), SQLITE_INTERRUPT);
  EXPECT_EQ(calls, 50);

  // A throwing handler interrupts as well, without unwinding through SQLite.
  moved.set_progress_handler(1000, []() -> bool { throw std::runtime_error("boom"); });
  EXPECT_EQ(sqlite_error_of([&] { query_scalar(moved, endless); }).code(), SQLITE_INTERRUPT);

  // Zero steps and an empty function remove the throwing handler, which could otherwise interrupt
  // the bounded query that follows.
  moved.set_progress_handler(0, {});
  EXPECT_EQ(query_scalar(moved, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000) "
                                "SELECT count(*) FROM c"),
            Value{std::int64_t{1000}});
}

TEST(SqliteQueryPlan, IndexedLookupIsASearch) {
  auto db = Connection::open_memory();
  db.exec("CREATE TABLE race(id INTEGER PRIMARY KEY, race_key TEXT, name TEXT);"
          "CREATE INDEX race_by_key ON race(race_key);");
  // Only the plan is requested, so the parameter can stay unbound. race_key has an index and is
  // searched, while name has none and needs a scan of the table.
  auto plan = query_plan(db, "SELECT name FROM race WHERE race_key = ?");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_THAT(plan[0], HasSubstr("SEARCH"));
  EXPECT_THAT(plan[0], HasSubstr("USING INDEX race_by_key"));
  EXPECT_THAT(query_plan(db, "SELECT name FROM race WHERE name = ?"), Contains(HasSubstr("SCAN")));
}

TEST(SqliteErrors, CarryMessageAndExtendedCode) {
  auto db = Connection::open_memory();
  db.exec("CREATE TABLE t(k TEXT UNIQUE)");
  db.exec("INSERT INTO t VALUES ('a')");

  auto missing = sqlite_error_of([&] { db.prepare("SELECT * FROM nowhere"); });
  EXPECT_EQ(missing.code(), SQLITE_ERROR);
  EXPECT_THAT(missing.what(), HasSubstr("no such table: nowhere"));

  Statement insert = db.prepare("INSERT INTO t VALUES (?)");
  insert.bind(1, "a");
  // The full code is compared here, not the primary one, because the unique violation shows only
  // in the extended bits.
  EXPECT_EQ(sqlite_error_of([&] { insert.run(); }).code(), SQLITE_CONSTRAINT_UNIQUE);
  // The failed statement needs a reset before it takes a new value. The table then holds 'a' from
  // the setup and 'b'.
  insert.reset();
  insert.bind(1, "b").run();  // reusable after a failure
  EXPECT_EQ(count_rows(db, "t"), 2);

  // sqlite3_prepare compiles only the first statement and leaves the rest as a tail, so the DELETE
  // would be dropped silently. A tail holding just a comment is accepted.
  EXPECT_EQ(sqlite_error_of([&] { db.prepare("SELECT 1; DELETE FROM t"); }).code(), SQLITE_MISUSE);
  EXPECT_NO_THROW(db.prepare("SELECT 1; -- done\n"));
  // There is one parameter, so index 2 is out of range; an unknown parameter name gets the same
  // code.
  EXPECT_EQ(sqlite_error_of([&] { db.prepare("SELECT ?").bind(2, 1); }).code(), SQLITE_RANGE);
  EXPECT_EQ(sqlite_error_of([&] { db.prepare("SELECT :a").bind_named(":b", Null{}); }).code(), SQLITE_RANGE);

  // Caught as the plain database kind.
  EXPECT_THROW(db.exec("DROP TABLE nowhere"), DatabaseError);
}

TEST(SqliteIdentifiers, QuotingAndPlainNames) {
  const std::pair<const char*, const char*> quoted[] = {
      {"race", "\"race\""}, {"a\"b", "\"a\"\"b\""}, {"", "\"\""}, {"x; DROP TABLE t", "\"x; DROP TABLE t\""}};
  for (const auto& [name, q] : quoted) EXPECT_EQ(quote_identifier(name), q);
  // The explicit length keeps the zero byte in the view; a plain literal would end after "a". An
  // embedded zero has no valid quoted form, so it is refused.
  EXPECT_THROW(quote_identifier(std::string_view("a\0b", 3)), ValueError);

  auto db = Connection::open_memory();
  const std::string odd = "we\"ird ; name";
  // Keywords such as select work as column names only when quoted, and the table name covers an
  // inner quote and a semicolon in real SQL.
  db.exec("CREATE TABLE " + quote_identifier(odd) + "(" + quote_identifier("select") + ")");
  EXPECT_EQ(count_rows(db, odd), 0);

  for (const char* ok : {"a", "_x", "Race_2"}) EXPECT_TRUE(is_plain_identifier(ok)) << ok;
  for (const char* bad : {"", "2a", "a-b", "a b", "a\"", "\xE6\x97\xA5"}) EXPECT_FALSE(is_plain_identifier(bad)) << bad;
}

}  // namespace
}  // namespace trv::common::sqlite
