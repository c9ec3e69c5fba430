/*
 * Keeps one race's boards by bet type in front of a provider. cells() may store a partial board
 * with whole set to false, which board() later overwrites in place, so a reference from fetched()
 * then shows the full board.
 */
#include "engine/odds/lazy_boards.hpp"

namespace trv::engine {

LazyBoards::LazyBoards(OddsProvider& provider, std::string race_id)
    : provider_(&provider), race_id_(std::move(race_id)) {}

LazyBoards::~LazyBoards() {
  for (auto& [bet_type, f] : boards_) provider_->recycle(std::move(f.board));
}

const OddsBoard& LazyBoards::board(int bet_type) {
  auto it = boards_.find(bet_type);
  if (it == boards_.end()) {
    it = boards_.emplace(bet_type, Fetched{provider_->race_board(race_id_, bet_type), true}).first;
  } else if (!it->second.whole) {
    it->second = Fetched{provider_->race_board(race_id_, bet_type), true};
  }
  return it->second.board;
}

std::vector<OddsCell> LazyBoards::cells(int bet_type, const std::vector<std::string>& combos) {
  const OddsBoard* from = nullptr;
  if (!boards_.count(bet_type)) {
    if (std::optional<OddsBoard> some = provider_->race_cells(race_id_, bet_type, combos)) {
      from = &boards_.emplace(bet_type, Fetched{std::move(*some), false}).first->second.board;
    }
  }
  // A repeated call after a partial fetch lands here as well, because the kept cells may lack
  // these combinations; board() then reads the board in full.
  if (from == nullptr) from = &board(bet_type);
  std::vector<OddsCell> out;
  out.reserve(combos.size());
  for (const std::string& c : combos) out.push_back(from->get(c));
  return out;
}

const OddsBoard* LazyBoards::fetched(int bet_type) const {
  auto it = boards_.find(bet_type);
  return it == boards_.end() ? nullptr : &it->second.board;
}

}  // namespace trv::engine
