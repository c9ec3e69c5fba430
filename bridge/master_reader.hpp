#pragma once
// The long-lived read-only connection of a query source to the master
// database, and what the sources share around it: the database's stamp, the
// workout parameters its views were made with, the job lock's blocking
// jobs, and the two-attempt push of an answer.
//
// A MasterReader belongs to one worker thread: it is opened, used and closed
// there. Dropped off that thread (only once the worker has stopped), its
// handle is released without being used.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge/job_lock.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/source/training_params.hpp"

namespace trv::bridge {

// The jobs during which a query source reads nothing: they rewrite the
// master database.
bool blocks_reading(const std::optional<std::string>& holder);
// The holder of the job lock (none without a lock), and whether it blocks reading.
std::optional<std::string> holder_of(const std::shared_ptr<JobLock>& jobs);
bool blocking(const std::shared_ptr<JobLock>& jobs);

// What a query source is given: the push of one event to the page (whether
// it was handed over) and the window's job lock.
struct SourceLinks {
  std::function<bool(const common::ordered_json& event)> push;
  std::shared_ptr<JobLock> jobs;
};

// Pushes `event`, trying once more when the first attempt fails; answers
// whether it was handed over. Never raises.
bool push_twice(const SourceLinks& links, const common::ordered_json& event) noexcept;

// A file's identity for staleness: its path, size and modification time.
struct DbStamp {
  std::string path;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const DbStamp&, const DbStamp&) = default;
};
// None when the file cannot be looked at.
std::optional<DbStamp> read_stamp(const std::filesystem::path& path);

class MasterReader {
 public:
  MasterReader() = default;
  ~MasterReader();
  MasterReader(const MasterReader&) = delete;
  MasterReader& operator=(const MasterReader&) = delete;

  bool is_open() const { return conn_ != nullptr; }
  // Drops the connection when the active master database's stamp differs
  // from the one taken at opening (both readable); whether it dropped.
  bool drop_if_stale();
  // Reads the workout parameters of the settings file; when they differ
  // from those in force, re-makes the condition views on the open
  // connection and keeps the new ones. Whether they changed.
  bool follow_training_params();
  // Makes the workout views of the open connection, and of the next
  // opening, those of these parameters unless they are in force already;
  // whether they changed.
  bool use_training(const engine::TrainingParams& params);
  // The parameters in force; none until first read or given.
  const std::optional<engine::TrainingParams>& training() const { return params_; }
  // The connection: the active master database opened read-only and
  // immutable (no size check: it grows with every update) with the
  // condition views, on first use and after a drop.
  common::sqlite::Connection& open();
  // Closes the connection on its own thread; on any other, releases it
  // without using it and counts that.
  void drop() noexcept;

  // Connections opened so far, and those released off their thread.
  std::int64_t opened() const { return opened_.load(); }
  std::int64_t released_off_thread() const { return off_thread_.load(); }

 private:
  std::unique_ptr<common::sqlite::Connection> conn_;
  std::thread::id owner_;
  std::optional<DbStamp> stamp_;
  std::optional<engine::TrainingParams> params_;  // in force; none until first read
  std::atomic<std::int64_t> opened_{0};
  std::atomic<std::int64_t> off_thread_{0};
};

}  // namespace trv::bridge
