/*
 * Answers questions about bet types by scanning two small fixed tables, the constexpr
 * BET_TYPE_TABLE and the position maps behind INDEX_MAPS. Plain lookups answer a miss with nullptr
 * or nullopt. bet_type_of instead throws for a missing map or position, so its nullopt means a
 * reserved position and nothing else. The pointers handed out refer to static storage and need no
 * release.
 */
#include "jvlink/bet_types.hpp"

namespace trv::jvlink {

const BetType* find_bet_type(int code) {
  for (const auto& t : BET_TYPE_TABLE) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

const BetType* find_bet_type(std::string_view name) {
  for (const auto& t : BET_TYPE_TABLE) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::optional<std::string_view> bet_type_name(int code) {
  if (const BetType* t = find_bet_type(code)) return t->label;
  return std::nullopt;
}

const std::vector<std::string>& rule_bet_type_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& t : BET_TYPE_TABLE) {
      if (t.end_to_end) out.emplace_back(t.name);
    }
    return out;
  }();
  return names;
}

const std::vector<IndexMap>& INDEX_MAPS() {
  static const std::vector<IndexMap> maps = {
      {HR_FLAG9, {TANSHO, FUKUSHO, WAKUREN, UMAREN, WIDE, std::nullopt, UMATAN, SANRENPUKU, SANRENTAN}},
      {H1_FLAG7, {TANSHO, FUKUSHO, WAKUREN, UMAREN, WIDE, UMATAN, SANRENPUKU}},
      {O1_BET3, {TANSHO, FUKUSHO, WAKUREN}},
  };
  return maps;
}

const IndexMap* find_index_map(std::string_view name) {
  for (const auto& m : INDEX_MAPS()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::optional<int> bet_type_of(std::string_view index_map, std::int64_t index0) {
  const IndexMap* map = find_index_map(index_map);
  if (map == nullptr) throw common::KeyError("位置の対応表 '" + std::string(index_map) + "' はありません");
  const auto n = static_cast<std::int64_t>(map->codes.size());
  if (index0 < 0 || index0 >= n) {
    throw IndexError("位置 " + std::to_string(index0) + " は対応表 " + std::string(index_map) + " の範囲外です（長さ " +
                     std::to_string(n) + "）");
  }
  // The same index means different types in different maps: index 5 is reserved in HR_FLAG9
  // (nullopt) but UMATAN in H1_FLAG7, and HR_FLAG9 reaches UMATAN at index 6.
  return map->codes[static_cast<std::size_t>(index0)];
}

}  // namespace trv::jvlink
