/*
 * Looks up one entry column, telling an absent column from a stored null.
 */
#include "engine/entry_source.hpp"

namespace trv::engine {

const Value* HorseRow::find(std::string_view column) const {
  auto it = values.find(column);
  return it == values.end() ? nullptr : &it->second;
}

}  // namespace trv::engine
