#pragma once
// What the page API holds beyond one call, as the API sees it. The editing
// session, the query sources, the fetch controller and the operate pool are
// each built by their own module; the API only makes them on first use,
// calls them and closes them at shutdown (the helper children have their
// owner in bridge/jv_child.hpp).

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/json.hpp"
#include "screens/editor/edit_ops.hpp"
#include "screens/editor/edit_requests.hpp"
#include "screens/editor/edit_session.hpp"

namespace trv::bridge {

// The request callbacks the API gives the editing session, and their requests.
using screens::edit_session::FactorRequest;
using screens::edit_session::PresetRequest;
using screens::edit_session::Providers;
using screens::edit_session::RemainRequest;

// The window's editing session: its snapshot, a new rule, and one edit
// operation by its table row with its arguments read.
class EditPort {
 public:
  virtual ~EditPort() = default;
  virtual common::ordered_json snapshot(bool mask) = 0;
  virtual void new_rule() = 0;
  virtual void edit(const screens::edit_ops::EditOp& row, const screens::edit_ops::Args& args) = 0;
  // Gives the session the callbacks it has none of yet.
  virtual void attach_providers(const Providers& /*providers*/) {}
  // The editing session itself, for the run controller; none for a port
  // that only edits.
  virtual screens::edit_session::EditSession* session() { return nullptr; }
};

// A query source with a worker thread and read-only connections, taking one
// kind of request.
template <class Request>
class QuerySource {
 public:
  virtual ~QuerySource() = default;
  // Stops the worker and closes the connections; answers whether that went well.
  virtual bool close() = 0;
  // Asks a close that takes too long to give up waiting (safe from any thread).
  virtual void interrupt() {}
  // Queues one request and returns at once; whether it was queued.
  virtual bool request(const Request& /*request*/) { return false; }
};
using PresetSource = QuerySource<PresetRequest>;
using RemainSource = QuerySource<RemainRequest>;
using FactorSource = QuerySource<FactorRequest>;

// A part the API makes on first use. The shutdown closes it to new parts:
// from then on nothing is made, whether a part was made before or not.
template <class Part>
class FirstUse {
 public:
  using Make = std::function<std::shared_ptr<Part>()>;
  // The part, made by `make` (when there is one) on first use before the close.
  std::shared_ptr<Part> get(const Make& make) {
    std::lock_guard lock(mutex_);
    if (!part_ && !closed_ && make) part_ = make();
    return part_;
  }
  // Closed to new parts; the part made stays in place.
  std::shared_ptr<Part> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return part_;
  }
  // Closed to new parts; the part made leaves.
  std::shared_ptr<Part> take() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::exchange(part_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Part> part_;
  bool closed_ = false;
};

// The fetch controller as the shutdown sees it.
class FetchChildren {
 public:
  virtual ~FetchChildren() = default;
  // No further child may start; a running child is stopped. Answers whether it had one.
  virtual bool shutdown_children() = 0;
  virtual void interrupt() {}
};

// The home and operate pool (one worker).
class OperatePool {
 public:
  virtual ~OperatePool() = default;
  virtual bool has_operate_state() = 0;
  // Queues the operate reset; raises PoolGone once the pool is shut down.
  virtual void queue_operate_reset() = 0;
  // Shuts down without waiting, dropping every queued task not yet started.
  virtual void shutdown_nowait() = 0;
  // Waits for the workers for at most `budget_ms` in all; answers how many still run.
  virtual int join(long budget_ms) = 0;
};

}  // namespace trv::bridge
