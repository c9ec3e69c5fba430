/*
 * Lets page threads steer the query worker through tokens and a shared cancel flag. Cancelling or
 * closing only sets the flag; the stage holding it has to look at it and stop by itself.
 */
#include "bridge/factor_board.hpp"

#include <algorithm>
#include <utility>

namespace trv::bridge {

void FactorBoard::note_token(std::int64_t token) {
  std::int64_t seen = latest_.load();
  // A failed exchange reloads `seen`, so the newest token only rises: with 5 stored, 7 replaces it
  // and 4 changes nothing.
  while (token > seen && !latest_.compare_exchange_weak(seen, token)) {
  }
}

FactorBoard::Signal FactorBoard::start_stage(std::int64_t token) {
  Signal signal = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(lock_);
  stage_token_ = token;
  stage_cancel_ = signal;
  return signal;
}

void FactorBoard::end_stage(const Signal& signal) {
  std::lock_guard lock(lock_);
  // Compared by pointer, so a late end of an old stage can't unregister its successor, even under
  // the same token.
  if (stage_cancel_ != signal) return;
  stage_cancel_.reset();
  stage_token_ = INT64_MIN;
}

bool FactorBoard::cancel(std::int64_t token) {
  std::lock_guard lock(lock_);
  if (stage_token_ != token || !stage_cancel_) return false;
  stage_cancel_->store(true);
  return true;
}

bool FactorBoard::close() {
  if (closed_.exchange(true)) return false;
  std::lock_guard lock(lock_);
  if (stage_cancel_) stage_cancel_->store(true);
  return true;
}

void FactorBoard::keep(std::shared_ptr<const screens::factor::Held> held) {
  std::lock_guard lock(lock_);
  // Keeping a token again makes it the newest: tokens 1, 2, 1, 3 leave 1 and 3.
  std::erase_if(held_, [&](const auto& h) { return h->token == held->token; });
  held_.push_back(std::move(held));
  while (held_.size() > HELD_LIMIT) held_.pop_front();
}

std::shared_ptr<const screens::factor::Held> FactorBoard::held(std::int64_t token) const {
  std::lock_guard lock(lock_);
  for (const auto& h : held_) {
    if (h->token == token) return h;
  }
  return nullptr;
}

void FactorBoard::drop_held() {
  std::lock_guard lock(lock_);
  held_.clear();
}

}  // namespace trv::bridge
