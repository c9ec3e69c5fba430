#pragma once
// The race database: table definitions generated from the layout file,
// their DDL, the meta tables, the status view, the indexes, and migrate, the
// one operation that brings a connection to the current schema.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "jvlink/offsets.hpp"
#include "jvlink/records.hpp"

namespace trv::jvlink {

inline constexpr int SCHEMA_VERSION = 4;
// Version of this data layer (not of the back-test engine).
inline constexpr std::string_view ENGINE_VERSION = "0.4.0";
extern const std::string_view SCHEMA_VERSION_NOTE;

// Base tables, in the schema's fixed order.
inline constexpr std::string_view BASE_TABLES[] = {"races", "entries", "horses", "training_hanro", "training_wood"};
// The three per-race, per-bet-type status tables the view joins.
inline constexpr std::string_view STATUS_TABLES[] = {"race_bet_status_hr", "race_bet_status_h1", "race_bet_status_odds"};
inline constexpr std::string_view RACE_BET_STATUS_VIEW_NAME = "race_bet_status";
// Data divisions of the final (confirmed) odds the view picks.
inline constexpr std::string_view ODDS_FINAL_DATA_KUBUN[] = {"4", "5"};

// Field -> column renames with the column types (COL_TYPE holds the types
// by column name).
struct Rename {
  std::string_view field;
  std::string_view column;
};
extern const std::vector<Rename> RA_RENAME;
extern const std::vector<Rename> SE_RENAME;
// Column -> SQL type of the renamed columns (others are TEXT).
const std::map<std::string, std::string, std::less<>>& COL_TYPE();
// Columns of emitted tables whose type is fixed whatever their kind.
const std::map<std::string, std::string, std::less<>>& EMIT_KEY_SQLTYPE();
// SQL type of each emit kind.
const std::map<std::string, std::string, std::less<>>& EMIT_KIND_SQLTYPE();
// Workout column of a field (TRESEN_KUBUN -> tresen, HARON_TIME_4 -> haron4
// ...), else the field name in lower case.
std::string training_column(std::string_view field);

enum class SourceKind { Jv, Derive, Const, EmitIndex, Emit };
std::string_view source_kind_name(SourceKind kind);  // "jv", "derive", ...

struct ColumnSource {
  SourceKind kind = SourceKind::Jv;
  // jv: the field name; derive: the key; emit_index: "TYPE.GROUP";
  // emit: "TYPE.GROUP.FIELD" (of the first listed field).
  std::string ref;
  std::vector<std::string> fields;  // emit: every listed child field
  Value constant;                   // const: the value
};

enum class Transform { None, Div10, ZeroNull };

struct ColumnSpec {
  std::string name;
  std::string type;  // INTEGER, REAL or TEXT
  ColumnSource source;
  Transform transform = Transform::None;
};

struct TableSpec {
  std::string name;
  std::string record_type;  // feeding record types joined by "/"
  std::string dataspec;     // JV-Link data kind
  std::vector<std::string> pk;
  std::vector<ColumnSpec> columns;

  std::vector<std::string> column_names() const;
  const ColumnSpec* find(std::string_view column) const;
};

// Table definitions in order: base tables first, then emitted tables.
struct TableSpecs {
  std::vector<TableSpec> tables;
  const TableSpec* find(std::string_view table) const;
  const TableSpec& at(std::string_view table) const;  // KeyError when missing
  std::vector<std::string> names() const;
};

// Every table definition; throws the value errors of a layout that does
// not fit (and KeyError for a missing record type or key) before anything
// touches a database.
TableSpecs build_table_specs(const common::ordered_json& offsets);
TableSpecs build_table_specs(const Layout& layout);
// The emitted tables alone (empty when the layout declares no emit_tables).
TableSpecs repeat_table_specs(const common::ordered_json& offsets);
TableSpecs repeat_table_specs(const Layout& layout);

// Tables stored in their key's b-tree alone (WITHOUT ROWID): the final votes
// and final odds are by far the most rows, narrow, and only ever read by key
// prefix, so one b-tree instead of table plus key index halves what a load
// writes for them, and a read walks the rows without a lookup per row.
inline constexpr std::string_view WITHOUT_ROWID_TABLES[] = {"votes_final", "odds_final"};
bool without_rowid(std::string_view table);

// Page size of a new race database. A back-test reads most of the file
// page by page through the kernel's file cache: 16 KiB pages take a quarter
// of the reads of SQLite's 4 KiB for the same rows, and a load writes fewer
// pages too.
inline constexpr int NEW_FILE_PAGE_SIZE = 16384;
// Sets it on a connection whose file has no pages yet (else nothing).
void set_new_file_page_size(common::sqlite::Connection& con);

// CREATE TABLE IF NOT EXISTS for one table: columns in order, then the
// primary key (and WITHOUT ROWID for the tables above). Names must be plain
// identifiers (ValueError otherwise).
std::string ddl_for(const std::string& table, const TableSpec& spec);

struct MigrateResult {
  std::vector<std::string> created;        // tables created by this call
  std::vector<std::string> added_columns;  // "table.column" added by this call
  std::string db_uuid;
  int schema_version = SCHEMA_VERSION;
  common::ordered_json to_json() const;
};

// Brings an open, writable connection to the current schema in one
// transaction; on any failure the database is left as it was. With no
// layout (or a null one) the layout file is read.
MigrateResult migrate(common::sqlite::Connection& con);
MigrateResult migrate(common::sqlite::Connection& con, const common::ordered_json& offsets);
// Opens (creating) the file, migrates it with the layout file (or the given
// layout) and closes it whatever happens.
MigrateResult create_new_db(const std::filesystem::path& path);
MigrateResult create_new_db(const std::filesystem::path& path, const common::ordered_json& offsets);

// The DDL of the meta tables, the status view and the indexes.
extern const std::vector<std::string_view> META_DDL;
extern const std::string_view RACE_BET_STATUS_VIEW;
extern const std::vector<std::string_view> INDEX_DDL;

}  // namespace trv::jvlink
