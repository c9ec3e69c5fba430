#pragma once
// A label table as the JSON object the page reads: code: text, in table
// order.

#include <string>

#include "common/json.hpp"

namespace trv::screens::wording {

template <class Table>
common::ordered_json labels_json(const Table& table) {
  common::ordered_json out = common::ordered_json::object();
  for (const auto& item : table) out[std::string(item.code)] = item.text;
  return out;
}

}  // namespace trv::screens::wording
