#pragma once
// Moves a database's write-ahead log into the database file on a thread of
// its own, so that the writer goes on with its next load while the pages of
// the last one are copied and put on disk. Whatever must not come before
// that (a ledger that says a window is in) is queued behind it.
//
// Readers open the database file immutable: they see what the checkpoints
// have moved in, never the log. The writer's commits need not wait for the
// disk; the checkpoint syncs the log before it copies and the file after.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "common/sqlite.hpp"

namespace trv::jvfetch {

class WalCheckpointer {
 public:
  // Opens its own connection to `db`, which is in write-ahead-log mode.
  explicit WalCheckpointer(const std::filesystem::path& db);
  // Settles, empties the log and closes; failures are dropped (finish()
  // reports them).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Runs `then` on the checkpointer's thread once everything committed
  // before this call is in the database file. After a failed checkpoint
  // nothing queued runs any more.
  void after_checkpoint(std::function<void()> then);
  // Waits until everything queued has run; rethrows the first failure.
  // Every frame of the log is in the database file then, so the writer's
  // next write starts the log over.
  void settle();
  // settle(), then empties the log (nothing left in it for a reader to
  // miss) and closes the connection; rethrows the first failure.
  void finish();
  // The bytes of the log's frames at the last checkpoint: the frames the
  // writer has committed since the log last started over.
  std::int64_t log_bytes() const { return log_bytes_.load(); }

 private:
  void work();
  // Copies every committed frame into the database file and syncs it.
  void checkpoint_all();

  common::sqlite::Connection con_;
  std::int64_t frame_bytes_ = 0;
  std::atomic<std::int64_t> log_bytes_{0};
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace trv::jvfetch
