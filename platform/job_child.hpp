#pragma once
// Children held in a job, in place of CreateProcess with CREATE_SUSPENDED, a
// kill-on-close job object and NtResumeProcess.
//
// A child starts in a process group of its own and waits, before its program
// runs, until it is resumed. Its job is that process group together with a
// small keeper process that joins the group and holds one end of a socket
// whose other end only this process holds: when this process ends in any way
// (a crash or SIGKILL included) the socket closes and the keeper kills the
// whole group, so no child and no grandchild outlives the application. The
// child also gets PR_SET_PDEATHSIG; the kernel ties that to the thread that
// started it, so a child must be started by a thread that outlives it (the
// fetch pump and a page call that waits for its helper do).
//
// A process that leaves the group (setsid, setpgid) leaves the job, as a
// process allowed to break away from a job object does.
//
// Exit codes keep the job object's: a child ended by the termination of its
// job reports JOB_EXIT_CODE; another process of the job stopped by its id
// would report GRANDCHILD_EXIT_CODE (its parent sees that). A child ended by
// another signal reports minus the signal number.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace trv::platform {

inline constexpr int GRANDCHILD_EXIT_CODE = 21586;
inline constexpr int JOB_EXIT_CODE = 21587;
// Wait for the child itself after the other members of its job were stopped.
inline constexpr std::chrono::milliseconds STOP_GRACE{2500};
// Wait for the child after its whole job was terminated.
inline constexpr std::chrono::milliseconds TERMINATE_WAIT{5000};

// A failure of the job layer; the message names the call and the error
// ("fork:11", "exec:2 /path").
class JobApiError : public common::Error {
 public:
  explicit JobApiError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "JobApiError"; }
};

struct ChildStart {
  std::vector<std::string> argv;  // argv[0]: the program's path (no PATH lookup)
  std::filesystem::path workdir;  // empty: this process's folder
  // Changes to the inherited environment (nullopt removes a variable).
  std::map<std::string, std::optional<std::string>> env;
};

// The job of one child: its process group and the keeper. Closing is final.
class Job {
 public:
  Job(pid_t pgid, pid_t keeper, int command_fd) : pgid_(pgid), keeper_(keeper), command_fd_(command_fd) {}
  // A job still open when it goes is closed as the kill-on-close flag would:
  // everything left in it is killed.
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  pid_t pgid() const { return pgid_; }
  pid_t keeper() const { return keeper_; }
  bool alive() const;
  // Every stop and release holds this lock throughout, so a second caller
  // waits for the first and then finds the job closed.
  std::recursive_mutex& lock() { return lock_; }
  // Closes the job: with `kill_members` whatever is still in it is killed,
  // else it keeps running. False when it was closed already.
  bool close(bool kill_members);

 private:
  mutable std::recursive_mutex lock_;
  const pid_t pgid_;
  const pid_t keeper_;
  int command_fd_;
  bool closed_ = false;
};

class JobChild {
 public:
  // Starts `start.argv` up to the moment before its program runs: the
  // process and its group exist, its standard output and error are pipes of
  // this process, standard input is /dev/null, nothing of the program has
  // run. JobApiError when the process cannot be made.
  static std::shared_ptr<JobChild> start_suspended(const ChildStart& start);
  // Kills a child that was never resumed; closes what is still open.
  ~JobChild();
  JobChild(const JobChild&) = delete;
  JobChild& operator=(const JobChild&) = delete;

  pid_t pid() const { return pid_; }
  // The read ends of its standard output and error; the caller takes them
  // (-1 once taken) and closes them.
  int take_stdout();
  int take_stderr();
  // Lets the program run. JobApiError when it could not be executed (the
  // child has then ended).
  void resume();
  bool resumed() const;
  // Waits at most `limit` for the end (0: a mere check); true once ended.
  bool wait_for(std::chrono::milliseconds limit);
  // The exit code once ended (see the head of this file), else none.
  std::optional<int> returncode() const;
  // SIGKILL to the child alone.
  void kill();
  std::shared_ptr<Job> job() const;

 private:
  friend struct JobAccess;
  JobChild() = default;
  bool reap_locked();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int go_fd_ = -1;      // write end of the start signal
  int status_fd_ = -1;  // read end that reports a failed exec
  mutable std::mutex mutex_;
  bool reaped_ = false;
  int status_ = 0;
  bool job_terminated_ = false;  // its job was terminated (or its start undone)
  std::shared_ptr<Job> job_;
};

// attach_job's answer: {ok, job true}, {ok, job false, error
// "job_attach_failed:<errno>"} (the child runs unjobbed, stopped later by a
// plain kill) or {ok, job false, skipped "no_handle"} (no process).
struct AttachResult {
  bool ok = true;
  bool job = false;
  std::string error;
  std::string skipped;
};
// Puts a suspended child into a job of its own and resumes it. When the
// resume fails the child is killed (JOB_EXIT_CODE), its job closed, and
// JobApiError raised: a suspended child is never left behind.
AttachResult attach_job(JobChild& child);

struct StopResult {
  bool job = false;             // the child had a job
  int killed = 0;               // other members stopped
  int skipped = 0;              // members that could not be opened or had left
  bool outer_self_exit = false; // the child ended by itself within the grace
  bool terminated_job = false;  // the whole job was terminated
  bool already = false;         // the job had been closed before
};
// Stops the child with everything in its job: the other members first (a
// reused id never stops an unrelated process), then a wait for the child of
// `grace` when any member was stopped (0 otherwise), then the whole job.
// Without a job the child alone is killed.
StopResult stop_tree(JobChild& child, std::chrono::milliseconds grace = STOP_GRACE);

struct ReleaseResult {
  bool job = false;
  long left = 0;  // processes still in the job when it was closed, -1 when unknown
  bool already = false;
  bool not_ended = false;
};
// Closes the job of a child that ended by itself; processes still in it keep
// running. A child still running is left alone (not_ended).
ReleaseResult release_job(JobChild& child);

// The live processes of process group `pgid` (zombies left out), from /proc.
std::vector<pid_t> group_members(pid_t pgid);
// Whether `pid` names a live process (not a zombie).
bool process_running(pid_t pid);
// The folder of this process's executable.
std::filesystem::path executable_dir();

}  // namespace trv::platform
