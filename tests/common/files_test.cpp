// Whole-file writes that replace atomically (concurrent writers, temporary
// names and the removal of dead writers' leftovers, failures), exclusive
// creation, modification times and reads.
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace trv::common {
namespace {

using trv::testing::names_in;

// The tests work on real files in temporary folders and check both the content of the target and
// the exact set of names left beside it, so a forgotten temporary shows up. Temporary names carry
// process and thread numbers, and the Writers class supplies numbers of living and ended writers
// so the clean-up can be tested on each kind. The later tests cover failed writes, exclusive
// creation, modification times and reads, the last of these in a child process that can be killed
// if it hangs.
TEST(AtomicWrite, CreatesAndReplacesLeavingNoTemporary) {
  trv::testing::TempDir tmp;
  const auto target = tmp / "settings.json";
  const std::string contents[] = {"first", std::string("bin\0\xFF\n", 6), "", std::string(200000, 'x')};
  for (const auto& bytes : contents) {
    atomic_write(target, bytes);
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"settings.json"});
  }
}

TEST(AtomicWrite, ConcurrentWritersNeverLeavePartialContent) {
  trv::testing::TempDir tmp;
  const auto target = tmp / "shared.json";
  std::vector<std::string> bodies;
  // Each body repeats one letter, so a mix of two writers or a cut-off file equals none of them.
  // The vector is complete before the threads start, since they hold references into it.
  for (char c : {'a', 'b', 'c', 'd'}) bodies.emplace_back(50000, c);
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    threads.emplace_back([&target, &body] {
      for (int i = 0; i < 10; ++i) atomic_write(target, body);
    });
  }
  for (auto& t : threads) t.join();
  const std::string final_content = read_file(target);
  // Any of the four bodies may win, as the order of the last writes is not fixed.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), final_content), bodies.end());
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"shared.json"});
}

// The folder in the path need not exist, because only the name is computed.
TEST(AtomicWrite, TemporaryNameIsPerProcessAndThread) {
  const std::filesystem::path target = "/data/rules/r.json";
  const auto mine = temporary_sibling(target);
  EXPECT_EQ(mine.parent_path(), target.parent_path());
  EXPECT_EQ(mine.filename().string(),
            ".r.json." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".tmp");
  // The other thread has the same process number, so the names differ by the thread number alone.
  std::filesystem::path other;
  std::thread([&] { other = temporary_sibling(target); }).join();
  EXPECT_NE(other, mine);
  // A bare file name gets the current folder as its parent, not an empty path.
  EXPECT_EQ(temporary_sibling("r.json").parent_path(), ".");
  // A name near the limit still gives a usable temporary name.
  EXPECT_LE(temporary_sibling(std::string(255, 'n')).filename().string().size(), 255u);
}

// Writers in every state the clean-up must tell apart: a process that has
// ended and one that still runs, a thread of ours that has ended and one that
// still runs, and this thread.
class Writers {
 public:
  // Both forks come before any thread is started here, and the children make only calls that are
  // allowed after a fork in a threaded process.
  Writers() {
    const pid_t ended = ::fork();
    // _exit skips the exit handlers and the buffered output the child inherited from the test
    // program.
    if (ended == 0) ::_exit(0);
    // An ended child keeps its process number until it is waited for, so without this it would
    // still count as present.
    if (ended > 0) ::waitpid(ended, nullptr, 0);
    dead = std::to_string(ended);
    live_pid_ = ::fork();
    if (live_pid_ == 0) {
      // pause returns after a handled signal, hence the loop; the child lives until the destructor
      // kills it.
      for (;;) ::pause();
    }
    live = std::to_string(live_pid_);
    pid_t gone_tid = 0;
    // The join guarantees that the thread has ended before its number is used as that of an ended
    // writer.
    std::thread([&] { gone_tid = ::gettid(); }).join();
    my_ended_thread = std::to_string(gone_tid);
    std::promise<pid_t> running_tid;
    worker_ = std::thread([&] {
      running_tid.set_value(::gettid());
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // get waits until the worker has reported its number, so the thread is known to be running
    // from here on.
    my_live_thread = std::to_string(running_tid.get_future().get());
  }
  ~Writers() {
    // The flag must be set before the join, or the join would wait forever.
    stop_ = true;
    worker_.join();
    // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
    // signal.
    if (live_pid_ > 0) {
      ::kill(live_pid_, SIGKILL);
      ::waitpid(live_pid_, nullptr, 0);
    }
  }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // These numbers are those of the thread that builds the object, so the clean-up has to be called
  // from the same thread.
  const std::string me = std::to_string(::getpid());
  const std::string this_thread = std::to_string(::gettid());
  std::string dead, live, my_ended_thread, my_live_thread;

 private:
  pid_t live_pid_ = -1;
  // Atomic because the destructor writes it while the worker reads it. It is declared before the
  // thread, so it exists before the worker can run.
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Sets the modification time `days` back.
void age_by_days(const std::filesystem::path& path, int days) {
  const auto then = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  const timespec at{std::chrono::system_clock::to_time_t(then), 0};
  const timespec times[2] = {at, at};
  // A failure here leaves only this helper; the calling test goes on, with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(AtomicWrite, TemporariesOfDeadWritersAreRemoved) {
  const Writers w;
  trv::testing::TempDir tmp;
  struct Case {
    std::string name;
    bool removed;
    int days_old = 0;
  };
  // A removable name is a dot, the target's name, process number, thread number and .tmp. Once the
  // process is gone the thread number no longer matters, hence the plain 7. A process's main
  // thread has the process number as its thread number, so the live child appears with the same
  // number twice. The .c and .e entries differ only in age, and age alone decides between them.
  const std::vector<Case> cases = {
      {".a.json." + w.dead + ".7.tmp", true},
      {".a.json." + w.me + "." + w.this_thread + ".tmp", true},  // this thread's own earlier attempt
      {".a.json." + w.me + "." + w.my_ended_thread + ".tmp", true},
      {".b.json." + w.me + "." + w.my_live_thread + ".tmp", false},
      {".b.json." + w.live + "." + w.live + ".tmp", false},
      {".c.json.1.1.tmp", false},  // init never ends
      // Untouched for two days: no writer of ours is that slow, whoever has the pid now.
      {".e.json.1.1.tmp", true, 2},
      {"a.json." + w.dead + ".7.tmp", false},  // not hidden
      {"." + w.dead + ".7.tmp", false},        // no name before the numbers
      {".a.json.x" + w.dead + ".7.tmp", false},
      {".a.json." + w.dead + ".7.tmp.keep", false},
      {".notes.tmp", false},
  };
  // All files are in place before the single clean-up call, so each is judged among the others.
  for (const Case& c : cases) {
    write_new_file(tmp / c.name, "x");
    if (c.days_old > 0) age_by_days(tmp / c.name, c.days_old);
  }
  std::filesystem::create_directory(tmp / (".d.json." + w.dead + ".7.tmp"));  // a folder is never removed
  remove_dead_temporaries(tmp.path());
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(tmp / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(tmp / (".d.json." + w.dead + ".7.tmp")));
  // An exception here would fail the test.
  remove_dead_temporaries(tmp / "missing");  // a folder that is not there: nothing to do
}

TEST(AtomicWrite, EveryWriteRemovesTheLeftoversOfWritersThatAreGone) {
  const Writers w;
  struct Writer {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
  };
  // Each entry writes one new target into the given folder; the clean-up is expected as a side
  // effect of that write.
  const Writer writers[] = {
      {"atomic_write", [](const std::filesystem::path& dir) { atomic_write(dir / "r.json", "{}"); }},
      {"write_new_file_streamed",
       [](const std::filesystem::path& dir) {
         write_new_file_streamed(dir / "new.json", [](const ByteSink& sink) { sink("{}"); });
       }},
  };
  // A save killed halfway, of this file and of another, and temporaries of writers still at work.
  const std::set<std::string> gone = {".r.json." + w.dead + "." + w.dead + ".tmp",
                                      ".other.json." + w.dead + "." + w.dead + ".tmp",
                                      ".r.json." + w.me + "." + w.my_ended_thread + ".tmp"};
  // The first belongs to another process that still runs, the second to a running thread of this
  // one, so neither may be touched even though the first writer's target has the same name.
  const std::set<std::string> at_work = {".r.json." + w.live + "." + w.live + ".tmp",
                                         ".r.json." + w.me + "." + w.my_live_thread + ".tmp"};
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    trv::testing::TempDir tmp;
    for (const auto& names : {gone, at_work})
      for (const std::string& name : names) write_new_file(tmp / name, std::string(1 << 16, 'x'));
    writer.write(tmp.path());
    std::set<std::string> left = names_in(tmp.path());
    // Only one of the two names exists in each round; erasing an absent one does nothing.
    left.erase("r.json");
    left.erase("new.json");
    // Equality checks three things at once: the leftovers are gone, the files of running writers
    // remain, and the write left no temporary of its own.
    EXPECT_EQ(left, at_work);
  }
}

// Three writes fail for different reasons: the target is a folder, its parent is missing, and its
// parent allows no new names. In each, what was there before must remain and no temporary may stay
// behind.
TEST(AtomicWrite, FailureLeavesTargetUntouched) {
  {
    trv::testing::TempDir tmp;
    const auto target = tmp / "is_a_folder";
    std::filesystem::create_directory(target);
    // The file inside shows that the folder was neither replaced nor emptied.
    atomic_write(target / "inner", "kept");
    EXPECT_THROW(atomic_write(target, "new"), FileSystemError);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(read_file(target / "inner"), "kept");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"is_a_folder"});
  }
  {
    trv::testing::TempDir tmp;
    EXPECT_THROW(atomic_write(tmp / "missing" / "x.json", "new"), FileSystemError);
    EXPECT_TRUE(names_in(tmp.path()).empty());
  }
  if (::geteuid() != 0) {  // permissions do not bind the superuser
    trv::testing::TempDir tmp;
    const auto dir = tmp / "locked";
    std::filesystem::create_directory(dir);
    atomic_write(dir / "x.json", "old");
    // Without write permission no name can be created in the folder, so the temporary cannot be
    // made, while the old file can still be read.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_THROW(atomic_write(dir / "x.json", "new"), FileSystemError);
    EXPECT_EQ(read_file(dir / "x.json"), "old");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"x.json"});
  }
}

TEST(WriteNewFile, CreatesOnceAndRefusesTakenNames) {
  trv::testing::TempDir tmp;
  const auto path = tmp / "result_1.json";
  write_new_file(path, "one");
  EXPECT_EQ(read_file(path), "one");
  EXPECT_THROW(write_new_file(path, "two"), FileExistsError);
  EXPECT_EQ(read_file(path), "one");

  // A dangling symbolic link takes the name too: nothing is written through it.
  const auto link = tmp / "result_2.json";
  // Creating a file through a dangling link would normally make the file it points to; exclusive
  // creation has to refuse the link itself.
  std::filesystem::create_symlink(tmp / "elsewhere.json", link);
  EXPECT_THROW(write_new_file(link, "x"), FileExistsError);
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere.json"));

  // A missing folder is a plain file system error, distinct from a name that is taken.
  EXPECT_THROW(write_new_file(tmp / "missing" / "r.json", "x"), FileSystemError);
}

TEST(Files, MtimeNsAndReadFile) {
  trv::testing::TempDir tmp;
  const auto path = tmp / "db.sqlite";
  write_new_file(path, "x");
  // The first entry is the access time and the second the modification time. They differ, so
  // reading the wrong one would show.
  const timespec times[2] = {{1'700'000'000, 5}, {1'700'000'123, 456'789'012}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(mtime_ns(path), 1'700'000'123'456'789'012LL);

  // The nanoseconds of a timespec count forward even before 1970: -2 s plus 0.25 s is -1.75 s, or
  // -1750000000 ns.
  const timespec before_epoch[2] = {{0, 0}, {-2, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(mtime_ns(path), -1'750'000'000LL);

  EXPECT_THROW(mtime_ns(tmp / "missing"), FileSystemError);
}

// What read_file gives in a child process, so that a read that blocks fails
// the case instead of the whole run: the bytes, or "refused: MESSAGE", or
// "blocked" when the child is still waiting after a few seconds.
std::string read_in_child(const std::filesystem::path& path, std::uint64_t cap) {
  // The child sends its answer through this pipe, and the parent reads it only after the child has
  // ended. An answer must therefore fit into the pipe's buffer, or a child stuck in writing would
  // be reported as blocked.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string answer;
    try {
      answer = read_file(path, cap);
    } catch (const FileSystemError& e) {
      // An exception cannot cross to the parent, so it travels as text with a prefix that tells it
      // from file content.
      answer = std::string("refused: ") + e.what();
    } catch (const std::exception& e) {
      answer = std::string("other failure: ") + e.what();
    }
    write_all(fds[1], answer);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so reading reaches the end of the data once the child
  // has exited.
  std::string got;
  // A hundred rounds of 50 ms give the child about five seconds.
  for (int waited = 0; waited < 100; ++waited) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, so the loop can keep its time
    // limit.
    if (::waitpid(child, &status, WNOHANG) == child) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
      ::close(fds[0]);
      return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  // By now the child has been killed and waited for, so a blocked read leaves no process behind.
  return "blocked";
}

TEST(ReadFile, RefusesWhatIsNotARegularFileAndCapsTheSize) {
  trv::testing::TempDir tmp;
  const auto at = [&](const char* name) { return tmp / name; };
  write_new_file(at("ten"), "0123456789");
  // No one opens the FIFO for writing, so a reader that opened it the ordinary way would wait
  // forever.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", at("zero_link"));
  // A link may be made before its target exists, which lets the two point at each other.
  std::filesystem::create_symlink(at("loop_b"), at("loop_a"));
  std::filesystem::create_symlink(at("loop_a"), at("loop_b"));
  std::filesystem::create_symlink(at("nowhere"), at("dangling"));
  std::filesystem::create_symlink(at("ten"), at("ten_link"));
  struct Case {
    std::filesystem::path path;
    std::uint64_t cap;
    std::string answer;  // the bytes, or the start of the refusal
  };
  const std::string refused = "refused: ";
  // The cap is inclusive: ten bytes pass with a cap of 10 and fail with 9. Links to regular files
  // are followed, and a refusal names the path as it was given, not the link's target.
  const Case cases[] = {
      {at("ten"), 10, "0123456789"},
      {at("ten_link"), 1000, "0123456789"},
      {at("ten"), 9, refused + "file too large: " + at("ten").string() + " (more than 9 bytes)"},
      {at("fifo"), 1000, refused + "not a regular file: " + at("fifo").string()},
      {"/dev/zero", read_cap::results_document, refused + "not a regular file: /dev/zero"},
      {at("zero_link"), read_cap::results_document, refused + "not a regular file: " + at("zero_link").string()},
      {tmp.path(), 1000, refused + "not a regular file: " + tmp.path().string()},
      {at("loop_a"), 1000, refused + "symbolic link loop: " + at("loop_a").string()},
      {at("dangling"), 1000, refused + "dangling symbolic link: " + at("dangling").string()},
      {at("missing"), 1000, refused + "cannot open " + at("missing").string() + ": No such file or directory"},
  };
  // The whole answer is compared, so a hang, a different exception type and a different message
  // all fail the case.
  for (const Case& c : cases) EXPECT_EQ(read_in_child(c.path, c.cap), c.answer) << c.path;
}

}  // namespace
}  // namespace trv::common
