/*
 * Keeps one background thread that makes passes over the active master database. Callers raise a
 * generation number under the mutex and wake the thread, which makes one pass for the number it
 * finds, so requests arriving during a pass fold into a single further one. A pass checks or
 * rewrites the performance cache, the loop answers the waiting queries, and the workout stage
 * follows only if nothing newer was asked for. Stopping is cooperative: long steps look at the
 * pass's stop flag and the job holder between pieces of work. Callbacks and pushes run without the
 * mutex, because the code they reach may need it again.
 */
#include "bridge/factor_build.hpp"

#include <algorithm>
#include <utility>

#include "bridge/crash_hooks.hpp"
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

// No thread starts here; the first request that ask() accepts starts it.
FactorBuilder::FactorBuilder(SourceLinks links, SourceWorker& core, std::function<void(const FactorRequest&)> requeue,
                             Hook build_hook, Hook trn_hook)
    : links_(links),
      core_(core),
      requeue_(std::move(requeue)),
      build_hook_(std::move(build_hook)),
      trn_(links.jobs, std::move(trn_hook)) {}

// Joins the thread before any member goes away, since loop() uses nearly all of them.
FactorBuilder::~FactorBuilder() { close(); }

bool FactorBuilder::schedule(const fs::path& db_path, std::optional<engine::TrainingParams> training) {
  {
    std::lock_guard lock(lock_);
    // An empty path leaves the one noted earlier.
    if (!db_path.empty()) db_path_ = db_path;
  }
  return ask(std::nullopt, std::move(training), false);
}

bool FactorBuilder::wait_for_pass(const FactorRequest& request) {
  // Pushed before the query joins the waiting list: a pass that ends at
  // once must not answer ahead of it and leave the popup preparing.
  push_preparing(request.token, true);
  return ask(request, request.training, false);
}

bool FactorBuilder::refresh_workouts(std::optional<engine::TrainingParams> training) {
  return ask(std::nullopt, std::move(training), true);
}

bool FactorBuilder::ask(std::optional<FactorRequest> waiting, std::optional<engine::TrainingParams> training,
                        bool refresh) {
  std::lock_guard lock(lock_);
  if (closed_) return false;
  const bool queued = waiting.has_value();
  if (waiting) waiting_.push_back(std::move(*waiting));
  // Compared before the next line overwrites the stored parameters. No parameters given counts as
  // the same.
  const bool same = !training || training == trn_params_;
  if (training) trn_params_ = std::move(training);
  // The workout cache is being made for these parameters: once more after it.
  if (refresh && trn_running_ && same) {
    // The generation stays as it is, because trn_boundary would take a newer one as a reason to
    // abandon the build in progress. loop() raises it once that build has ended. Different
    // parameters do go on to raise it below, and so cut the old build short.
    trn_again_ = true;
    return true;
  }
  // Raised even while a pass runs: loop() then sees that its number is out of date and goes round
  // again.
  ++generation_;
  running_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = platform::start_named_thread(std::string(FACTOR_BUILD_THREAD), [this] { loop(); });
    } catch (...) {
      running_ = false;
      // The lock has been held since the push, so the last entry is still this call's query. It
      // must go, as the false returned here tells the caller that no pass will answer it.
      if (queued) waiting_.pop_back();
      record_exception(KIND_THREAD, std::current_exception());
      return false;
    }
  }
  wake_.notify_all();
  return true;
}

bool FactorBuilder::stop() {
  std::lock_guard lock(lock_);
  if (!running_ || !stop_) return false;
  // The flag belongs to one pass, so a later pass starts with a fresh one. The wake-up after it
  // cuts short a wait for another job, which could otherwise last up to BUILD_POLL.
  stop_->store(true);
  wake_.notify_all();
  return true;
}

void FactorBuilder::close() {
  std::thread builder;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    if (stop_) stop_->store(true);
    // Moved out under the lock but joined after it is released, because loop() needs the lock to
    // see closed_ and leave. A second call finds an empty thread and joins nothing; ask() refuses
    // once closed_ is set, so no new thread can appear.
    builder = std::move(thread_);
    wake_.notify_all();
  }
  if (builder.joinable()) builder.join();
}

FactorBuilder::Counters FactorBuilder::counters() const {
  // Read one after another without the lock, so a pass ending in between may show in one number
  // and not yet in the next.
  return Counters{passes_.load(), built_.load(), trn_stages_.load(), trn_built_.load()};
}

std::string FactorBuilder::last_build() const {
  std::lock_guard lock(lock_);
  return last_build_;
}

std::string FactorBuilder::last_trn() const {
  std::lock_guard lock(lock_);
  return last_trn_;
}

void FactorBuilder::loop() {
  std::int64_t seen = 0;
  for (;;) {
    std::int64_t g = 0;
    Stop stop;
    {
      std::unique_lock lock(lock_);
      // The predicate compares numbers rather than trusting the wake-up, so a request made while a
      // pass was running is not lost. With seen at 5 and three requests since, generation_ is 8
      // and one pass serves all three.
      wake_.wait(lock, [&] { return closed_ || generation_ != seen; });
      if (closed_) {
        running_ = false;
        return;
      }
      g = seen = generation_;
      stop = stop_ = std::make_shared<std::atomic<bool>>(false);
    }
    std::string result;
    try {
      result = perf_pass(stop);
    } catch (...) {
      record_exception(KIND_THREAD, std::current_exception());
      core_.fail(std::current_exception());
      // An exception ends the pass, not the thread. The word is neither stopped nor discarded, so
      // the waiting queries get an error below instead of waiting on.
      result = BUILD_ERROR;
    }
    ++passes_;
    if (result == BUILD_BUILT) ++built_;
    std::vector<FactorRequest> answer;
    std::optional<engine::TrainingParams> second;  // the workout parameters of the second stage
    {
      std::lock_guard lock(lock_);
      last_build_ = result;
      // These two words say nothing about the cache, so the queries stay in the list. If a newer
      // generation is already there, it brings the next pass by itself.
      if (result == BUILD_STOPPED || result == BUILD_DISCARDED) {
        // The queries wait on: one more pass follows for them.
        if (!waiting_.empty() && generation_ == g && !closed_) ++generation_;
      } else {
        // Takes every query in the list, including those that joined while the pass ran.
        answer.swap(waiting_);
      }
      if (closed_) answer.clear();
      const bool restart = !closed_ && generation_ != g;
      // The workout stage needs a whole performance cache and no newer request. When a restart is
      // due it is skipped, as the next pass reaches this point with the parameters stored by then.
      if (!restart && !closed_ && (result == BUILD_BUILT || result == BUILD_FRESH) && trn_params_) {
        second = trn_params_;
        trn_running_ = true;
        trn_again_ = false;
      }
      // Set before the lock is released, so stop() still works between the two stages.
      running_ = restart || second;
    }
    answer_waiting(answer, result);
    if (!second) continue;
    std::string made;
    try {
      // Shares the stop flag with the first stage. The last argument is true only after a fresh
      // pass, the case in which perf_write did not read the master file through.
      made = trn_stage(stop, g, *second, result == BUILD_FRESH);
    } catch (...) {
      record_exception(KIND_THREAD, std::current_exception());
      core_.fail(std::current_exception());
      made = BUILD_ERROR;
    }
    std::lock_guard lock(lock_);
    trn_running_ = false;
    last_trn_ = made;
    ++trn_stages_;
    if (made == BUILD_BUILT) ++trn_built_;
    const bool again = std::exchange(trn_again_, false);
    const bool restart = !closed_ && (generation_ != g || again);
    // Asked for again with nothing else new: a pass of its own follows.
    if (restart && generation_ == g) ++generation_;
    running_ = restart;
  }
}

// Called without the lock, which leaves the requeue callback free to ask this builder for another
// pass.
void FactorBuilder::answer_waiting(const std::vector<FactorRequest>& waiting, const std::string& result) {
  for (const FactorRequest& q : waiting) {
    if (result == BUILD_BUILT || result == BUILD_FRESH) {
      requeue_(q);  // a request not taken has pushed its own answer
      continue;
    }
    // Only these words go to the query as they are; any other failure is reported as the general
    // error.
    const bool known = result == BUILD_WAL_PENDING || result == BUILD_NO_DB || result == BUILD_VOID_FOUND ||
                       result == BUILD_WRITE_FAILED;
    const std::string reason = known ? result : std::string(BUILD_ERROR);
    core_.push(error_event(q.token, reason, reason_text(reason)));
  }
}

// --- the performance cache ----------------------------------------------------------

bool FactorBuilder::boundary(const Stop& stop) {
  if (build_hook_) {
    std::int64_t done = 0;
    {
      // The count is copied out so that the hook runs without the lock.
      std::lock_guard lock(lock_);
      done = progress_.done;
    }
    build_hook_(done);
  }
  const auto stopped = [&] { return stop->load() || blocking(links_.jobs); };
  if (stopped()) return true;
  if (holder_of(links_.jobs) == JOB_RUN) {
    {
      std::lock_guard lock(lock_);
      progress_.paused = true;
    }
    // Forced past the once-a-second limit, so that the waiting queries learn of the pause at once.
    push_preparing_all(true);
    while (holder_of(links_.jobs) == JOB_RUN && !stop->load()) {
      std::unique_lock lock(lock_);
      // A stop request wakes this wait, but the end of the other job does not, so the holder is
      // looked at again after each BUILD_POLL.
      wake_.wait_for(lock, BUILD_POLL, [&] { return stop->load(); });
    }
    std::lock_guard lock(lock_);
    progress_.paused = false;
  }
  // Asked again because a blocking job may have taken over while the build was paused.
  return stopped();
}

void FactorBuilder::push_preparing(std::int64_t token, bool with_progress) {
  BuildProgress p;
  {
    std::lock_guard lock(lock_);
    // Works on a copy, so the event is built and pushed without the lock.
    p = progress_;
  }
  core_.push(preparing_event(token, p, with_progress));
}

void FactorBuilder::push_preparing_all(bool force) {
  std::vector<std::int64_t> tokens;
  {
    std::lock_guard lock(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_push_ < PREPARING_EVERY) return;
    last_push_ = now;
    for (const FactorRequest& q : waiting_) tokens.push_back(q.token);
  }
  // The tokens were copied because push_preparing takes the same mutex, and locking it twice on
  // one thread would deadlock.
  for (const std::int64_t t : tokens) push_preparing(t, true);
}

void FactorBuilder::note_rows(std::int64_t added, std::chrono::steady_clock::time_point start) {
  std::lock_guard lock(lock_);
  progress_.done += added;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  const std::int64_t left = std::max<std::int64_t>(0, progress_.total - progress_.done);
  // Time left is time spent times rows left over rows done: 250 of 1000 rows in 5 seconds gives 5
  // * 750 / 250 = 15 seconds. The product needs 128 bits, since an hour in nanoseconds times 5
  // million rows is 1.8e19, beyond the 64-bit limit of about 9.2e18. With no rows done there is no
  // estimate.
  progress_.sec = progress_.done > 0 ? std::optional<std::int64_t>(static_cast<std::int64_t>(
                                           static_cast<__int128>(ns) * left / progress_.done / 1000000000))
                                     : std::nullopt;
}

std::string FactorBuilder::perf_pass(const Stop& stop) {
  remove_cache_leftovers();
  {
    std::lock_guard lock(lock_);
    progress_ = BuildProgress{};
  }
  // A set-up or an update first: wait for its end.
  while (blocking(links_.jobs)) {
    if (stop->load()) return std::string(BUILD_STOPPED);
    std::unique_lock lock(lock_);
    wake_.wait_for(lock, BUILD_POLL, [&] { return stop->load(); });
  }
  if (stop->load()) return std::string(BUILD_STOPPED);
  const fs::path master = active_master();
  std::error_code ec;
  if (!fs::is_regular_file(master, ec)) return std::string(BUILD_NO_DB);
  const fs::path wal = master.string() + "-wal";
  // A non-empty write-ahead log may hold pages not yet in the main file, so no cache is made from
  // it now. The last test matters if the log vanishes between the calls: file_size then returns
  // the largest integer, which would pass as above 0.
  if (fs::exists(wal, ec) && fs::file_size(wal, ec) > 0 && !ec) return std::string(BUILD_WAL_PENDING);
  const json identity = master_identity(master);
  const fs::path cache = factor_cache_path(master);
  // An empty verdict means that nothing differs, so the file can stay. Any word leads to a full
  // rewrite.
  if (fs::exists(cache, ec) && !cache_verdict(cache, identity)) return std::string(BUILD_FRESH);
  return perf_write(stop, master, identity);
}

// Fills a temporary file attached to the connection that reads the master, then renames it over
// the cache. Until the rename an older cache stays in place, so every early return leaves it
// untouched.
std::string FactorBuilder::perf_write(const Stop& stop, const fs::path& master, const json& identity) {
  const fs::path cache = factor_cache_path(master);
  // Compared again just before the file is finished, to notice a master that changed while it was
  // being read.
  const std::optional<DbStamp> stamp0 = read_stamp(master);

  if (!warm_file(master, [&] { return boundary(stop); })) return std::string(BUILD_STOPPED);

  sq::Connection conn = builder_connection(master);
  engine::create_condition_views(conn);
  std::vector<std::string> ids;
  for (const auto& row : sq::query_all(conn, factor::build_race_ids_sql())) ids.push_back(std::get<std::string>(row.at(0)));
  const auto chunks = factor::chunk_ranges(ids, FACTOR_BUILD_CHUNK_RACES);
  if (boundary(stop)) return std::string(BUILD_STOPPED);

  bool interrupted = false;
  std::int64_t total = 0;
  try {
    // The count is one long statement with no chunk boundary inside, so SQLite calls back during
    // it and a true result aborts it. The flag then tells a requested stop from a real failure, as
    // both arrive as the same error.
    conn.set_progress_handler(FACTOR_COUNT_PROGRESS_N, [&] {
      interrupted = stop->load() || blocking(links_.jobs);
      return interrupted;
    });
    total = std::get<std::int64_t>(*sq::query_scalar(conn, factor::population_rows_sql()));
    conn.set_progress_handler(0, {});
  } catch (const common::Error&) {
    // Removed on this way out too, or the handler would go on interrupting later statements.
    conn.set_progress_handler(0, {});
    if (interrupted) return std::string(BUILD_STOPPED);
    return std::string(BUILD_WRITE_FAILED);
  }
  if (boundary(stop)) return std::string(BUILD_STOPPED);
  {
    std::lock_guard lock(lock_);
    progress_.total = total;
  }

  CacheWrite out(conn, FACTOR_WRITE_ALIAS, cache);
  const auto discard = [&] { out.discard(); };
  const auto start = std::chrono::steady_clock::now();
  try {
    out.attach();
    conn.exec(factor::perf_create_sql(FACTOR_WRITE_ALIAS));
    sq::Statement void_count = conn.prepare(factor::void_races_sql());
    sq::Statement insert = conn.prepare(factor::perf_insert_sql(FACTOR_WRITE_ALIAS));
    for (const auto& [first, last, n] : chunks) {
      if (boundary(stop)) {
        discard();
        return std::string(BUILD_STOPPED);
      }
      void_count.reset();
      void_count.bind(1, first).bind(2, last);
      // Checked before the chunk is inserted, with the same bounds as the insert. One hit gives up
      // the whole file, chunks already written included.
      if (void_count.step() && void_count.column_int64(0) > 0) {
        void_count.reset();
        discard();
        return std::string(BUILD_VOID_FOUND);
      }
      // Ends the stepped SELECT, and with it its read, before the write transaction opens.
      void_count.reset();
      sq::Transaction tx(conn);
      insert.reset();
      insert.bind(1, first).bind(2, last);
      insert.run();
      // Read straight after the insert, because it reports the rows of the latest change on the
      // connection.
      const std::int64_t added = conn.changes();
      tx.commit();
      note_rows(added, start);
      push_preparing_all(false);
    }
    if (boundary(stop)) {
      discard();
      return std::string(BUILD_STOPPED);
    }
    // The last look before the marks are written. A discarded build is not answered as a failure:
    // loop() makes another pass if queries are waiting.
    if (blocking(links_.jobs) || read_stamp(master) != stamp0) {
      discard();
      return std::string(BUILD_DISCARDED);
    }
    // Shape and row count are read back from the table just written, not taken from the plan, as
    // cache_verdict compares them with the file itself.
    const json info = engine::cache_table_info(conn, FACTOR_WRITE_ALIAS, factor::PERF_TABLE);
    json columns = json::array();
    for (const json& row : info) columns.push_back(row.at(1));
    const std::string out_table = sq::quote_identifier(FACTOR_WRITE_ALIAS) + "." + sq::quote_identifier(factor::PERF_TABLE);
    const std::int64_t n_rows = std::get<std::int64_t>(*sq::query_scalar(conn, "SELECT COUNT(*) FROM " + out_table));
    std::vector<std::pair<std::string, std::string>> marks = {
        {"format", std::to_string(FACTOR_CACHE_FORMAT)},
        {"version", std::to_string(FACTOR_CACHE_VERSION)},
        {"k", std::to_string(factor::K_WEIGHT)}};
    for (auto& mark : source_marks(identity)) marks.push_back(std::move(mark));
    marks.insert(marks.end(), {{"columns", engine::cache_meta_json(columns)},
                               {"table_info", engine::cache_meta_json(info)},
                               {"n_rows", std::to_string(n_rows)},
                               {"created_at", engine::utc_stamp_now()}});
    // Written last, so a file cut off earlier has no marks and cannot pass cache_verdict.
    out.write_marks(marks);
    // The file must be closed by SQLite before it takes its final name.
    out.detach();
    fs::rename(out.temp(), cache);
    // Makes the rename itself durable; flushing the file does not cover its directory entry.
    common::fsync_directory(cache.parent_path());
    return std::string(BUILD_BUILT);
  } catch (const common::Error&) {
    discard();
    return std::string(BUILD_WRITE_FAILED);
  } catch (const fs::filesystem_error&) {
    discard();
    return std::string(BUILD_WRITE_FAILED);
  }
}

// --- the workout-last cache ---------------------------------------------------------

bool FactorBuilder::trn_boundary(const Stop& stop, std::int64_t g) {
  // Reads members guarded by the lock, so it may be called only with the lock held. The condition
  // variable holds it when it calls the predicate below.
  const auto over = [&] { return stop->load() || generation_ != g || closed_; };
  const auto halted = [&] {
    {
      std::lock_guard lock(lock_);
      if (over()) return true;
    }
    return blocking(links_.jobs);
  };
  if (halted()) return true;
  while (holder_of(links_.jobs) == JOB_RUN) {
    std::unique_lock lock(lock_);
    // A stop, a close or a newer generation ends the wait early with true. A plain timeout gives
    // false and the holder is read again.
    if (wake_.wait_for(lock, BUILD_POLL, over)) return true;
  }
  return halted();
}

std::string FactorBuilder::trn_stage(const Stop& stop, std::int64_t g, const engine::TrainingParams& training,
                                     bool warm) {
  TrnCacheBuild::Checks checks;
  checks.halted = [&] { return trn_boundary(stop, g); };
  // Looks at the request alone, without the stop flag or the job holder, so it can tell a
  // superseded build from a halted one.
  checks.moved_on = [&] {
    std::lock_guard lock(lock_);
    return trn_params_ != training || generation_ != g;
  };
  return trn_.run(training, warm, checks);
}

}  // namespace trv::bridge
