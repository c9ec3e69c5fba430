#pragma once
// What the page's threads and the query worker of the per-value statistics
// share, and nothing else: the newest token asked for, the cancel signal of
// the stage running for a token, the figures held for the last popups
// (which answer slider moves and typed bounds without the worker), whether
// the source is closed, and the worker's tallies. Safe from any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "screens/popup/factor_payload.hpp"

namespace trv::bridge {

inline constexpr std::size_t HELD_LIMIT = 2;

class FactorBoard {
 public:
  using Signal = std::shared_ptr<std::atomic<bool>>;

  // A request for this token: every older one still waiting is superseded.
  void note_token(std::int64_t token);
  bool superseded(std::int64_t token) const { return latest_.load() > token; }

  // A fresh cancel signal for the stage now running for `token`.
  Signal start_stage(std::int64_t token);
  // The stage of this signal has ended (a newer one stays registered).
  void end_stage(const Signal& signal);
  // Signals the running stage of this token to stop; whether one ran.
  bool cancel(std::int64_t token);

  // Closed, and the running stage signalled; whether it was open.
  bool close();
  bool closed() const { return closed_.load(); }

  // The figures of a numeric popup, kept for its token (the last few only).
  void keep(std::shared_ptr<const screens::factor::Held> held);
  std::shared_ptr<const screens::factor::Held> held(std::int64_t token) const;
  void drop_held();

  // What the worker did, for tests and benchmarks.
  struct Tallies {
    std::atomic<std::int64_t> table_reads{0};
    // Workout columns read from the workout cache and from the views, and
    // swaps of the cache in for the other conditions.
    std::atomic<std::int64_t> trn_cache_reads{0}, trn_view_reads{0}, trn_swaps{0};
  };
  Tallies& tallies() { return tallies_; }
  const Tallies& tallies() const { return tallies_; }

 private:
  std::atomic<std::int64_t> latest_{INT64_MIN};
  std::atomic<bool> closed_{false};
  Tallies tallies_;
  mutable std::mutex lock_;
  std::int64_t stage_token_ = INT64_MIN;  // under lock_, with the two below
  Signal stage_cancel_;
  std::deque<std::shared_ptr<const screens::factor::Held>> held_;
};

}  // namespace trv::bridge
