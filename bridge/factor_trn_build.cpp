/*
 * Builds the workout-last cache by evaluating the workout views over all races and writing their
 * rows to a temporary file that replaces the cache. Reader threads, each with its own connection,
 * evaluate the views chunk by chunk, while the builder's thread takes the chunks in order and is
 * the one that writes. Before the marks are written, the build checks that it was not halted and
 * that the database is unchanged; otherwise the file is thrown away. The result is a word for the
 * outcome.
 */
#include "bridge/factor_trn_build.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/crash_hooks.hpp"
#include "bridge/factor_build.hpp"
#include "bridge/factor_cache.hpp"
#include "common/files.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_cache.hpp"
#include "engine/source/derived_views.hpp"
#include "platform/threads.hpp"
#include "screens/popup/factor_sql.hpp"

namespace trv::bridge {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
namespace factor = screens::factor;
using common::json;

namespace {

// Each workout view's chunks are read by this many threads at once: the
// views' lookup per runner is what the stage spends its time on.
constexpr std::size_t VIEW_READERS = 2;

// The rows of one workout view for every `stride`-th chunk from `first` on,
// in order, read on a thread and a read-only connection of its own, at most
// two chunks ahead: the views are evaluated side by side (each by
// VIEW_READERS readers) while the builder writes what they gave.
class ViewRows {
 public:
  using Rows = std::vector<std::vector<sq::Value>>;
  using Chunks = std::vector<std::tuple<std::string, std::string, std::int64_t>>;

  ViewRows(fs::path master, engine::TrainingParams training, std::string view, std::string template_sha256,
           const Chunks& chunks, std::size_t first, std::size_t stride)
      : master_(std::move(master)),
        training_(training),
        view_(std::move(view)),
        template_(std::move(template_sha256)) {
    // With five chunks, `first` 1 and `stride` 2, this reader gets chunks 1 and 3. The list must
    // be complete before the thread starts, as run() reads it without the lock.
    for (std::size_t c = first; c < chunks.size(); c += stride) chunks_.push_back(chunks[c]);
    thread_ = platform::start_named_thread(std::string(FACTOR_VIEW_THREAD), [this] { run(); });
  }
  ViewRows(const ViewRows&) = delete;
  ViewRows& operator=(const ViewRows&) = delete;
  // Setting `quit_` ends a reader that waits for room as well as one inside a query, which the
  // progress handler interrupts. The join comes before the members the thread uses are destroyed.
  ~ViewRows() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The next chunk's rows; the reader's failure raised again.
  Rows take() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !ready_.empty() || failed_ || ended_; });
    // Chunks already read are handed out before a failure is raised. The LookupError meets a
    // caller that takes more often than the reader has chunks.
    if (ready_.empty()) {
      if (failed_) std::rethrow_exception(failed_);
      throw common::LookupError("no more rows of " + view_);
    }
    Rows rows = std::move(ready_.front());
    ready_.pop_front();
    // Wakes the reader, which may be waiting for room in the queue.
    wake_.notify_all();
    return rows;
  }

 private:
  static constexpr std::size_t AHEAD = 2;

  void run() {
    try {
      sq::Connection conn = builder_connection(master_);
      // The views are temporary and belong to one connection, so every reader has to create them
      // for itself.
      engine::create_condition_views(conn, training_);
      // The same views as those the builder's digest names.
      if (trn_template_digest(conn) != template_) throw common::ValueError("workout views differ from the template");
      // SQLite calls this handler on this thread during step(), and a true result interrupts the
      // query. As it locks `mutex_`, the lock must not be held while the statement runs.
      conn.set_progress_handler(FACTOR_COUNT_PROGRESS_N, [this] {
        std::lock_guard lock(mutex_);
        return quit_;
      });
      sq::Statement st =
          conn.prepare("SELECT * FROM temp." + sq::quote_identifier(view_) + " WHERE race_id BETWEEN ?1 AND ?2");
      for (const auto& [first, last, n] : chunks_) {
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [&] { return quit_ || ready_.size() < AHEAD; });
          if (quit_) break;
        }
        Rows rows;
        st.reset();
        st.bind(1, first).bind(2, last);
        while (st.step()) rows.push_back(st.row_values());
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(rows));
        wake_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      // After `quit_` the exception is usually the interrupted query, and nobody will call take()
      // again, so it is dropped.
      if (!quit_) failed_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    wake_.notify_all();
  }

  const fs::path master_;
  const engine::TrainingParams training_;
  const std::string view_, template_;
  Chunks chunks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Rows> ready_;
  bool quit_ = false, ended_ = false;
  std::exception_ptr failed_;
  std::thread thread_;
};

}  // namespace

TrnCacheBuild::TrnCacheBuild(std::shared_ptr<JobLock> jobs, std::function<void(std::int64_t)> hook)
    : jobs_(std::move(jobs)), hook_(std::move(hook)) {}

// Failures of SQLite and of the file system become a result word; other exceptions pass to the
// caller. A reader's failure arrives here too, raised again by take().
std::string TrnCacheBuild::run(const engine::TrainingParams& training, bool warm, const Checks& checks) const {
  try {
    return write(training, warm, checks);
  } catch (const sq::SqliteError&) {
    return std::string(BUILD_WRITE_FAILED);
  } catch (const common::FileSystemError&) {
    return std::string(BUILD_WRITE_FAILED);
  } catch (const fs::filesystem_error&) {
    return std::string(BUILD_WRITE_FAILED);
  }
}

std::string TrnCacheBuild::write(const engine::TrainingParams& training, bool warm, const Checks& checks) const {
  const fs::path master = active_master();
  std::error_code ec;
  if (!fs::is_regular_file(master, ec)) return std::string(BUILD_NO_DB);
  sq::Connection conn = builder_connection(master);
  if (!has_workout_tables(conn)) return std::string(BUILD_NO_TABLE);
  if (checks.halted()) return std::string(BUILD_STOPPED);
  engine::create_condition_views(conn, training);
  const std::optional<std::string> template_sha256 = trn_template_digest(conn);
  if (!template_sha256) return std::string(BUILD_NO_TABLE);
  const json identity = master_identity(master);
  const fs::path cache = trn_cache_path(master);
  // No verdict means that every check passed, so the existing file is kept and the build ends
  // before the costly reads.
  if (fs::exists(cache, ec) && !trn_verdict(cache, identity, training, *template_sha256)) return std::string(BUILD_FRESH);
  const std::optional<DbStamp> stamp0 = read_stamp(master);
  if (warm && !warm_file(master, checks.halted)) return std::string(BUILD_STOPPED);
  std::vector<std::string> ids;
  // The order matters: each chunk is read as a range from its first to its last race_id, so the
  // ids have to be sorted before they are cut into chunks.
  for (const auto& row : sq::query_all(conn, "SELECT race_id FROM main.races ORDER BY race_id")) {
    ids.push_back(std::get<std::string>(row.at(0)));
  }
  const auto chunks = factor::chunk_ranges(ids, FACTOR_BUILD_CHUNK_RACES);

  CacheWrite written(conn, FACTOR_TRN_WRITE_ALIAS, cache);
  const std::string& out = written.schema();
  const auto discard = [&] { written.discard(); };
  try {
    written.attach();
    std::vector<sq::Statement> inserts;
    {
      sq::Transaction tx(conn);
      for (const std::string& source : factor::TRN_SOURCES) {
        const std::string table = sq::quote_identifier(trn_table(source));
        conn.exec(factor::trn_table_sql(out + "." + table, source));
        std::string marks;
        // One placeholder for each column of the table just created: three columns give "?, ?, ?".
        for (std::size_t i = 0; i < engine::cache_table_info(conn, FACTOR_TRN_WRITE_ALIAS, trn_table(source)).size(); ++i) {
          marks += i ? ", ?" : "?";
        }
        inserts.push_back(conn.prepare("INSERT INTO " + out + "." + table + " VALUES (" + marks + ")"));
      }
      tx.commit();
    }
    // Reader k * VIEW_READERS + r reads the chunks c with c % VIEW_READERS == r of view k.
    std::vector<std::unique_ptr<ViewRows>> readers;
    for (const std::string& source : factor::TRN_SOURCES) {
      for (std::size_t r = 0; r < VIEW_READERS; ++r) {
        readers.push_back(std::make_unique<ViewRows>(master, training, trn_table(source), *template_sha256, chunks, r,
                                                     VIEW_READERS));
      }
    }
    // Chunk c comes from reader c % VIEW_READERS of each view, and each reader delivers its own
    // chunks in order. For view 1 and chunk 3 that is readers[1 * 2 + 1], whose second take()
    // returns chunk 3 after chunk 1.
    std::int64_t done = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      if (hook_) hook_(done);
      if (checks.halted()) {
        readers.clear();
        discard();
        return std::string(BUILD_STOPPED);
      }
      // One transaction holds the rows of a chunk for all the tables.
      sq::Transaction tx(conn);
      for (std::size_t k = 0; k < inserts.size(); ++k) {
        for (const std::vector<sq::Value>& row : readers[k * VIEW_READERS + c % VIEW_READERS]->take()) {
          sq::Statement& insert = inserts[k];
          insert.reset();
          for (std::size_t i = 0; i < row.size(); ++i) insert.bind(static_cast<int>(i) + 1, row[i]);
          insert.run();
        }
      }
      tx.commit();
      ++done;
    }
    // The readers are joined and the inserts finalized here, so that no statement still refers to
    // the attached file when it is detached.
    readers.clear();
    inserts.clear();
    if (hook_) hook_(done);
    // Checked once more because a halt during the last chunk would not be seen by the loop.
    if (checks.halted()) {
      discard();
      return std::string(BUILD_STOPPED);
    }
    // The marks will name the database as identified at the start. If its stamp differs by now,
    // the rows may come from another state of the file and must not be published under that
    // identity.
    if (checks.moved_on() || blocking(jobs_) || read_stamp(master) != stamp0) {
      discard();
      return std::string(BUILD_DISCARDED);
    }
    // The shape is read back from the tables just written, so the marks describe what the file
    // really holds.
    const TrnShape shape = trn_shape(conn, FACTOR_TRN_WRITE_ALIAS);
    std::vector<std::pair<std::string, std::string>> marks = {
        {"format", std::to_string(FACTOR_TRN_FORMAT)},
        {"version", std::to_string(FACTOR_TRN_VERSION)},
        {"template_sha256", *template_sha256},
        {"training_params", engine::canonical_text(training)}};
    for (auto& mark : source_marks(identity)) marks.push_back(std::move(mark));
    marks.insert(marks.end(), {{"columns", engine::cache_meta_json(shape.columns)},
                               {"table_info", engine::cache_meta_json(shape.table_info)},
                               {"n_rows", engine::cache_meta_json(shape.n_rows)},
                               {"created_at", engine::utc_stamp_now()}});
    // The marks go in after all the rows, and the file is detached before the move, so what is
    // renamed is complete and no longer open on this connection.
    written.write_marks(marks);
    written.detach();
    // A failed move is noted; the pass counts as stopped.
    fs::rename(written.temp(), cache, ec);
    if (ec) {
      record_exception(KIND_THREAD, std::make_exception_ptr(common::FileSystemError(
                                        "cannot replace " + cache.string() + ": " + ec.message())));
      discard();
      return std::string(BUILD_STOPPED);
    }
    // Syncing the folder makes the rename itself durable, so it has to follow the move.
    common::fsync_directory(cache.parent_path());
    return std::string(BUILD_BUILT);
  } catch (...) {
    // Unwinding has already joined the readers and destroyed the inserts and any open transaction
    // object, as they are local to the try block; `written` lives outside it and can still clean
    // up.
    discard();
    throw;
  }
}

}  // namespace trv::bridge
