#pragma once
// The per-race board cache: each bet type's board is asked of the odds
// provider the first time something reads it, and kept for the race.

#include <map>
#include <string>
#include <vector>

#include "engine/odds/odds_board.hpp"

namespace trv::engine {

class LazyBoards {
 public:
  LazyBoards(OddsProvider& provider, std::string race_id);
  ~LazyBoards();  // hands the boards back to the provider
  LazyBoards(const LazyBoards&) = delete;
  LazyBoards& operator=(const LazyBoards&) = delete;

  // The whole board (read in full when only some of its cells were read).
  const OddsBoard& board(int bet_type);
  const OddsBoard& operator[](int bet_type) { return board(bet_type); }
  // The cells of `combos`, read by themselves when the provider can and
  // nothing else of the board has been read; otherwise from the whole board.
  std::vector<OddsCell> cells(int bet_type, const std::vector<std::string>& combos);
  bool touched(int bet_type) const { return boards_.count(bet_type) > 0; }
  // The board when it has been fetched, whole or some of its cells, else
  // nullptr (never fetches). Its provenance, as-of time, value kind and
  // degrade flags are the whole board's either way.
  const OddsBoard* fetched(int bet_type) const;
  const std::string& race_id() const { return race_id_; }

 private:
  struct Fetched {
    OddsBoard board;
    bool whole = true;
  };
  OddsProvider* provider_;
  std::string race_id_;
  std::map<int, Fetched> boards_;
};

}  // namespace trv::engine
