#pragma once
// The workout-last cache's stage of a build pass: the chosen last workout of
// every runner for one set of workout parameters, copied from a connection's
// workout-last views, which are slow to evaluate. Each view is read by
// threads of their own (trv-factor-view), each on a read-only connection,
// a few chunks of races ahead of the writer; the file is marked with the
// parameters, the views' template digest and the database it was made from.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/job_lock.hpp"
#include "engine/source/training_params.hpp"

namespace trv::bridge {

inline constexpr std::string_view FACTOR_VIEW_THREAD = "trv-factor-view";  // a workout view read for the build

class TrnCacheBuild {
 public:
  // What the stage asks of the pass it belongs to.
  struct Checks {
    // True when it must stop; waits while a back-test holds the lock.
    std::function<bool()> halted;
    // True when what it made is no longer wanted (other parameters asked
    // for, or a newer pass).
    std::function<bool()> moved_on;
  };

  // `hook`, for tests only: called at each chunk boundary with the chunks
  // done so far.
  TrnCacheBuild(std::shared_ptr<JobLock> jobs, std::function<void(std::int64_t)> hook = {});

  // Makes the cache of the active database for `training` unless a whole one
  // is there; `warm` reads the database file first. A result word of the
  // pass (built, fresh, stopped, discarded, no_db, no_table, write_failed);
  // a SQLite or file failure ends as write_failed, any other raises.
  std::string run(const engine::TrainingParams& training, bool warm, const Checks& checks) const;

 private:
  std::string write(const engine::TrainingParams& training, bool warm, const Checks& checks) const;

  std::shared_ptr<JobLock> jobs_;
  std::function<void(std::int64_t)> hook_;
};

}  // namespace trv::bridge
