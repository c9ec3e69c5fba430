#pragma once
// The category-label table: the Japanese label of every code value of every
// catalogue category column, in choice-list order. Display only; the
// computation never reads it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/catalog/column_meta.hpp"

namespace trv::engine {

// Loader failures: a RuleReject that is also a ValueError.
TRV_IDENTIFIER_ERROR_AS(CategoryLabelsReject, RuleReject, ValueError)

struct CodeLabel {
  std::string code_value;
  std::string label_ja;
};
// Code value to label, in table order.
using LabelList = std::vector<CodeLabel>;

// Column to its labels, in catalogue order of the columns.
struct LabelTable {
  std::vector<std::pair<std::string, LabelList>> columns;
  const LabelList* find(std::string_view logical_name) const;
};

// The labels of one category column; empty for any other column.
const LabelList& labels_for(std::string_view logical_name);
// The code values of one column in table order; empty for other columns.
std::vector<std::string> values_for(std::string_view logical_name);
// All labels (loaded once per process).
const LabelTable& load_labels();

// Loads and checks a label table against a catalogue (no caching).
LabelTable load_labels_from(const FixedTableSource& source, const ColumnMeta& meta);
// The compiled-in label table.
FixedTable category_labels_table();

}  // namespace trv::engine
