#pragma once
// The window's per-value statistics source: the popup of the rule editor
// asks for the numbers of one row, a query worker (FactorWorker, on the
// trv-factor thread) answers from two cache files of the master database,
// which a background builder (FactorBuilder, trv-factor-build) keeps up to
// date, and every answer is pushed as window.__trvFactorEvent.
//
// Who owns what: the worker's state is touched only by the worker's tasks;
// the builder's schedule is under its own lock; what the page's threads read
// (the held figures of the last popups, the cancel signal of a running
// stage, the newest token) is on the board. This class only wires them and
// is what the API and the tests call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/factor_board.hpp"
#include "bridge/factor_build.hpp"
#include "bridge/factor_cache.hpp"
#include "bridge/factor_events.hpp"
#include "bridge/factor_worker.hpp"
#include "bridge/master_reader.hpp"
#include "bridge/parts.hpp"
#include "bridge/source_worker.hpp"
#include "engine/source/training_params.hpp"

namespace trv::bridge {

inline constexpr std::string_view FACTOR_THREAD = "trv-factor";

class FactorStatsSource final : public FactorSource {
 public:
  // `build_hook` and `trn_hook`, for tests only: called at each boundary of
  // the performance build with the rows done so far, and at each chunk
  // boundary of the workout-last build with the chunks done so far.
  explicit FactorStatsSource(SourceLinks links, std::function<void(std::int64_t)> build_hook = {},
                             std::function<void(std::int64_t)> trn_hook = {});
  ~FactorStatsSource() override;

  // Queues one query of the editor's request; false when the source is
  // closed or the query could not be queued (a busy answer follows then).
  bool request(const FactorRequest& request) override;
  // Signals the running pass of this token to stop; whether one ran.
  bool cancel_apply(std::int64_t token);
  // The material of a numeric popup opened with this token, or null.
  std::shared_ptr<const screens::factor::Held> held_for(std::int64_t token) const;

  // Asks for a build pass and returns at once: true when a pass is running
  // or was started. The entry the home screen calls after an import. The
  // pass always works on the active master database (`db_path` is only
  // noted); given workout parameters are kept and decide the workout-last
  // cache that follows a pass that left the performance cache whole.
  bool schedule_build(const std::filesystem::path& db_path = {},
                      std::optional<engine::TrainingParams> training = std::nullopt);
  // Stops a running pass at its next boundary; false when none runs.
  bool stop_build();
  // Stops the builder and the worker; waiting queries get no answer.
  bool close() override;

  struct Counters {
    std::int64_t passes = 0;      // build passes run
    std::int64_t built = 0;       // passes that wrote a cache
    std::int64_t table_reads = 0; // frequency queries run
    std::int64_t failures = 0;
    std::int64_t trn_stages = 0;  // workout-last builds run
    std::int64_t trn_built = 0;   // those that wrote a cache
    // Workout columns read from the workout cache and from the views, and
    // swaps of the cache in for the other conditions.
    std::int64_t trn_cache_reads = 0, trn_view_reads = 0, trn_swaps = 0;
  };
  Counters counters() const;
  std::vector<std::string> failure_log() const;
  // The result of the last finished pass ("" before the first), and of the
  // last workout-last build.
  std::string last_build() const;
  std::string last_trn() const;

 private:
  SourceLinks links_;
  FactorBoard board_;
  FactorBuilder builder_;
  FactorWorker worker_;
  // Made last, stopped first: its tasks use everything above.
  SourceWorker core_;
};

}  // namespace trv::bridge
