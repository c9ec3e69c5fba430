#include "tools/jvfetch/wal_checkpointer.hpp"

#include <algorithm>
#include <chrono>

#include "platform/threads.hpp"

namespace trv::jvfetch {

namespace sq = common::sqlite;

namespace {

// How long a checkpoint that a reader held back waits before it tries again.
constexpr std::chrono::milliseconds kRetryAfter{20};

// A frame of the log: a header of 24 bytes and a page.
constexpr std::int64_t kFrameHeader = 24;

}  // namespace

WalCheckpointer::WalCheckpointer(const std::filesystem::path& db) : con_(db, sq::OpenMode::ReadWrite) {
  const auto page = sq::query_scalar(con_, "PRAGMA page_size");
  frame_bytes_ = kFrameHeader + (page && std::holds_alternative<std::int64_t>(*page) ? std::get<std::int64_t>(*page) : 0);
  thread_ = platform::start_named_thread("trv-checkpoint", [this] { work(); });
}

WalCheckpointer::~WalCheckpointer() {
  try {
    finish();
  } catch (...) {
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::after_checkpoint(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(then));
  }
  wake_.notify_all();
}

void WalCheckpointer::settle() {
  after_checkpoint([] {});
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  if (failure_) std::rethrow_exception(failure_);
  log_bytes_ = 0;
}

void WalCheckpointer::finish() {
  settle();
  std::lock_guard lock(mutex_);
  if (!con_.is_open()) return;
  con_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  con_.close();
}

void WalCheckpointer::work() {
  for (;;) {
    std::function<void()> then;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      then = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // Everything queued behind a failure is dropped: it would say that
    // something is in the database file that may not be.
    bool failed;
    {
      std::lock_guard lock(mutex_);
      failed = failure_ != nullptr;
    }
    if (!failed) {
      try {
        checkpoint_all();
        then();
      } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
      }
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    idle_.notify_all();
  }
}

void WalCheckpointer::checkpoint_all() {
  // Passive: the writer goes on meanwhile. It copies the frames of every
  // commit so far, unless a reader still reads an older state of the file.
  for (;;) {
    auto st = con_.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    if (!st.step()) return;
    const std::int64_t log = st.column_int64(1), moved = st.column_int64(2);
    log_bytes_ = std::max<std::int64_t>(log, 0) * frame_bytes_;
    if (log < 0 || moved >= log) return;
    st.reset();
    std::this_thread::sleep_for(kRetryAfter);
  }
}

}  // namespace trv::jvfetch
