#pragma once
// What the page API holds beyond one call, as the API sees it. The editing
// session, the query sources, the fetch controller, the helper children and
// the operate pool are each built by their own module; the API only makes
// them on first use, calls them and closes them at shutdown.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace trv::bridge {

// The request callbacks the API gives the editing session; each only queues.
struct Providers {
  std::function<void(const std::string& col, const std::string& tid, std::int64_t token)> preset;
  std::function<void(const std::string& sql, const common::json& params, std::int64_t token,
                     const std::string& tree_hash)>
      remain;
  std::function<void(const common::json& request, const common::json& token)> factor;
};

// The window's editing session: its snapshot, a new rule, and the edit
// methods by name with their arguments in the table's order (the trailing
// ones left out take the method's own defaults).
class EditPort {
 public:
  virtual ~EditPort() = default;
  virtual common::ordered_json snapshot(bool mask) = 0;
  virtual void new_rule() = 0;
  // Whether the session has the method; an operation of a method it lacks is unknown to the page.
  virtual bool offers(std::string_view /*method*/) const { return true; }
  virtual void edit(std::string_view method, const std::vector<common::json>& args) = 0;
  // Gives the session the callbacks it has none of yet.
  virtual void attach_providers(const Providers& /*providers*/) {}
};

// A query source with a worker thread and read-only connections.
class QuerySource {
 public:
  virtual ~QuerySource() = default;
  // Stops the worker and closes the connections; answers whether that went well.
  virtual bool close() = 0;
  // Asks a close that takes too long to give up waiting (safe from any thread).
  virtual void interrupt() {}
  // Queues one request (the provider's arguments in order) and returns at
  // once; whether it was queued.
  virtual bool request(const common::json& /*args*/) { return false; }
};

// A helper child with everything it started.
class HelperChild {
 public:
  virtual ~HelperChild() = default;
  virtual bool running() = 0;
  virtual void stop_tree() = 0;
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
