/*
 * Builds table definitions from a parsed record layout and brings an SQLite database up to them.
 * Five base tables come from the RA, SE, HC and WC layouts, while further tables are gathered from
 * scalar and repeat-group emit declarations, possibly by several record types into one table. Both
 * paths yield TableSpec objects, which carry column types, key columns and the source of the
 * column values. migrate builds the full set of specs before its first statement, so a bad layout
 * throws while the database is still untouched. It then creates missing tables, adds missing
 * columns, and finishes with indexes, the status view, metadata and the version row in one
 * transaction.
 */
#include "jvlink/schema.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/hash.hpp"

namespace trv::jvlink {

using common::ordered_json;
namespace sql = common::sqlite;

// Stored in the note column of schema_version when migrate adds a version row. A database already
// at SCHEMA_VERSION keeps the note it has, so editing this text alone does not reach it.
const std::string_view SCHEMA_VERSION_NOTE =
    "版1: RA・SE の全項目の表（races・entries・horses）／版2: 調教の2表（training_hanro・training_wood）／"
    "版3: 払戻・票数・オッズの反復ブロックから展開する表／"
    "版4: オッズ2表（odds_final・race_bet_status_odds）の data_kubun 列と、race_bet_status ビューが確定オッズの行を "
    "data_kubun で選ぶ規則";

// A materialized RA field not listed here becomes its own name in lower case. The SQL type is
// looked up afterwards under the new column name, so a rename also needs an entry in COL_TYPE
// unless TEXT is wanted.
const std::vector<Rename> RA_RENAME = {
    {"KEIBAJO_CODE", "course_code"}, {"KYOSO_SHUBETSU_CODE", "race_type"}, {"KYORI", "distance"},
    {"TRACK_CODE", "track_code"},     {"HONSHOKIN1", "race_class"},         {"GRADE_CODE", "grade"},
    {"TOROKU_TOSU", "n_registered"},  {"SHUSSO_TOSU", "n_starters"},        {"HASSO_JIKOKU", "start_time"},
};

const std::vector<Rename> SE_RENAME = {
    {"WAKUBAN", "waku"},
    {"UMABAN", "umaban"},
    {"KISHU_CODE", "jockey_id"},
    {"CHOKYOSHI_CODE", "trainer_id"},
    {"BATAIJU", "horse_weight"},
    {"KAKUTEI_CHAKUJUN", "finish_pos"},
    {"SOHA_TIME", "time"},
    {"U_KOHAN_3F", "last3f"},
    {"SEIBETSU_CODE", "sex"},
    {"CORNER1_JUNI", "corner_pos_1"},
    {"CORNER2_JUNI", "corner_pos_2"},
    {"CORNER3_JUNI", "corner_pos_3"},
    {"CORNER4_JUNI", "corner_pos_4"},
    {"KAKUTOKU_HONSHOKIN", "prize_won"},
    {"TANSHO_NINKIJUN", "popularity"},
    {"BLINKER_SHIYO_KUBUN", "blinker"},
    {"KISHU_MINARAI_CODE", "apprentice"},
    {"IJO_KUBUN_CODE", "ijo_kubun"},
    {"KYAKUSHITSU_HANTEI", "kyaku"},
    {"FUTAN_JURYO", "weight_carried"},
    {"TANSHO_ODDS", "odds"},
    {"KISHUMEI_RYAKUSHO", "jockey_name"},
    {"CHOKYOSHIMEI_RYAKUSHO", "trainer_name"},
};

// Keyed by the column name after renaming, not by the record field name. Base tables, emitted
// scalars and raw context columns share this map, so changing a type here changes it in each of
// them for newly created tables. Columns of existing tables keep their old type, since migrate
// does not alter types.
const std::map<std::string, std::string, std::less<>>& COL_TYPE() {
  static const std::map<std::string, std::string, std::less<>> types = {
      // races
      {"course_code", "INTEGER"}, {"race_type", "INTEGER"}, {"distance", "INTEGER"}, {"track_code", "INTEGER"},
      {"race_class", "INTEGER"}, {"grade", "TEXT"}, {"n_registered", "INTEGER"}, {"n_starters", "INTEGER"},
      {"start_time", "TEXT"},
      // entries
      {"waku", "INTEGER"}, {"umaban", "INTEGER"}, {"jockey_id", "TEXT"}, {"trainer_id", "TEXT"},
      {"horse_weight", "INTEGER"}, {"finish_pos", "INTEGER"}, {"time", "TEXT"}, {"last3f", "INTEGER"},
      {"sex", "INTEGER"}, {"corner_pos_1", "INTEGER"}, {"corner_pos_2", "INTEGER"}, {"corner_pos_3", "INTEGER"},
      {"corner_pos_4", "INTEGER"}, {"prize_won", "INTEGER"}, {"popularity", "INTEGER"}, {"blinker", "INTEGER"},
      {"apprentice", "INTEGER"}, {"ijo_kubun", "INTEGER"}, {"kyaku", "INTEGER"}, {"weight_carried", "REAL"},
      {"odds", "REAL"}, {"jockey_name", "TEXT"}, {"trainer_name", "TEXT"},
  };
  return types;
}

// Fixed types for columns that can be reached by several routes: context, constant, index, key or
// value column. Looking them up by name gives the same type on each route, which EmitGatherer::add
// requires when groups share a table.
const std::map<std::string, std::string, std::less<>>& EMIT_KEY_SQLTYPE() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"race_id", "TEXT"}, {"bet_type", "INTEGER"}, {"slot_no", "INTEGER"}, {"number", "INTEGER"},
      {"refund_kind", "TEXT"}, {"combo", "TEXT"}, {"happyo_time", "TEXT"}, {"rectype", "TEXT"},
  };
  return types;
}

// Types for value columns by their declared kind, used when the column name is not in
// EMIT_KEY_SQLTYPE. There is no TEXT fallback here: an unknown kind makes repeat_table_specs
// throw.
const std::map<std::string, std::string, std::less<>>& EMIT_KIND_SQLTYPE() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"text", "TEXT"},          {"int", "INTEGER"},         {"odds", "INTEGER"},        {"votes", "INTEGER"},
      {"odds_status", "TEXT"},   {"votes_status", "TEXT"},   {"payout_status", "TEXT"},
  };
  return types;
}

// Run on each migration; IF NOT EXISTS leaves a present table as it is. Unlike the tables built
// from specs, these get no ADD COLUMN step, so a column added to this text would not appear in an
// existing database.
const std::vector<std::string_view> META_DDL = {
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER, applied_at TEXT, note TEXT)",
    "CREATE TABLE IF NOT EXISTS db_meta (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS table_registry (table_name TEXT PRIMARY KEY, record_type TEXT, dataspec TEXT, "
    "added_version INTEGER)",
    "CREATE TABLE IF NOT EXISTS correction_events (event_id INTEGER PRIMARY KEY AUTOINCREMENT, detected_at TEXT, "
    "record_type TEXT, min_corrected_date TEXT, n_changed INTEGER, description TEXT)",
};

// One row per (race, bet type) of the three status tables; the odds columns
// come from the one confirmed-odds row chosen by data division (Monday's
// first), then an absent announcement time, then the latest time.
const std::string_view RACE_BET_STATUS_VIEW = R"(CREATE VIEW race_bet_status AS
WITH pairs AS (
  SELECT race_id, bet_type FROM race_bet_status_hr
  UNION SELECT race_id, bet_type FROM race_bet_status_h1
  UNION SELECT race_id, bet_type FROM race_bet_status_odds
)
SELECT p.race_id AS race_id,
       p.bet_type AS bet_type,
       hr.fuseiritsu AS fuseiritsu,
       hr.tokubarai AS tokubarai,
       hr.henkan AS henkan,
       h1.hatsubai_flag AS hatsubai_flag_h1,
       h1.total_votes_x100 AS total_votes_x100,
       h1.refund_votes_x100 AS refund_votes_x100,
       h1.valid_votes_x100 AS valid_votes_x100,
       o.hatsubai_flag AS hatsubai_flag_odds,
       o.total_votes_x100 AS odds_total_votes_x100,
       o.data_kubun AS odds_data_kubun,
       o.happyo_time AS happyo_time
FROM pairs p
LEFT JOIN race_bet_status_hr hr ON hr.race_id = p.race_id AND hr.bet_type = p.bet_type
LEFT JOIN race_bet_status_h1 h1 ON h1.race_id = p.race_id AND h1.bet_type = p.bet_type
LEFT JOIN race_bet_status_odds o ON o.rowid = (
  SELECT c.rowid FROM race_bet_status_odds c
  WHERE c.race_id = p.race_id AND c.bet_type = p.bet_type AND c.data_kubun IN ('4', '5')
  ORDER BY c.data_kubun DESC, (c.happyo_time <> '') ASC, c.happyo_time DESC
  LIMIT 1
))";

// Run after the table loop of migrate, because an index on a column that an older table still
// lacks would fail. The horse_date indexes start with horse_id and date, which suits reading one
// horse's training within a span of days; the primary keys hold chokyo_date instead of date.
const std::vector<std::string_view> INDEX_DDL = {
    "CREATE INDEX IF NOT EXISTS idx_races_date ON races(date)",
    "CREATE INDEX IF NOT EXISTS idx_entries_race ON entries(race_id)",
    "CREATE INDEX IF NOT EXISTS idx_training_hanro_date ON training_hanro(date)",
    "CREATE INDEX IF NOT EXISTS idx_training_wood_date ON training_wood(date)",
    "CREATE INDEX IF NOT EXISTS idx_training_hanro_horse_date ON training_hanro(horse_id, date, chokyo_time, tresen)",
    "CREATE INDEX IF NOT EXISTS idx_training_wood_horse_date ON training_wood(horse_id, date, chokyo_time, tresen)",
};

namespace {

// Meta tables and the view: names an emitted table must not take either.
constexpr std::string_view kMetaTables[] = {"schema_version", "db_meta", "table_registry", "correction_events"};

// Folds ASCII letters only and ignores the locale, which is also how SQLite compares table and
// column names. The clash and existence checks below depend on that match.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Python's list rendering of texts: ['a', 'b'].
std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// Names from the layout are spliced into DDL text, where SQLite accepts no bound parameters, so
// they must be plain identifiers. The second argument is the Japanese word for table or column
// that goes into the message.
void check_identifier(std::string_view name, std::string_view what) {
  if (!sql::is_plain_identifier(name)) {
    throw common::ValueError("jv_offsets.json の" + std::string(what) + "名 '" + std::string(name) +
                             "' は SQL の識別子にできません（英字・数字・_ だけで、先頭は数字以外）");
  }
}

// TEXT is the fallback because it keeps codes as written: SQLite would turn "05" into 5 in an
// INTEGER column, while a TEXT column keeps the leading zero.
std::string type_or_text(const std::map<std::string, std::string, std::less<>>& types, std::string_view column) {
  const auto it = types.find(column);
  return it == types.end() ? "TEXT" : it->second;
}

std::optional<std::string_view> renamed(const std::vector<Rename>& renames, std::string_view field) {
  for (const auto& r : renames) {
    if (r.field == field) return r.column;
  }
  return std::nullopt;
}

ColumnSpec column(std::string name, std::string type, SourceKind kind, std::string ref,
                  Transform transform = Transform::None) {
  ColumnSpec c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.source.kind = kind;
  c.source.ref = std::move(ref);
  c.transform = transform;
  return c;
}

// A repeated name is an error here, whereas EmitGatherer::add accepts a repeat of equal type. For
// example, a materialized RA field whose lower-case name is "going" would collide with the derived
// column of that name and throw.
void add_base_column(TableSpec& spec, ColumnSpec c) {
  check_identifier(c.name, "列");
  if (spec.find(c.name) != nullptr) {
    throw common::ValueError("表 " + spec.name + " の列 " + c.name + " が重複しています（jv_offsets.json の materialize を見直すこと）");
  }
  spec.columns.push_back(std::move(c));
}

// Collects the missing key columns before throwing, so one message names them together. This
// matters most for the training tables, whose four key columns come from materialized fields and
// not from fixed add_base_column calls.
void check_base_pk(const TableSpec& spec) {
  std::vector<std::string> lack;
  for (const auto& k : spec.pk) {
    if (spec.find(k) == nullptr) lack.push_back(k);
  }
  if (!lack.empty()) {
    throw common::ValueError("表 " + spec.name + " の主キー列 " + py_list(lack) +
                             " がありません（jv_offsets.json で materialize すること）");
  }
}

// The derived columns come first and do not depend on materialize flags, so the key race_id is
// present whatever the layout selects. The other columns follow in layout order, which becomes the
// column order of a newly created table.
TableSpec races_spec(const RecordLayout& ra) {
  TableSpec t{"races", "RA", "RACE", {"race_id"}, {}};
  add_base_column(t, column("race_id", "TEXT", SourceKind::Derive, "race_id"));
  add_base_column(t, column("date", "TEXT", SourceKind::Derive, "date"));
  add_base_column(t, column("going", "INTEGER", SourceKind::Derive, "going"));
  for (const auto& f : ra.fields()) {
    if (!f.materialize) continue;
    const auto r = renamed(RA_RENAME, f.name);
    const std::string name = r ? std::string(*r) : lower(f.name);
    add_base_column(t, column(name, type_or_text(COL_TYPE(), name), SourceKind::Jv, f.name));
  }
  return t;
}

TableSpec entries_spec(const RecordLayout& se) {
  TableSpec t{"entries", "SE", "RACE", {"race_id", "horse_id"}, {}};
  add_base_column(t, column("race_id", "TEXT", SourceKind::Derive, "race_id"));
  add_base_column(t, column("horse_id", "TEXT", SourceKind::Jv, "KETTO_TOROKU_BANGO"));
  for (const auto& f : se.fields()) {
    // KETTO_TOROKU_BANGO was already added above as horse_id, even if the layout does not
    // materialize it; letting it through would add a second column for the same field. BAMEI is
    // stored once per horse, as horses.name.
    if (!f.materialize || f.name == "BAMEI" || f.name == "KETTO_TOROKU_BANGO") continue;
    const auto r = renamed(SE_RENAME, f.name);
    const std::string name = r ? std::string(*r) : lower(f.name);
    // The transform is only recorded in the spec; no value is converted here. Div10 goes with the
    // two REAL columns, since a tenth of a whole number can have a fraction: 555 becomes 55.5.
    Transform transform = Transform::None;
    if (f.name == "FUTAN_JURYO" || f.name == "TANSHO_ODDS") transform = Transform::Div10;
    if (f.name == "CORNER1_JUNI" || f.name == "CORNER2_JUNI" || f.name == "CORNER3_JUNI" || f.name == "CORNER4_JUNI") {
      transform = Transform::ZeroNull;
    }
    add_base_column(t, column(name, type_or_text(COL_TYPE(), name), SourceKind::Jv, f.name, transform));
  }
  return t;
}

// Fed by the same SE records as entries, but keyed by horse_id alone, so the many starts of one
// horse share a single row. The columns are fixed and ignore the materialize flags.
TableSpec horses_spec() {
  TableSpec t{"horses", "SE", "RACE", {"horse_id"}, {}};
  add_base_column(t, column("horse_id", "TEXT", SourceKind::Jv, "KETTO_TOROKU_BANGO"));
  add_base_column(t, column("birth_year", "INTEGER", SourceKind::Derive, "birth_year"));
  add_base_column(t, column("sex", "INTEGER", SourceKind::Jv, "SEIBETSU_CODE"));
  add_base_column(t, column("name", "TEXT", SourceKind::Jv, "BAMEI"));
  return t;
}

// Adds only the derived date itself. The key columns must come out of training_column for the
// materialized fields, and check_base_pk later rejects a layout that leaves one out.
TableSpec training_spec(const char* name, const RecordLayout& rec, const char* dataspec) {
  TableSpec t{name, rec.type, dataspec, {"horse_id", "chokyo_date", "chokyo_time", "tresen"}, {}};
  add_base_column(t, column("date", "TEXT", SourceKind::Derive, "chokyo_date_ymd"));
  for (const auto& f : rec.fields()) {
    if (!f.materialize) continue;
    const std::string col = training_column(f.name);
    add_base_column(t, column(col, type_or_text(COL_TYPE(), col), SourceKind::Jv, f.name));
  }
  return t;
}

// Gathers the emitted tables' columns over the record types.
class EmitGatherer {
 public:
  // The types list holds the record types feeding the table in the order first seen; it is joined
  // into spec.record_type at the end.
  struct Building {
    TableSpec spec;
    std::vector<std::string> types;
  };

  // Finds or starts a table by exact name. The reference points into a vector, so a later call
  // that adds a table can invalidate it; repeat_table_specs finishes with one table before asking
  // for the next. The key stays empty here and is filled in from emit_tables at the end.
  Building& table(const std::string& name) {
    for (auto& b : tables_) {
      if (b.spec.name == name) return b;
    }
    check_identifier(name, "表");
    tables_.push_back(Building{TableSpec{name, "", "RACE", {}, {}}, {}});
    return tables_.back();
  }

  void feed(Building& b, const std::string& type) {
    if (std::find(b.types.begin(), b.types.end(), type) == b.types.end()) b.types.push_back(type);
  }

  // Several groups may feed one table and each brings its context columns again, so a repeat with
  // the same type is dropped. The first definition wins, including its source: if O1 and then O2
  // supply race_id, the spec keeps the O1 one. A differing type throws, because one column cannot
  // have two declared types.
  void add(Building& b, ColumnSpec c) {
    check_identifier(c.name, "列");
    if (const ColumnSpec* have = b.spec.find(c.name)) {
      if (have->type != c.type) {
        throw common::ValueError("表 " + b.spec.name + " の列 " + c.name + " の型が食い違います: " + have->type +
                                 " と " + c.type);
      }
      return;
    }
    b.spec.columns.push_back(std::move(c));
  }

  std::vector<Building>& tables() { return tables_; }

 private:
  std::vector<Building> tables_;
};

std::string emit_key_type(std::string_view col) { return type_or_text(EMIT_KEY_SQLTYPE(), col); }

// Derived context columns take their type from the emit key map, raw ones from COL_TYPE. A column
// named distance is therefore TEXT when derived but INTEGER when read from a field.
void add_context(EmitGatherer& g, EmitGatherer::Building& b, const RecordLayout& rec) {
  for (const auto& d : rec.emit_context) {
    if (d.derived) {
      g.add(b, column(d.column, emit_key_type(d.column), SourceKind::Derive, d.key));
    } else {
      g.add(b, column(d.column, type_or_text(COL_TYPE(), d.column), SourceKind::Jv, d.key));
    }
  }
}

// For a table shared by several groups the spec keeps the constant of the first one. With bet_type
// 1 and then 2, the column spec holds 1, while the types are still compared for both.
void add_consts(EmitGatherer& g, EmitGatherer::Building& b, const std::vector<std::pair<std::string, Value>>& consts) {
  for (const auto& [col, value] : consts) {
    ColumnSpec c = column(col, emit_key_type(col), SourceKind::Const, "");
    c.source.constant = value;
    g.add(b, std::move(c));
  }
}

}  // namespace

// Maps a training field to its column: HARON_TIME_2 gives haron2 and LAP_TIME_10 gives lap10.
// Numbers outside the ranges fall through to plain lower case, so HARON_TIME_1 becomes
// haron_time_1.
std::string training_column(std::string_view field) {
  if (field == "TRESEN_KUBUN") return "tresen";
  if (field == "KETTO_TOROKU_BANGO") return "horse_id";
  auto numbered = [&](std::string_view prefix, int lo, int hi, const char* column) -> std::optional<std::string> {
    // Taking a prefix longer than the field is harmless, as substr shortens it. Returning here on
    // a mismatch also protects the next substr, which would throw if its start lay beyond the end
    // of the field.
    if (field.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = field.substr(prefix.size());
    for (int n = lo; n <= hi; ++n) {
      // Comparing with the decimal text instead of parsing a number rejects forms such as "02" or
      // "10X", which then keep their lower-cased name.
      if (rest == std::to_string(n)) return std::string(column) + std::to_string(n);
    }
    return std::nullopt;
  };
  if (auto c = numbered("HARON_TIME_", 2, 10, "haron")) return *c;
  if (auto c = numbered("LAP_TIME_", 1, 10, "lap")) return *c;
  return lower(field);
}

std::string_view source_kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Jv: return "jv";
    case SourceKind::Derive: return "derive";
    case SourceKind::Const: return "const";
    case SourceKind::EmitIndex: return "emit_index";
    case SourceKind::Emit: return "emit";
  }
  return "jv";
}

std::vector<std::string> TableSpec::column_names() const {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// Matches the name exactly, case included, and returns null when there is none. The pointer refers
// into columns and is invalid once that vector grows or is replaced.
const ColumnSpec* TableSpec::find(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

const TableSpec* TableSpecs::find(std::string_view table) const {
  for (const auto& t : tables) {
    if (t.name == table) return &t;
  }
  return nullptr;
}

const TableSpec& TableSpecs::at(std::string_view table) const {
  const auto* t = find(table);
  if (t == nullptr) throw common::KeyError("表 '" + std::string(table) + "' の仕様はありません");
  return *t;
}

std::vector<std::string> TableSpecs::names() const {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t.name);
  return out;
}

// Works in two passes: first the columns are gathered over the record types, then the keys are
// checked and applied, because a table is complete only after the last record type feeding it. A
// layout without emit tables gives an empty result, not an error.
TableSpecs repeat_table_specs(const Layout& layout) {
  TableSpecs out;
  if (!layout.has_emit_tables()) return out;
  EmitGatherer g;
  for (const auto& rec : layout.record_types) {
    if (rec.emit_scalars) {
      auto& b = g.table(rec.emit_scalars->table);
      g.feed(b, rec.type);
      add_context(g, b, rec);
      add_consts(g, b, rec.emit_scalars->const_cols);
      // Scalar fields take their lower-cased name directly; the RA and SE rename lists and the
      // column transforms are not applied to them.
      for (const auto& f : rec.fields()) {
        if (!f.materialize) continue;
        const std::string col = lower(f.name);
        g.add(b, column(col, type_or_text(COL_TYPE(), col), SourceKind::Jv, f.name));
      }
    }
    for (const auto& grp : rec.repeat_groups) {
      if (!grp.materialize || !grp.emit) continue;
      const EmitDecl& e = *grp.emit;
      auto& b = g.table(e.table);
      g.feed(b, rec.type);
      add_context(g, b, rec);
      add_consts(g, b, e.const_cols);
      // Source references are dotted paths. Record type H1 with a group G gives "H1.G" for the
      // index column and "H1.G.F" for a value read from field F.
      const std::string prefix = rec.type + "." + grp.name;
      if (e.index_col) g.add(b, column(*e.index_col, emit_key_type(*e.index_col), SourceKind::EmitIndex, prefix));
      if (e.key_col) {
        ColumnSpec c = column(*e.key_col, emit_key_type(*e.key_col), SourceKind::Emit, prefix + "." + *e.key_field);
        c.source.fields = {*e.key_field};
        g.add(b, std::move(c));
      }
      for (const auto& vc : e.columns) {
        std::string type;
        // The column name is tried before the kind, so a column called happyo_time stays TEXT even
        // if its kind is int. That keeps it equal to the same column supplied as a key elsewhere.
        if (const auto it = EMIT_KEY_SQLTYPE().find(vc.col); it != EMIT_KEY_SQLTYPE().end()) {
          type = it->second;
        } else if (const auto k = EMIT_KIND_SQLTYPE().find(vc.kind); k != EMIT_KIND_SQLTYPE().end()) {
          type = k->second;
        } else {
          throw common::ValueError("emit の kind '" + vc.kind + "' は未定義です（列 " + vc.col + "）");
        }
        // The reference names only the first field, while source.fields carries the full list for
        // values built from several. The declaration must therefore list at least one field.
        ColumnSpec c = column(vc.col, type, SourceKind::Emit, prefix + "." + vc.fields.front());
        c.source.fields = vc.fields;
        g.add(b, std::move(c));
      }
    }
  }
  for (auto& b : g.tables()) {
    // This total is computed instead of being read from a field, so no emit declaration has to
    // supply it. It is added before the keys are applied, which places it after the gathered
    // columns.
    if (b.spec.name == "race_bet_status_h1") {
      g.add(b, column("valid_votes_x100", "INTEGER", SourceKind::Derive, "valid_votes_x100"));
    }
  }

  // Emitted tables and declarations must match in both directions: without a declaration the
  // primary key is unknown, and a declaration that nothing emits would describe a table that is
  // not built. Sorting the names keeps the messages independent of layout order.
  std::vector<std::string> missing_decl;
  for (const auto& b : g.tables()) {
    const bool declared = std::any_of(layout.emit_tables.begin(), layout.emit_tables.end(),
                                      [&](const auto& d) { return d.first == b.spec.name; });
    if (!declared) missing_decl.push_back(b.spec.name);
  }
  if (!missing_decl.empty()) {
    std::sort(missing_decl.begin(), missing_decl.end());
    throw common::ValueError("emit 先の表 " + py_list(missing_decl) +
                             " が jv_offsets.json の emit_tables に宣言されていません（主キーを決められないので表を作りません）");
  }
  std::vector<std::string> unused_decl;
  for (const auto& [name, pk] : layout.emit_tables) {
    const bool emitted = std::any_of(g.tables().begin(), g.tables().end(), [&](const auto& b) { return b.spec.name == name; });
    if (!emitted) unused_decl.push_back(name);
  }
  if (!unused_decl.empty()) {
    std::sort(unused_decl.begin(), unused_decl.end());
    throw common::ValueError("emit_tables に宣言があるのに、どの反復ブロックも emit しない表があります: " +
                             py_list(unused_decl) + "（宣言を消すか materialize を見直すこと）");
  }
  for (auto& b : g.tables()) {
    // The find result is dereferenced without an end check because the undeclared-table check
    // above has already thrown for a table with no entry.
    const auto& pk = std::find_if(layout.emit_tables.begin(), layout.emit_tables.end(),
                                  [&](const auto& d) { return d.first == b.spec.name; })->second;
    std::vector<std::string> lack;
    for (const auto& k : pk) {
      if (b.spec.find(k) == nullptr) lack.push_back(k);
    }
    if (!lack.empty()) {
      throw common::ValueError("表 " + b.spec.name + " の主キー列 " + py_list(lack) + " を作る emit がありません");
    }
    // Key columns first, in the declared order, then the others as added.
    std::vector<ColumnSpec> ordered;
    // With key race_id, combo and gathered columns race_id, odds, combo, votes, the result is
    // race_id, combo, odds, votes. Key columns are copied, not moved, because the next loop still
    // reads the names in spec.columns.
    for (const auto& k : pk) ordered.push_back(*b.spec.find(k));
    for (const auto& c : b.spec.columns) {
      if (std::find(pk.begin(), pk.end(), c.name) == pk.end()) ordered.push_back(c);
    }
    b.spec.columns = std::move(ordered);
    b.spec.pk = pk;
    // Gives for example "O1/O2" for a table fed by both types. migrate writes this text to
    // table_registry.
    std::string types;
    for (const auto& t : b.types) types += (types.empty() ? "" : "/") + t;
    b.spec.record_type = types;
    out.tables.push_back(std::move(b.spec));
  }
  return out;
}

TableSpecs repeat_table_specs(const ordered_json& offsets) { return repeat_table_specs(parse_layout(offsets)); }

TableSpecs build_table_specs(const Layout& layout) {
  TableSpecs out;
  out.tables.push_back(races_spec(layout.record("RA")));
  const auto& se = layout.record("SE");
  out.tables.push_back(entries_spec(se));
  out.tables.push_back(horses_spec());
  out.tables.push_back(training_spec("training_hanro", layout.record("HC"), "SLOP"));
  out.tables.push_back(training_spec("training_wood", layout.record("WC"), "WOOD"));
  // The base keys are checked before the emitted tables are built, so a layout wrong in both
  // places reports the base table first.
  for (const auto& t : out.tables) check_base_pk(t);

  TableSpecs emitted = repeat_table_specs(layout);
  // SQLite names are case-insensitive: a clash in any case is a clash.
  std::set<std::string> taken;
  for (const auto& t : out.tables) taken.insert(lower(t.name));
  for (const auto n : kMetaTables) taken.insert(std::string(n));
  taken.insert(std::string(RACE_BET_STATUS_VIEW_NAME));
  std::vector<std::string> clash;
  for (const auto& t : emitted.tables) {
    // A failed insert means the name is taken. Emitted names go into the same set, so "Odds" and
    // "odds" clash as well, although EmitGatherer treats them as two tables.
    if (!taken.insert(lower(t.name)).second) clash.push_back(t.name);
  }
  if (!clash.empty()) {
    std::sort(clash.begin(), clash.end());
    throw common::ValueError("emit 先の表名が既存の表と衝突しています: " + py_list(clash));
  }
  for (auto& t : emitted.tables) out.tables.push_back(std::move(t));
  return out;
}

TableSpecs build_table_specs(const ordered_json& offsets) { return build_table_specs(parse_layout(offsets)); }

// A table in this list has no rowid column in SQLite. The status view picks its odds row through
// rowid, so race_bet_status_odds must stay out of the list.
bool without_rowid(std::string_view table) {
  return std::find(std::begin(WITHOUT_ROWID_TABLES), std::end(WITHOUT_ROWID_TABLES), table) !=
         std::end(WITHOUT_ROWID_TABLES);
}

// The table name is a separate argument, and it also decides on WITHOUT ROWID, so a spec can be
// created under another name. The key list must not be empty, since SQLite rejects "PRIMARY KEY
// ()".
std::string ddl_for(const std::string& table, const TableSpec& spec) {
  check_identifier(table, "表");
  std::string sql = "CREATE TABLE IF NOT EXISTS " + sql::quote_identifier(table) + " (";
  for (std::size_t i = 0; i < spec.columns.size(); ++i) {
    const auto& c = spec.columns[i];
    check_identifier(c.name, "列");
    // The type goes into the statement unquoted, so only these three words are let through.
    if (c.type != "INTEGER" && c.type != "REAL" && c.type != "TEXT") {
      throw common::ValueError("列 " + c.name + " の型 " + c.type + " は使えません");
    }
    sql += (i ? ", " : "") + sql::quote_identifier(c.name) + " " + c.type;
  }
  sql += ", PRIMARY KEY (";
  for (std::size_t i = 0; i < spec.pk.size(); ++i) {
    check_identifier(spec.pk[i], "列");
    sql += (i ? ", " : "") + sql::quote_identifier(spec.pk[i]);
  }
  sql += "))";
  if (without_rowid(table)) sql += " WITHOUT ROWID";
  return sql;
}

ordered_json MigrateResult::to_json() const {
  ordered_json j = ordered_json::object();
  j["created"] = created;
  j["added_columns"] = added_columns;
  j["db_uuid"] = db_uuid;
  j["schema_version"] = schema_version;
  return j;
}

namespace {

// Fixed-width UTC fields with zero padding make text order equal to time order for four-digit
// years; the 20 characters fit easily in the buffer.
std::string utc_stamp() {
  const auto t = common::utc_now();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.date.year, t.date.month, t.date.day, t.hour,
                t.minute, t.second);
  return buf;
}

}  // namespace

// Must run before anything is written, because the first write fixes the page size of the file.
// migrate therefore calls it ahead of BEGIN IMMEDIATE. If the page count cannot be read as an
// integer, the size is left alone.
void set_new_file_page_size(sql::Connection& con) {
  // Only a file without pages takes a page size; an existing one keeps its own.
  const auto pages = sql::query_scalar(con, "PRAGMA page_count");
  const auto* n = pages ? std::get_if<std::int64_t>(&*pages) : nullptr;
  if (n != nullptr && *n == 0) con.exec("PRAGMA page_size = " + std::to_string(NEW_FILE_PAGE_SIZE));
}

MigrateResult migrate(sql::Connection& con) { return migrate(con, load_offsets()); }

MigrateResult migrate(sql::Connection& con, const ordered_json& offsets) {
  // A JSON null stands for the default offsets and takes the same route as the call without
  // offsets.
  if (offsets.is_null()) return migrate(con);
  // Every table definition is built, and so the layout checked, before any
  // statement runs.
  const TableSpecs specs = build_table_specs(offsets);

  MigrateResult result;
  set_new_file_page_size(con);
  // IMMEDIATE takes the write lock at once, so two processes cannot both find a table missing and
  // then both try to create it. SQLite's schema changes are transactional, so the steps below take
  // effect together at the commit.
  sql::Transaction tx(con, "BEGIN IMMEDIATE");
  for (const auto ddl : META_DDL) con.exec(ddl);

  std::set<std::string> existing;
  {
    auto st = con.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (st.step()) existing.insert(lower(st.column_text(0)));
  }
  // Can only be prepared now, as table_registry may have been created by the META_DDL loop just
  // above.
  auto registry = con.prepare(
      "INSERT OR REPLACE INTO table_registry (table_name, record_type, dataspec, added_version) VALUES (?, ?, ?, ?)");
  auto table_columns = con.prepare("SELECT name FROM pragma_table_info(?)");
  for (const auto& spec : specs.tables) {
    // A new table already has its full set of columns, hence the continue. The registry row is
    // written only at creation, so columns added later leave its added_version unchanged.
    if (existing.count(lower(spec.name)) == 0) {
      con.exec(ddl_for(spec.name, spec));
      registry.bind_all(spec.name, spec.record_type, spec.dataspec, SCHEMA_VERSION).run();
      registry.reset();
      result.created.push_back(spec.name);
      continue;
    }
    // Existing tables only gain columns; types, keys and surplus columns stay as they are. If
    // races has race_id and date, going is added, reads as NULL in old rows and is reported as
    // "races.going". SQLite appends it at the end, so the physical order can differ from the spec
    // and statements should name their columns.
    std::set<std::string> have;
    table_columns.bind(1, spec.name);
    while (table_columns.step()) have.insert(lower(table_columns.column_text(0)));
    table_columns.reset();
    for (const auto& c : spec.columns) {
      if (have.count(lower(c.name)) != 0) continue;
      check_identifier(c.name, "列");
      con.exec("ALTER TABLE " + sql::quote_identifier(spec.name) + " ADD COLUMN " + sql::quote_identifier(c.name) + " " +
               c.type);
      result.added_columns.push_back(spec.name + "." + c.name);
    }
  }
  for (const auto ddl : INDEX_DDL) con.exec(ddl);

  const bool all_status = std::all_of(std::begin(STATUS_TABLES), std::end(STATUS_TABLES),
                                      [&](std::string_view t) { return specs.find(t) != nullptr; });
  // The view is dropped and created again so that a changed definition reaches existing databases.
  // If the layout does not define the full set of status tables, this step is skipped and a view
  // from an earlier run stays.
  if (all_status) {
    con.exec("DROP VIEW IF EXISTS race_bet_status");
    con.exec(RACE_BET_STATUS_VIEW);
  }

  const auto uuid = sql::query_scalar(con, "SELECT value FROM db_meta WHERE key = 'db_uuid'");
  // The identifier is kept for the life of the database. engine_version and created_at are written
  // only together with a new one, so they describe the creation and not the latest migration. A
  // stored value that is not text counts as missing and is replaced.
  if (uuid && std::holds_alternative<std::string>(*uuid)) {
    result.db_uuid = std::get<std::string>(*uuid);
  } else {
    result.db_uuid = common::uuid4_hex();
    auto put = con.prepare("INSERT OR REPLACE INTO db_meta (key, value) VALUES (?, ?)");
    put.bind_all("db_uuid", result.db_uuid).run();
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    put.reset();
    put.bind_all("engine_version", std::string(ENGINE_VERSION)).run();
    put.reset();
    put.bind_all("created_at", utc_stamp()).run();
  }

  const auto version = sql::query_scalar(con, "SELECT MAX(version) FROM schema_version");
  // MAX over an empty table returns a row holding NULL, so a fresh database is recognised by the
  // Null test and not by a missing result. A database with a higher version gets no new row, and
  // earlier rows remain as a history of upgrades.
  const bool below = !version || std::holds_alternative<sql::Null>(*version) ||
                     (std::holds_alternative<std::int64_t>(*version) && std::get<std::int64_t>(*version) < SCHEMA_VERSION);
  if (below) {
    auto add = con.prepare("INSERT INTO schema_version (version, applied_at, note) VALUES (?, ?, ?)");
    add.bind_all(SCHEMA_VERSION, utc_stamp(), std::string(SCHEMA_VERSION_NOTE)).run();
  }
  tx.commit();
  return result;
}

MigrateResult create_new_db(const std::filesystem::path& path) { return create_new_db(path, load_offsets()); }

// Nothing here requires the file to be absent: an existing database is opened and migrated in
// place. The connection is local and is gone when the result is returned.
MigrateResult create_new_db(const std::filesystem::path& path, const ordered_json& offsets) {
  sql::Connection con(path, sql::OpenMode::ReadWriteCreate);
  return migrate(con, offsets);
}

}  // namespace trv::jvlink
