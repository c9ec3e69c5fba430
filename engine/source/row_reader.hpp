#pragma once
// Rows of a statement as the entry sources hand them on: the column names
// kept once per statement in a shared schema, each row's values by position.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/base/row.hpp"

namespace trv::engine {

// The columns of a statement in name order, a repeated name taking its last
// column: the shared schema of the statement's rows and, by schema position,
// the statement column each value comes from.
struct RowColumns {
  std::shared_ptr<const RowSchema> schema;
  std::vector<int> source;
  explicit RowColumns(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, int>> by_name;
    for (std::size_t i = 0; i < names.size(); ++i) by_name.emplace_back(names[i], static_cast<int>(i));
    std::stable_sort(by_name.begin(), by_name.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> sorted;
    for (auto& c : by_name) {
      if (!sorted.empty() && sorted.back() == c.first) {
        source.back() = c.second;
      } else {
        sorted.push_back(std::move(c.first));
        source.push_back(c.second);
      }
    }
    schema = std::make_shared<const RowSchema>(std::move(sorted));
  }
};

// The values are made in place from the column's storage class and value.
inline Row read_row(const common::sqlite::Statement& st, const RowColumns& columns) {
  std::vector<Value> cells;
  cells.reserve(columns.source.size());
  for (const int i : columns.source) {
    switch (st.column_type(i)) {
      case SQLITE_INTEGER:
        cells.emplace_back(std::in_place_type<std::int64_t>, st.column_int64(i));
        break;
      case SQLITE_TEXT:
        cells.emplace_back(std::in_place_type<std::string>, st.column_text_view(i));
        break;
      case SQLITE_NULL:
        cells.emplace_back(common::sqlite::Null{});
        break;
      default:
        cells.push_back(st.column_value(i));
    }
  }
  return Row(columns.schema, std::move(cells));
}

inline std::vector<std::string> names_of(const common::sqlite::Statement& st, int extras = 0) {
  std::vector<std::string> out;
  for (int i = 0; i + extras < st.column_count(); ++i) out.push_back(st.column_name(i));
  return out;
}

}  // namespace trv::engine
