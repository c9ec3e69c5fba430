/*
 * Starts a program that is held before its exec, ties it to a job, and later stops or releases
 * that job. The forked child waits for a byte on the go pipe; attach_job meanwhile forks a keeper
 * into the child's process group, then resume sends the byte and learns from the status pipe
 * whether the exec worked. A job ends by one command to the keeper's socket: 'k' kills the group,
 * 'r' leaves it running. The child's mutex guards its reaping, so that a pid is not signalled
 * after it was given back to the system.
 */
#include "platform/job_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace trv::platform {

namespace {

// Between fork and exec only system calls are made, never through the C
// library's wrappers that the sanitizers intercept: another thread may hold
// their locks at the moment of the fork.
long sys_read(int fd, void* buf, std::size_t n) { return ::syscall(SYS_read, fd, buf, n); }
long sys_write(int fd, const void* buf, std::size_t n) { return ::syscall(SYS_write, fd, buf, n); }
// Leaves without running exit handlers or flushing stdio buffers, which are copies of the parent's
// and would be written twice.
[[noreturn]] void sys_exit(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}
// Closes every descriptor from `from` on, but `keep` (-1: none).
void close_from(int from, int keep) {
  // close_range takes an inclusive range, so `keep` is spared by closing on both sides of it: from
  // 3 with keep 7 closes 3 to 6, then 8 and up.
  if (keep == from) {
    ::syscall(SYS_close_range, keep + 1, ~0U, 0);
  } else if (keep > from) {
    ::syscall(SYS_close_range, from, keep - 1, 0);
    ::syscall(SYS_close_range, keep + 1, ~0U, 0);
  } else {
    ::syscall(SYS_close_range, from, ~0U, 0);
  }
}

// A pidfd stays bound to one process, while a pid number can be given to a new process after the
// old one is reaped. Answers -1 on failure, which callers handle.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Setting -1 makes a second call harmless to a descriptor number that was reused in between.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errno_text(const char* call, int err) { return std::string(call) + ":" + std::to_string(err); }

// The owned words of an execve call.
struct ExecWords {
  std::vector<std::string> words, vars;
  std::vector<char*> argv, envp;

  // Built before the fork, since it allocates memory. The pointer lists refer into `words` and
  // `vars`, so these must not change afterwards, and a copy of the object would still point into
  // the first one.
  explicit ExecWords(const ChildStart& start) : words(start.argv) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : start.env) {
      // An entry without a value removes the inherited variable; one with a value adds or
      // overrides it.
      if (v) merged[k] = *v;
      else merged.erase(k);
    }
    for (const auto& [k, v] : merged) vars.push_back(k + "=" + v);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
  }
};

// Process group of `pid` and whether it is a zombie, from /proc/PID/stat;
// none when the process is gone.
struct ProcStat {
  pid_t pgrp = -1;
  char state = '?';
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name may hold blanks and brackets: the fields follow its last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1 40 ..." this reads state S, parent 1 and group 40.
  std::istringstream rest(line.substr(close + 1));
  ProcStat st;
  long ppid = 0, pgrp = 0;
  if (!(rest >> st.state >> ppid >> pgrp)) return std::nullopt;
  st.pgrp = static_cast<pid_t>(pgrp);
  return st;
}

// The keeper, a forked copy of this process that never executes anything:
// it joins the child's group and kills that group when its socket says so or
// closes (this process ended).
[[noreturn]] void keeper_main(pid_t pgid, int fd) {
  ::syscall(SYS_setpgid, 0, pgid);
  // Nothing of this process stays open in the keeper, its standard streams
  // included: a reader of them sees their end when this process ends.
  close_from(0, fd);
  char c = 0;
  for (;;) {
    // Only the byte 'r' lets the group live. Another byte, an error or the end of the stream falls
    // through to the kill. The end can be seen because close_from also closed the keeper's own
    // copy of the parent's socket end.
    const long n = sys_read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && c == 'r') sys_exit(0);
    break;
  }
  ::syscall(SYS_kill, -pgid, SIGKILL);
  // The keeper is in the group it kills, so this is reached only when the signal did not get to
  // it.
  sys_exit(0);
}

// The child between fork and exec.
[[noreturn]] void child_main(const ExecWords& words, const char* workdir, pid_t parent, int null_fd, int out_w,
                             int err_w, int go_r, int status_w) {
  ::syscall(SYS_setpgid, 0, 0);
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The death signal covers a parent that ends after the prctl call. A different parent id here
  // means it ended before, when no signal would come.
  if (::syscall(SYS_getppid) != parent) sys_exit(127);
  // Signals as a new program expects them: none blocked, the ignored ones
  // back to their default.
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  // Reports the errno over the status pipe, where resume reads it.
  const auto fail = [&](int err) {
    sys_write(status_w, &err, sizeof err);
    sys_exit(127);
  };
  // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec while the
  // pipe ends they came from are closed.
  if (::syscall(SYS_dup2, null_fd, 0) < 0 || ::syscall(SYS_dup2, out_w, 1) < 0 || ::syscall(SYS_dup2, err_w, 2) < 0)
    fail(errno);
  char go = 0;
  long n;
  // The child is held here until resume writes its byte, which gives attach_job time to set up the
  // keeper before the program can start anything.
  while ((n = sys_read(go_r, &go, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) sys_exit(127);  // the start was given up
  if (workdir != nullptr && ::syscall(SYS_chdir, workdir) != 0) fail(errno);
  // Also closes descriptors that were opened elsewhere in the parent without close-on-exec. The
  // status pipe is kept to carry the errno of a failed exec.
  close_from(3, status_w);
  ::syscall(SYS_execve, words.argv[0], words.argv.data(), words.envp.data());
  fail(errno);
  sys_exit(127);
}

}  // namespace

// --- Job ---------------------------------------------------------------------

Job::~Job() {
  try {
    close(true);
  } catch (...) {
  }
}

bool Job::alive() const {
  std::lock_guard guard(lock_);
  return !closed_;
}

bool Job::close(bool kill_members) {
  std::lock_guard guard(lock_);
  // Only the first call sends a command and waits; after it the keeper's pid may belong to another
  // process.
  if (closed_) return false;
  closed_ = true;
  const char command = kill_members ? 'k' : 'r';
  // The keeper may be gone already (killed with its group): no SIGPIPE.
  (void)::send(command_fd_, &command, 1, MSG_NOSIGNAL);
  close_fd(command_fd_);
  int status = 0;
  // Both commands end the keeper. Once this wait returns after 'k', the kill of the group has been
  // sent.
  while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// --- JobChild ----------------------------------------------------------------

struct JobAccess {
  static void set_job(JobChild& c, std::shared_ptr<Job> job) {
    std::lock_guard guard(c.mutex_);
    c.job_ = std::move(job);
  }
  static void mark_terminated(JobChild& c) {
    std::lock_guard guard(c.mutex_);
    c.job_terminated_ = true;
  }
};

std::shared_ptr<JobChild> JobChild::start_suspended(const ChildStart& start) {
  if (start.argv.empty()) throw JobApiError("start:no program");
  const ExecWords words(start);
  const std::string workdir = start.workdir.string();
  int out[2] = {-1, -1}, err[2] = {-1, -1}, go[2] = {-1, -1}, status[2] = {-1, -1};
  int null_fd = -1;
  const auto close_all = [&] {
    for (int* p : {out, err, go, status})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
    close_fd(null_fd);
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 ||
      ::pipe2(status, O_CLOEXEC) != 0 || (null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    // Saved first, because the closes that follow may change errno. Descriptors that were not
    // opened yet are still -1 and are skipped.
    const int e = errno;
    close_all();
    throw JobApiError(errno_text("pipe", e));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_all();
    throw JobApiError(errno_text("fork", e));
  }
  if (pid == 0) child_main(words, workdir.empty() ? nullptr : workdir.c_str(), parent, null_fd, out[1], err[1], go[0],
                           status[1]);
  // Both sides set the group, so that it exists whichever runs first.
  ::setpgid(pid, pid);
  std::shared_ptr<JobChild> child(new JobChild());
  child->pid_ = pid;
  child->pidfd_ = pidfd_open(pid);
  // The exchange hands these four ends to the child object and leaves -1 behind, so close_all does
  // not close them.
  child->out_fd_ = std::exchange(out[0], -1);
  child->err_fd_ = std::exchange(err[0], -1);
  child->go_fd_ = std::exchange(go[1], -1);
  child->status_fd_ = std::exchange(status[0], -1);
  // Drops the parent's copies of the child's ends. With status[1] still open here, resume would
  // never see the pipe end after a successful exec.
  close_all();
  return child;
}

JobChild::~JobChild() {
  if (go_fd_ >= 0) {
    // Never resumed: it dies before its program ran.
    close_fd(go_fd_);
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, so that no zombie is left.
    wait_for(TERMINATE_WAIT);
  } else {
    // A resumed program is not waited for, only reaped if it has already ended. The job is dropped
    // after this body, and its last holder kills the group.
    std::lock_guard guard(mutex_);
    reap_locked();
  }
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(status_fd_);
}

// The descriptor passes to the caller, who must close it; a second call answers -1.
int JobChild::take_stdout() { return std::exchange(out_fd_, -1); }
int JobChild::take_stderr() { return std::exchange(err_fd_, -1); }

bool JobChild::resumed() const {
  std::lock_guard guard(mutex_);
  return go_fd_ < 0;
}

void JobChild::resume() {
  int go;
  {
    std::lock_guard guard(mutex_);
    // Taken out under the lock, so that of several callers one writes the byte and the others
    // return.
    go = std::exchange(go_fd_, -1);
  }
  if (go < 0) return;
  const char byte = 'g';
  const ssize_t n = ::write(go, &byte, 1);
  const int write_err = errno;
  ::close(go);
  if (n != 1) throw JobApiError(errno_text("resume", write_err));
  // The status pipe closes at a successful exec, or carries the errno.
  int exec_err = 0;
  ssize_t got;
  // Blocks until the child has executed its program or failed to.
  while ((got = ::read(status_fd_, &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  close_fd(status_fd_);
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    // The child exits right after its report and is reaped before the throw. A failed chdir
    // arrives by the same pipe and so is also named "exec".
    wait_for(TERMINATE_WAIT);
    throw JobApiError(errno_text("exec", exec_err) + " " + std::strerror(exec_err));
  }
}

// The caller must hold mutex_. waitpid yields the status just once, so it is stored, and reaped_
// keeps later calls from waiting on a pid that is no longer ours.
bool JobChild::reap_locked() {
  if (reaped_) return true;
  int st = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done != pid_) return false;
  reaped_ = true;
  status_ = st;
  return true;
}

bool JobChild::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      // Held for the check alone, so that kill and returncode can get in while this thread waits.
      // A limit of zero still makes this one check.
      std::lock_guard guard(mutex_);
      if (reap_locked()) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A pidfd turns readable when its process ends, which wakes the poll at once; without one the
    // state is asked every 10 ms.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

std::optional<int> JobChild::returncode() const {
  std::lock_guard guard(mutex_);
  // Reads the stored status and does not reap, so a program that has ended has no code until a
  // wait has seen it.
  if (!reaped_) return std::nullopt;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) {
    // Killed by signal 15 gives -15. SIGKILL gives -9, or JOB_EXIT_CODE when the job was marked as
    // terminated beforehand.
    if (job_terminated_ && WTERMSIG(status_) == SIGKILL) return JOB_EXIT_CODE;
    return -WTERMSIG(status_);
  }
  return std::nullopt;
}

void JobChild::kill() {
  std::lock_guard guard(mutex_);
  // The pid cannot be reused between this test and the signal, since reaping needs the same mutex.
  if (reaped_) return;
  if (pidfd_ >= 0) {
    pidfd_kill(pidfd_, SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

std::shared_ptr<Job> JobChild::job() const {
  std::lock_guard guard(mutex_);
  return job_;
}

// --- attach, stop, release ---------------------------------------------------

AttachResult attach_job(JobChild& child) {
  AttachResult out;
  if (child.pid() <= 0) {
    out.skipped = "no_handle";
    return out;
  }
  int pair[2] = {-1, -1};
  pid_t keeper = -1;
  int err = 0;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    err = errno;
  } else if ((keeper = ::fork()) < 0) {
    err = errno;
    close_fd(pair[0]);
    close_fd(pair[1]);
  } else if (keeper == 0) {
    keeper_main(child.pid(), pair[1]);
  }
  if (err == 0) {
    // Leaves the keeper's end to the keeper. The parent's end closes when this process ends, and
    // that is the keeper's signal to kill the group.
    close_fd(pair[1]);
    JobAccess::set_job(child, std::make_shared<Job>(child.pid(), keeper, pair[0]));
    out.job = true;
  } else {
    // Not fatal: the program is still started, but without a job, and stop_tree then reaches the
    // child alone.
    out.error = "job_attach_failed:" + std::to_string(err);
  }
  try {
    child.resume();
  } catch (...) {
    // Marked before the kill, so that returncode reports the job's exit code. The child is reaped
    // and the job closed before the error goes on.
    JobAccess::mark_terminated(child);
    child.kill();
    child.wait_for(TERMINATE_WAIT);
    if (const auto job = child.job()) job->close(true);
    throw;
  }
  return out;
}

StopResult stop_tree(JobChild& child, std::chrono::milliseconds grace) {
  StopResult out;
  const std::shared_ptr<Job> job = child.job();
  if (!job) {
    child.kill();
    child.wait_for(TERMINATE_WAIT);
    return out;
  }
  out.job = true;
  std::lock_guard guard(job->lock());
  if (!job->alive()) {
    out.already = true;
    return out;
  }
  for (const pid_t member : group_members(job->pgid())) {
    // The outer program is left to end by itself first, and the keeper is still needed to close
    // the job.
    if (member == child.pid() || member == job->keeper()) continue;
    // The id is pinned first and its group read again: an id reused by a
    // process outside the job is never signalled.
    const int fd = pidfd_open(member);
    if (fd < 0) {
      ++out.skipped;
      continue;
    }
    const auto st = proc_stat(member);
    if (st && st->pgrp == job->pgid() && pidfd_kill(fd, SIGKILL) == 0) {
      ++out.killed;
    } else {
      ++out.skipped;
    }
    ::close(fd);
  }
  if (grace.count() < 0) grace = std::chrono::milliseconds(0);
  // The grace counts only when a member was killed, since otherwise nothing has happened that
  // would make the outer program end. It then gets one check without waiting.
  if (child.wait_for(out.killed > 0 ? grace : std::chrono::milliseconds(0))) {
    out.outer_self_exit = true;
  } else {
    JobAccess::mark_terminated(child);
    ::kill(-job->pgid(), SIGKILL);
    out.terminated_job = true;
    child.wait_for(TERMINATE_WAIT);
  }
  // Kills what is left of the group on either path, and reaps the keeper.
  job->close(true);
  return out;
}

ReleaseResult release_job(JobChild& child) {
  ReleaseResult out;
  const std::shared_ptr<Job> job = child.job();
  if (!job) return out;
  out.job = true;
  std::lock_guard guard(job->lock());
  if (!job->alive()) {
    out.already = true;
    return out;
  }
  // A single check without waiting. A program still running keeps its job, and the call can be
  // repeated later.
  if (!child.wait_for(std::chrono::milliseconds(0))) {
    out.not_ended = true;
    return out;
  }
  try {
    long left = 0;
    for (const pid_t member : group_members(job->pgid()))
      if (member != job->keeper()) ++left;
    out.left = left;
  } catch (...) {
    // A failed count gives -1 and does not keep the job from being released.
    out.left = -1;
  }
  // Sends 'r', so the members counted above go on running without a keeper.
  job->close(false);
  return out;
}

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throw JobApiError(errno_text("opendir", errno));
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Takes only names that are a positive number throughout, which skips entries such as "self".
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    const auto st = proc_stat(static_cast<pid_t>(pid));
    // Zombies are left out: they still have an entry, but nothing runs in them. The list is a
    // snapshot, and members may come or go right after it.
    if (st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

bool process_running(pid_t pid) {
  const auto st = proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the current directory is the answer.
  return ec ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace trv::platform
