/*
 * Loads tab-separated reference tables as rows of strings and turns their hex fields into raw
 * bytes; tests read the rows first and decode the cells they need, and a missing file, a table
 * without rows or an odd-length hex field throws, so no test passes on absent data.
 */
#pragma once
// Reader of the committed reference tables under tests/common/data/.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trv::test {

using Row = std::vector<std::string>;

// Tab-separated rows of a data file; lines starting with '#' are comments.
inline std::vector<Row> read_vectors(const std::string& name) {
  std::ifstream in(std::string(TRV_TEST_DATA) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing reference table " + name);
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Row row;
    std::size_t start = 0;
    for (;;) {
      // Empty fields are kept: "a", two tabs and "b" give three cells, and a trailing tab gives an
      // empty last one.
      const std::size_t tab = line.find('\t', start);
      row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) throw std::runtime_error("empty reference table " + name);
  return rows;
}

// Two digits make one byte, so "e380" becomes E3 80; an empty field gives an empty string.
inline std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex field: " + hex);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace trv::test
