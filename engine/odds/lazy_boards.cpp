#include "engine/odds/lazy_boards.hpp"

namespace trv::engine {

LazyBoards::LazyBoards(OddsProvider& provider, std::string race_id)
    : provider_(&provider), race_id_(std::move(race_id)) {}

LazyBoards::~LazyBoards() {
  for (auto& [bet_type, board] : boards_) provider_->recycle(std::move(board));
}

const OddsBoard& LazyBoards::board(int bet_type) {
  auto it = boards_.find(bet_type);
  if (it == boards_.end()) it = boards_.emplace(bet_type, provider_->race_board(race_id_, bet_type)).first;
  return it->second;
}

const OddsBoard* LazyBoards::fetched(int bet_type) const {
  auto it = boards_.find(bet_type);
  return it == boards_.end() ? nullptr : &it->second;
}

}  // namespace trv::engine
