#pragma once
// Two databases compared table by table and row by row: every column with
// its storage class, rows in the order of all their columns.

#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite.hpp"

namespace trv::testing {

// The rows of `table`, ordered by every column in turn.
inline std::vector<std::vector<common::sqlite::Value>> sorted_rows(common::sqlite::Connection& con,
                                                                   const std::string& table) {
  const std::string from = " FROM " + common::sqlite::quote_identifier(table);
  const int columns = con.prepare("SELECT *" + from).column_count();
  std::string order;
  for (int i = 1; i <= columns; ++i) order += (i > 1 ? ", " : "") + std::to_string(i);
  return common::sqlite::query_all(con, "SELECT *" + from + " ORDER BY " + order);
}

// One line for each of `tables` whose rows differ between the two
// databases ("table: N rows against M" or "table: row K differs"); empty
// when every table holds the same rows.
inline std::vector<std::string> row_differences(const std::filesystem::path& a, const std::filesystem::path& b,
                                                const std::vector<std::string>& tables) {
  common::sqlite::Connection left(a, common::sqlite::OpenMode::ReadOnly);
  common::sqlite::Connection right(b, common::sqlite::OpenMode::ReadOnly);
  std::vector<std::string> out;
  for (const std::string& table : tables) {
    const auto x = sorted_rows(left, table);
    const auto y = sorted_rows(right, table);
    if (x.size() != y.size()) {
      out.push_back(table + ": " + std::to_string(x.size()) + " rows against " + std::to_string(y.size()));
      continue;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i] != y[i]) {
        out.push_back(table + ": row " + std::to_string(i + 1) + " differs");
        break;
      }
    }
  }
  return out;
}

}  // namespace trv::testing
