// Migration of race databases, and decoded fixture rows in a migrated one.
#include "jvlink/schema.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fixtures.hpp"
#include "jvlink/decoder.hpp"
#include "row_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::jvlink {
namespace {

namespace sql = common::sqlite;
using common::ordered_json;

// The layout is loaded on first use and then shared by the tests as a const reference. A test that
// needs another layout edits its own copy.
const ordered_json& shipped() {
  static const ordered_json layout = load_offsets();
  return layout;
}

// Reads the first column of each row. A value that is not text becomes "?", so it shows up as a
// mismatch in the compared list where std::get would throw.
std::vector<std::string> strings(sql::Connection& con, const std::string& query) {
  std::vector<std::string> out;
  for (const auto& row : sql::query_all(con, query)) {
    out.push_back(std::holds_alternative<std::string>(row[0]) ? std::get<std::string>(row[0]) : "?");
  }
  return out;
}

// The whole schema as text, to tell that nothing changed.
std::string schema_dump(sql::Connection& con) {
  std::string out;
  // SQLite stores a null sql text for the indexes it makes itself, and joining a null gives null.
  // Without coalesce such an entry would lose its type and name. The fixed order makes two dumps
  // comparable as strings.
  for (const auto& s : strings(con, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY name")) {
    out += s + "\n";
  }
  return out;
}

// Builds one statement per row from that row's own column names, so rows of different tables can
// share this helper. A row whose key already exists is replaced, not refused.
void insert(sql::Connection& con, const std::string& table, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    std::string cols, marks;
    for (const auto& c : row.columns()) {
      // Column names cannot be bound as parameters, so they are quoted into the text. Each name
      // adds one mark, which keeps both lists the same length.
      cols += (cols.empty() ? "" : ", ") + sql::quote_identifier(c);
      marks += marks.empty() ? "?" : ", ?";
    }
    auto st = con.prepare("INSERT OR REPLACE INTO " + sql::quote_identifier(table) + " (" + cols + ") VALUES (" + marks + ")");
    // SQLite numbers parameters from 1, the row counts from 0.
    for (std::size_t i = 0; i < row.size(); ++i) st.bind(static_cast<int>(i) + 1, row.values()[i]);
    st.run();
  }
}

// For decoders whose single record yields rows of several tables; each group goes to the table it
// names.
void insert(sql::Connection& con, const TableRows& rows) {
  for (const auto& t : rows.tables()) insert(con, t.name, t.rows);
}

TEST(Migrate, FreshDatabase) {
  auto con = sql::Connection::open_memory();
  const MigrateResult r = migrate(con, shipped());
  const TableSpecs specs = build_table_specs(shipped());
  // The result lists tables in the order of the specs, so the base tables come first and the
  // emitted ones after them.
  EXPECT_EQ(r.created, specs.names());
  EXPECT_EQ((std::vector<std::string>(r.created.begin(), r.created.begin() + 5)),
            (std::vector<std::string>{"races", "entries", "horses", "training_hanro", "training_wood"}));
  EXPECT_TRUE(r.added_columns.empty());
  EXPECT_TRUE(std::regex_match(r.db_uuid, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(r.schema_version, 4);

  // A table registered for two record types has them joined by a slash, as race_refunds shows.
  EXPECT_EQ(strings(con, "SELECT table_name || ':' || record_type || ':' || dataspec || ':' || added_version "
                         "FROM table_registry WHERE table_name IN ('races', 'training_wood', 'race_refunds')"
                         " ORDER BY table_name"),
            (std::vector<std::string>{"race_refunds:HR/H1:RACE:4", "races:RA:RACE:4", "training_wood:WC:WOOD:4"}));
  // One registry row per created table. The housekeeping tables, such as db_meta, are neither
  // registered nor reported in created.
  EXPECT_EQ(sql::query_scalar(con, "SELECT count(*) FROM table_registry"), sql::Value(static_cast<std::int64_t>(r.created.size())));
  EXPECT_EQ(strings(con, "SELECT key FROM db_meta ORDER BY key"),
            (std::vector<std::string>{"created_at", "db_uuid", "engine_version"}));
  EXPECT_EQ(sql::query_scalar(con, "SELECT value FROM db_meta WHERE key = 'engine_version'"), sql::Value(std::string("0.4.0")));
  const auto created_at = std::get<std::string>(*sql::query_scalar(con, "SELECT value FROM db_meta WHERE key = 'created_at'"));
  EXPECT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << created_at;
  // Count and highest version are joined into one text: a single row with version 4 reads "1:4".
  EXPECT_EQ(sql::query_scalar(con, "SELECT count(*) || ':' || max(version) FROM schema_version"), sql::Value(std::string("1:4")));
  EXPECT_EQ(sql::query_scalar(con, "SELECT note FROM schema_version"), sql::Value(std::string(SCHEMA_VERSION_NOTE)));

  // The name filter drops the automatic indexes SQLite adds for primary keys, leaving only the
  // objects the migration names itself.
  const auto objects = strings(con, "SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('view', 'index') "
                                    "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(objects, (std::vector<std::string>{"index idx_entries_race", "index idx_races_date",
                                               "index idx_training_hanro_date", "index idx_training_hanro_horse_date",
                                               "index idx_training_wood_date", "index idx_training_wood_horse_date",
                                               "view race_bet_status"}));
  // Per-race reads of the emitted tables are prefix lookups of their keys.
  for (const char* t : {"payouts", "odds_final", "votes_final", "race_bet_status_hr", "race_refunds"}) {
    const auto plan = sql::query_plan(con, std::string("SELECT * FROM ") + t + " WHERE race_id = ?");
    // The first plan line is read below, so an empty plan has to end the test here.
    ASSERT_FALSE(plan.empty());
    // A table without rowid is stored in its primary key, and the plan says so. An ordinary table
    // keeps the key in a separate automatic index with a generated name. In both cases race_id
    // must be the first key column, or the plan would show a scan.
    const std::string key = without_rowid(t) ? "PRIMARY KEY" : "INDEX sqlite_autoindex_" + std::string(t) + "_1";
    EXPECT_NE(plan[0].find(key + " (race_id=?)"), std::string::npos) << t << ": " << plan[0];
  }
}

// Uses a file because the second run has to open the database again and find what the first one
// left; an in-memory database would be gone with its connection.
TEST(Migrate, SecondRunAddsNothingAndKeepsTheIdentity) {
  testing::TempDir dir;
  const auto path = dir / "race.db";
  const MigrateResult first = create_new_db(path);
  const MigrateResult second = create_new_db(path);
  EXPECT_FALSE(first.created.empty());
  EXPECT_TRUE(second.created.empty());
  EXPECT_TRUE(second.added_columns.empty());
  EXPECT_EQ(second.db_uuid, first.db_uuid);
  sql::Connection con(path, sql::OpenMode::ReadOnly);
  // Still one row: a run that finds the current version does not log it again.
  EXPECT_EQ(sql::query_scalar(con, "SELECT count(*) FROM schema_version"), sql::Value(std::int64_t{1}));
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(second.to_json().dump(), "{\"created\":[],\"added_columns\":[],\"db_uuid\":\"" + first.db_uuid + "\",\"schema_version\":4}");
}

// A new file takes the race database's page size; a file that already has
// pages keeps its own, whatever created it.
TEST(Migrate, PageSizeOfNewFilesOnly) {
  testing::TempDir dir;
  // Opens the file anew for each reading, so the answer is the size stored in the file and not a
  // setting of the connection that made it.
  const auto page_size = [](const std::filesystem::path& p) {
    sql::Connection con(p, sql::OpenMode::ReadOnly);
    return sql::query_scalar(con, "PRAGMA page_size");
  };
  create_new_db(dir / "new.db");
  EXPECT_EQ(page_size(dir / "new.db"), sql::Value(std::int64_t{NEW_FILE_PAGE_SIZE}));
  {
    // The inner block closes this connection before create_new_db opens the same file.
    sql::Connection con(dir / "old.db", sql::OpenMode::ReadWriteCreate);
    con.exec("PRAGMA page_size = 4096");
    con.exec("CREATE TABLE other (x)");
  }
  create_new_db(dir / "old.db");
  EXPECT_EQ(page_size(dir / "old.db"), sql::Value(std::int64_t{4096}));
}

TEST(Migrate, NewlyMaterialisedFieldBecomesAColumn) {
  auto con = sql::Connection::open_memory();
  migrate(con, shipped());
  // A copy, since the shipped layout is shared with the other tests.
  ordered_json more = shipped();
  // Marking the field is enough: the column is named after it in lower case and lands in entries,
  // the table of the SE record.
  more["record_types"]["SE"]["fields"]["BANUSHIMEI"]["materialize"] = true;
  const MigrateResult r = migrate(con, more);
  EXPECT_TRUE(r.created.empty());
  EXPECT_EQ(r.added_columns, std::vector<std::string>{"entries.banushimei"});
  EXPECT_EQ(strings(con, "SELECT type FROM pragma_table_info('entries') WHERE name = 'banushimei'"),
            std::vector<std::string>{"TEXT"});
  // The same layout once more adds nothing, because the column is now found in the table.
  EXPECT_TRUE(migrate(con, more).added_columns.empty());
}

TEST(Migrate, WithoutEmitTablesNoEmittedTablesAndNoView) {
  auto con = sql::Connection::open_memory();
  ordered_json base = shipped();
  base.erase("emit_tables");
  const MigrateResult r = migrate(con, base);
  EXPECT_EQ(r.created, (std::vector<std::string>{"races", "entries", "horses", "training_hanro", "training_wood"}));
  // The housekeeping tables are made even without emitted ones. SQLite creates sqlite_sequence by
  // itself as soon as a table uses AUTOINCREMENT.
  EXPECT_EQ(strings(con, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"correction_events", "db_meta", "entries", "horses", "races", "schema_version",
                                      "sqlite_sequence", "table_registry", "training_hanro", "training_wood"}));
  EXPECT_TRUE(strings(con, "SELECT name FROM sqlite_master WHERE type = 'view'").empty());
}

TEST(Migrate, FailuresLeaveTheDatabaseAsItWas) {
  // A layout that does not fit stops before any statement.
  auto con = sql::Connection::open_memory();
  migrate(con, shipped());
  const std::string before = schema_dump(con);
  ordered_json unused = shipped();
  // An emit table that has a key and nothing else; the layout is refused with a ValueError.
  unused["emit_tables"]["spare"] = {{"pk", {"race_id"}}};
  EXPECT_THROW(migrate(con, unused), common::ValueError);
  ordered_json extra = unused;
  // This layout also asks for a valid new column. The unchanged dump shows that the bad table is
  // noticed before entries is altered.
  extra["record_types"]["SE"]["fields"]["BANUSHIMEI"]["materialize"] = true;
  EXPECT_THROW(migrate(con, extra), common::ValueError);
  EXPECT_EQ(schema_dump(con), before);

  // A statement that fails half-way rolls everything back: an index name
  // already taken by a view fails after every table was created.
  auto fresh = sql::Connection::open_memory();
  fresh.exec("CREATE VIEW idx_races_date AS SELECT 1 AS one");
  // Not an empty text: it holds the view made above. The comparison therefore checks that the view
  // survives and that nothing else does.
  const std::string empty = schema_dump(fresh);
  EXPECT_THROW(migrate(fresh, shipped()), common::DatabaseError);
  EXPECT_EQ(schema_dump(fresh), empty);
}

TEST(Migrate, VersionRowOnlyBelowFour) {
  for (const int have : {3, 4, 5}) {
    // A new database for each version, so the rows of one pass are not counted in the next.
    auto con = sql::Connection::open_memory();
    con.exec("CREATE TABLE schema_version (version INTEGER, applied_at TEXT, note TEXT)");
    con.exec("INSERT INTO schema_version VALUES (" + std::to_string(have) + ", 'then', 'old')");
    migrate(con, shipped());
    // Version 3 is below 4 and gains a second row. Versions 4 and 5 keep their single row, so a
    // database marked as newer is not stamped back to 4.
    EXPECT_EQ(sql::query_scalar(con, "SELECT count(*) FROM schema_version"), sql::Value(std::int64_t{have < 4 ? 2 : 1})) << have;
  }
}

TEST(Migrate, DdlQuotesPlainNames) {
  // The fields in order are the table name, record type, dataspec and primary key; the columns are
  // added one by one below.
  TableSpec spec{"t", "HR", "RACE", {"race_id", "bet_type"}, {}};
  spec.columns.push_back({"race_id", "TEXT", {}, Transform::None});
  spec.columns.push_back({"bet_type", "INTEGER", {}, Transform::None});
  spec.columns.push_back({"odds", "REAL", {}, Transform::None});
  EXPECT_EQ(ddl_for("t", spec),
            "CREATE TABLE IF NOT EXISTS \"t\" (\"race_id\" TEXT, \"bet_type\" INTEGER, \"odds\" REAL, "
            "PRIMARY KEY (\"race_id\", \"bet_type\"))");
  // Quoting alone is not relied on: a column name with a quote in it is refused outright, not
  // escaped.
  spec.columns.push_back({"x\" TEXT); DROP TABLE races; --", "TEXT", {}, Transform::None});
  EXPECT_THROW(ddl_for("t", spec), common::ValueError);
  EXPECT_THROW(ddl_for("t t", TableSpec{}), common::ValueError);
}

TEST(DecodedRows, InsertAndTheStatusViewPicksTheConfirmedOdds) {
  using namespace trv::testing;
  auto con = sql::Connection::open_memory();
  migrate(con, shipped());
  const Decoder d(shipped());
  insert(con, "races", {*d.decode_ra(ra_record().bytes())});
  const auto se = *d.decode_se(se_record().bytes());
  insert(con, "entries", {se.entry});
  insert(con, "horses", {se.horse});
  insert(con, "training_hanro", {*d.decode_hc(hc_record().bytes())});
  insert(con, "training_wood", {*d.decode_wc(wc_record().bytes())});
  insert(con, *d.decode_hr(hr_record().bytes()));
  insert(con, *d.decode_h1(h1_record().bytes()));
  // Two confirmed announcements for one race, both without a time, differing in the kind: 4 here
  // and 5 on the next line. The view must show 5.
  insert(con, *d.decode_o1(o1_record(kRaceId, "4", "00000000").bytes()));
  insert(con, *d.decode_o1(o1_record(kRaceId, "5", "00000000").bytes()));  // Monday's confirmed odds
  insert(con, *d.decode_o2(o2_record().bytes()));
  insert(con, *d.decode_o3(o3_record().bytes()));
  // Another race: confirmed odds with and without a time, and intermediate ones.
  insert(con, *d.decode_o1(o1_record(kOldRaceId, "4", "06011530").bytes()));
  // An all-zero time comes out as an empty text. The view is expected to prefer this row to the
  // one timed 06011530, and the later 06011545 must not win because its kind is 1.
  insert(con, *d.decode_o1(o1_record(kOldRaceId, "4", "00000000").bytes()));
  insert(con, *d.decode_o1(o1_record(kOldRaceId, "1", "06011545").bytes()));
  // A third race with intermediate odds only.
  const std::string third = "2024052605021212";
  insert(con, *d.decode_o1(o1_record(third, "1", "05261600").bytes()));

  // The subquery yields one value because a single RA row was inserted. The count is 1 only if the
  // RA and SE decoders built the same race_id.
  EXPECT_EQ(sql::query_scalar(con, "SELECT count(*) FROM entries WHERE race_id = (SELECT race_id FROM races)"),
            sql::Value(std::int64_t{1}));
  EXPECT_EQ(sql::query_scalar(con, "SELECT weight_carried FROM entries"), sql::Value(57.0));
  EXPECT_EQ(sql::query_scalar(con, "SELECT name FROM horses"), sql::Value(std::string("ダノンデサイル")));
  EXPECT_EQ(sql::query_scalar(con, "SELECT count(*) FROM payouts WHERE race_id = ?", {std::string(kRaceId)}),
            sql::Value(std::int64_t{13}));

  const auto cols = strings(con, "SELECT name FROM pragma_table_info('race_bet_status')");
  // The order matters, since the rows below are compared with the view by position.
  EXPECT_EQ(cols, (std::vector<std::string>{"race_id", "bet_type", "fuseiritsu", "tokubarai", "henkan", "hatsubai_flag_h1",
                                            "total_votes_x100", "refund_votes_x100", "valid_votes_x100",
                                            "hatsubai_flag_odds", "odds_total_votes_x100", "odds_data_kubun",
                                            "happyo_time"}));
  // Fetches the one row of a race and bet type. ASSERT cannot be used in a lambda that returns a
  // value, so a missing row is reported by EXPECT and an empty row is returned, which then fails
  // the comparison too.
  auto view = [&](const std::string& race, int bt) {
    const auto rows = sql::query_all(con, "SELECT * FROM race_bet_status WHERE race_id = ? AND bet_type = ?",
                                     {race, std::int64_t{bt}});
    EXPECT_EQ(rows.size(), 1u) << race << " " << bt;
    return rows.empty() ? std::vector<sql::Value>{} : rows[0];
  };
  // One row per bet type, 1 to 8, although several records contribute to the race.
  EXPECT_EQ(sql::query_scalar(con, "SELECT count(*) FROM race_bet_status WHERE race_id = ?", {std::string(kRaceId)}),
            sql::Value(std::int64_t{8}));
  const std::string id(kRaceId);
  // The numbers come from different records: 500 votes less 20 refunded leave 480 valid, while
  // 123456 is the total given with the odds.
  EXPECT_EQ(view(id, 1), (std::vector<sql::Value>{S(id), I(1), S("0"), S("0"), S("1"), S("7"), I(500), I(20), I(480),
                                                  S("7"), I(123456), S("5"), S("")}));
  // The vote totals are null here but the flag beside them is not, so missing totals neither
  // remove the row nor blank the rest of it.
  EXPECT_EQ(view(id, 4), (std::vector<sql::Value>{S(id), I(4), S("0"), S("0"), S("0"), S("7"), N, N, N, S("7"),
                                                  I(765432), S("5"), S("")}));
  EXPECT_EQ(view(id, 3)[2], S("1"));  // bracket quinella not established
  // No votes or odds exist for this bet type, yet the row stays, with only the first three status
  // columns filled.
  EXPECT_EQ(view(id, 8), (std::vector<sql::Value>{S(id), I(8), S("0"), S("0"), S("0"), N, N, N, N, N, N, N, N}));
  const std::string old(kOldRaceId);
  // This race has odds records only. The row still appears, with the payout and vote columns null.
  EXPECT_EQ(view(old, 2), (std::vector<sql::Value>{S(old), I(2), N, N, N, N, N, N, N, S("7"), I(23456), S("4"), S("")}));
  // Intermediate odds are enough to give the race a row, but their values are left out of it.
  EXPECT_EQ(view(third, 1), (std::vector<sql::Value>{S(third), I(1), N, N, N, N, N, N, N, N, N, N, N}));
}

}  // namespace
}  // namespace trv::jvlink
