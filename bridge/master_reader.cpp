/*
 * Keeps one long-lived read-only connection to the active master database, opened on first use
 * with the workout views made on it. Staleness and reconnecting are separate steps: drop_if_stale
 * only lets the connection go, and the next open makes a new one with the parameters still in
 * force. The free helpers tell whether a running job forbids reading and hand an answer to the
 * page.
 */
#include "bridge/master_reader.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge/crash_hooks.hpp"
#include "common/files.hpp"
#include "engine/source/derived_views.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/db_facts.hpp"

namespace trv::bridge {

namespace fs = std::filesystem;
namespace sq = common::sqlite;

namespace {

// Connections dropped off their thread: kept, never used or closed again.
void keep_unused(std::unique_ptr<sq::Connection> conn) {
  static std::mutex lock;
  // Allocated and not freed, so no static destructor closes these handles at process exit.
  static auto* kept = new std::vector<std::unique_ptr<sq::Connection>>();
  std::lock_guard guard(lock);
  kept->push_back(std::move(conn));
}

}  // namespace

// Only the setup and differential jobs block; with another holder, or none, reading goes on.
bool blocks_reading(const std::optional<std::string>& holder) {
  return holder && (*holder == JOB_SETUP || *holder == JOB_MASTER_DIFF);
}

std::optional<std::string> holder_of(const std::shared_ptr<JobLock>& jobs) {
  return jobs ? jobs->holder() : std::nullopt;
}

bool blocking(const std::shared_ptr<JobLock>& jobs) { return blocks_reading(holder_of(jobs)); }

bool push_twice(const SourceLinks& links, const common::ordered_json& event) noexcept {
  if (!links.push) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (links.push(event)) return true;
    } catch (...) {
      // counted as a failed attempt
    }
  }
  return false;
}

std::optional<DbStamp> read_stamp(const fs::path& path) {
  try {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return DbStamp{path.string(), size, common::mtime_ns(path)};
  } catch (...) {
    return std::nullopt;
  }
}

MasterReader::~MasterReader() { drop(); }

bool MasterReader::drop_if_stale() {
  if (!conn_ || !stamp_) return false;
  const std::optional<DbStamp> now = read_stamp(screens::db_facts::active_master_db().path);
  // An unreadable file keeps the open connection. The path is part of the stamp, so switching the
  // active database also counts as stale.
  if (!now || *now == *stamp_) return false;
  drop();
  return true;
}

bool MasterReader::follow_training_params() { return use_training(screens::app_settings::load_training_params()); }

bool MasterReader::use_training(const engine::TrainingParams& params) {
  if (params_ == params) return false;
  // Views come before params_: if making them throws, the old parameters stay recorded and the
  // next call tries again.
  if (conn_) engine::create_condition_views(*conn_, params);
  params_ = params;
  return true;
}

sq::Connection& MasterReader::open() {
  if (conn_) return *conn_;
  if (!params_) params_ = screens::app_settings::load_training_params();
  const fs::path path = screens::db_facts::active_master_db().path;
  // Taken before opening, so a file replaced in between shows up as stale at the next check.
  std::optional<DbStamp> stamp = read_stamp(path);
  auto conn = std::make_unique<sq::Connection>(engine::open_snapshot_ro(path));
  engine::apply_read_pragmas(*conn);
  engine::create_condition_views(*conn, *params_);
  conn_ = std::move(conn);
  owner_ = std::this_thread::get_id();
  stamp_ = std::move(stamp);
  ++opened_;
  return *conn_;
}

void MasterReader::drop() noexcept {
  if (!conn_) return;
  std::unique_ptr<sq::Connection> conn = std::move(conn_);
  stamp_.reset();
  if (owner_ != std::this_thread::get_id()) {
    try {
      keep_unused(std::move(conn));
    } catch (...) {
      (void)conn.release();  // memory ran out: leave it be rather than use it here
    }
    ++off_thread_;
    return;
  }
  try {
    conn->close();
  } catch (...) {
    record_exception(KIND_THREAD, std::current_exception());
  }
}

}  // namespace trv::bridge
