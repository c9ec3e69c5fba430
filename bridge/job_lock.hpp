#pragma once
// The window's job lock: one heavy job at a time, with the name of the holder
// so that a disabled button can say why.
//
// Two seats: the main seat for a back-test run or a JV-Link job, the side seat
// for the JV-Link settings dialog. A run may go on beside the dialog; the
// dialog never opens during a JV-Link job, nor a JV-Link job beside it.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "screens/shared/wording.hpp"

namespace trv::bridge {

inline constexpr std::string_view JOB_RUN = "run";
inline constexpr std::string_view JOB_MASTER_DIFF = "master_diff";
inline constexpr std::string_view JOB_SETUP = "setup";
inline constexpr std::string_view JOB_RACEDAY = "raceday";
inline constexpr std::string_view JOB_JV_SETTINGS = "jv_settings";

inline constexpr std::array<std::string_view, 5> JOBS{JOB_RUN, JOB_MASTER_DIFF, JOB_SETUP, JOB_RACEDAY,
                                                      JOB_JV_SETTINGS};
inline constexpr std::array<std::string_view, 3> JV_JOBS{JOB_MASTER_DIFF, JOB_SETUP, JOB_RACEDAY};
inline constexpr std::array<std::string_view, 1> SIDE_JOBS{JOB_JV_SETTINGS};

struct BusyNote {
  std::string_view job;
  std::string_view text;
};
inline constexpr std::array<BusyNote, 5> BUSY_NOTE{{
    {JOB_RUN, screens::wording::HOME_BUSY_RUNNING_NOTE},
    {JOB_MASTER_DIFF, screens::wording::HOME_BUSY_FETCHING_NOTE},
    {JOB_SETUP, screens::wording::HOME_BUSY_BUILDING_NOTE},
    {JOB_RACEDAY, screens::wording::OPERATE_RACEDAY_BUSY_JOB_NOTE},
    {JOB_JV_SETTINGS, screens::wording::HOME_BUSY_JV_SETTINGS_NOTE},
}};

// The name when it is one of JOBS; otherwise common::ValueError naming the
// valid names (an unknown name is a programming error, never a refusal).
std::string valid_job(std::string_view kind);

// The reason text for `holder`; empty for none, for a holder equal to
// `wanted`, and for a name that is not a job.
std::string_view reason_for(const std::optional<std::string>& holder,
                            std::optional<std::string_view> wanted = std::nullopt);

class JobLock;

// The receipt of a taken seat. Releases it once at most; destroying a lease
// that was never released releases it.
class JobLease {
 public:
  JobLease(std::shared_ptr<JobLock> lock, std::string kind);
  ~JobLease();
  JobLease(const JobLease&) = delete;
  JobLease& operator=(const JobLease&) = delete;

  const std::string& kind() const { return kind_; }
  // The first call frees the seat and answers whether it did; later calls answer false.
  bool release();

 private:
  std::shared_ptr<JobLock> lock_;
  std::string kind_;
  std::mutex mutex_;
  bool released_ = false;
};

class JobLock : public std::enable_shared_from_this<JobLock> {
 public:
  static std::shared_ptr<JobLock> make();

  std::optional<std::string> holder() const;
  std::optional<std::string> side_holder() const;
  // The holder that blocks `kind` now, or none; any name, never raises.
  std::optional<std::string> blocker(std::string_view kind) const;
  // Takes the seat of `kind`; none when it cannot be taken. Never waits.
  std::unique_ptr<JobLease> acquire(std::string_view kind);
  // Frees the seat only when `kind` holds it.
  bool release(std::string_view kind);

 private:
  JobLock() = default;
  mutable std::mutex guard_;
  std::optional<std::string> main_;
  std::optional<std::string> side_;
};

}  // namespace trv::bridge
