// The launcher's paths: the set-up path with the runtime present, with a
// stand-in bootstrapper that installs but exits non-zero, one that exits 0
// and installs nothing, one that never ends, and the shipped program, which
// has none and names the package to install; the start path's question; and
// TRV_SMOKE_OUT in a folder that cannot be written.

#include <gtest/gtest.h>

#include <fstream>

#include "app/launcher.hpp"
#include "app/shell_texts.hpp"
#include "platform/message_box.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace app = trv::app;
using namespace std::chrono_literals;

namespace {

// A folder with the stand-in bootstrapper; the probe answers a version once
// the stand-in has "installed" (left its mark).
struct Rig {
  trv::testing::TempDir dir;
  std::vector<std::string> boxes;
  std::vector<std::vector<std::string>> starts;
  std::optional<int> answer;  // the question's answer
  bool present = false;

  std::filesystem::path mark() const { return dir / "installed"; }
  std::filesystem::path ran() const { return dir / "ran"; }

  // A stand-in that records its arguments, may install, and exits with `rc`.
  std::filesystem::path stand_in(bool installs, int rc, bool hangs = false) {
    const std::filesystem::path path = dir / app::RUNTIME_SUBDIR / app::RUNTIME_EXE;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream script(path);
    script << "#!/bin/sh\n"
           << "echo \"$@\" > '" << ran().string() << "'\n"
           << (installs ? "touch '" + mark().string() + "'\n" : "")
           << (hangs ? "sleep 30\n" : "") << "exit " << rc << "\n";
    script.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  app::LauncherDeps deps(std::optional<std::filesystem::path> bootstrapper) {
    app::LauncherDeps d;
    d.probe = [this]() -> std::optional<std::string> {
      if (present || std::filesystem::exists(mark())) return std::string("2.50.6");
      return std::nullopt;
    };
    d.bootstrapper = std::move(bootstrapper);
    d.time_limit = 1500ms;
    d.box = [this](std::string_view text, unsigned) {
      boxes.emplace_back(text);
      return answer;
    };
    d.start = [this](const std::vector<std::string>& args) {
      starts.push_back(args);
      return 7;
    };
    return d;
  }
};

}  // namespace

TEST(Launcher, SetUpPaths) {
  struct Case {
    const char* name;
    bool present;
    int bootstrapper;  // 0 none (shipped), 1 installs rc 3, 2 rc 0 installs nothing, 3 hangs
    int exit_code;
    std::string box;
    std::string out;
    bool ran;
  } cases[] = {
      {"present", true, 1, 0, "WebView2 ランタイムは既に導入済みです（pv=2.50.6）。", "[SETUP] pv_before=2.50.6\n", false},
      {"installs, rc 3", false, 1, 0, "WebView2 ランタイムを導入しました（pv=2.50.6）。",
       "[SETUP] pv_before=None\n[SETUP] bootstrapper rc=3 pv_after=2.50.6\n", true},
      {"rc 0, nothing", false, 2, 1,
       "WebView2 ランタイムを導入できませんでした（終了コード 0）。\nMicrosoft の配布ページから手動で導入してください。",
       "[SETUP] pv_before=None\n[SETUP] bootstrapper rc=0 pv_after=None\n", true},
      {"never ends", false, 3, 1,
       "WebView2 ランタイムを導入できませんでした（終了コード -1）。\nMicrosoft の配布ページから手動で導入してください。",
       "[SETUP] pv_before=None\n[SETUP] bootstrapper rc=-1 pv_after=None\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.present = c.present;
    const auto path = rig.stand_in(c.bootstrapper == 1, c.bootstrapper == 1 ? 3 : 0, c.bootstrapper == 3);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = app::launcher_main({"--setup-webview2"}, rig.deps(path));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.exit_code);
    EXPECT_EQ(out, c.out);
    ASSERT_FALSE(rig.boxes.empty());
    EXPECT_EQ(rig.boxes.back(), c.box);
    EXPECT_EQ(std::filesystem::exists(rig.ran()), c.ran);
    if (c.ran) {
      std::ifstream args(rig.ran());
      std::string line;
      std::getline(args, line);
      EXPECT_EQ(line, "/silent /install");
    }
    EXPECT_EQ(err.find("[SETUP] bootstrapper 起動に失敗: TimeoutExpired: ") != std::string::npos, c.bootstrapper == 3);
    EXPECT_TRUE(rig.starts.empty());
  }
}

TEST(Launcher, TheShippedProgramOffersNoInstallerAndNamesThePackage) {
  // No bootstrapper can exist: nothing is asked or run (even with a program
  // at the expected place and a Yes ready), and the set-up path names the
  // package to install.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> boxes;
    std::size_t starts;
  } cases[] = {
      {{"--setup-webview2"}, 1, {std::string(app::NO_INSTALLER)}, 0},
      {{"x"}, 7, {}, 1},  // the start then reports the missing runtime itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Rig rig;
    rig.answer = trv::platform::IDYES;
    rig.stand_in(true, 0);
    testing::internal::CaptureStdout();
    const int rc = app::launcher_main(c.args, rig.deps(std::nullopt));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.exit_code);
    EXPECT_EQ(rig.boxes, c.boxes);
    EXPECT_EQ(rig.starts.size(), c.starts);
    EXPECT_FALSE(std::filesystem::exists(rig.ran()));
  }
  EXPECT_NE(app::NO_INSTALLER.find("libwebkit2gtk-4.1-0"), std::string_view::npos);
  EXPECT_EQ(app::NO_INSTALLER.find("WebView2"), std::string_view::npos);
}

TEST(Launcher, StartPathAsksOnlyWhenTheRuntimeIsMissing) {
  struct Case {
    bool present;
    std::optional<int> answer;
    bool installs;
  } cases[] = {
      {true, std::nullopt, false},
      {false, std::nullopt, false},  // unattended or closed without a choice: counts as No
      {false, trv::platform::IDNO, false},
      {false, trv::platform::IDYES, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.present = c.present;
    rig.answer = c.answer;
    const auto path = rig.stand_in(true, 0);
    testing::internal::CaptureStdout();
    const int rc = app::launcher_main({"--no-jv-autodetect", "x"}, rig.deps(path));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 7);
    ASSERT_EQ(rig.starts.size(), 1u);
    EXPECT_EQ(rig.starts[0], (std::vector<std::string>{"--no-jv-autodetect", "x"}));
    EXPECT_EQ(std::filesystem::exists(rig.ran()), c.installs);
    EXPECT_EQ(rig.boxes, c.present ? std::vector<std::string>{} : std::vector<std::string>{std::string(app::ASK_INSTALL)});
  }
}

TEST(Launcher, SmokeOutputFileOrUnchangedWhenItCannotBeWritten) {
  trv::testing::TempDir dir;
  const std::string launcher = TRV_LAUNCHER;
  const std::map<std::string, std::optional<std::string>> base{{"TRV_NO_CRASH_DIALOG", "1"},
                                                               {"TRV_WEB_ENGINE_LIB", "/nonexistent/libengine.so"}};
  auto env = base;
  env["TRV_SMOKE_OUT"] = dir.path().string();  // a folder: cannot be opened for writing
  const auto stays = trv::testing::run_child(launcher, {"--setup-webview2"}, env);
  EXPECT_EQ(stays.exit_code, 1);
  EXPECT_NE(stays.out.find("[SETUP] pv_before=None\n"), std::string::npos);

  env["TRV_SMOKE_OUT"] = (dir / "smoke.txt").string();
  const auto moved = trv::testing::run_child(launcher, {"--setup-webview2"}, env);
  EXPECT_EQ(moved.exit_code, 1);
  EXPECT_EQ(moved.out, "");
  std::ifstream in(dir / "smoke.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[SETUP] pv_before=None\n"), std::string::npos);
}
