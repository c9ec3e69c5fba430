#pragma once
// The home and operate worker: one thread (trv-operate) that runs the home
// screen's measurements and the operate view's work one after another, so
// that the connections the operate view keeps stay on the thread that
// opened them. Page calls hand it a task and wait for its answer; the
// operate reset after an import is queued without waiting.
//
// Its shutdown drops the queued tasks that have not started and joins
// within a budget; a task still running then is left to end on its own.
// The queue and its thread are a SerialWorker's.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

#include "bridge/api.hpp"
#include "bridge/parts.hpp"
#include "bridge/serial_worker.hpp"

namespace trv::bridge {

inline constexpr std::string_view OPERATE_THREAD_NAME = "trv-operate";

class OperateWorker final : public OperatePool {
 public:
  OperateWorker();
  ~OperateWorker() override;
  OperateWorker(const OperateWorker&) = delete;
  OperateWorker& operator=(const OperateWorker&) = delete;

  // Queues `task`; PoolGone once the worker is shut down.
  void post(std::function<void()> task);
  // Runs `fn` on the worker and waits for its answer (its failure passes
  // on); on the worker itself it runs in place.
  template <class F>
  std::invoke_result_t<F> run(F&& fn) {
    using R = std::invoke_result_t<F>;
    if (on_worker()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> answer = task->get_future();
    post([task] { (*task)(); });
    return answer.get();
  }
  bool on_worker() const { return worker_.on_worker(); }

  // The operate state's reset and whether there is one: set by the operate
  // view's owner; none set, there is no state and the reset does nothing.
  void set_operate_state(std::function<bool()> has_state, std::function<void()> reset);

  bool has_operate_state() override;
  void queue_operate_reset() override;
  void shutdown_nowait() override;
  int join(long budget_ms) override;

 private:
  SerialWorker worker_;
  std::mutex state_mutex_;
  std::function<bool()> has_state_;
  std::function<void()> reset_;
};

}  // namespace trv::bridge
