/*
 * Seats jobs in the lock and tells why one is refused. A name is checked first, then seated under
 * one mutex, and the caller gets a lease that shares ownership of the lock and gives the seat back
 * when released or destroyed. The two seats exclude each other only while the main one holds a job
 * of JV_JOBS. An answer about holders or blockers may be out of date once returned, as only
 * acquire tests and takes a seat in one step.
 */
#include "bridge/job_lock.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace trv::bridge {

namespace {

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every job has exactly one busy note, in the same order.
constexpr bool notes_match_jobs() {
  for (std::size_t i = 0; i < JOBS.size(); ++i) {
    if (BUSY_NOTE[i].job != JOBS[i] || BUSY_NOTE[i].text.empty()) return false;
  }
  return true;
}
static_assert(notes_match_jobs(), "BUSY_NOTE must hold one text per job");

bool is_side(std::string_view kind) { return among(SIDE_JOBS, kind); }
bool is_jv(std::string_view kind) { return among(JV_JOBS, kind); }

}  // namespace

std::string valid_job(std::string_view kind) {
  if (among(JOBS, kind)) return std::string(kind);
  std::string names;
  for (std::string_view job : JOBS) {
    if (!names.empty()) names += ", ";
    names.append("'").append(job).append("'");
  }
  throw common::ValueError("unknown job '" + std::string(kind) + "' (valid: " + names + ")");
}

std::string_view reason_for(const std::optional<std::string>& holder, std::optional<std::string_view> wanted) {
  if (!holder || (wanted && *wanted == *holder)) return {};
  for (const BusyNote& note : BUSY_NOTE) {
    if (note.job == *holder) return note.text;
  }
  return {};
}

JobLease::JobLease(std::shared_ptr<JobLock> lock, std::string kind) : lock_(std::move(lock)), kind_(std::move(kind)) {}

JobLease::~JobLease() { release(); }

bool JobLease::release() {
  // Held across the lock's own release, so that of two threads releasing one lease only the first
  // reaches the seat.
  std::lock_guard lock(mutex_);
  if (released_) return false;
  released_ = true;
  return lock_->release(kind_);
}

std::shared_ptr<JobLock> JobLock::make() { return std::shared_ptr<JobLock>(new JobLock()); }

std::optional<std::string> JobLock::holder() const {
  std::lock_guard lock(guard_);
  return main_;
}

std::optional<std::string> JobLock::side_holder() const {
  std::lock_guard lock(guard_);
  return side_;
}

std::optional<std::string> JobLock::blocker(std::string_view kind) const {
  std::lock_guard lock(guard_);
  if (is_side(kind)) {
    if (side_) return side_;
    if (main_ && is_jv(*main_)) return main_;
    return std::nullopt;
  }
  if (main_) return main_;
  // "run" is not in JV_JOBS, so an open settings dialog blocks "setup" here but not "run".
  if (is_jv(kind) && side_) return side_;
  return std::nullopt;
}

std::unique_ptr<JobLease> JobLock::acquire(std::string_view kind) {
  std::string name = valid_job(kind);
  {
    std::lock_guard lock(guard_);
    if (is_side(name)) {
      if (side_ || (main_ && is_jv(*main_))) return nullptr;
      side_ = name;
    } else {
      if (main_ || (is_jv(name) && side_)) return nullptr;
      main_ = name;
    }
  }
  return std::make_unique<JobLease>(shared_from_this(), std::move(name));
}

bool JobLock::release(std::string_view kind) {
  std::lock_guard lock(guard_);
  std::optional<std::string>& seat = is_side(kind) ? side_ : main_;
  // The name must match the holder: releasing "setup" while "run" sits in the main seat answers
  // false and leaves "run" there. An unknown name also looks at the main seat and fails this
  // comparison.
  if (!seat || *seat != kind) return false;
  seat.reset();
  return true;
}

}  // namespace trv::bridge
