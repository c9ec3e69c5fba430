// The page API's shutdown: one place closes everything that outlives a page
// call, in a fixed order, each step in its own guard and bounded in time;
// the work it gives up is waited for once more, bounded too, at the end of
// the process.

#include <algorithm>
#include <utility>

#include "bridge/api.hpp"
#include "bridge/bounded.hpp"
#include "bridge/crash_hooks.hpp"

namespace trv::bridge {

namespace {

// A step that did not return in time (given up; the process ends without it).
class ShutdownTimeout : public common::Error {
 public:
  explicit ShutdownTimeout(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "ShutdownTimeout"; }
};

// Seconds as Python writes a float: 0.5, 2.0, 0.25.
std::string seconds_text(std::chrono::milliseconds ms) {
  std::string fraction = std::to_string(1000 + ms.count() % 1000).substr(1);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms.count() / 1000) + "." + fraction;
}

}  // namespace

bool Api::_pool_gone(const std::exception_ptr& failure) noexcept {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const PoolGone& gone) {
    return std::string_view(gone.kind()) == "PoolGone" && gone.message() == PoolGone::MESSAGE;
  } catch (...) {
  }
  return false;
}

ShutdownSummary Api::_shutdown() noexcept {
  ShutdownSummary summary;
  const std::chrono::milliseconds budget = parts_.step_budget;

  // Records a failed step and lists its class name (a pool-gone refusal is
  // the normal picture of an ending process and is only noted).
  const auto failed = [&](const std::exception_ptr& failure) {
    if (_pool_gone(failure)) {
      summary.pool_gone = true;
      return;
    }
    _crash(failure);
    try {
      summary.errors.push_back(failure_name(failure).kind);
    } catch (...) {
    }
  };
  // Keeps work given up, for the wait at the end of the process.
  const auto remember = [&](std::function<long(std::chrono::milliseconds)> wait) {
    std::lock_guard lock(_unfinished_lock);
    _unfinished.push_back(std::move(wait));
  };
  // Runs one step within the bound; answers its value, or none when it failed.
  const auto step = [&](const char* what, std::function<long()> work, std::function<void()> interrupt,
                        std::chrono::milliseconds bound = std::chrono::milliseconds(-1)) -> std::optional<long> {
    if (bound.count() < 0) bound = budget;
    BoundedOutcome out;
    try {
      out = run_bounded("trv-close", std::move(work), bound, std::move(interrupt));
    } catch (...) {
      failed(std::current_exception());
      return std::nullopt;
    }
    if (!out.finished) {
      summary.timed_out = true;
      remember([wait = out.wait_more](std::chrono::milliseconds more) { return wait(more) ? 0L : 1L; });
      failed(std::make_exception_ptr(ShutdownTimeout(std::string(ERR_SHUTDOWN_UNBOUND) + ": " + what +
                                                     " did not return (budget_s=" + seconds_text(bound) + ")")));
      return std::nullopt;
    }
    if (out.failure) {
      failed(out.failure);
      return std::nullopt;
    }
    return out.value;
  };

  try {
    // 0. A running back-test is cancelled and its pump waited for: a run cut
    // off mid-way writes no document, and none is half written at the end.
    if (const std::shared_ptr<RunController> run = _run_ctl.close()) {
      const bool was_busy = run->busy();
      const auto stopped = step(
          "run stop", [run, budget] { return run->stop(budget * 3 / 4) ? 1L : 0L; }, {});
      if (stopped && *stopped == 0) {
        summary.timed_out = true;
        remember([run](std::chrono::milliseconds more) { return run->stop(more) ? 0L : 1L; });
        failed(std::make_exception_ptr(ShutdownTimeout(std::string(ERR_SHUTDOWN_UNBOUND) +
                                                       ": run pump still running (budget_s=" + seconds_text(budget) +
                                                       ")")));
      }
      summary.run = was_busy;
    }
    // 1. Children, one shutdown at a time; no helper child starts once its owner is closed.
    {
      std::lock_guard stop_lock(_child_stop_lock);
      const HelperStops helpers = _helpers.close([&](std::function<void()> stop) {
        const auto work = [stop] {
          stop();
          return 1L;
        };
        return step("helper child stop", work, {}).has_value();
      });
      summary.jv_settings = helpers.settings;
      summary.jv_detect = helpers.detect;
      // The fetch controller stays, to be asked again by a later shutdown.
      const std::shared_ptr<FetchChildren> master = _master.close();
      if (master) {
        const auto had = step(
            "fetch controller", [master] { return master->shutdown_children() ? 1L : 0L; },
            [master] { master->interrupt(); }, parts_.master_budget);
        if (had && *had != 0) summary.master = true;
      }
    }
    // 2. The sources leave the API; none is made after this.
    const std::shared_ptr<PresetSource> preset = _preset.take();
    const std::shared_ptr<RemainSource> remain = _remain.take();
    const std::shared_ptr<FactorSource> factor = _factor.take();
    const auto close = [&](const char* what, const auto& source) -> std::optional<bool> {
      if (!source) return std::nullopt;
      const auto answer = step(what, [source] { return source->close() ? 1L : 0L; }, [source] { source->interrupt(); });
      return answer && *answer != 0;
    };
    // 3. The factor source.
    summary.factor = close("factor source close", factor);
    // 4. The pool leaves the API.
    const std::shared_ptr<OperatePool> pool = _operate_pool.take();
    // 5. The preset source, then the remain source.
    summary.preset = close("preset source close", preset);
    summary.remain = close("remain source close", remain);
    // 6. The pool: the operate reset queued, shut down without waiting, a bounded join.
    long alive = 0;
    if (pool) {
      step(
          "operate reset",
          [pool] {
            if (pool->has_operate_state()) pool->queue_operate_reset();
            return 0L;
          },
          {});
      step(
          "operate pool shutdown",
          [pool] {
            pool->shutdown_nowait();
            return 0L;
          },
          {});
      summary.operate_pool = true;
      const long join_ms = parts_.join_budget.count();
      const auto left = step("operate pool join", [pool, join_ms] { return static_cast<long>(pool->join(join_ms)); }, {});
      alive = left ? *left : 1;
      // 7. A worker still running is recorded; the process waits for it at its end.
      if (left && alive != 0) {
        remember([pool](std::chrono::milliseconds more) { return static_cast<long>(pool->join(more.count())); });
      }
      if (alive != 0) {
        _crash(std::make_exception_ptr(common::Error(std::string(ERR_SHUTDOWN_UNBOUND) + ": " +
                                                     "operate_pool worker still running (alive=" +
                                                     std::to_string(alive) +
                                                     " budget_s=" + seconds_text(parts_.join_budget) + ")")));
      }
    }
    summary.pool_alive = alive;
  } catch (...) {
    // Only when memory runs out; what was closed so far stands.
  }
  return summary;
}

long Api::_wait_unfinished() noexcept {
  try {
    std::vector<std::function<long(std::chrono::milliseconds)>> left;
    {
      std::lock_guard lock(_unfinished_lock);
      left.swap(_unfinished);
    }
    const auto end = std::chrono::steady_clock::now() + parts_.exit_budget;
    long alive = 0;
    for (const auto& wait : left) {
      const auto more = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      alive += wait(std::max(more, std::chrono::milliseconds(0)));
    }
    if (alive != 0) {
      _crash(std::make_exception_ptr(common::Error(std::string(ERR_SHUTDOWN_UNBOUND) + ": " +
                                                   "work still running at exit (alive=" + std::to_string(alive) +
                                                   " budget_s=" + seconds_text(parts_.exit_budget) + ")")));
    }
    return alive;
  } catch (...) {
    return 1;  // only when memory runs out
  }
}

}  // namespace trv::bridge
