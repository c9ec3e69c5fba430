#pragma once
// The per-race board cache: each bet type's board is asked of the odds
// provider the first time something reads it, and kept for the race.

#include <map>
#include <string>

#include "engine/odds/odds_board.hpp"

namespace trv::engine {

class LazyBoards {
 public:
  LazyBoards(OddsProvider& provider, std::string race_id);
  ~LazyBoards();  // hands the boards back to the provider
  LazyBoards(const LazyBoards&) = delete;
  LazyBoards& operator=(const LazyBoards&) = delete;

  const OddsBoard& board(int bet_type);
  const OddsBoard& operator[](int bet_type) { return board(bet_type); }
  bool touched(int bet_type) const { return boards_.count(bet_type) > 0; }
  // The board when it has been fetched, else nullptr (never fetches).
  const OddsBoard* fetched(int bet_type) const;
  const std::string& race_id() const { return race_id_; }

 private:
  OddsProvider* provider_;
  std::string race_id_;
  std::map<int, OddsBoard> boards_;
};

}  // namespace trv::engine
