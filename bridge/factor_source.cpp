#include "bridge/factor_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "bridge/crash_hooks.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "engine/backtest/population.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/bets/bets.hpp"
#include "engine/bets/evaluate.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/index/index_attach.hpp"
#include "engine/index/index_files.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_cache.hpp"
#include "engine/source/derived_views.hpp"
#include "platform/threads.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/editor/factor_rule.hpp"
#include "screens/editor/remain_sql.hpp"
#include "screens/editor/score_model.hpp"
#include "screens/popup/factor_columns.hpp"
#include "screens/popup/factor_popup.hpp"
#include "screens/popup/factor_sql.hpp"
#include "screens/popup/factor_tree.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::bridge {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
namespace factor = screens::factor;
namespace w = screens::wording;
using common::json;
using common::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view PREV_SUFFIX = ".prev_resolution.sqlite";

fs::path active_master() { return screens::db_facts::active_master_db().path; }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The database identity: the hash chain's head for an archive database,
// else the file's SHA-256 (from the sidecar when the file is unchanged).
json master_identity(const fs::path& path) {
  const fs::path folder = screens::workdir::cache_identity_dir();
  if (std::optional<sq::Connection> archive = engine::open_archive_ro(path)) {
    return engine::chain_identity(path, *archive, {}, false, folder);
  }
  return engine::cached_file_identity(path, {}, false, folder);
}

std::string stamp_text(const std::optional<DbStamp>& s) {
  return s ? s->path + "|" + std::to_string(s->size) + "|" + std::to_string(s->mtime_ns) : "-";
}

bool blocking(const std::shared_ptr<JobLock>& jobs) { return jobs && blocks_reading(jobs->holder()); }
std::optional<std::string> holder_of(const std::shared_ptr<JobLock>& jobs) {
  return jobs ? jobs->holder() : std::nullopt;
}

const engine::ColumnMeta& catalogue() {
  static const engine::ColumnMeta meta = engine::load();
  return meta;
}

// A pass ended early: its reason word.
struct PassEnd {
  std::string_view result;
};

std::string temp_name(const fs::path& cache) {
  return cache.string() + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(::gettid());
}

std::string bound_text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Binds the parameters of a query in order.
void bind_all(sq::Statement& st, const json& params) {
  int i = 1;
  for (const json& p : params) {
    if (p.is_string()) {
      st.bind(i++, p.get<std::string>());
    } else if (p.is_number_integer()) {
      st.bind(i++, p.get<std::int64_t>());
    } else if (p.is_boolean()) {
      st.bind(i++, std::int64_t{p.get<bool>() ? 1 : 0});
    } else if (p.is_number_float()) {
      st.bind(i++, p.get<double>());
    } else {
      st.bind(i++, nullptr);
    }
  }
}

// A statement's rows with their storage classes kept.
std::vector<factor::QueryRow> rows_of(sq::Connection& conn, const factor::SqlQuery& q) {
  sq::Statement st = conn.prepare(q.first);
  bind_all(st, q.second);
  std::vector<factor::QueryRow> out;
  while (st.step()) out.push_back(st.row_values());
  return out;
}

// A cache file being written: a temporary file beside it, attached under
// `alias` without a journal and synced only with its last commit (it is
// thrown away unless whole), then moved over the cache file.
class CacheWrite {
 public:
  CacheWrite(sq::Connection& conn, std::string_view alias, const fs::path& cache)
      : conn_(conn), schema_(sq::quote_identifier(alias)), temp_(temp_name(cache)) {}
  CacheWrite(const CacheWrite&) = delete;
  CacheWrite& operator=(const CacheWrite&) = delete;

  const std::string& schema() const { return schema_; }
  const fs::path& temp() const { return temp_; }
  void attach() {
    fs::create_directories(temp_.parent_path());
    std::error_code ec;
    fs::remove(temp_, ec);
    conn_.prepare("ATTACH DATABASE ? AS " + schema_).bind(1, sq::file_uri(temp_, sq::OpenMode::ReadWriteCreate)).run();
    attached_ = true;
    conn_.exec("PRAGMA " + schema_ + ".journal_mode = OFF");
    conn_.exec("PRAGMA " + schema_ + ".synchronous = OFF");
  }
  // The meta table with these marks, in the last commit (synced).
  void write_marks(const std::vector<std::pair<std::string, std::string>>& marks) {
    conn_.exec("PRAGMA " + schema_ + ".synchronous = FULL");
    const std::string meta = schema_ + "." + sq::quote_identifier(factor::META_TABLE);
    sq::Transaction tx(conn_);
    conn_.exec("CREATE TABLE " + meta + " (k TEXT PRIMARY KEY, v TEXT)");
    sq::Statement put = conn_.prepare("INSERT INTO " + meta + " (k, v) VALUES (?, ?)");
    for (const auto& [k, v] : marks) {
      put.reset();
      put.bind(1, k).bind(2, v);
      put.run();
    }
    tx.commit();
  }
  void detach() {
    conn_.exec("DETACH DATABASE " + schema_);
    attached_ = false;
  }
  // Rolled back, detached, and the temporary file gone with its journal.
  void discard() noexcept {
    try {
      if (conn_.in_transaction()) conn_.exec("ROLLBACK");
    } catch (const common::Error&) {
    }
    if (attached_) {
      try {
        detach();
      } catch (const common::Error&) {
      }
      attached_ = false;
    }
    std::error_code rm;
    fs::remove(temp_, rm);
    fs::remove(temp_.string() + "-journal", rm);
  }

 private:
  sq::Connection& conn_;
  std::string schema_;
  fs::path temp_;
  bool attached_ = false;
};

// Reads the whole file once, so that the chunked inserts that follow do not
// wait on random reads; false when `halted` stopped it. A file that cannot
// be read only ends the warming.
bool warm_file(const fs::path& path, const std::function<bool()>& halted) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(FACTOR_WARM_CHUNK_BYTES);
  while (in) {
    if (halted()) return false;
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  return true;
}

// Both workout tables, which the workout views read, are in the database.
bool has_workout_tables(sq::Connection& conn) {
  for (const std::string_view table : engine::TRAINING_SOURCE_TABLES) {
    if (!sq::query_scalar(conn, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?",
                          {std::string(table)})) {
      return false;
    }
  }
  return true;
}

// A reading connection of the builder: one pass in race order, where the
// page cache already holds the file and a mapping of it would count the
// whole file in the process's memory.
sq::Connection builder_connection(const fs::path& master) {
  sq::Connection conn = engine::open_snapshot_ro(master);
  engine::apply_read_pragmas(conn);
  conn.exec("PRAGMA mmap_size = 0");
  conn.exec("PRAGMA cache_size = -32768");
  return conn;
}

// Each workout view's chunks are read by this many threads at once: the
// views' lookup per runner is what the second stage spends its time on.
constexpr std::size_t VIEW_READERS = 2;

// The rows of one workout view for every `stride`-th chunk from `first` on,
// in order, read on a thread and a read-only connection of its own, at most
// two chunks ahead: the views are evaluated side by side (each by
// VIEW_READERS readers) while the builder writes what they gave.
class ViewRows {
 public:
  using Rows = std::vector<std::vector<sq::Value>>;
  using Chunks = std::vector<std::tuple<std::string, std::string, std::int64_t>>;

  ViewRows(fs::path master, json params, std::string view, std::string template_sha256, const Chunks& chunks,
           std::size_t first, std::size_t stride)
      : master_(std::move(master)), params_(std::move(params)), view_(std::move(view)), template_(std::move(template_sha256)) {
    for (std::size_t c = first; c < chunks.size(); c += stride) chunks_.push_back(chunks[c]);
    thread_ = platform::start_named_thread(std::string(FACTOR_VIEW_THREAD), [this] { run(); });
  }
  ViewRows(const ViewRows&) = delete;
  ViewRows& operator=(const ViewRows&) = delete;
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
    if (ready_.empty()) {
      if (failed_) std::rethrow_exception(failed_);
      throw common::LookupError("no more rows of " + view_);
    }
    Rows rows = std::move(ready_.front());
    ready_.pop_front();
    wake_.notify_all();
    return rows;
  }

 private:
  static constexpr std::size_t AHEAD = 2;

  void run() {
    try {
      sq::Connection conn = builder_connection(master_);
      engine::create_condition_views(conn, params_);
      // The same views as those the builder's digest names.
      if (trn_template_digest(conn) != template_) throw common::ValueError("workout views differ from the template");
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
      if (!quit_) failed_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    wake_.notify_all();
  }

  const fs::path master_;
  const json params_;
  const std::string view_, template_;
  Chunks chunks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Rows> ready_;
  bool quit_ = false, ended_ = false;
  std::exception_ptr failed_;
  std::thread thread_;
};

std::string reason_text(std::string_view reason) {
  if (reason == "population_empty") return std::string(w::FS_POPULATION_EMPTY);
  if (reason == "exclude_too_wide") return std::string(w::FS_EXCLUDE_TOO_WIDE);
  if (reason == "race_date") return std::string(w::FS_RACE_DATE_REQUIRED);
  if (reason == "superseded") return "";
  if (const auto text = w::FS_REASON.find(reason)) return std::string(*text);
  return std::string(*w::FS_REASON.find("error"));
}

}  // namespace

fs::path factor_cache_path(const fs::path& master) {
  std::string name = engine::derived_cache_path(master, screens::workdir::cache_derived_dir()).string();
  if (name.ends_with(PREV_SUFFIX)) name.resize(name.size() - PREV_SUFFIX.size());
  return name + std::string(FACTOR_CACHE_SUFFIX);
}

namespace {

// The marks of a cache file's derived_meta; a missing one raises.
class Marks {
 public:
  explicit Marks(sq::Connection& conn) {
    for (const auto& row : sq::query_all(conn, "SELECT k, v FROM " + sq::quote_identifier(factor::META_TABLE))) {
      const auto* k = std::get_if<std::string>(&row.at(0));
      const auto* v = std::get_if<std::string>(&row.at(1));
      if (k && v) marks_[*k] = *v;
    }
  }
  const std::string& operator()(const char* key) const {
    const auto it = marks_.find(key);
    if (it == marks_.end()) throw common::ValueError(std::string("no mark ") + key);
    return it->second;
  }
  // Whether the file was made from the database of this identity.
  bool same_source(const json& identity) const {
    const std::string size = std::to_string(identity.at("size").get<std::int64_t>());
    return upper((*this)("source_sha256")) == upper(identity.at("sha256").get<std::string>()) &&
           (*this)("source_size") == size;
  }

 private:
  std::map<std::string, std::string> marks_;
};

std::string trn_table(const std::string& source) { return source + "_last"; }

// The shape marks of a workout cache, by source table, as the build writes them.
struct TrnShape {
  json columns = json::object(), table_info = json::object(), n_rows = json::object();
};
TrnShape trn_shape(sq::Connection& conn, std::string_view schema) {
  TrnShape out;
  for (const std::string& source : factor::TRN_SOURCES) {
    const json info = engine::cache_table_info(conn, schema, trn_table(source));
    json names = json::array();
    for (const json& row : info) names.push_back(row.at(1));
    out.columns[source] = names;
    out.table_info[source] = info;
    out.n_rows[source] = std::get<std::int64_t>(*sq::query_scalar(
        conn, "SELECT COUNT(*) FROM " + sq::quote_identifier(schema) + "." + sq::quote_identifier(trn_table(source))));
  }
  return out;
}

}  // namespace

std::optional<std::string> cache_verdict(const fs::path& path, const json& identity) {
  try {
    sq::Connection conn(path, sq::OpenMode::ReadOnlyImmutable);
    const Marks mark(conn);
    if (mark("format") != std::to_string(FACTOR_CACHE_FORMAT)) return "format";
    if (mark("version") != std::to_string(FACTOR_CACHE_VERSION)) return "version";
    if (mark("k") != std::to_string(factor::K_WEIGHT)) return "k";
    if (!mark.same_source(identity)) return "source";
    const json marked = common::parse_json(mark("columns"));
    std::vector<std::string> actual;
    for (const json& row : engine::cache_table_info(conn, "main", factor::PERF_TABLE)) actual.push_back(row.at(1).get<std::string>());
    if (marked != json(actual) || actual != factor::PERF_COLUMNS) return "columns";
    const std::string& n_rows = mark("n_rows");
    const auto count = sq::query_scalar(conn, "SELECT COUNT(*) FROM " + sq::quote_identifier(factor::PERF_TABLE));
    if (!count || std::to_string(std::get<std::int64_t>(*count)) != n_rows) return "rows";
    return std::nullopt;
  } catch (const std::exception&) {
    return "unreadable";
  }
}

fs::path trn_cache_path(const fs::path& master) {
  std::string name = factor_cache_path(master).string();
  name.resize(name.size() - FACTOR_CACHE_SUFFIX.size());
  return name + std::string(FACTOR_TRN_SUFFIX);
}

std::optional<std::string> trn_verdict(const fs::path& path, const json& identity, const std::string& params,
                                       const std::string& template_sha256) {
  try {
    sq::Connection conn(path, sq::OpenMode::ReadOnlyImmutable);
    const Marks mark(conn);
    if (mark("format") != std::to_string(FACTOR_TRN_FORMAT)) return "format";
    if (mark("version") != std::to_string(FACTOR_TRN_VERSION)) return "version";
    if (mark("template_sha256") != template_sha256) return "template";
    if (mark("training_params") != params) return "training_params";
    if (!mark.same_source(identity)) return "source";
    const TrnShape shape = trn_shape(conn, "main");
    // Marks that do not parse make the file unreadable, not different.
    for (const char* key : {"columns", "table_info", "n_rows"}) (void)common::parse_json(mark(key));
    if (engine::cache_meta_json(shape.columns) != mark("columns") ||
        engine::cache_meta_json(shape.table_info) != mark("table_info")) {
      return "columns";
    }
    if (engine::cache_meta_json(shape.n_rows) != mark("n_rows")) return "rows";
    return std::nullopt;
  } catch (const std::exception&) {
    return "unreadable";
  }
}

std::optional<std::string> trn_template_digest(sq::Connection& conn) {
  std::vector<std::string> names(engine::TRAINING_VIEWS.begin(), engine::TRAINING_VIEWS.end());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    const std::optional<sq::Value> sql =
        sq::query_scalar(conn, "SELECT sql FROM temp.sqlite_master WHERE type = 'view' AND name = ?", {name});
    if (!sql || !std::holds_alternative<std::string>(*sql)) return std::nullopt;
    text += (text.empty() ? "" : "\n") + name + "\n" + std::get<std::string>(*sql);
  }
  return common::sha256_hex(text);
}

FactorStatsSource::FactorStatsSource(SourceLinks links, std::function<void(std::int64_t)> build_hook,
                                     std::function<void(std::int64_t)> trn_hook)
    : links_(links),
      build_hook_(std::move(build_hook)),
      trn_hook_(std::move(trn_hook)),
      core_(std::string(FACTOR_THREAD), links, [this] { invalidate(); }) {
  try {
    cleanup_leftovers();
  } catch (...) {
    // nothing to clean is no failure
  }
}

FactorStatsSource::~FactorStatsSource() {
  close();
  // The index provider reads through the connection: it goes first.
  index_provider_.reset();
}

std::size_t FactorStatsSource::cleanup_leftovers() {
  std::error_code ec;
  const fs::path master = active_master();
  const fs::path cache = factor_cache_path(master);
  if (!fs::is_directory(cache.parent_path(), ec)) return 0;
  return engine::remove_cache_leftovers(cache) + engine::remove_cache_leftovers(trn_cache_path(master));
}

// --- the builder ------------------------------------------------------------------

bool FactorStatsSource::schedule_build(const fs::path& db_path, const json& training_params) {
  {
    std::lock_guard lock(build_lock_);
    if (!db_path.empty()) db_path_ = db_path;
  }
  std::optional<std::string> params;
  if (!training_params.is_null()) params = common::canonical_json(training_params);
  return ask_pass(std::nullopt, std::move(params), false);
}

bool FactorStatsSource::ensure_build(std::optional<std::int64_t> token, const json& request) {
  std::optional<std::string> params;
  if (const json trn = request.value("trn", json()); trn.is_string()) params = trn.get<std::string>();
  if (token) return ask_pass(Waiting{*token, request}, std::move(params), false);
  return ask_pass(std::nullopt, std::move(params), true);
}

bool FactorStatsSource::ask_pass(std::optional<Waiting> waiting, std::optional<std::string> params, bool refresh) {
  std::lock_guard lock(build_lock_);
  if (closed_) return false;
  const bool queued = waiting.has_value();
  if (waiting) waiting_.push_back(std::move(*waiting));
  const bool same = !params || params == trn_params_;
  if (params) trn_params_ = std::move(params);
  // The workout cache is being made for these parameters: once more after it.
  if (refresh && trn_running_ && same) {
    trn_again_ = true;
    return true;
  }
  ++generation_;
  running_ = true;
  if (!build_thread_.joinable()) {
    try {
      build_thread_ = platform::start_named_thread(std::string(FACTOR_BUILD_THREAD), [this] { build_loop(); });
    } catch (...) {
      running_ = false;
      if (queued) waiting_.pop_back();
      record_exception(KIND_THREAD, std::current_exception());
      return false;
    }
  }
  build_wake_.notify_all();
  return true;
}

bool FactorStatsSource::stop_build() {
  std::lock_guard lock(build_lock_);
  if (!running_ || !stop_) return false;
  stop_->store(true);
  build_wake_.notify_all();
  return true;
}

void FactorStatsSource::build_loop() {
  std::int64_t seen = 0;
  for (;;) {
    std::int64_t g = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    {
      std::unique_lock lock(build_lock_);
      build_wake_.wait(lock, [&] { return closed_ || generation_ != seen; });
      if (closed_) {
        running_ = false;
        return;
      }
      g = seen = generation_;
      stop = stop_ = std::make_shared<std::atomic<bool>>(false);
    }
    std::string result;
    try {
      result = build_pass(stop);
    } catch (...) {
      record_exception(KIND_THREAD, std::current_exception());
      core_.fail(std::current_exception());
      result = BUILD_ERROR;
    }
    ++passes_;
    if (result == BUILD_BUILT) ++built_;
    std::vector<Waiting> answer;
    std::optional<std::string> second;  // the workout parameters of the second stage
    {
      std::lock_guard lock(build_lock_);
      last_build_ = result;
      if (result == BUILD_STOPPED || result == BUILD_DISCARDED) {
        // The queries wait on: one more pass follows for them.
        if (!waiting_.empty() && generation_ == g && !closed_) ++generation_;
      } else {
        answer.swap(waiting_);
      }
      if (closed_) answer.clear();
      const bool restart = !closed_ && generation_ != g;
      if (!restart && !closed_ && (result == BUILD_BUILT || result == BUILD_FRESH) && trn_params_) {
        second = trn_params_;
        trn_running_ = true;
        trn_again_ = false;
      }
      running_ = restart || second;
    }
    answer_waiting(answer, result);
    if (!second) continue;
    std::string made;
    try {
      made = trn_stage(stop, g, *second, result == BUILD_FRESH);
    } catch (...) {
      record_exception(KIND_THREAD, std::current_exception());
      core_.fail(std::current_exception());
      made = BUILD_ERROR;
    }
    std::lock_guard lock(build_lock_);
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

void FactorStatsSource::answer_waiting(const std::vector<Waiting>& waiting, const std::string& result) {
  for (const Waiting& q : waiting) {
    if (result == BUILD_BUILT || result == BUILD_FRESH) {
      if (!request(FactorRequest{q.request, q.token})) {
        // request() pushed its own factor_error.
      }
      continue;
    }
    const bool known = result == BUILD_WAL_PENDING || result == BUILD_NO_DB || result == BUILD_VOID_FOUND ||
                       result == BUILD_WRITE_FAILED;
    const std::string reason = known ? result : std::string(BUILD_ERROR);
    push_error(q.token, reason, reason_text(reason));
  }
}

bool FactorStatsSource::boundary(const std::shared_ptr<std::atomic<bool>>& stop, const std::vector<Waiting>*) {
  if (build_hook_) build_hook_(progress_.done);
  const auto stopped = [&] { return stop->load() || blocking(links_.jobs); };
  if (stopped()) return true;
  if (holder_of(links_.jobs) == JOB_RUN) {
    {
      std::lock_guard lock(build_lock_);
      progress_.paused = true;
    }
    push_preparing_all(true);
    while (holder_of(links_.jobs) == JOB_RUN && !stop->load()) {
      std::unique_lock lock(build_lock_);
      build_wake_.wait_for(lock, BUILD_POLL, [&] { return stop->load(); });
    }
    std::lock_guard lock(build_lock_);
    progress_.paused = false;
  }
  return stopped();
}

void FactorStatsSource::push_preparing(std::int64_t token, bool with_progress) {
  Progress p;
  {
    std::lock_guard lock(build_lock_);
    p = progress_;
  }
  ordered_json text = ordered_json::array({w::FS_PREPARING});
  if (with_progress && p.total > 0) {
    using screens::results_view::count_text;
    text.push_back(w::fill(w::FS_PREPARING_FMT, {{"done", count_text(p.done)},
                                                 {"total", count_text(p.total)},
                                                 {"sec", p.sec ? count_text(*p.sec) : std::string("-")}}));
  }
  if (p.paused) text.push_back(w::FS_PAUSED);
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR_PREPARING;
  event["token"] = token;
  event["done"] = p.done;
  event["total"] = p.total;
  event["sec"] = p.sec ? ordered_json(*p.sec) : ordered_json(nullptr);
  event["paused"] = p.paused;
  event["text"] = text;
  push(event);
}

void FactorStatsSource::push_preparing_all(bool force) {
  std::vector<std::int64_t> tokens;
  {
    std::lock_guard lock(build_lock_);
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_push_ < PREPARING_EVERY) return;
    last_push_ = now;
    for (const Waiting& q : waiting_) tokens.push_back(q.token);
  }
  for (const std::int64_t t : tokens) push_preparing(t, true);
}

std::string FactorStatsSource::build_pass(const std::shared_ptr<std::atomic<bool>>& stop) {
  cleanup_leftovers();
  {
    std::lock_guard lock(build_lock_);
    progress_ = Progress{};
  }
  // A set-up or an update first: wait for its end.
  while (blocking(links_.jobs)) {
    if (stop->load()) return std::string(BUILD_STOPPED);
    std::unique_lock lock(build_lock_);
    build_wake_.wait_for(lock, BUILD_POLL, [&] { return stop->load(); });
  }
  if (stop->load()) return std::string(BUILD_STOPPED);
  const fs::path master = active_master();
  std::error_code ec;
  if (!fs::is_regular_file(master, ec)) return std::string(BUILD_NO_DB);
  const fs::path wal = master.string() + "-wal";
  if (fs::exists(wal, ec) && fs::file_size(wal, ec) > 0 && !ec) return std::string(BUILD_WAL_PENDING);
  const json identity = master_identity(master);
  const fs::path cache = factor_cache_path(master);
  if (fs::exists(cache, ec) && !cache_verdict(cache, identity)) return std::string(BUILD_FRESH);
  const std::optional<DbStamp> stamp0 = read_stamp(master);

  if (!warm_file(master, [&] { return boundary(stop, nullptr); })) return std::string(BUILD_STOPPED);

  sq::Connection conn = builder_connection(master);
  engine::create_condition_views(conn);
  std::vector<std::string> ids;
  for (const auto& row : sq::query_all(conn, factor::build_race_ids_sql())) ids.push_back(std::get<std::string>(row.at(0)));
  const auto chunks = factor::chunk_ranges(ids, FACTOR_BUILD_CHUNK_RACES);
  if (boundary(stop, nullptr)) return std::string(BUILD_STOPPED);

  bool interrupted = false;
  std::int64_t total = 0;
  try {
    conn.set_progress_handler(FACTOR_COUNT_PROGRESS_N, [&] {
      interrupted = stop->load() || blocking(links_.jobs);
      return interrupted;
    });
    total = std::get<std::int64_t>(*sq::query_scalar(conn, factor::population_rows_sql()));
    conn.set_progress_handler(0, {});
  } catch (const common::Error&) {
    conn.set_progress_handler(0, {});
    if (interrupted) return std::string(BUILD_STOPPED);
    return std::string(BUILD_WRITE_FAILED);
  }
  if (boundary(stop, nullptr)) return std::string(BUILD_STOPPED);
  {
    std::lock_guard lock(build_lock_);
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
      if (boundary(stop, nullptr)) {
        discard();
        return std::string(BUILD_STOPPED);
      }
      void_count.reset();
      void_count.bind(1, first).bind(2, last);
      if (void_count.step() && void_count.column_int64(0) > 0) {
        void_count.reset();
        discard();
        return std::string(BUILD_VOID_FOUND);
      }
      void_count.reset();
      sq::Transaction tx(conn);
      insert.reset();
      insert.bind(1, first).bind(2, last);
      insert.run();
      const std::int64_t added = conn.changes();
      tx.commit();
      {
        std::lock_guard lock(build_lock_);
        progress_.done += added;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        const std::int64_t left = std::max<std::int64_t>(0, progress_.total - progress_.done);
        progress_.sec = progress_.done > 0 ? std::optional<std::int64_t>(static_cast<std::int64_t>(
                                                 static_cast<__int128>(ns) * left / progress_.done / 1000000000))
                                           : std::nullopt;
      }
      push_preparing_all(false);
    }
    if (boundary(stop, nullptr)) {
      discard();
      return std::string(BUILD_STOPPED);
    }
    if (blocking(links_.jobs) || read_stamp(master) != stamp0) {
      discard();
      return std::string(BUILD_DISCARDED);
    }
    const json info = engine::cache_table_info(conn, FACTOR_WRITE_ALIAS, factor::PERF_TABLE);
    json columns = json::array();
    for (const json& row : info) columns.push_back(row.at(1));
    const std::string out_table = sq::quote_identifier(FACTOR_WRITE_ALIAS) + "." + sq::quote_identifier(factor::PERF_TABLE);
    const std::int64_t n_rows = std::get<std::int64_t>(*sq::query_scalar(conn, "SELECT COUNT(*) FROM " + out_table));
    out.write_marks({
        {"format", std::to_string(FACTOR_CACHE_FORMAT)},
        {"version", std::to_string(FACTOR_CACHE_VERSION)},
        {"k", std::to_string(factor::K_WEIGHT)},
        {"source_name", identity.value("name", "")},
        {"source_sha256", upper(identity.at("sha256").get<std::string>())},
        {"source_size", std::to_string(identity.at("size").get<std::int64_t>())},
        {"columns", engine::cache_meta_json(columns)},
        {"table_info", engine::cache_meta_json(info)},
        {"n_rows", std::to_string(n_rows)},
        {"created_at", engine::utc_stamp_now()}});
    out.detach();
    fs::rename(out.temp(), cache);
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

bool FactorStatsSource::trn_boundary(const std::shared_ptr<std::atomic<bool>>& stop, std::int64_t g) {
  const auto over = [&] { return stop->load() || generation_ != g || closed_; };
  const auto halted = [&] {
    {
      std::lock_guard lock(build_lock_);
      if (over()) return true;
    }
    return blocking(links_.jobs);
  };
  if (halted()) return true;
  while (holder_of(links_.jobs) == JOB_RUN) {
    std::unique_lock lock(build_lock_);
    if (build_wake_.wait_for(lock, BUILD_POLL, over)) return true;
  }
  return halted();
}

std::string FactorStatsSource::trn_stage(const std::shared_ptr<std::atomic<bool>>& stop, std::int64_t g,
                                         const std::string& params, bool warm) {
  try {
    return trn_write(stop, g, params, warm);
  } catch (const sq::SqliteError&) {
    return std::string(BUILD_WRITE_FAILED);
  } catch (const common::FileSystemError&) {
    return std::string(BUILD_WRITE_FAILED);
  } catch (const fs::filesystem_error&) {
    return std::string(BUILD_WRITE_FAILED);
  }
}

std::string FactorStatsSource::trn_write(const std::shared_ptr<std::atomic<bool>>& stop, std::int64_t g,
                                         const std::string& params, bool warm) {
  const fs::path master = active_master();
  std::error_code ec;
  if (!fs::is_regular_file(master, ec)) return std::string(BUILD_NO_DB);
  sq::Connection conn = builder_connection(master);
  if (!has_workout_tables(conn)) return std::string(BUILD_NO_TABLE);
  if (trn_boundary(stop, g)) return std::string(BUILD_STOPPED);
  engine::create_condition_views(conn, common::parse_json(params));
  const std::optional<std::string> template_sha256 = trn_template_digest(conn);
  if (!template_sha256) return std::string(BUILD_NO_TABLE);
  const json identity = master_identity(master);
  const fs::path cache = trn_cache_path(master);
  if (fs::exists(cache, ec) && !trn_verdict(cache, identity, params, *template_sha256)) return std::string(BUILD_FRESH);
  const std::optional<DbStamp> stamp0 = read_stamp(master);
  if (warm && !warm_file(master, [&] { return trn_boundary(stop, g); })) return std::string(BUILD_STOPPED);
  std::vector<std::string> ids;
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
        readers.push_back(std::make_unique<ViewRows>(master, common::parse_json(params), trn_table(source),
                                                     *template_sha256, chunks, r, VIEW_READERS));
      }
    }
    std::int64_t done = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      if (trn_hook_) trn_hook_(done);
      if (trn_boundary(stop, g)) {
        readers.clear();
        discard();
        return std::string(BUILD_STOPPED);
      }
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
    readers.clear();
    inserts.clear();
    if (trn_hook_) trn_hook_(done);
    if (trn_boundary(stop, g)) {
      discard();
      return std::string(BUILD_STOPPED);
    }
    {
      std::lock_guard lock(build_lock_);
      const bool moved_on = trn_params_ != params || generation_ != g;
      if (moved_on || blocking(links_.jobs) || read_stamp(master) != stamp0) {
        discard();
        return std::string(BUILD_DISCARDED);
      }
    }
    const TrnShape shape = trn_shape(conn, FACTOR_TRN_WRITE_ALIAS);
    written.write_marks({
        {"format", std::to_string(FACTOR_TRN_FORMAT)},
        {"version", std::to_string(FACTOR_TRN_VERSION)},
        {"template_sha256", *template_sha256},
        {"training_params", params},
        {"source_name", identity.value("name", "")},
        {"source_sha256", upper(identity.at("sha256").get<std::string>())},
        {"source_size", std::to_string(identity.at("size").get<std::int64_t>())},
        {"columns", engine::cache_meta_json(shape.columns)},
        {"table_info", engine::cache_meta_json(shape.table_info)},
        {"n_rows", engine::cache_meta_json(shape.n_rows)},
        {"created_at", engine::utc_stamp_now()}});
    written.detach();
    // A failed move is noted; the pass counts as stopped.
    fs::rename(written.temp(), cache, ec);
    if (ec) {
      record_exception(KIND_THREAD, std::make_exception_ptr(common::FileSystemError(
                                        "cannot replace " + cache.string() + ": " + ec.message())));
      discard();
      return std::string(BUILD_STOPPED);
    }
    common::fsync_directory(cache.parent_path());
    return std::string(BUILD_BUILT);
  } catch (...) {
    discard();
    throw;
  }
}

// --- the query worker -------------------------------------------------------------

struct FactorStatsSource::TableAnswer {
  std::shared_ptr<const void> table;
  bool category = false;
  std::optional<std::string> notice;
  std::string reason;  // without a table
  std::string identifier;
  std::optional<std::string> holder;
};

bool FactorStatsSource::request(const FactorRequest& request) {
  const json& t = request.token;
  if (!t.is_number_integer()) return false;
  const std::int64_t token = t.get<std::int64_t>();
  {
    std::lock_guard lock(build_lock_);
    if (closed_) return false;
  }
  std::int64_t seen = latest_.load();
  while (token > seen && !latest_.compare_exchange_weak(seen, token)) {
  }
  // While a set-up or an update runs the busy answer is queued instead:
  // an answer follows either way.
  const bool blocked = blocking(links_.jobs);
  const bool taken = core_.take([this, token] { push_busy(token, holder_of(links_.jobs)); },
                                [this, token, r = request.request] { query(token, r); });
  return taken || blocked;
}

bool FactorStatsSource::cancel_apply(std::int64_t token) {
  std::lock_guard lock(apply_lock_);
  if (apply_token_ != token || !apply_cancel_) return false;
  apply_cancel_->store(true);
  return true;
}

std::shared_ptr<const factor::Held> FactorStatsSource::held_for(const json& token) const {
  if (!token.is_number_integer()) return nullptr;
  const std::int64_t t = token.get<std::int64_t>();
  std::lock_guard lock(held_lock_);
  for (const auto& h : held_) {
    if (h->token == t) return h;
  }
  return nullptr;
}

void FactorStatsSource::keep_held(std::shared_ptr<const factor::Held> held) {
  std::lock_guard lock(held_lock_);
  held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const auto& h) { return h->token == held->token; }),
              held_.end());
  held_.push_back(std::move(held));
  while (held_.size() > HELD_LIMIT) held_.pop_front();
}

void FactorStatsSource::invalidate() {
  index_provider_.reset();
  index_bins_.clear();
  index_windows_.clear();
  index_key_.clear();
  index_rows_.clear();
  pass_key_.clear();
  tx_key_.clear();
  reader_.drop();
  view_ready_ = false;
  headcount_ready_ = false;
  prev_ready_ = false;
  cached_key_.clear();
  cached_table_.reset();
  cached_notice_.reset();
  shown_.reset();
  runners_.reset();
  runners_stamp_.clear();
  columns_.clear();
  populations_.clear();
  verified_.clear();
  trn_verified_.clear();
  template_taken_ = false;
  template_.reset();
  swap_.reset();
  std::lock_guard lock(held_lock_);
  held_.clear();
}

void FactorStatsSource::match_training(const json& wanted) {
  const json params = wanted.is_string() ? common::parse_json(wanted.get<std::string>()) : engine::training_params_default();
  if (common::canonical_json(params) == views_params()) return;
  reader_.use_training(engine::read_training_params(params).params);
  // The views are new: so is their digest, and no swap stands.
  if (swap_) {
    for (const std::string& source : factor::TRN_SOURCES) {
      reader_.open().exec("DROP TABLE IF EXISTS temp." + sq::quote_identifier(std::string(TRN_SWAP_PREFIX) + source));
    }
  }
  template_taken_ = false;
  template_.reset();
  swap_.reset();
  trn_verified_.clear();
  columns_.clear();
}

std::string FactorStatsSource::views_params() const {
  return engine::canonical_text(reader_.training().value_or(engine::TrainingParams{}));
}

const std::optional<std::string>& FactorStatsSource::views_template() {
  if (!template_taken_) {
    template_ = trn_template_digest(reader_.open());
    template_taken_ = true;
  }
  return template_;
}

std::optional<std::string> FactorStatsSource::valid_trn_cache(const json& identity) {
  const fs::path cache = trn_cache_path(active_master());
  const std::optional<DbStamp> stamp = read_stamp(cache);
  const std::optional<std::string>& digest = views_template();
  if (!stamp || !digest) return std::nullopt;
  const std::string params = views_params();
  const std::string stamped = stamp_text(stamp);
  // A file found valid once is not counted again while it, the database,
  // the parameters and the views stay.
  const std::string verified = stamped + "\n" + identity.value("sha256", "") + "\n" + params + "\n" + *digest;
  if (verified == trn_verified_) return stamped;
  if (trn_verdict(cache, identity, params, *digest)) return std::nullopt;
  trn_verified_ = verified;
  return stamped;
}

std::string_view FactorStatsSource::swap_in(const json& identity) {
  sq::Connection& conn = reader_.open();
  if (!engine::training_views_ready(conn)) return TRN_READ_VIEW;
  const std::string params = views_params();
  const std::optional<std::string> stamp = valid_trn_cache(identity);
  if (!stamp) {
    ensure_build(std::nullopt, json{{"trn", params}});
    ++trn_view_reads_;
    return TRN_READ_VIEW;
  }
  if (swap_ && swap_->params == params && swap_->stamp == *stamp) return TRN_READ_SWAP;
  const fs::path cache = trn_cache_path(active_master());
  const std::string alias = sq::quote_identifier(FACTOR_TRN_ALIAS);
  bool attached = false;
  try {
    conn.prepare("ATTACH DATABASE ? AS " + alias).bind(1, sq::file_uri(cache, sq::OpenMode::ReadOnlyImmutable)).run();
    attached = true;
    // Replaced since it was found valid: the views are read as they are.
    if (stamp_text(read_stamp(cache)) != *stamp) {
      conn.exec("DETACH DATABASE " + alias);
      ++trn_view_reads_;
      return TRN_READ_VIEW;
    }
    {
      sq::Transaction tx(conn);
      for (const std::string& source : factor::TRN_SOURCES) {
        const std::string copy = "temp." + sq::quote_identifier(std::string(TRN_SWAP_PREFIX) + source);
        conn.exec("DROP TABLE IF EXISTS " + copy);
        conn.exec(factor::trn_table_sql(copy, source));
        conn.exec("INSERT INTO " + copy + " SELECT * FROM " + alias + "." + sq::quote_identifier(trn_table(source)));
      }
      tx.commit();
    }
    conn.exec("DETACH DATABASE " + alias);
    attached = false;
    // The back-test code reads the views by their names.
    sq::Transaction tx(conn);
    for (const std::string& source : factor::TRN_SOURCES) {
      const std::string view = sq::quote_identifier(trn_table(source));
      conn.exec("DROP VIEW IF EXISTS temp." + view);
      conn.exec("CREATE TEMP VIEW " + view + " AS SELECT * FROM temp." +
                sq::quote_identifier(std::string(TRN_SWAP_PREFIX) + source));
    }
    tx.commit();
  } catch (...) {
    try {
      if (conn.in_transaction()) conn.exec("ROLLBACK");
      if (attached) conn.exec("DETACH DATABASE " + alias);
    } catch (const common::Error&) {
    }
    throw;
  }
  swap_ = Swap{params, *stamp};
  ++trn_swaps_;
  return TRN_READ_SWAP;
}

void FactorStatsSource::query(std::int64_t token, const json& request) {
  if (token < latest_.load()) {
    push_error(token, "superseded", "");
    return;
  }
  if (holder_of(links_.jobs) == JOB_RUN) {
    push_busy(token, std::string(JOB_RUN));
    return;
  }
  try {
    compute(token, request);
  } catch (...) {
    core_.fail(std::current_exception());
    push_error(token, BUILD_ERROR, reason_text(BUILD_ERROR));
  }
}

void FactorStatsSource::compute(std::int64_t token, const json& request) {
  const std::optional<DbStamp> s0 = read_stamp(active_master());
  const std::optional<std::string> h0 = holder_of(links_.jobs);
  const TableAnswer got = frequency(token, request);
  if (!got.table) {
    if (got.reason == "preparing") {
      push_preparing(token, true);
    } else if (got.reason == "apply_busy") {
      invalidate();
      push_busy(token, got.holder);
    } else if (got.reason == "tx_cancelled") {
      if (!is_closed()) {
        push(ordered_json{{"type", EVENT_FACTOR_CANCELLED},
                          {"token", token},
                          {"nid", bound_text(request.value("nid", json()))},
                          {"col", bound_text(request.value("col", json()))},
                          {"text", w::FS_TRANSFORM_CANCELLED}});
      }
    } else if (got.reason == "tx_stopped") {
      push_error(token, got.reason, w::fill(w::FS_TRANSFORM_STOPPED_FMT, {{"identifier", got.identifier}}));
    } else if (got.reason == "index_unreadable") {
      push_error(token, got.reason, w::fill(w::FS_INDEX_UNREADABLE_FMT, {{"identifier", got.identifier}}));
    } else if (got.reason == "index_no_overlap") {
      push_error(token, got.reason, std::string(w::FS_INDEX_NO_OVERLAP));
    } else if (got.reason == "index_too_large") {
      push_error(token, got.reason, std::string(w::FS_INDEX_VALUE_TOO_LARGE));
    } else {
      push_error(token, got.reason, reason_text(got.reason));
    }
    return;
  }
  const std::string col = bound_text(request.value("col", json()));
  const ordered_json others_view = factor::others_view(request.value("others", json()), outcome_);
  ordered_json payload;
  if (got.category) {
    const auto& table = *std::static_pointer_cast<const factor::CatFreqTable>(got.table);
    const engine::ColumnMetaRow* row = catalogue().by_logical(col);
    const std::string type = row ? row->col_type : std::string();
    std::vector<std::string> candidates = screens::rule_models::candidates_for(col, type);
    payload = factor::category_payload(
        token, request, table, others_view, got.notice, candidates,
        [&](const std::vector<std::string>& codes) { return screens::edit_session::value_labels(col, codes, type); });
  } else {
    const auto& table = *std::static_pointer_cast<const factor::FreqTable>(got.table);
    const json transform = request.value("transform", json());
    const engine::ColumnMetaRow* row = catalogue().by_logical(col);
    const std::string unit = bound_text(request.value("unit", json()));
    factor::NumericInputs in;
    in.token = token;
    in.nid = bound_text(request.value("nid", json()));
    in.col = col;
    in.col_label = bound_text(request.value("col_label", json()));
    in.filters = request.value("filters", json());
    in.lo_text = bound_text(request.value("lo_text", json()));
    in.hi_text = bound_text(request.value("hi_text", json()));
    in.others = others_view;
    in.transform = transform;
    in.notice = got.notice;
    in.rate_column = factor::is_rate_column(row, transform, col);
    // Everything the payload is made of but the token: reopening on the
    // same inputs sends the last payload again instead of working it out
    // anew, which takes tens of milliseconds for a column of many values.
    const std::string shown_key =
        common::canonical_json(json::array({in.nid, in.col, in.col_label, unit, transform, in.filters, in.lo_text,
                                            in.hi_text, in.notice ? json(*in.notice) : json(), in.rate_column})) +
        "\n" + others_view.dump();
    if (shown_ && shown_->table == got.table && shown_->key == shown_key) {
      auto held = std::make_shared<factor::Held>(*shown_->held);
      held->token = token;
      keep_held(std::move(held));
      payload = shown_->payload;
      payload["token"] = token;
    } else {
      const auto own_bins = index_bins_.find(col);
      const factor::Bins* index_bins = own_bins == index_bins_.end() ? nullptr : &own_bins->second;
      const auto [bins, scale] = factor::bins_scale_for(col, transform, index_bins, &catalogue());
      if (bins == nullptr) {
        push_error(token, BUILD_ERROR, reason_text(BUILD_ERROR));
        return;
      }
      const auto window = index_windows_.find(col);
      const factor::Ticks ticks = factor::ticks_of(row, col, *bins, scale, transform,
                                                   window == index_windows_.end() ? std::nullopt : window->second);
      std::shared_ptr<const factor::Held> held =
          factor::factor_held(token, in.nid, col, in.col_label, table, ticks, scale, unit, transform);
      keep_held(held);
      payload = factor::factor_payload(in, table, *held);
      shown_ = Shown{got.table, shown_key, std::move(held), payload};
    }
  }
  const std::optional<std::string> h1 = holder_of(links_.jobs);
  if (h1 != h0 || read_stamp(active_master()) != s0) {
    invalidate();
    push_busy(token, h1);
    return;
  }
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR;
  event["token"] = token;
  event["payload"] = std::move(payload);
  push(event);
}

FactorStatsSource::TableAnswer FactorStatsSource::frequency(std::int64_t token, const json& request) {
  TableAnswer out;
  if (reader_.drop_if_stale()) invalidate();
  outcome_.reset();
  const fs::path master = active_master();
  std::error_code ec;
  if (!fs::is_regular_file(master, ec)) {
    out.reason = BUILD_NO_DB;
    return out;
  }
  const fs::path perf = factor_cache_path(master);
  const std::string stamps = "\n" + stamp_text(read_stamp(master)) + "\n" + stamp_text(read_stamp(perf));
  // The index files read belong to the numbers too.
  const std::string key =
      bound_text(request.value("key", json())) + "\n" + bound_text(request.value("index_key", json())) + stamps;
  const bool category = request.value("form", json()) == factor::FORM_CATEGORY;
  if (key == cached_key_ && cached_table_ && cached_category_ == category) {
    out.table = cached_table_;
    out.category = category;
    out.notice = cached_notice_;
    return out;
  }
  const json identity = master_identity(master);
  // A file found whole once is not counted again while it and the database stay.
  const std::string verified = stamp_text(read_stamp(perf)) + "\n" + identity.value("sha256", "");
  if (verified != verified_ && (!fs::exists(perf, ec) || cache_verdict(perf, identity))) {
    if (!ensure_build(token, request)) {
      out.reason = BUILD_ERROR;
      return out;
    }
    out.reason = "preparing";
    return out;
  }
  verified_ = verified;

  const std::string col = bound_text(request.value("col", json()));
  const bool transformed = !request.value("transform", json()).is_null() && !category;
  const bool workout = col.starts_with("training_");
  // A new connection's workout views take the default parameters; a workout
  // column's are made to match the request before anything reads them.
  if (!reader_.training()) reader_.use_training(engine::TrainingParams{});
  sq::Connection& conn = reader_.open();
  if (workout) match_training(request.value("training", json()));
  const std::string race_sql = bound_text(request.value("race_sql", json()));
  if (screens::remain_sql::needs_headcount(race_sql) && !headcount_ready_) {
    for (const std::string& statement : screens::remain_sql::headcount_ddl()) conn.exec(statement);
    headcount_ready_ = true;
    view_ready_ = false;
  }
  if (!view_ready_) {
    for (const std::string& statement : screens::remain_sql::view_ddl(headcount_ready_)) conn.exec(statement);
    view_ready_ = true;
  }
  const engine::ColumnMetaRow* row = catalogue().by_logical(col);
  const json others = request.value("others", json());
  const bool applying = others.is_object() && others.value("apply", false) && others.value("n", 0) > 0 &&
                        others.value("compiled", json()).is_object();
  // One cancel signal serves the transform stage, the application and the
  // read of the workout views.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  const auto register_cancel = [&] {
    std::lock_guard lock(apply_lock_);
    apply_token_ = token;
    apply_cancel_ = cancel;
  };
  register_cancel();
  struct Unregister {
    FactorStatsSource* self;
    const std::shared_ptr<std::atomic<bool>>* cancel;
    ~Unregister() {
      std::lock_guard lock(self->apply_lock_);
      if (self->apply_cancel_ == *cancel) {
        self->apply_cancel_.reset();
        self->apply_token_ = INT64_MIN;
      }
    }
  } unregister{this, &cancel};
  if ((factor::needs_prev(row) || applying || transformed) && !prev_ready_) {
    push_preparing(token, false);
    engine::prepare_prev_resolution(conn, master, identity, screens::workdir::cache_derived_dir());
    prev_ready_ = true;
    if (applying || transformed) {
      if (latest_.load() > token) {
        out.reason = "superseded";
        return out;
      }
      const std::optional<std::string> holder = holder_of(links_.jobs);
      if (holder && (*holder == JOB_RUN || blocks_reading(holder))) {
        out.reason = "apply_busy";
        out.holder = holder;
        return out;
      }
      if (transformed && cancel->load()) {
        out.reason = "tx_cancelled";
        return out;
      }
    }
  }

  // The analysis period as the back-test would take it.
  engine::CompiledRule rule;
  const json refs = request.value("refs", json::object());
  for (const auto& [part, list] : std::vector<std::pair<const char*, std::vector<std::string>*>>{
           {"race_cond", &rule.referenced_columns.race_cond},
           {"filter", &rule.referenced_columns.filter},
           {"score", &rule.referenced_columns.score},
           {"rank_key", &rule.referenced_columns.rank_key}}) {
    if (refs.is_object() && refs.contains(part) && refs[part].is_array()) {
      for (const json& c : refs[part]) {
        if (c.is_string()) list->push_back(c.get<std::string>());
      }
    }
  }
  const json oos = request.value("oos", json::object());
  if (oos.is_object()) {
    if (oos.contains("holdout_pct") && oos["holdout_pct"].is_number_integer()) {
      rule.oos.holdout_pct = oos["holdout_pct"].get<std::int64_t>();
    }
    if (oos.contains("exclude") && oos["exclude"].is_string()) {
      rule.oos.exclude = oos["exclude"].get<std::string>();
      for (const auto& [word, months] : engine::OOS_EXCLUDE_MONTHS) {
        if (word == *rule.oos.exclude) rule.oos.exclude_months = months;
      }
    }
  }
  const json span = request.value("span", json());
  if (!span.is_array() || span.size() != 2 || !span[0].is_string() || !span[1].is_string()) {
    out.reason = "race_date";
    return out;
  }
  // The population reads every race of the span: kept while what decides
  // it stays (the span, the hold-out choice, whether the rule reads previous
  // races), across changes of the race conditions and of the column.
  const std::string population_key = std::string(engine::rule_uses_prev(rule, catalogue()) ? "prev" : "-") + "\n" +
                                     oos.dump() + "\n" + span.dump();
  std::shared_ptr<const engine::Population> kept;
  try {
    kept = populations_.find(population_key);
    if (!kept) {
      kept = std::make_shared<const engine::Population>(engine::select_population(
          conn, rule, catalogue(), {span[0].get<std::string>(), span[1].get<std::string>()}, true));
    }
    populations_.put(population_key, kept);
  } catch (const engine::PopulationError& refused) {
    if (refused.identifier() == "POPULATION_EXCLUDE_TOO_WIDE") {
      out.reason = "exclude_too_wide";
      return out;
    }
    if (refused.identifier() == "POPULATION_PERIOD_INVALID") {
      out.reason = "race_date";
      return out;
    }
    throw;
  }
  const engine::Population& population = *kept;
  const json& report = population.report;
  if (population.race_ids.empty()) {
    out.reason = "population_empty";
    return out;
  }
  if (const std::optional<std::pair<std::string, std::string>> failed = attach_indexes(token, request)) {
    if (engine::is_index_column(col)) {
      out.reason = failed->first;
      out.identifier = failed->second;
      return out;
    }
  }
  if (engine::is_index_column(col)) {
    if (!index_provider_ || !index_bins_.count(col)) {
      out.reason = "index_unreadable";
      out.identifier = "INDEX_NOT_REGISTERED";
      return out;
    }
    if (index_provider_->covered_race_count(population.race_ids) == 0) {
      out.reason = "index_no_overlap";
      out.identifier = "INDEX_KEY_NO_OVERLAP";
      return out;
    }
  }
  factor::FreqArgs args;
  args.race_sql = race_sql;
  args.race_params = request.value("race_params", json::array());
  args.perf_alias = FACTOR_READ_ALIAS;
  if (report.value("warmup_applied", false)) args.warmup_cutoff = report.value("warmup_cutoff", "");
  if (report.contains("oos") && report["oos"].value("exclude", json()).is_string()) {
    args.boundary = bound_text(report["oos"].value("boundary_date", json()));
  }
  if (transformed && tx_key_ != key) {
    const Applied done = transform_values(token, request, args.race_sql, args.race_params, args.warmup_cutoff,
                                          args.boundary, cancel);
    if (done.end != "ok") {
      out.reason = done.end == "cancelled" ? "tx_cancelled" : done.end == "stopped" ? "tx_stopped" : done.end;
      out.identifier = done.identifier;
      out.holder = done.holder;
      return out;
    }
    // Filled for this key: the next request under it reads the same values.
    tx_key_ = key;
  }
  args.tx = transformed;
  if (applying) {
    const Applied applied = apply_others(token, request, identity, args.race_sql, args.race_params,
                                         args.warmup_cutoff, args.boundary, cancel);
    if (applied.end == "superseded" || applied.end == "apply_busy") {
      out.reason = applied.end;
      out.holder = applied.holder;
      return out;
    }
    if (applied.end == "ok") {
      args.pass = true;
    } else {
      if (applied.end == "cancelled") {
        // The read that follows must not be interrupted by the same press.
        cancel = std::make_shared<std::atomic<bool>>(false);
        register_cancel();
      }
      outcome_ = factor::ApplyOutcome{applied.end == "cancelled" ? factor::ApplyEnd::cancelled
                                      : applied.end == "index"   ? factor::ApplyEnd::index
                                                                 : factor::ApplyEnd::stopped,
                                      applied.identifier};
    }
  }
  // A workout column: the workout cache when valid, else the views, which
  // are slow: the cache is asked for meanwhile.
  std::string trn_stamp;
  bool reading_views = false;
  if (workout) {
    match_training(request.value("training", json()));
    if (!engine::training_views_ready(conn)) {
      args.absent = true;
      out.notice = std::string(w::FS_TRAINING_NO_TABLE);
    } else if (std::optional<std::string> stamp = valid_trn_cache(identity)) {
      trn_stamp = std::move(*stamp);
      args.trn_alias = FACTOR_TRN_ALIAS;
    } else {
      reading_views = true;
    }
  }
  std::vector<std::string> attached;
  const auto detach_all = [&] {
    for (const std::string& alias : attached) {
      try {
        conn.exec("DETACH DATABASE " + sq::quote_identifier(alias));
      } catch (const common::Error&) {
      }
    }
    attached.clear();
  };
  const auto attach = [&](std::string_view alias, const fs::path& file) {
    conn.prepare("ATTACH DATABASE ? AS " + sq::quote_identifier(alias))
        .bind(1, sq::file_uri(file, sq::OpenMode::ReadOnlyImmutable))
        .run();
    attached.emplace_back(alias);
  };
  std::vector<factor::QueryRow> rows;
  std::string interrupted;
  try {
    attach(FACTOR_READ_ALIAS, perf);
    if (!trn_stamp.empty()) {
      const fs::path trn = trn_cache_path(master);
      attach(FACTOR_TRN_ALIAS, trn);
      // Replaced since it was found valid: the file attached is not that one.
      if (stamp_text(read_stamp(trn)) != trn_stamp) {
        conn.exec("DETACH DATABASE " + sq::quote_identifier(FACTOR_TRN_ALIAS));
        attached.pop_back();
        trn_stamp.clear();
        args.trn_alias.clear();
        reading_views = true;
      }
    }
    if (reading_views) {
      ensure_build(std::nullopt, request);
      push_preparing(token, false);
      ++trn_view_reads_;
    } else if (!trn_stamp.empty()) {
      ++trn_cache_reads_;
    }
    conn.set_progress_handler(FACTOR_COUNT_PROGRESS_N, [&] {
      if (latest_.load() > token) interrupted = "superseded";
      else if (reading_views && (cancel->load() || is_closed())) interrupted = "tx_cancelled";
      return !interrupted.empty();
    });
    rows = counted_rows(conn, args, row, col, category, stamp_text(read_stamp(perf)), trn_stamp);
    conn.set_progress_handler(0, {});
    ++table_reads_;
  } catch (...) {
    conn.set_progress_handler(0, {});
    detach_all();
    if (!interrupted.empty()) {
      out.reason = interrupted;
      return out;
    }
    throw;
  }
  detach_all();

  std::shared_ptr<const void> table;
  std::int64_t whole = 0;
  if (category) {
    auto t = std::make_shared<const factor::CatFreqTable>(factor::cat_freq_from_rows(rows));
    whole = t->total().n();
    table = t;
  } else {
    auto t = std::make_shared<const factor::FreqTable>(factor::freq_from_rows(rows));
    whole = t->total().n();
    table = t;
  }
  if (whole == 0) {
    out.reason = "population_empty";
    return out;
  }
  // Numbers without the other conditions are kept only for the category
  // form, under the key of the same request that does not apply them.
  const json skip = request.value("key_skip", json());
  if (!outcome_ || (category && skip.is_string())) {
    cached_key_ = outcome_ ? skip.get<std::string>() + "\n" + bound_text(request.value("index_key", json())) + stamps : key;
    cached_table_ = table;
    cached_notice_ = out.notice;
    cached_category_ = category;
  }
  out.table = table;
  out.category = category;
  return out;
}

std::vector<factor::QueryRow> FactorStatsSource::counted_rows(sq::Connection& conn, const factor::FreqArgs& args,
                                                               const engine::ColumnMetaRow* row, const std::string& col,
                                                               bool category, const std::string& perf_stamp,
                                                               const std::string& trn_stamp) {
  if (!runners_ || runners_stamp_ != perf_stamp) {
    runners_.reset();
    columns_.clear();
    sq::Statement st = conn.prepare(factor::runners_sql(FACTOR_READ_ALIAS));
    runners_ = std::make_shared<const factor::RunnerTable>(st);
    runners_stamp_ = perf_stamp;
  }
  // The value expression and its source name the values; the transformed
  // ones are those of one filling of trv_fs_tx, the workout cache's those of
  // one file.
  const factor::ValuesQuery vq = factor::values_sql(args, row, col, category);
  const std::string key = vq.rows.first + "\n" + vq.rows.second.dump() + "\n" + vq.unmatched +
                          (args.tx ? "\n" + std::to_string(tx_fills_) : std::string()) +
                          (args.trn_alias.empty() ? std::string() : "\n" + trn_stamp);
  std::shared_ptr<const factor::ColumnValues> values = columns_.find(key);
  if (!values) {
    const sq::Value unmatched = sq::query_scalar(conn, vq.unmatched).value_or(sq::Null{});
    sq::Statement st = conn.prepare(vq.rows.first);
    bind_all(st, vq.rows.second);
    values = std::make_shared<const factor::ColumnValues>(*runners_, st, vq.by_umaban, unmatched);
  }
  columns_.put(key, values);

  std::vector<std::string> races;
  {
    const factor::SqlQuery rq = factor::analysis_race_rows_sql(args);
    sq::Statement st = conn.prepare(rq.first);
    bind_all(st, rq.second);
    while (st.step()) races.push_back(st.column_text(0));
  }
  std::optional<std::vector<bool>> pass;
  if (args.pass) {
    sq::Statement st = conn.prepare(factor::pass_rows_sql());
    pass = factor::pass_mask(*runners_, st);
  }
  return factor::count_rows(*runners_, *values, races, pass ? &*pass : nullptr);
}

FactorStatsSource::Applied FactorStatsSource::apply_others(std::int64_t token, const json& request,
                                                          const json& identity, const std::string& race_sql,
                                                          const json& race_params, const std::string& cutoff,
                                                          const std::string& boundary,
                                                          const std::shared_ptr<std::atomic<bool>>& cancel) {
  const std::string key = bound_text(request.value("key", json()));
  if (!pass_key_.empty() && key == pass_key_) return {"ok", "", std::nullopt};
  pass_key_.clear();
  const json& others = request.at("others");
  sq::Connection& conn = reader_.open();
  const bool with_training = others.value("with_training", false);
  if (with_training) {
    match_training(others.value("training", json()));
    swap_in(identity);
  }
  // The judging rule reads index columns through a catalogue that has them.
  std::vector<std::string> index_cols;
  std::vector<engine::IndexMeta> metas;
  for (const json& r : index_rows_) {
    const std::string id = bound_text(r.value("id", json()));
    index_cols.push_back(id);
    try {
      metas.emplace_back(bound_text(r.value("name", json())), id, bound_text(r.value("direction", json())),
                         r.value("sentinel_values", json::array()));
    } catch (const std::exception&) {
      return {"index", "INDEX_NOT_REGISTERED", std::nullopt};
    }
  }
  const engine::ColumnMeta meta = index_cols.empty() ? catalogue() : engine::load(engine::extra_rows_for(index_cols));
  engine::CompiledRule rule;
  try {
    rule = engine::compile_rule(others.at("compiled"), engine::CompileContext(metas), &meta);
  } catch (const common::IdentifierError& refused) {
    return {"stopped", refused.identifier(), std::nullopt};
  }
  if (engine::uses_index(rule) && !index_provider_) return {"index", "INDEX_PROVIDER_MISSING", std::nullopt};
  std::vector<std::string> races;
  for (const auto& r : rows_of(conn, factor::apply_races_sql(race_sql, race_params, cutoff, boundary))) {
    races.push_back(std::get<std::string>(r.at(0)));
  }
  engine::BacktestEntrySource source(conn, with_training);
  engine::FinalOddsProvider odds(source.final_odds());
  std::optional<engine::IndexValuesOf<engine::ExternalIndexProvider>> index_values;
  engine::BetsOptions options;
  if (index_provider_) {
    index_values.emplace(*index_provider_);
    options.index_provider = &*index_values;
  }
  const std::string nid = bound_text(request.value("nid", json()));
  const std::string col = bound_text(request.value("col", json()));
  std::vector<std::pair<std::string, int>> passed;
  auto last_push = Clock::time_point{};
  for (std::size_t k = 0; k < races.size(); ++k) {
    if (std::optional<Applied> halt = stage_step(token, *cancel, nid, col, w::FS_APPLYING, k, races.size(), last_push)) {
      return *halt;
    }
    try {
      const engine::FilterPass pass = engine::filter_pass_for_race(rule, races[k], source, odds, meta, options);
      if (pass.target) {
        for (const int u : pass.kept) passed.emplace_back(races[k], u);
      }
    } catch (const engine::FailLoud& stopped) {
      return {"stopped", stopped.identifier(), std::nullopt};
    }
    source.finished(races[k]);
  }
  const std::vector<std::string> ddl = factor::pass_ddl();
  conn.exec(ddl[0]);
  conn.exec(ddl[1]);
  sq::Transaction tx(conn);
  sq::Statement put = conn.prepare(ddl[2]);
  for (const auto& [race, u] : passed) {
    put.reset();
    put.bind(1, race).bind(2, std::int64_t{u});
    put.run();
  }
  tx.commit();
  pass_key_ = key;
  return {"ok", "", std::nullopt};
}

void FactorStatsSource::push_applying(std::int64_t token, const std::string& nid, const std::string& col,
                                      std::string_view head, std::size_t done, std::size_t total) {
  using screens::results_view::count_text;
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR_APPLYING;
  event["token"] = token;
  event["nid"] = nid;
  event["col"] = col;
  event["done"] = static_cast<std::int64_t>(done);
  event["total"] = static_cast<std::int64_t>(total);
  event["text"] = ordered_json::array(
      {head, w::fill(w::FS_APPLYING_FMT, {{"done", count_text(static_cast<std::int64_t>(done))},
                                          {"total", count_text(static_cast<std::int64_t>(total))}})});
  event["cancel"] = w::FS_CANCEL;
  push(event);
}

std::optional<FactorStatsSource::Applied> FactorStatsSource::stage_step(std::int64_t token,
                                                                       const std::atomic<bool>& cancel,
                                                                       const std::string& nid, const std::string& col,
                                                                       std::string_view head, std::size_t k,
                                                                       std::size_t total,
                                                                       Clock::time_point& last_push) {
  if (latest_.load() > token) return Applied{"superseded", "", std::nullopt};
  if (cancel.load()) return Applied{"cancelled", "", std::nullopt};
  const std::optional<std::string> holder = holder_of(links_.jobs);
  if (holder && (*holder == JOB_RUN || blocks_reading(holder))) return Applied{"apply_busy", "", holder};
  if (k == 0 || Clock::now() - last_push >= PREPARING_EVERY) {
    last_push = Clock::now();
    push_applying(token, nid, col, head, k, total);
  }
  return std::nullopt;
}

bool FactorStatsSource::is_closed() const {
  std::lock_guard lock(build_lock_);
  return closed_;
}

FactorStatsSource::Applied FactorStatsSource::transform_values(std::int64_t token, const json& request,
                                                              const std::string& race_sql, const json& race_params,
                                                              const std::string& cutoff, const std::string& boundary,
                                                              const std::shared_ptr<std::atomic<bool>>& cancel) {
  tx_key_.clear();
  ++tx_fills_;
  sq::Connection& conn = reader_.open();
  const std::vector<std::string> ddl = factor::tx_ddl();
  conn.exec(ddl[0]);
  const std::string nid = bound_text(request.value("nid", json()));
  const std::string col = bound_text(request.value("col", json()));
  const std::optional<engine::Transform> transform = engine::transform_of(request);
  // An index column has its row only in a catalogue with the attached indexes.
  const bool index_col = engine::is_index_column(col);
  std::optional<engine::ColumnMeta> extra;
  if (index_col) extra = engine::load(engine::extra_rows_for({col}));
  const engine::ColumnMetaRow* row = (extra ? *extra : catalogue()).by_logical(col);
  if (!transform || !row) return {"stopped", "EVAL_UNKNOWN_COLUMN", std::nullopt};
  std::vector<std::string> races;
  for (const auto& r : rows_of(conn, factor::apply_races_sql(race_sql, race_params, cutoff, boundary))) {
    races.push_back(std::get<std::string>(r.at(0)));
  }
  // The workout columns are read only when the transformed column is one.
  engine::BacktestEntrySource source(conn, col.starts_with("training_"));
  engine::FinalOddsProvider odds(source.final_odds());
  std::vector<std::tuple<std::string, int, std::optional<std::int64_t>>> values;
  auto last_push = Clock::time_point{};
  for (std::size_t k = 0; k < races.size(); ++k) {
    if (std::optional<Applied> halt = stage_step(token, *cancel, nid, col, w::FS_PREPARING, k, races.size(), last_push)) {
      return *halt;
    }
    const std::string& race = races[k];
    try {
      const std::optional<engine::RaceRow> race_row = source.race_row(race);
      if (race_row) {
        // Over the horses on sale, as bet determination takes them.
        std::vector<engine::HorseRow> entries = source.entries(race);
        const std::set<int> scratched = source.cancel_pre_umaban(race);
        std::erase_if(entries, [&](const engine::HorseRow& h) { return scratched.count(engine::umaban_of(h)) > 0; });
        if (index_col && index_provider_) {
          const auto& by_col = index_provider_->values_for_race(race);
          const auto it = by_col.find(col);
          for (engine::HorseRow& h : entries) {
            std::optional<std::int64_t> v;
            if (it != by_col.end()) {
              if (const auto at = it->second.find(engine::umaban_of(h)); at != it->second.end()) v = at->second;
            }
            h.values["_" + col] = v ? engine::Value(*v) : engine::Value(sq::Null{});
          }
        }
        std::vector<const engine::HorseRow*> horses;
        for (const engine::HorseRow& h : entries) horses.push_back(&h);
        engine::LazyBoards boards(odds, race);
        engine::EvalCounters counters;
        for (const auto& [u, v] : engine::transform_map(*row, *transform, *race_row, horses, boards, counters)) {
          values.emplace_back(race, u, v);
        }
      }
    } catch (const engine::FailLoud& stopped) {
      return {"stopped", stopped.identifier(), std::nullopt};
    }
    source.finished(race);
  }
  conn.exec(ddl[1]);
  sq::Transaction tx(conn);
  sq::Statement put = conn.prepare(ddl[2]);
  for (const auto& [race, u, v] : values) {
    put.reset();
    put.bind(1, race).bind(2, std::int64_t{u});
    if (v) put.bind(3, *v);
    else put.bind(3, sq::Null{});
    put.run();
  }
  tx.commit();
  return {"ok", "", std::nullopt};
}

std::optional<std::pair<std::string, std::string>> FactorStatsSource::attach_indexes(std::int64_t token,
                                                                                   const json& request) {
  const json rows = request.value("index_rows", json::array());
  if (!rows.is_array() || rows.empty()) return std::nullopt;
  const std::string key = bound_text(request.value("index_key", json()));
  if (index_provider_ && key == index_key_) return std::nullopt;
  index_provider_.reset();
  index_bins_.clear();
  index_windows_.clear();
  index_key_.clear();
  index_rows_.clear();
  pass_key_.clear();
  cached_key_.clear();
  cached_table_.reset();
  columns_.clear();
  {
    ordered_json event = ordered_json::object();
    event["type"] = EVENT_FACTOR_PREPARING;
    event["token"] = token;
    event["done"] = 0;
    event["total"] = 0;
    event["sec"] = nullptr;
    event["paused"] = false;
    event["text"] = ordered_json::array({w::FS_INDEX_PREPARING});
    push(event);
  }
  sq::Connection& conn = reader_.open();
  for (const json& row : rows) {
    const std::string col = bound_text(row.value("id", json()));
    const std::string csv = bound_text(row.value("csv_path", json()));
    const auto failed = [&](std::string reason, std::string identifier) {
      index_provider_.reset();
      index_bins_.clear();
      index_windows_.clear();
      return std::optional<std::pair<std::string, std::string>>{{std::move(reason), std::move(identifier)}};
    };
    if (csv.empty()) return failed("index_unreadable", "INDEX_NOT_REGISTERED");
    try {
      json meta = json::object();
      for (const char* k : {"id", "name", "direction", "sentinel_values"}) {
        if (row.contains(k)) meta[k] = row[k];
      }
      const engine::ImportedIndex imported = engine::load_index_csv(csv, meta);
      index_provider_ = std::make_unique<engine::ExternalIndexProvider>(imported.attach(conn));
      std::vector<std::int64_t> values;
      for (const engine::IndexRow& r : imported.rows) {
        if (r.value) values.push_back(*r.value);
      }
      index_bins_.insert_or_assign(col, factor::index_bins(col, values));
      std::optional<factor::Window> window;
      if (!values.empty()) {
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        window = factor::Window{*lo, *hi};
      }
      index_windows_[col] = window;
      index_rows_.push_back(row);
    } catch (const engine::IndexImportError& refused) {
      const std::string identifier = refused.identifier();
      return failed(identifier.find("TOO_LARGE") != std::string::npos ? "index_too_large" : "index_unreadable",
                    identifier);
    } catch (const common::Error&) {
      return failed("index_unreadable", "UI_INDEX_CSV_UNREADABLE");
    }
  }
  index_key_ = key;
  return std::nullopt;
}

// --- events and closing -------------------------------------------------------------

void FactorStatsSource::push(const ordered_json& event) { core_.push(event); }

void FactorStatsSource::push_error(std::int64_t token, std::string_view reason, const std::string& text) {
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR_ERROR;
  event["token"] = token;
  event["reason"] = reason;
  event["text"] = text;
  push(event);
}

void FactorStatsSource::push_busy(std::int64_t token, const std::optional<std::string>& holder) {
  ordered_json event = ordered_json::object();
  event["type"] = EVENT_FACTOR_BUSY;
  event["token"] = token;
  event["holder"] = holder ? ordered_json(*holder) : ordered_json(nullptr);
  event["text"] = holder == JOB_RUN ? std::string(w::FS_BUSY_RUN) : std::string(reason_for(holder));
  push(event);
}

bool FactorStatsSource::close() {
  std::thread builder;
  {
    std::lock_guard lock(build_lock_);
    if (closed_ && !build_thread_.joinable()) return core_.close();
    closed_ = true;
    if (stop_) stop_->store(true);
    builder = std::move(build_thread_);
    build_wake_.notify_all();
  }
  {
    std::lock_guard lock(apply_lock_);
    if (apply_cancel_) apply_cancel_->store(true);
  }
  if (builder.joinable()) builder.join();
  core_.close();
  return true;
}

FactorStatsSource::Counters FactorStatsSource::counters() const {
  Counters out;
  out.passes = passes_.load();
  out.built = built_.load();
  out.table_reads = table_reads_.load();
  out.failures = core_.failures();
  out.trn_stages = trn_stages_.load();
  out.trn_built = trn_built_.load();
  out.trn_cache_reads = trn_cache_reads_.load();
  out.trn_view_reads = trn_view_reads_.load();
  out.trn_swaps = trn_swaps_.load();
  return out;
}

std::vector<std::string> FactorStatsSource::failure_log() const { return core_.failure_log(); }

std::string FactorStatsSource::last_build() const {
  std::lock_guard lock(build_lock_);
  return last_build_;
}

std::string FactorStatsSource::last_trn() const {
  std::lock_guard lock(build_lock_);
  return last_trn_;
}

}  // namespace trv::bridge
