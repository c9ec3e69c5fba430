/*
 * Checks a board's cells while building it and answers lookups by combination.
 */
#include "engine/odds/odds_board.hpp"

#include <utility>

#include "jvlink/records.hpp"

namespace trv::engine {

OddsBoard::OddsBoard(std::string race_id, int bet_type, OddsCells cells, std::string provenance,
                     std::optional<std::string> asof_time, std::string value_kind,
                     std::vector<std::string> degrade_flags, Popularity ninki)
    : race_id_(std::move(race_id)),
      bet_type_(bet_type),
      provenance_(std::move(provenance)),
      asof_time_(std::move(asof_time)),
      value_kind_(std::move(value_kind)),
      degrade_flags_(std::move(degrade_flags)),
      ninki_(std::move(ninki)) {
  // The loop runs on the parameter, which moves into cells_ only afterwards, so a breach leaves no
  // board behind. An "ok" cell holding 0 is reported as ok値=0 and one without a value as ok値=None;
  // a cell of another status passes whatever its value.
  for (const auto& [combo, cell] : cells) {
    if (cell.status == trv::jvlink::STATUS_OK && !(cell.odds_x10 && *cell.odds_x10 > 0)) {
      std::string v = cell.odds_x10 ? std::to_string(*cell.odds_x10) : std::string("None");
      throw SupplyContractError("SUPPLY_OK_NONPOS: " + race_id_ + " bt=" + std::to_string(bet_type_) +
                                " " + combo + " ok値=" + v);
    }
  }
  cells_ = std::move(cells);
}

OddsCell OddsBoard::get(std::string_view combo) const {
  auto it = cells_.find(combo);
  if (it == cells_.end()) return OddsCell{std::nullopt, std::string(ODDS_STATUS_NONE)};
  return it->second;
}

}  // namespace trv::engine
