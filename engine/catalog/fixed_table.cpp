/*
 * Turns the stored cells of a table into its version digest, and reports as one message which
 * required names are lacking or in surplus, leaving it to the caller to reject the table.
 */
#include "engine/catalog/fixed_table.hpp"

#include <algorithm>
#include <set>

#include "common/hash.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

std::string table_version(const std::vector<std::vector<std::string>>& rows) {
  std::string bytes;
  for (const auto& cells : rows) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) bytes += '\t';
      bytes += cells[i];
    }
    bytes += '\n';
  }
  return common::sha256_hex(bytes);
}

std::optional<std::string> coverage_gap(const std::vector<std::string>& targets,
                                        const std::vector<std::string>& present) {
  // Sets drop duplicates and give the sorted order that set_difference needs, so a name given
  // twice in present is no surplus.
  const std::set<std::string> want(targets.begin(), targets.end());
  const std::set<std::string> have(present.begin(), present.end());
  std::vector<std::string> missing, surplus;
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(surplus));
  if (missing.empty() && surplus.empty()) return std::nullopt;
  return "被覆の過不足: 不足=" + literal_list(missing) + " 余剰=" + literal_list(surplus);
}

}  // namespace trv::engine
