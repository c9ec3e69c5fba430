#pragma once
// Where the fetch children lie and how they start: the three outside
// programs (the JV-Link helper, the master fetch, the race-day fetch), only
// ever the executables in the bin folder beside the application, each
// started suspended, placed in a job of its own (platform/job_child.hpp) and
// then resumed. A program that is missing or not executable is refused
// before anything starts, never replaced by another.
//
// The JV-Link helper's children (the detections and the settings dialog)
// have one owner, HelperChildren: it runs them for the page calls, reads
// their output within their time limits and stops them all at the shutdown.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/job_lock.hpp"
#include "common/errors.hpp"
#include "platform/job_child.hpp"

namespace trv::bridge {

enum class ChildKind { Helper32, MasterFetch, RacedayFetch };

inline constexpr std::string_view FROZEN_HELPER_SUBDIR = "bin";
inline constexpr std::string_view UI_FROZEN_HELPER_MISSING = "UI_FROZEN_HELPER_MISSING";

// A child's executable is missing. Its message is the identifier, ":" and
// the executable's name, without a blank.
class FrozenHelperMissing : public common::Error {
 public:
  explicit FrozenHelperMissing(std::string exe_name)
      : Error(std::string(UI_FROZEN_HELPER_MISSING) + ":" + exe_name), exe_name_(std::move(exe_name)) {}
  const char* kind() const noexcept override { return "FrozenHelperMissing"; }
  const std::string& identifier() const noexcept {
    static const std::string id(UI_FROZEN_HELPER_MISSING);
    return id;
  }
  const std::string& exe_name() const noexcept { return exe_name_; }

 private:
  std::string exe_name_;
};

// The executable's name of a child kind.
std::string_view exe_name_for(ChildKind child);
// The bin folder beside this process's executable.
std::filesystem::path default_bin_dir();
// The executable in `bin_dir` when it is a regular file this process may
// execute; none otherwise.
std::optional<std::filesystem::path> frozen_helper_for(ChildKind child, const std::filesystem::path& bin_dir);
bool script_available(ChildKind child, const std::filesystem::path& bin_dir);
// The executable's path followed by `args`; FrozenHelperMissing when it is missing.
std::vector<std::string> child_argv(ChildKind child, const std::filesystem::path& bin_dir,
                                    const std::vector<std::string>& args);

// Starts a fetch child: suspended, in a job, then resumed. A failed job
// attachment is recorded in the crash log under `attach_kind` and the child
// runs unjobbed. JobApiError when it could not be started (nothing is left).
std::shared_ptr<platform::JobChild> start_child(const std::vector<std::string>& argv,
                                                const std::filesystem::path& workdir,
                                                const std::map<std::string, std::optional<std::string>>& env,
                                                std::string_view attach_kind);

// A helper child with everything it started.
class HelperChild {
 public:
  virtual ~HelperChild() = default;
  virtual bool running() = 0;
  virtual void stop_tree() = 0;
};

// A detection that did not end within its limit.
class HelperTimeout : public common::Error {
 public:
  HelperTimeout() : Error("the JV-Link helper did not end within its time limit") {}
  const char* kind() const noexcept override { return "TimeoutExpired"; }
};

// What HelperChildren::close stopped: the settings dialog's child, and every
// detection's child (false when there was none).
struct HelperStops {
  bool settings = false;
  bool detect = false;
};

// The JV-Link helper's children, one settings dialog and any number of
// detections, and the window's closing to new ones. A detection counts
// itself for its whole run, so that the settings dialog and a detection
// never run together; the settings dialog holds the side seat of the job lock.
class HelperChildren {
 public:
  enum class Role { Detect, Settings };

  explicit HelperChildren(std::shared_ptr<JobLock> jobs) : jobs_(std::move(jobs)) {}
  HelperChildren(const HelperChildren&) = delete;
  HelperChildren& operator=(const HelperChildren&) = delete;

  // One detection, counted while it lives; end() ends it (once) and answers
  // whether the shutdown had begun by then.
  class Detection {
   public:
    explicit Detection(HelperChildren& owner) : owner_(&owner) {}
    Detection(Detection&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Detection& operator=(Detection&&) = delete;
    ~Detection() { end(); }
    bool end();

   private:
    HelperChildren* owner_;
  };
  // A detection begins; none while the settings dialog holds its seat.
  std::optional<Detection> begin_detection();
  bool detecting() const;
  // The settings dialog's seat, unless a detection runs (`detecting`) or
  // another job blocks it.
  struct SettingsSeat {
    std::unique_ptr<JobLease> lease;
    bool detecting = false;
  };
  SettingsSeat settings_seat();

  // Runs the helper `argv` in `workdir` to its end and answers its standard
  // output; none once the shutdown has begun (a settings dialog is then not
  // even started). A child still running after `limit` is stopped and
  // HelperTimeout raised; a child that cannot be started raises its failure.
  std::optional<std::string> run(Role role, const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                                 std::optional<std::chrono::milliseconds> limit);

  bool closing() const;
  // Registers children started elsewhere, unless closing.
  void add(std::shared_ptr<HelperChild> settings, std::vector<std::shared_ptr<HelperChild>> detect);
  // Closes to new children and stops every registered one that still runs,
  // each stop through `guard` (which runs it within its bound and answers
  // whether it returned), the settings dialog first.
  HelperStops close(const std::function<bool(std::function<void()> stop)>& guard);

 private:
  // Registers a child of run(); false once closing.
  bool enroll(Role role, const std::shared_ptr<HelperChild>& child);
  void withdraw(const std::shared_ptr<HelperChild>& child);

  const std::shared_ptr<JobLock> jobs_;
  mutable std::mutex lock_;  // everything below
  bool closing_ = false;
  int detections_ = 0;
  std::shared_ptr<HelperChild> settings_;
  std::vector<std::shared_ptr<HelperChild>> detect_;
};

}  // namespace trv::bridge
