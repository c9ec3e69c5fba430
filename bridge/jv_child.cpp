/*
 * Finds the helper programs, runs them as child processes and returns what they print. A run
 * starts the child, enrolls it in the registry, reads its outputs to their end or the time limit,
 * then withdraws it and releases its job. Closing marks the registry, takes the enrolled children
 * out and stops them through the caller's guard. One mutex covers the enrolled children, the count
 * of detections and the closing mark, and is held while the settings seat is checked or taken, so
 * that a detection and the settings dialog cannot both begin.
 */
#include "bridge/jv_child.hpp"

#include <unistd.h>

#include <algorithm>

#include "bridge/crash_hooks.hpp"
#include "platform/pipe_reader.hpp"

namespace trv::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// How long a stopped helper's output is still read, and how long one that
// closed its output is waited for.
constexpr std::chrono::seconds STOPPED_READ{2};
constexpr std::chrono::seconds ENDED_WAIT{5};

// A helper program's child as the registry holds it.
class HelperJob final : public HelperChild {
 public:
  explicit HelperJob(std::shared_ptr<platform::JobChild> child) : child_(std::move(child)) {}
  bool running() override { return !child_->returncode().has_value(); }
  void stop_tree() override { platform::stop_tree(*child_); }
  platform::JobChild& child() { return *child_; }

 private:
  std::shared_ptr<platform::JobChild> child_;
};

// A helper's two outputs: its standard output kept, its standard error
// dropped; both closed at the latest when this goes.
class HelperOutputs {
 public:
  explicit HelperOutputs(platform::JobChild& child) : out_(child.take_stdout()), err_(child.take_stderr()) {}
  ~HelperOutputs() { close(); }
  HelperOutputs(const HelperOutputs&) = delete;
  HelperOutputs& operator=(const HelperOutputs&) = delete;

  // Reads both to their end; false when `until` passed first.
  bool read(std::optional<Clock::time_point> until) {
    // Both pipes are read together: a child that fills one that nobody empties would block on
    // writing and never end. The second stream has no callback, so its bytes are discarded.
    platform::PipeStream streams[2] = {{out_, [this](std::string_view bytes) { text_.append(bytes); }}, {err_, {}}};
    platform::PipeReading how;
    how.until = until;
    return platform::read_pipes(streams, how) != platform::PipeEnd::TimedOut;
  }
  void close() {
    for (int* fd : {&out_, &err_})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
  std::string& text() { return text_; }

 private:
  int out_, err_;
  std::string text_;
};

}  // namespace

std::string_view exe_name_for(ChildKind child) {
  switch (child) {
    case ChildKind::Helper32:
      return "trv_jv_helper";
    case ChildKind::MasterFetch:
      return "trv_jv_master_fetch";
    case ChildKind::RacedayFetch:
      return "trv_jv_raceday_fetch";
  }
  return "";
}

std::filesystem::path default_bin_dir() { return platform::executable_dir() / FROZEN_HELPER_SUBDIR; }

std::optional<std::filesystem::path> frozen_helper_for(ChildKind child, const std::filesystem::path& bin_dir) {
  const std::filesystem::path path = bin_dir / exe_name_for(child);
  std::error_code ec;
  // A regular file that this process may not execute counts as absent, just like a missing one.
  if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

bool script_available(ChildKind child, const std::filesystem::path& bin_dir) {
  return frozen_helper_for(child, bin_dir).has_value();
}

std::vector<std::string> child_argv(ChildKind child, const std::filesystem::path& bin_dir,
                                    const std::vector<std::string>& args) {
  const auto path = frozen_helper_for(child, bin_dir);
  if (!path) throw FrozenHelperMissing(std::string(exe_name_for(child)));
  // Made absolute because the child is given its own working directory, against which a relative
  // path could resolve differently.
  std::vector<std::string> out{std::filesystem::absolute(*path).string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::shared_ptr<platform::JobChild> start_child(const std::vector<std::string>& argv,
                                                const std::filesystem::path& workdir,
                                                const std::map<std::string, std::optional<std::string>>& env,
                                                std::string_view attach_kind) {
  platform::ChildStart start;
  start.argv = argv;
  start.workdir = workdir;
  start.env = env;
  std::shared_ptr<platform::JobChild> child = platform::JobChild::start_suspended(start);
  const platform::AttachResult attached = platform::attach_job(*child);
  // A failed attachment is only recorded; the child is returned all the same.
  if (!attached.error.empty()) record_text(attach_kind, attached.error + "\n");
  return child;
}

bool HelperChildren::Detection::end() {
  if (owner_ == nullptr) return false;
  // The owner is cleared first, so a second call returns false above and the count drops once per
  // detection.
  HelperChildren& owner = *std::exchange(owner_, nullptr);
  std::lock_guard lock(owner.lock_);
  --owner.detections_;
  return owner.closing_;
}

std::optional<HelperChildren::Detection> HelperChildren::begin_detection() {
  std::lock_guard lock(lock_);
  // Checked under the same mutex that settings_seat holds while it takes the seat. Whichever comes
  // first wins: a counted detection makes settings_seat report detecting, and a taken seat refuses
  // the detection. The registry's mutex is taken before the job lock's, an order to keep in new
  // code.
  if (jobs_->side_holder() == JOB_JV_SETTINGS) return std::nullopt;
  ++detections_;
  return Detection(*this);
}

bool HelperChildren::detecting() const {
  std::lock_guard lock(lock_);
  return detections_ > 0;
}

HelperChildren::SettingsSeat HelperChildren::settings_seat() {
  SettingsSeat seat;
  std::lock_guard lock(lock_);
  seat.detecting = detections_ > 0;
  // An empty lease with detecting false means the job lock refused: the side seat is taken or a JV
  // job runs.
  if (!seat.detecting) seat.lease = jobs_->acquire(JOB_JV_SETTINGS);
  return seat;
}

bool HelperChildren::closing() const {
  std::lock_guard lock(lock_);
  return closing_;
}

std::optional<std::string> HelperChildren::run(Role role, const std::vector<std::string>& argv,
                                               const std::filesystem::path& workdir,
                                               std::optional<std::chrono::milliseconds> limit) {
  // Only an early way out for the dialog, before any process starts. The check that counts for
  // both roles is the one in enroll, made under the mutex.
  if (role == Role::Settings && closing()) return std::nullopt;
  std::shared_ptr<HelperJob> job;
  try {
    // Helpers run for page calls: a failed job attachment is recorded as theirs.
    job = std::make_shared<HelperJob>(start_child(argv, workdir, {}, KIND_JS_API));
    HelperOutputs outputs(job->child());
    // close() may have run since the child was started. It has then already taken its list and
    // will not see this child, so the child must be stopped here.
    if (!enroll(role, job)) {
      job->stop_tree();
      outputs.read(Clock::now() + STOPPED_READ);
      outputs.close();
      platform::release_job(job->child());
      return std::nullopt;
    }
    // The limit counts from here, after the start and the enrolling; without one the read lasts
    // until both outputs end.
    const bool ended = outputs.read(limit ? std::optional(Clock::now() + *limit) : std::nullopt);
    if (!ended) {
      job->stop_tree();
      // What is read now is never returned, since the timeout is thrown below. With a limit of 60
      // seconds the exception can therefore come about 62 seconds after reading began.
      outputs.read(Clock::now() + STOPPED_READ);
    }
    outputs.close();
    // The end of the outputs does not mean that the process has exited, so it gets a bounded time
    // to do so. The result of the wait is not looked at.
    if (ended) job->child().wait_for(ENDED_WAIT);
    // Withdrawn before its job is released, so that a close() from now on does not find it.
    withdraw(job);
    platform::release_job(job->child());
    if (!ended) throw HelperTimeout();
    return std::move(outputs.text());
  } catch (...) {
    // The job is null when the start itself threw. After a timeout this is a second withdrawal,
    // which finds nothing to remove.
    if (job) withdraw(job);
    throw;
  }
}

bool HelperChildren::enroll(Role role, const std::shared_ptr<HelperChild>& child) {
  std::lock_guard lock(lock_);
  if (closing_) return false;
  if (role == Role::Settings) {
    settings_ = child;
  } else {
    detect_.push_back(child);
  }
  return true;
}

void HelperChildren::withdraw(const std::shared_ptr<HelperChild>& child) {
  std::lock_guard lock(lock_);
  // Compared by pointer, because close() may have emptied the slot or another dialog's child may
  // have taken it.
  if (settings_ == child) settings_ = nullptr;
  detect_.erase(std::remove(detect_.begin(), detect_.end(), child), detect_.end());
}

void HelperChildren::add(std::shared_ptr<HelperChild> settings, std::vector<std::shared_ptr<HelperChild>> detect) {
  std::lock_guard lock(lock_);
  if (closing_) return;
  if (settings) settings_ = std::move(settings);
  for (auto& child : detect) detect_.push_back(std::move(child));
}

HelperStops HelperChildren::close(const std::function<bool(std::function<void()> stop)>& guard) {
  std::shared_ptr<HelperChild> settings;
  std::vector<std::shared_ptr<HelperChild>> detect;
  {
    std::lock_guard lock(lock_);
    closing_ = true;
    settings = std::exchange(settings_, nullptr);
    // The lists are emptied under the mutex but the children are stopped outside it, since run()
    // needs the mutex to withdraw a child and would otherwise wait for all the stops.
    detect = std::exchange(detect_, {});
  }
  const auto stop = [&guard](const std::shared_ptr<HelperChild>& child) {
    return guard([child] {
      // A child that has already exited is not stopped, yet its result is still whatever the guard
      // answers.
      if (child->running()) child->stop_tree();
    });
  };
  HelperStops out;
  out.settings = settings && stop(settings);
  // Every detection is stopped, whatever became of the one before.
  out.detect = !detect.empty();
  // The call stands before the && so that it is not skipped: if the guard answers false for the
  // first of two children, the second is still stopped and the result stays false. With no
  // detections the result is false as well.
  for (const auto& child : detect) out.detect = stop(child) && out.detect;
  return out;
}

}  // namespace trv::bridge
