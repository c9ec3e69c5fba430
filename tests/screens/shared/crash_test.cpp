// Data folder resolution with its write probe and the refusal of planted
// temporary folders, the crash-log records, and the main-thread hook through
// the crash probe program.

#include "screens/shared/crash.hpp"
#include "screens/shared/workdir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "screens/shared/wording.hpp"
#include "tests/support/child.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace crash = trv::screens::crash;
namespace workdir = trv::screens::workdir;
namespace fs = std::filesystem;
using trv::testing::ScopedEnv;
using trv::testing::TempDir;

namespace {

// Each record starts with a line of 64 equals signs.
const std::string kSep(64, '=');

// One record: separator, time and route, version, text, empty line.
std::string record_pattern(const std::string& kind, const std::string& text_regex) {
  // The text goes into the pattern as it is, so regex characters in it keep their special meaning.
  // It must end with its own line break; the one added here forms the empty line that closes the
  // record. The version is fixed in the pattern and has to follow the program's.
  return kSep + "\n\\[\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\] 未捕捉のエラー（経路: " + kind + "）\n版: 1\\.0\\.5\n" +
         text_regex + "\n";
}

// An environment where only the variables given decide the data folder.
ScopedEnv bare_env(const TempDir& tmp, std::optional<std::string> home) {
  // An empty optional stands for a variable that is not set. TMPDIR points inside the test's
  // folder, so the machine's real temporary folder plays no part.
  return ScopedEnv{{"TRV_GUI_WORKDIR", std::nullopt},
                   {"LOCALAPPDATA", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"HOME", std::move(home)},
                   {"TMPDIR", (tmp / "sys_tmp").string()}};
}

}  // namespace

TEST(DataFolder, EnvironmentFolderIsTakenUnchangedAndNotCreated) {
  TempDir tmp;
  const fs::path wanted = tmp / "not" / "yet";
  ScopedEnv env{{"TRV_GUI_WORKDIR", wanted.string()}};
  const workdir::Workdir dir = workdir::workdir_resolution();
  EXPECT_EQ(dir.folder, wanted);
  EXPECT_EQ(dir.stage, workdir::STAGE_ENV);
  // Resolving an explicitly given folder does not touch the disk, and neither do the three path
  // functions asked below.
  EXPECT_FALSE(fs::exists(wanted));
  EXPECT_EQ(crash::crash_log_path(), wanted / "crash.log");
  EXPECT_EQ(workdir::cache_derived_dir(), wanted / "cache" / "derived");
  EXPECT_EQ(workdir::cache_identity_dir(), wanted / "cache" / "identity");
  EXPECT_FALSE(fs::exists(wanted));
}

TEST(DataFolder, CandidatesInOrder) {
  TempDir tmp;
  fs::create_directories(tmp / "sys_tmp");
  struct Case {
    std::optional<std::string> local, xdg, home;
    fs::path want;
    std::string_view stage;
  };
  // The rows go down the order of preference. An empty LOCALAPPDATA counts as not set, and a
  // relative XDG_DATA_HOME is passed over for the share folder under HOME. All three sources
  // report the same stage.
  const std::vector<Case> cases{
      {(tmp / "local").string(), (tmp / "xdg").string(), (tmp / "home").string(), tmp / "local" / "Travanta",
       workdir::STAGE_LOCALAPPDATA},
      {"", (tmp / "xdg").string(), (tmp / "home").string(), tmp / "xdg" / "Travanta", workdir::STAGE_LOCALAPPDATA},
      {std::nullopt, "relative/xdg", (tmp / "home").string(), tmp / "home" / ".local" / "share" / "Travanta",
       workdir::STAGE_LOCALAPPDATA},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"TRV_GUI_WORKDIR", ""},
                  {"LOCALAPPDATA", c.local},
                  {"XDG_DATA_HOME", c.xdg},
                  {"HOME", c.home},
                  {"TMPDIR", (tmp / "sys_tmp").string()}};
    const workdir::Workdir dir = workdir::workdir_resolution();
    EXPECT_EQ(dir.folder, c.want);
    EXPECT_EQ(dir.stage, c.stage);
    // Unlike a folder given through TRV_GUI_WORKDIR, a candidate is created and probed while it is
    // being resolved.
    EXPECT_TRUE(fs::is_directory(c.want));
    EXPECT_TRUE(trv::testing::names_in(c.want).empty()) << "probe file left in " << c.want;
    const auto candidates = workdir::workdir_candidates();
    // The three home variables compete for one place, so there are two candidates: the winner
    // among them and the temporary folder. The check has to stop the test here because index 1 is
    // read next.
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[1].folder, tmp / "sys_tmp" / "Travanta");
    EXPECT_EQ(candidates[1].stage, workdir::STAGE_TEMP);
  }
}

TEST(DataFolder, FallsBackToAPrivateTemporaryFolderWithoutAWritableHome) {
  TempDir tmp;
  // A regular file in place of the home folder makes creating anything below it fail for every
  // user, including root, whom permission bits would not stop.
  trv::testing::spit(tmp / "home_is_a_file", "x");
  auto env = bare_env(tmp, (tmp / "home_is_a_file").string());
  const workdir::Workdir dir = workdir::workdir_resolution();
  EXPECT_EQ(dir.folder, tmp / "sys_tmp" / "Travanta");
  EXPECT_EQ(dir.stage, workdir::STAGE_TEMP);
  struct stat st {};
  // lstat does not follow links, so a link in this place would be seen as a link and not as its
  // target.
  ASSERT_EQ(::lstat(dir.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(trv::testing::names_in(dir.folder).empty());
  // Resolved afresh: the same folder passes again.
  EXPECT_EQ(workdir::resolve_workdir(), dir.folder);
}

TEST(DataFolder, APlantedTemporaryFolderIsRefused) {
  struct Plant {
    std::string what;
    std::function<void(const fs::path&, const fs::path& elsewhere)> make;
  };
  // Each plant breaks one condition on the shared temporary folder: ownership, write access for
  // others or the group, being a real folder and not a link, being a folder at all.
  const std::vector<Plant> plants{
      {"owned by another user",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0700);
         // Giving a folder to another user needs root rights, so this case fails when the tests
         // run as an ordinary user. The assertion leaves only this lambda, and the loop carries
         // on.
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       }},
      {"writable by others",
       [](const fs::path& p, const fs::path&) {
         // The mode is set in a separate step because the process's umask would otherwise strip
         // bits from it.
         fs::create_directories(p);
         ::chmod(p.c_str(), 0777);
       }},
      {"writable by the group",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0770);
       }},
      {"a link to another folder",
       [](const fs::path& p, const fs::path& elsewhere) {
         // The link's target belongs to the current user with mode 0700, so the link itself is the
         // only reason left for a refusal.
         fs::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, p);
       }},
      {"a file", [](const fs::path& p, const fs::path&) { trv::testing::spit(p, "x"); }},
  };
  for (const Plant& plant : plants) {
    TempDir tmp;
    trv::testing::spit(tmp / "home_is_a_file", "x");
    fs::create_directories(tmp / "sys_tmp");
    const fs::path planted = tmp / "sys_tmp" / "Travanta";
    plant.make(planted, tmp / "elsewhere");
    auto env = bare_env(tmp, (tmp / "home_is_a_file").string());
    const workdir::Workdir dir = workdir::workdir_resolution();
    // With the home candidate blocked and the temporary one refused, resolution still answers with
    // the first candidate's path, marked as unwritable.
    EXPECT_EQ(dir.stage, workdir::STAGE_UNWRITABLE) << plant.what;
    EXPECT_EQ(dir.folder, tmp / "home_is_a_file" / ".local" / "share" / "Travanta") << plant.what;
    // Nothing is written into a folder that failed its probe.
    EXPECT_FALSE(crash::write_crash_log("thread", "text\n").written) << plant.what;
    for (const fs::path& folder : {planted, tmp / "elsewhere"}) {
      // is_directory follows links, so the linked folder is looked into as well. The planted file
      // and a folder that was never made are skipped.
      if (fs::is_directory(folder)) {
        EXPECT_TRUE(trv::testing::names_in(folder).empty()) << plant.what;
      }
    }
  }
}

TEST(DataFolder, NoCandidatePassesGivesTheFirstAsUnwritable) {
  TempDir tmp;
  trv::testing::spit(tmp / "local_file", "x");
  trv::testing::spit(tmp / "tmp_file", "x");
  // XDG_DATA_HOME and HOME can be left alone, since a set LOCALAPPDATA comes before both of them.
  ScopedEnv env{{"TRV_GUI_WORKDIR", std::nullopt},
                {"LOCALAPPDATA", (tmp / "local_file").string()},
                {"TMPDIR", (tmp / "tmp_file").string()}};
  const workdir::Workdir dir = workdir::workdir_resolution();
  EXPECT_EQ(dir.folder, tmp / "local_file" / "Travanta");
  EXPECT_EQ(dir.stage, workdir::STAGE_UNWRITABLE);
  // The failed attempts left no new entries behind.
  EXPECT_EQ(trv::testing::names_in(tmp.path()), (std::set<std::string>{"local_file", "tmp_file"}));
}

TEST(DataFolder, WriteProbeLeavesNoFile) {
  TempDir tmp;
  // The probe also creates the missing parents, here both a and b.
  EXPECT_TRUE(workdir::write_probe(tmp / "a" / "b"));
  EXPECT_TRUE(trv::testing::names_in(tmp / "a" / "b").empty());
  trv::testing::spit(tmp / "file", "x");
  EXPECT_FALSE(workdir::write_probe(tmp / "file" / "sub"));
  // A probe name planted as a link is not followed, and is removed.
  fs::create_directories(tmp / "c");
  trv::testing::spit(tmp / "target", "keep");
  fs::create_symlink(tmp / "target", tmp / "c" / ".trv_write_probe");
  // The probe answers false for this round although the folder itself is writable. The link is
  // gone afterwards, while its target keeps its content.
  EXPECT_FALSE(workdir::write_probe(tmp / "c"));
  EXPECT_EQ(trv::testing::slurp(tmp / "target"), "keep");
  EXPECT_TRUE(trv::testing::names_in(tmp / "c").empty());
}

TEST(CrashLog, RecordsAreAppendedInTheExactLayout) {
  TempDir tmp;
  const fs::path dir = tmp / "data" / "new";
  ScopedEnv env{{"TRV_GUI_WORKDIR", dir.string()}};
  const auto first = crash::write_crash_log("js_api", "Error: first\n  at line 1\n");
  // The text has no closing line break; the expected pattern has one, because the writer adds it
  // to keep the next record on a fresh line.
  const auto second = crash::write_crash_log("thread", "no final break");
  EXPECT_TRUE(first.written && second.written);
  EXPECT_EQ(first.path, dir / "crash.log");
  const std::string log = trv::testing::slurp(dir / "crash.log");
  // regex_match has to cover the whole file, so extra text before, between or after the two
  // records fails the test.
  EXPECT_TRUE(std::regex_match(log, std::regex(record_pattern("js_api", "Error: first\n  at line 1\n") +
                                               record_pattern("thread", "no final break\n"))))
      << log;
}

TEST(CrashLog, AFolderThatCannotBeCreatedAnswersNotWritten) {
  TempDir tmp;
  trv::testing::spit(tmp / "file", "x");
  ScopedEnv env{{"TRV_GUI_WORKDIR", (tmp / "file" / "data").string()}};
  // A folder given by the environment is not probed, so resolution looks normal and the failure
  // shows only when the log is written.
  EXPECT_EQ(workdir::workdir_resolution().stage, workdir::STAGE_ENV);
  const auto result = crash::write_crash_log("thread", "text\n");
  EXPECT_FALSE(result.written);
  // The path is filled in even on failure, so the dialog can tell the user where the record should
  // have gone.
  EXPECT_EQ(result.path, tmp / "file" / "data" / "crash.log");
}

TEST(CrashLog, ExceptionTextNamesTypeMessageAndCauses) {
  std::exception_ptr nested;
  try {
    try {
      throw std::runtime_error("disk full");
    } catch (...) {
      // Thrown inside the handler, the new exception carries the one being handled as its cause.
      std::throw_with_nested(std::logic_error("cannot save"));
    }
  } catch (...) {
    // The pointer keeps the exception alive after the handler ends.
    nested = std::current_exception();
  }
  // The outermost exception comes first and its cause follows on an indented line.
  EXPECT_EQ(crash::exception_text(nested), "std::logic_error: cannot save\n  caused by: std::runtime_error: disk full\n");
  EXPECT_EQ(crash::exception_text(std::make_exception_ptr(trv::common::ValueError("bad"))), "ValueError: bad\n");
  // A thrown value that is no exception object still gives its type, with an empty message.
  EXPECT_EQ(crash::exception_text(std::make_exception_ptr(42)), "int: \n");
}

TEST(CrashDialog, NamesTheLogOrSaysItCouldNotBeWritten) {
  // Without a successful write the dialog still shows the path, but in brackets after the notice
  // of failure.
  const std::string written = crash::crash_dialog_text({"/d/crash.log", true}, "OUT", "T", "M");
  const std::string failed = crash::crash_dialog_text({"/d/crash.log", false}, "OUT", "T", "M");
  EXPECT_NE(written.find("\nエラーの記録: /d/crash.log\n\nOUT\n"), std::string::npos) << written;
  EXPECT_NE(failed.find("\nエラーの記録: 書き込めませんでした（/d/crash.log）\n"), std::string::npos) << failed;
  EXPECT_TRUE(written.ends_with("（技術情報: T: M）"));
}

TEST(CrashProbe, UncaughtFailureExitsOneWithOneRecordAndNoDialog) {
  TempDir tmp;
  // The probe runs as a child process because an uncaught exception ends the process it happens
  // in.
  const auto result = trv::testing::run_child(TRV_CRASH_PROBE, {"uncaught"},
                                              {{"TRV_GUI_WORKDIR", tmp.path().string()}, {"TRV_NO_CRASH_DIALOG", "1"}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // The probe prints a line starting with BOX for a dialog, so its absence shows that none was
  // opened.
  EXPECT_EQ(result.out.find("BOX"), std::string::npos);
  const std::string log = trv::testing::slurp(tmp / "crash.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(record_pattern("excepthook", "std::runtime_error: probe failure\n"))))
      << log;
}

TEST(CrashProbe, UncaughtFailureShowsTheDialogUnlessSuppressed) {
  TempDir tmp;
  // Set to the empty text, the variable suppresses nothing.
  const auto result = trv::testing::run_child(TRV_CRASH_PROBE, {"nested"},
                                              {{"TRV_GUI_WORKDIR", tmp.path().string()}, {"TRV_NO_CRASH_DIALOG", ""}});
  EXPECT_EQ(result.exit_code, 1);
  const std::string box = result.out;
  // Searching backwards from position 0 can match only at the start, so the dialog must be the
  // first thing printed.
  EXPECT_EQ(box.rfind("BOX 16 予期しないエラー\n", 0), 0u) << box;
  EXPECT_NE(box.find("エラーの記録: " + (tmp / "crash.log").string() + "\n"), std::string::npos) << box;
  EXPECT_NE(box.find(std::string(trv::screens::wording::CRASH_OUTCOME_EXIT)), std::string::npos);
  // The dialog names only the outer exception; the cause is found in the log alone.
  EXPECT_NE(box.find("（技術情報: std::logic_error: cannot save）"), std::string::npos) << box;
  const std::string log = trv::testing::slurp(tmp / "crash.log");
  EXPECT_TRUE(std::regex_match(
      log, std::regex(record_pattern("excepthook", "std::logic_error: cannot save\n  caused by: std::runtime_error: disk full\n"))))
      << log;
}

TEST(CrashProbe, TwoReportsWriteTwoRecordsAndShowOneDialog) {
  TempDir tmp;
  const auto result = trv::testing::run_child(TRV_CRASH_PROBE, {"twice"},
                                              {{"TRV_GUI_WORKDIR", tmp.path().string()}, {"TRV_NO_CRASH_DIALOG", std::nullopt}});
  // Reporting a failure does not end the program, unlike the uncaught cases.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::size_t boxes = 0;
  // Each search starts one character past the last hit, otherwise the same box would be counted
  // forever.
  for (std::size_t at = result.out.find("BOX "); at != std::string::npos; at = result.out.find("BOX ", at + 1)) ++boxes;
  EXPECT_EQ(boxes, 1u) << result.out;
  // The second report is still written to the log, but its dialog is held back.
  EXPECT_NE(result.out.find("REPORT written=1 shown=1\nREPORT written=1 shown=0\n"), std::string::npos) << result.out;
  const std::string log = trv::testing::slurp(tmp / "crash.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(record_pattern("thread", "std::invalid_argument: incident 1\n") +
                                               record_pattern("thread", "std::invalid_argument: incident 2\n"))))
      << log;
}
