// The page API's shutdown: one place closes everything that outlives a page
// call, in a fixed order, each step in its own guard and bounded in time.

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

ordered_json Api::_shutdown() noexcept {
  ordered_json summary = ordered_json::object();
  ordered_json errors = ordered_json::array();
  bool pool_gone = false;
  const std::chrono::milliseconds budget = parts_.step_budget;

  // Records a failed step and lists its class name (a pool-gone refusal is
  // the normal picture of an ending process and is only noted).
  const auto failed = [&](const std::exception_ptr& failure) {
    if (_pool_gone(failure)) {
      pool_gone = true;
      return;
    }
    _crash(failure);
    try {
      errors.push_back(failure_name(failure).kind);
    } catch (...) {
    }
  };
  // Runs one step within the bound; answers its value, or none when it failed.
  const auto step = [&](const char* what, std::function<long()> work,
                        std::function<void()> interrupt) -> std::optional<long> {
    BoundedOutcome out;
    try {
      out = run_bounded("trv-close", std::move(work), budget, std::move(interrupt));
    } catch (...) {
      failed(std::current_exception());
      return std::nullopt;
    }
    if (!out.finished) {
      failed(std::make_exception_ptr(ShutdownTimeout(std::string(ERR_SHUTDOWN_UNBOUND) + ": " + what +
                                                     " did not return (budget_s=" + seconds_text(budget) + ")")));
      return std::nullopt;
    }
    if (out.failure) {
      failed(out.failure);
      return std::nullopt;
    }
    return out.value;
  };

  try {
    summary["ok"] = true;
    // 1. Children, one shutdown at a time; no helper child starts after _closing.
    {
      std::lock_guard stop_lock(_child_stop_lock);
      std::shared_ptr<HelperChild> settings;
      std::vector<std::shared_ptr<HelperChild>> detect;
      {
        std::lock_guard lock(_jv_child_lock);
        _closing = true;
        settings = std::exchange(_jv_settings_proc, nullptr);
        detect = std::exchange(_jv_detect_procs, {});
      }
      const auto stop = [&](const std::shared_ptr<HelperChild>& child) {
        return step(
            "helper child stop",
            [child] {
              if (child->running()) child->stop_tree();
              return 1L;
            },
            {});
      };
      if (settings && stop(settings)) summary["jv_settings"] = true;
      bool detect_ok = !detect.empty();
      for (const auto& child : detect) detect_ok = stop(child).has_value() && detect_ok;
      if (!detect.empty() && detect_ok) summary["jv_detect"] = true;
      std::shared_ptr<FetchChildren> master;
      {
        std::lock_guard lock(_master_lock);
        master = _master;
      }
      if (master) {
        const auto had = step(
            "fetch controller", [master] { return master->shutdown_children() ? 1L : 0L; },
            [master] { master->interrupt(); });
        if (had && *had != 0) summary["master"] = true;
      }
    }
    // 2. The sources leave the API, each under its own lock.
    const auto take = [](std::shared_ptr<QuerySource>& member, std::mutex& lock) {
      std::lock_guard guard(lock);
      return std::exchange(member, nullptr);
    };
    std::shared_ptr<QuerySource> preset = take(_preset, _preset_lock);
    std::shared_ptr<QuerySource> remain = take(_remain, _remain_lock);
    std::shared_ptr<QuerySource> factor = take(_factor, _factor_lock);
    const auto close = [&](const char* what, const std::shared_ptr<QuerySource>& source) -> ordered_json {
      const auto answer = step(what, [source] { return source->close() ? 1L : 0L; }, [source] { source->interrupt(); });
      return answer ? ordered_json(*answer != 0) : ordered_json(false);
    };
    // 3. The factor source.
    if (factor) summary["factor"] = close("factor source close", factor);
    // 4. The pool leaves the API.
    std::shared_ptr<OperatePool> pool;
    {
      std::lock_guard guard(_operate_pool_lock);
      pool = std::exchange(_operate_pool, nullptr);
    }
    // 5. The preset source, then the remain source.
    summary["preset"] = preset ? close("preset source close", preset) : ordered_json(nullptr);
    summary["remain"] = remain ? close("remain source close", remain) : ordered_json(nullptr);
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
      summary["operate_pool"] = true;
      const long join_ms = parts_.join_budget.count();
      const auto left = step("operate pool join", [pool, join_ms] { return static_cast<long>(pool->join(join_ms)); }, {});
      alive = left ? *left : 1;
      // 7. A worker still running is recorded and left to end with the process.
      if (alive != 0) {
        _crash(std::make_exception_ptr(common::Error(std::string(ERR_SHUTDOWN_UNBOUND) + ": " +
                                                     "operate_pool worker still running (alive=" +
                                                     std::to_string(alive) +
                                                     " budget_s=" + seconds_text(parts_.join_budget) + ")")));
      }
    } else {
      summary["operate_pool"] = false;
    }
    summary["pool_alive"] = alive;
    summary["pool_gone"] = pool_gone;
    summary["errors"] = errors;
  } catch (...) {
    try {
      summary["ok"] = true;
      summary["errors"] = errors;
    } catch (...) {
    }
  }
  return summary;
}

}  // namespace trv::bridge
