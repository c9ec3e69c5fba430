#pragma once
// The system's bet-type codes, the table of bet types (code, rule name,
// label, handled end to end or not) and the maps from record positions to
// the codes.
//
// JV-Data has no bet-type code: a record tells the bet type only by the
// position of a block or flag, in an order that differs between record
// types; the position maps below turn those positions into codes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace trv::jvlink {

inline constexpr int TANSHO = 1;      // win
inline constexpr int FUKUSHO = 2;     // place
inline constexpr int WAKUREN = 3;     // bracket quinella
inline constexpr int UMAREN = 4;      // quinella
inline constexpr int WIDE = 5;        // quinella place
inline constexpr int UMATAN = 6;      // exacta
inline constexpr int SANRENPUKU = 7;  // trio
inline constexpr int SANRENTAN = 8;   // trifecta

// The one table of bet types: the code, the name rules use, the label, and
// whether the system handles the type end to end (rules, boards, settlement).
struct BetType {
  int code;
  std::string_view name;
  std::string_view label;
  bool end_to_end;
};
inline constexpr std::array<BetType, 8> BET_TYPE_TABLE = {{
    {TANSHO, "tansho", "単勝", true},
    {FUKUSHO, "fukusho", "複勝", true},
    {WAKUREN, "wakuren", "枠連", false},
    {UMAREN, "umaren", "馬連", true},
    {WIDE, "wide", "ワイド", true},
    {UMATAN, "umatan", "馬単", false},
    {SANRENPUKU, "sanrenpuku", "3連複", false},
    {SANRENTAN, "sanrentan", "3連単", false},
}};
// The row of a code or of a rule name; nullptr when there is none.
const BetType* find_bet_type(int code);
const BetType* find_bet_type(std::string_view name);
// The label of a code; nullopt for an unknown code.
std::optional<std::string_view> bet_type_name(int code);

// The bet types handled end to end: codes, and names as rules write them,
// in code order.
inline constexpr std::array<int, 4> MVP_BET_TYPES = {TANSHO, FUKUSHO, UMAREN, WIDE};
const std::vector<std::string>& rule_bet_type_names();

// A position map: the bet-type code of each 0-based position, nullopt for a
// reserved position (which yields no row).
struct IndexMap {
  std::string_view name;
  std::vector<std::optional<int>> codes;
};
inline constexpr std::string_view HR_FLAG9 = "HR_FLAG9";  // HR flags; the sixth position is reserved
inline constexpr std::string_view H1_FLAG7 = "H1_FLAG7";  // H1 sale flags (no trifecta)
inline constexpr std::string_view O1_BET3 = "O1_BET3";    // O1 win, place, bracket quinella

// The maps by name (HR_FLAG9, H1_FLAG7, O1_BET3).
const std::vector<IndexMap>& INDEX_MAPS();
// The map of a name, or nullptr.
const IndexMap* find_index_map(std::string_view name);

// A position outside a map (Python's IndexError, a lookup failure).
class IndexError : public common::LookupError {
 public:
  explicit IndexError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "IndexError"; }
};

// The code at a 0-based position of a named map, nullopt at a reserved
// position. An unknown map throws KeyError naming it; a position outside
// 0..length-1 throws IndexError naming the map, the position and the length.
std::optional<int> bet_type_of(std::string_view index_map, std::int64_t index0);

}  // namespace trv::jvlink
