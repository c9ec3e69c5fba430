// The platform layers: the last-resort message box on standard error and its
// hook, and the replacing rename with its hook.

#include <errno.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_replace.hpp"
#include "platform/message_box.hpp"
#include "../support/temp_dir.hpp"

namespace platform = trv::platform;

// Checks the exact text of the default message box, how a hook takes its place, and the error
// numbers the replacing rename returns. A hook outlasts the call it was set for, so the tests that
// set one put nullptr back at their end. They use EXPECT rather than ASSERT, so a failed check
// still reaches that reset.
TEST(MessageBox, DefaultFramesTitleAndTextOnStandardError) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(platform::show_message_box("予期しないエラー", "一行目\n二行目", platform::MB_ICONERROR));
  const std::string rule(64, '-');
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            rule + "\n予期しないエラー\n" + rule + "\n一行目\n二行目\n" + rule + "\n");
}

TEST(MessageBox, AHookReplacesTheBoxAndAFailingHookMeansNotShown) {
  std::string seen;
  platform::set_message_box_hook([&](std::string_view title, std::string_view text, unsigned style) {
    seen = std::string(title) + "|" + std::string(text) + "|" + std::to_string(style);
    return true;
  });
  EXPECT_TRUE(platform::show_message_box("t", "x", 16));
  EXPECT_EQ(seen, "t|x|16");
  // The hook throws an int, not a std::exception, so only a catch of everything turns it into
  // false.
  platform::set_message_box_hook([](std::string_view, std::string_view, unsigned) -> bool { throw 1; });
  EXPECT_FALSE(platform::show_message_box("t", "x", 16));
  platform::set_message_box_hook(nullptr);
}

TEST(FileReplace, RenamesOverTheTargetAndReportsErrno) {
  trv::testing::TempDir tmp;
  std::ofstream(tmp / "a") << "new";
  std::ofstream(tmp / "b") << "old";
  EXPECT_EQ(platform::replace_file(tmp / "a", tmp / "b"), 0);
  // Only "b" is left, so the source name went with the rename and no helper file stayed behind.
  EXPECT_EQ(trv::testing::names_in(tmp.path()), std::set<std::string>{"b"});
  EXPECT_EQ(platform::replace_file(tmp / "missing", tmp / "b"), ENOENT);
  platform::set_rename_hook([](const std::filesystem::path&, const std::filesystem::path&) { return EACCES; });
  // "b" exists and could be renamed, so EACCES can only come from the hook.
  EXPECT_EQ(platform::replace_file(tmp / "b", tmp / "c"), EACCES);
  platform::set_rename_hook(nullptr);
  for (int e : {EACCES, EPERM, EBUSY, ETXTBSY}) EXPECT_TRUE(platform::is_access_denied(e)) << e;
  for (int e : {ENOENT, EXDEV, ENOSPC, EISDIR}) EXPECT_FALSE(platform::is_access_denied(e)) << e;
}
