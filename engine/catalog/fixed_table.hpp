#pragma once
// A fixed table as its loader sees it, and what the loaders of the catalogue
// and of the tables beside it share: the version digest of stored rows and
// the check that a table covers exactly the columns it must.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trv::engine {

// The field list and rows of cells.
struct FixedTable {
  std::vector<std::string> fields;
  std::vector<std::vector<std::string>> rows;
};
// Hands out a fixed table; may throw when the data cannot be read.
using FixedTableSource = std::function<FixedTable()>;

// SHA-256 (lower-case hex) of rows of cells: cells joined by a tab, rows by
// a line feed, one final line feed.
std::string table_version(const std::vector<std::vector<std::string>>& rows);

// "被覆の過不足: 不足=[...] 余剰=[...]" (each list sorted) when `present`
// is not exactly the names of `targets`; nullopt when it is.
std::optional<std::string> coverage_gap(const std::vector<std::string>& targets,
                                        const std::vector<std::string>& present);

}  // namespace trv::engine
