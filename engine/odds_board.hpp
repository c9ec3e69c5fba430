#pragma once
// The odds of one race and one bet type, and the one operation through
// which bet determination obtains them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace trv::engine {

// A broken odds-supply contract. It has no identifier field: its message
// begins with the identifier (SUPPLY_OK_NONPOS, SUPPLY_ANCHOR_ZERO,
// SUPPLY_YEAR_SYNTH), a colon and a blank. Nothing catches it by name.
class SupplyContractError : public trv::common::Error {
 public:
  explicit SupplyContractError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "SupplyContractError"; }
};

// Where a board's odds come from.
inline constexpr std::string_view PROVENANCE_FINAL_REF = "final_ref";  // final odds
inline constexpr std::string_view PROVENANCE_TS = "ts";                // time-series archive
inline constexpr std::string_view PROVENANCE_RACEDAY = "raceday";      // race-day snapshot

// What a cell's value is.
inline constexpr std::string_view VALUE_KIND_POINT = "point";
inline constexpr std::string_view VALUE_KIND_RANGE_LOW = "range_low";  // low end of a range

// The status of a combination that has no cell on the board.
inline constexpr std::string_view ODDS_STATUS_NONE = "none";

// Degrade flag of a race priced on final odds standing in for as-of odds.
// No provider of the engine sets it; the interval and the results screens
// leave such races out of their figures.
inline constexpr std::string_view OPTIMISTIC_FINAL_ODDS = "optimistic_final_odds";

// One combination's cell: odds in tenths (set only when the status is "ok")
// and the odds status word.
struct OddsCell {
  std::optional<std::int64_t> odds_x10;
  std::string status;
  friend bool operator==(const OddsCell&, const OddsCell&) = default;
};

// Combination text ("07", "0512") to cell.
using OddsCells = std::map<std::string, OddsCell, std::less<>>;
// Win combination text to popularity (a positive integer).
using Popularity = std::map<std::string, std::int64_t, std::less<>>;

// Immutable once made. Invariant checked on construction, over every cell
// before anything is stored: an "ok" cell has a value above 0; a breach
// raises SupplyContractError SUPPLY_OK_NONPOS.
class OddsBoard {
 public:
  OddsBoard(std::string race_id, int bet_type, OddsCells cells, std::string provenance,
            std::optional<std::string> asof_time = std::nullopt,
            std::string value_kind = std::string(VALUE_KIND_POINT),
            std::vector<std::string> degrade_flags = {}, Popularity ninki = {});

  const std::string& race_id() const noexcept { return race_id_; }
  int bet_type() const noexcept { return bet_type_; }
  const OddsCells& cells() const noexcept { return cells_; }
  const std::string& provenance() const noexcept { return provenance_; }
  // YYYYMMDDhhmm of the observation; nullopt when the source has none.
  const std::optional<std::string>& asof_time() const noexcept { return asof_time_; }
  const std::string& value_kind() const noexcept { return value_kind_; }
  const std::vector<std::string>& degrade_flags() const noexcept { return degrade_flags_; }
  // Filled on win boards only.
  const Popularity& ninki() const noexcept { return ninki_; }

  // The cell of a combination; (nullopt, "none") when the board has none.
  OddsCell get(std::string_view combo) const;
  bool empty() const noexcept { return cells_.empty(); }

  friend bool operator==(const OddsBoard&, const OddsBoard&) = default;

 private:
  std::string race_id_;
  int bet_type_;
  OddsCells cells_;
  std::string provenance_;
  std::optional<std::string> asof_time_;
  std::string value_kind_;
  std::vector<std::string> degrade_flags_;
  Popularity ninki_;
};

class OddsProvider {
 public:
  virtual ~OddsProvider() = default;
  // The board of one race and bet type; may be empty (every combination
  // then reads "none"). Asked at most once per race and bet type.
  virtual OddsBoard race_board(const std::string& race_id, int bet_type) = 0;
};

}  // namespace trv::engine
