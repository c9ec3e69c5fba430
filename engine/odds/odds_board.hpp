#pragma once
// The odds of one race and one bet type, and the one operation through
// which bet determination obtains them.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A map from combination text to a value, kept as one vector sorted by
// combination: boards are built in combination order and then only read,
// so this costs no node per combination.
template <class V>
class ComboMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using container = std::vector<value_type>;
  using iterator = typename container::iterator;
  using const_iterator = typename container::const_iterator;
  using size_type = typename container::size_type;

  ComboMap() = default;
  ComboMap(std::initializer_list<value_type> items) {
    // As with std::map, the first of equal combinations is kept.
    for (const value_type& item : items) {
      if (find(item.first) == end()) insert_or_assign(item.first, item.second);
    }
  }

  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  size_type size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept { items_.clear(); }
  void reserve(size_type n) { items_.reserve(n); }

  const_iterator find(std::string_view combo) const {
    auto it = lower_bound(combo);
    return it != items_.end() && it->first == combo ? it : items_.end();
  }
  size_type count(std::string_view combo) const { return find(combo) == end() ? 0 : 1; }

  // Sets the value of a combination; cheap when it sorts after every one present.
  template <class T>
  void insert_or_assign(std::string_view combo, T&& value) {
    if (items_.empty() || std::string_view(items_.back().first) < combo) {
      items_.emplace_back(std::string(combo), std::forward<T>(value));
      return;
    }
    auto it = lower_bound(combo);
    if (it != items_.end() && it->first == combo) {
      it->second = std::forward<T>(value);
    } else {
      items_.emplace(it, std::string(combo), std::forward<T>(value));
    }
  }
  V& operator[](std::string_view combo) {
    if (items_.empty() || std::string_view(items_.back().first) < combo) {
      return items_.emplace_back(std::string(combo), V{}).second;
    }
    auto it = lower_bound(combo);
    if (it == items_.end() || it->first != combo) it = items_.emplace(it, std::string(combo), V{});
    return it->second;
  }

  friend bool operator==(const ComboMap&, const ComboMap&) = default;

 private:
  typename container::const_iterator lower_bound(std::string_view combo) const {
    return std::lower_bound(items_.begin(), items_.end(), combo,
                            [](const value_type& item, std::string_view c) { return std::string_view(item.first) < c; });
  }
  typename container::iterator lower_bound(std::string_view combo) {
    return std::lower_bound(items_.begin(), items_.end(), combo,
                            [](const value_type& item, std::string_view c) { return std::string_view(item.first) < c; });
  }

  container items_;
};

// Combination text ("07", "0512") to cell.
using OddsCells = ComboMap<OddsCell>;
// Win combination text to popularity (a positive integer).
using Popularity = ComboMap<std::int64_t>;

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
  // The cells, the board left without any (to reuse their storage).
  OddsCells release_cells() && noexcept { return std::move(cells_); }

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
  // The same board holding only the cells of `combos` (a combination
  // without a cell reads "none" as on the whole board), when the provider
  // can read them alone and they are then what the whole board would hold;
  // nullopt when only the whole board will do. Asked at most once per race
  // and bet type, and never after race_board for them.
  virtual std::optional<OddsBoard> race_cells(const std::string& race_id, int bet_type,
                                              const std::vector<std::string>& combos) {
    (void)race_id, (void)bet_type, (void)combos;
    return std::nullopt;
  }
  // A board its reader is done with; a provider may keep its storage for
  // the next board.
  virtual void recycle(OddsBoard&& board) noexcept { (void)board; }
};

}  // namespace trv::engine
