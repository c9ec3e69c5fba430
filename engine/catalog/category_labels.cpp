/*
 * Turns raw label rows into a checked lookup from a column to its choice list. load_labels_from
 * takes the rows from a source, checks their shape, then their content against the column
 * catalogue, then coverage, and throws at the first problem, so a caller gets a complete table or
 * none. load_labels keeps one such table for the process. labels_for and values_for read from it,
 * so the first call to either may run the load and can throw.
 */
#include "engine/catalog/category_labels.hpp"

#include <map>
#include <set>

#include "common/text.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

namespace {

const std::vector<std::string> kLabelFields = {"logical_name", "code_value", "label_ja", "source"};

[[noreturn]] void refuse(const char* identifier, const std::string& detail) {
  throw CategoryLabelsReject(identifier, detail);
}

}  // namespace

const LabelList* LabelTable::find(std::string_view logical_name) const {
  for (const auto& [name, labels] : columns) {
    if (name == logical_name) return &labels;
  }
  return nullptr;
}

LabelTable load_labels_from(const FixedTableSource& source, const ColumnMeta& meta) {
  FixedTable table;
  // The try covers the source call alone, so the refusals further down keep their own identifiers
  // instead of being rewrapped as a missing table.
  try {
    table = source();
  } catch (const std::exception& e) {
    refuse("CATEGORY_LABELS_TABLE_MISSING", std::string("ラベル実表のデータモジュールが読めない（") + e.what() + "）");
  }
  if (table.fields != kLabelFields) {
    refuse("CATEGORY_LABELS_SCHEMA", "ラベル実表のヘッダ不一致: " + literal_list(table.fields));
  }
  if (table.rows.empty()) refuse("CATEGORY_LABELS_SCHEMA", "ラベル実表が空");
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    if (table.rows[i].size() != kLabelFields.size()) {
      refuse("CATEGORY_LABELS_SCHEMA", "セル数" + std::to_string(table.rows[i].size()) + "（期待=" +
                                           std::to_string(kLabelFields.size()) + "）（行" +
                                           std::to_string(i + 2) + "）");
    }
  }

  std::map<std::string, LabelList> by_column;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const auto& cells = table.rows[i];
    const std::string line = std::to_string(i + 2);
    for (std::size_t f = 0; f < cells.size(); ++f) {
      // A cell of whitespace alone counts as empty, so a missing value needs a visible code, as
      // "(none)" is for grade.
      if (trv::common::strip(cells[f]).empty()) {
        refuse("CATEGORY_LABELS_SCHEMA", "空フィールド " + literal_text(kLabelFields[f]) + "（行" + line + "）");
      }
    }
    const std::string& lg = cells[0];
    const std::string& code = cells[1];
    const ColumnMetaRow* row = meta.by_logical(lg);
    if (!row) {
      refuse("CATEGORY_LABELS_UNKNOWN_COLUMN", "column_metaに無い列: " + literal_text(lg) + "（行" + line + "）");
    }
    if (row->catalog != "yes" || row->col_type != "category") {
      refuse("CATEGORY_LABELS_UNKNOWN_COLUMN", "catalog=yes×categoryでない列: " + literal_text(lg) +
                                                   "（catalog=" + row->catalog + "・col_type=" +
                                                   row->col_type + "・行" + line + "）");
    }
    // Uniqueness is on the pair: ("course_code", "1") and ("prev_course_code", "1") coexist, but a
    // second ("course_code", "1") is refused.
    if (!seen.emplace(lg, code).second) {
      refuse("CATEGORY_LABELS_DUPLICATE", "(logical_name, code_value)重複: (" + literal_text(lg) + ", " +
                                              literal_text(code) + ")（行" + line + "）");
    }
    // Appending keeps table order, so class_code yields 701, 703, 005 and not a sorted list.
    by_column[lg].push_back({code, cells[2]});
  }

  std::vector<std::string> targets, present;
  for (const ColumnMetaRow* row : meta.catalog_rows()) {
    if (row->col_type == "category") targets.push_back(row->logical_name);
  }
  for (const auto& [name, labels] : by_column) present.push_back(name);
  if (const auto gap = coverage_gap(targets, present)) {
    refuse("CATEGORY_LABELS_COVERAGE",
           *gap + "（対象=catalog=yes×category " + std::to_string(targets.size()) + "列）");
  }

  LabelTable result;
  // by_column is sorted by name, so the catalogue is walked to restore its order. Logical names
  // are unique there, so no list is moved out twice.
  for (const ColumnMetaRow* row : meta.catalog_rows()) {
    const auto it = by_column.find(row->logical_name);
    if (it != by_column.end()) result.columns.emplace_back(it->first, std::move(it->second));
  }
  return result;
}

const LabelTable& load_labels() {
  // One complete table per process; a failed load is retried by the next caller.
  static const LabelTable table = load_labels_from(category_labels_table, load());
  return table;
}

const LabelList& labels_for(std::string_view logical_name) {
  // Static, because the function returns a reference that must outlive the call.
  static const LabelList empty;
  const LabelList* labels = load_labels().find(logical_name);
  return labels ? *labels : empty;
}

std::vector<std::string> values_for(std::string_view logical_name) {
  std::vector<std::string> values;
  for (const auto& entry : labels_for(logical_name)) values.push_back(entry.code_value);
  return values;
}

}  // namespace trv::engine
