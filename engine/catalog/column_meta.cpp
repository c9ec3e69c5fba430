/*
 * Builds the column catalogue and decides which columns a rule element may name.
 * load_column_meta_from turns fixed rows, then caller-supplied extra rows, into ColumnMetaRow
 * objects, passes each through check_row, and indexes them by logical and physical name once the
 * list is complete. ColumnMeta::resolve then looks a name up and applies the usage rules in a
 * fixed order, consulting the direction table for rank keys. Load failures are ValueError, while a
 * refused column name is a RuleReject.
 */
#include "engine/catalog/column_meta.hpp"

#include <algorithm>

#include "engine/catalog/column_directions.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

using common::json;

using trv::common::ValueError;

namespace {

std::string pair_literal(const std::string& table, const std::string& column) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a chain of +.
  std::string out = "(";
  out += literal_text(table);
  out += ", ";
  out += literal_text(column);
  out += ")";
  return out;
}

std::vector<std::string> field_names() { return {FIELDS.begin(), FIELDS.end()}; }

// Maps cells to members by position, in the order of FIELDS. Indexing is unchecked, so callers
// must have confirmed kColumnMetaFieldCount cells first.
ColumnMetaRow row_from_cells(const std::vector<std::string>& cells, bool dynamic) {
  ColumnMetaRow row;
  row.source_kind = cells[0];
  row.table = cells[1];
  row.column = cells[2];
  row.logical_name = cells[3];
  row.col_type = cells[4];
  row.unit_scale = cells[5];
  row.asof_class = cells[6];
  row.asof_note = cells[7];
  row.direction = cells[8];
  row.sentinel_values = cells[9];
  row.null_meaning = cells[10];
  row.ordinal_map = cells[11];
  row.catalog = cells[12];
  row.note = cells[13];
  std::string_view rest = row.sentinel_values;
  // Splits on semicolons and skips empty pieces: "0;;99" gives 0 and 99, and an empty text gives
  // an empty set.
  while (true) {
    const auto cut = rest.find(';');
    // When no semicolon is left, cut is npos and substr takes the whole remainder, so the last
    // piece is stored before the loop ends.
    const auto piece = rest.substr(0, cut);
    if (!piece.empty()) row.sentinel_set.emplace(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  row.dynamic = dynamic;
  return row;
}

// The checks every row passes, carrying the pairs and names seen so far.
void check_row(const ColumnMetaRow& row, std::set<std::pair<std::string, std::string>>& pairs,
               std::set<std::string>& names) {
  // The prefix marks a clash caused by an extra row. Fixed rows are checked first, so when an
  // extra row collides with one of them, it is the extra row that gets reported.
  const std::string conflict = row.dynamic ? "INDEX_ID_CONFLICT: " : "";
  const std::string at = pair_literal(row.table, row.column);
  // emplace both tests and records the pair. A failed check leaves the sets changed, which does no
  // harm because the exception abandons the load.
  if (!pairs.emplace(row.table, row.column).second) {
    throw ValueError(conflict + "(table,column)重複: " + at);
  }
  if (!names.insert(row.logical_name).second) {
    throw ValueError(conflict + "logical_name重複: " + row.logical_name);
  }
  if (!SOURCE_KINDS.count(row.source_kind)) {
    throw ValueError("source_kind不正: " + row.source_kind + " at " + at);
  }
  if (!COL_TYPES.count(row.col_type)) {
    throw ValueError("col_type不正: " + row.col_type + " at " + at);
  }
  if (!ASOF_CLASSES.count(row.asof_class)) {
    throw ValueError("asof_class不正: " + row.asof_class + " at " + at);
  }
  if (row.catalog != "yes" && row.catalog != "no") {
    throw ValueError("catalog不正: " + row.catalog + " at " + at);
  }
  // Being in the catalogue adds two demands: a settled asof class and a type that can be
  // evaluated. Rows with catalog=no may fall short of both.
  if (row.catalog == "yes") {
    if (!CATALOG_ASOF.count(row.asof_class)) {
      throw ValueError("catalog=yesにasof未確定列: " + at + "（" + row.asof_class + "）");
    }
    if (!CATALOG_COL_TYPES.count(row.col_type)) {
      throw ValueError("catalog=yesに評価不能型: " + at + "（" + row.col_type + "）");
    }
  }
}

}  // namespace

// The inverse of row_from_cells for the text fields; sentinel_set and dynamic are derived and left
// out. The order here must stay that of FIELDS.
std::vector<std::string> ColumnMetaRow::cells() const {
  return {source_kind, table,     column,          logical_name, col_type,
          unit_scale,  asof_class, asof_note,      direction,    sentinel_values,
          null_meaning, ordinal_map, catalog,      note};
}

// The pointer array is parallel to FIELDS, so a new field must go into the same position in both.
// The returned pointer refers into this row and is valid while the row lives; an unknown name
// gives nullptr.
const std::string* ColumnMetaRow::field(std::string_view name) const {
  const std::string* cells_by_field[kColumnMetaFieldCount] = {
      &source_kind, &table,     &column,          &logical_name, &col_type,
      &unit_scale,  &asof_class, &asof_note,      &direction,    &sentinel_values,
      &null_meaning, &ordinal_map, &catalog,      &note};
  for (std::size_t i = 0; i < kColumnMetaFieldCount; ++i) {
    if (FIELDS[i] == name) return cells_by_field[i];
  }
  return nullptr;
}

const ColumnMetaRow* ColumnMeta::by_logical(std::string_view logical_name) const {
  const auto it = data_->by_logical.find(logical_name);
  return it == data_->by_logical.end() ? nullptr : it->second;
}

// The key is a pair of owned strings, so both views are copied for the lookup.
const ColumnMetaRow* ColumnMeta::by_physical(std::string_view table, std::string_view column) const {
  const auto it = data_->by_physical.find({std::string(table), std::string(column)});
  return it == data_->by_physical.end() ? nullptr : it->second;
}

ColumnMeta load_column_meta_from(const FixedTableSource& source,
                                 const std::vector<ColumnMetaMapping>& extra_rows) {
  FixedTable table;
  try {
    table = source();
  } catch (const std::exception& e) {
    throw ValueError(std::string("COLUMN_META_TABLE_MISSING: column_meta実表のデータモジュールが読めない（") +
                     e.what() + "）");
  }
  if (table.fields != field_names()) {
    throw ValueError("column_meta実表のヘッダ不一致: " + literal_list(table.fields));
  }
  if (table.rows.empty()) throw ValueError("column_meta実表が空");
  // Widths are checked for the whole table before row_from_cells indexes the cells without bounds
  // checks.
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    if (table.rows[i].size() != kColumnMetaFieldCount) {
      throw ValueError("COLUMN_META_ROW_ARITY: セル数" + std::to_string(table.rows[i].size()) +
                       "（期待=" + std::to_string(kColumnMetaFieldCount) + "）（行" +
                       std::to_string(i + 2) + "）");
    }
  }

  auto data = std::make_shared<ColumnMeta::Data>();
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> names;
  for (const auto& cells : table.rows) {
    data->rows.push_back(row_from_cells(cells, false));
    check_row(data->rows.back(), pairs, names);
  }
  // Computed from the fixed rows alone, so adding extra rows does not change the version.
  data->version = table_version(table.rows);

  const auto fields = field_names();
  for (std::size_t k = 0; k < extra_rows.size(); ++k) {
    const auto& mapping = extra_rows[k];
    const std::size_t line = table.rows.size() + k + 2;
    std::vector<std::string> extra;
    std::vector<std::string> missing;
    for (const auto& [key, value] : mapping) {
      // Keys are compared in both directions, so one message can name surplus and missing fields
      // together.
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) extra.push_back(key);
    }
    for (const auto& f : fields) {
      if (!mapping.count(f)) missing.push_back(f);
    }
    if (!extra.empty() || !missing.empty()) {
      std::sort(extra.begin(), extra.end());
      std::sort(missing.begin(), missing.end());
      throw ValueError("COLUMN_META_ROW_ARITY: キー集合の不一致 余分=" + literal_list(extra) +
                       " 不足=" + literal_list(missing) + "（行" + std::to_string(line) + "）");
    }
    std::vector<std::string> cells;
    // Rebuilds the cells in FIELDS order, whatever order the mapping has. at() cannot throw here,
    // because a missing key was refused above.
    for (const auto& f : fields) cells.push_back(mapping.at(f));
    data->rows.push_back(row_from_cells(cells, true));
    check_row(data->rows.back(), pairs, names);
  }

  // Pointers to rows are taken after the last push_back, since a container that grows may move its
  // elements and leave earlier pointers dangling.
  for (const auto& row : data->rows) {
    data->by_logical.emplace(row.logical_name, &row);
    data->by_physical.emplace(std::make_pair(row.table, row.column), &row);
    if (row.catalog == "yes") data->catalog_rows.push_back(&row);
  }
  // Moving the shared_ptr hands over ownership without moving the Data object, so the row pointers
  // stored inside it stay valid.
  return ColumnMeta(std::move(data));
}

ColumnMeta load(const std::vector<ColumnMetaMapping>& extra_rows) {
  return load_column_meta_from(column_meta_table, extra_rows);
}

// The order of checks decides which identifier a caller sees when several rules are broken. An
// unknown element kind is a ValueError and comes first, before the column name is looked at.
const ColumnMetaRow& ColumnMeta::resolve(const json& logical_name, std::string_view element,
                                         const std::optional<std::string>& rank_direction) const {
  const auto allowed = ELEMENT_ALLOWED_ASOF.find(element);
  if (allowed == ELEMENT_ALLOWED_ASOF.end()) {
    throw ValueError("unknown element kind: " + std::string(element));
  }
  const std::string name_lit = literal(logical_name);
  // A JSON value that is not a string skips the lookup and ends in the same refusal as an unknown
  // name; get_ref would throw on it.
  const ColumnMetaRow* row =
      logical_name.is_string() ? by_logical(logical_name.get_ref<const std::string&>()) : nullptr;
  if (!row) {
    throw RuleReject("REJECT_UNREGISTERED_COLUMN", "column_metaに無い列: " + name_lit);
  }
  // Tested before catalog, so a post_race column outside the catalogue is reported as post_race
  // and not as unregistered.
  if (row->asof_class == "post_race") {
    throw RuleReject("REJECT_POSTRACE_COLUMN", "post_race列の名指し: " + name_lit);
  }
  if (row->catalog != "yes") {
    throw RuleReject("REJECT_UNREGISTERED_COLUMN", "初版カタログ外の列: " + name_lit + "（catalog=" +
                                                       row->catalog + "・asof=" + row->asof_class + "）");
  }
  // This restriction is tied to the column name, so it holds even for elements whose allowed asof
  // classes would admit the column.
  if (row->logical_name == "headcount_at_sale" && element != "race_cond") {
    throw RuleReject("REJECT_HEADCOUNT_SCOPE",
                     "発売時頭数は①レース条件専用（element=" + std::string(element) + "）＝03_§2.2");
  }
  if (!allowed->second.count(row->asof_class)) {
    throw RuleReject("REJECT_ASOF_SCOPE", name_lit + "（" + row->asof_class + "）はelement=" +
                                              std::string(element) + "で使用不可");
  }
  // A direction registered in the catalogue row skips this block, including the demand for an
  // explicit rank_direction.
  if (element == "rank_key" && row->direction.empty()) {
    const auto word = direction_of(row->logical_name);
    const json d = word ? json(*word) : json(nullptr);
    // A name without a word in the direction table and one marked not_rankable are refused alike;
    // the message shows null for the former.
    if (!word || !RANKABLE.count(*word)) {
      throw RuleReject("REJECT_DIRECTION_UNREGISTERED",
                       "④キーに使えない列: " + name_lit + "（向き定義表=" + literal(d) +
                           "＝カテゴリ/bool/date列は不可・06_§11.16.4）");
    }
    // Even a column with a clear default, such as prev_finish_pos with smaller_better, needs the
    // direction passed in. The default is not filled in here, and only the presence of
    // rank_direction is tested, not its value.
    if (!rank_direction) {
      throw RuleReject("REJECT_DIRECTION_UNREGISTERED",
                       "④キーに向きの明示焼き込みが無い: " + name_lit + "（向き定義表=" + literal(d) +
                           "・06_§11.16.4＝rank.key.directionが必要）");
    }
  }
  return *row;
}

}  // namespace trv::engine
