// The data folder as the programs name it: the explicit variable, the
// per-user base folders in their order (a relative XDG_DATA_HOME ignored) and
// the account's home folder when HOME is unset.

#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "../support/scoped_env.hpp"
#include "../support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = trv::platform;
using trv::testing::ScopedEnv;

namespace {

fs::path account_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

}  // namespace

TEST(DataFolder, NamedInLookupOrderWithoutCreatingIt) {
  trv::testing::TempDir tmp;
  const std::string home = (tmp / "home").string();
  struct Case {
    std::optional<std::string> workdir, local, xdg, home;
    fs::path want;
  };
  const std::vector<Case> cases{
      {(tmp / "w").string(), (tmp / "local").string(), (tmp / "xdg").string(), home, tmp / "w"},
      {"", (tmp / "local").string(), (tmp / "xdg").string(), home, tmp / "local" / "Travanta"},
      {std::nullopt, "", (tmp / "xdg").string(), home, tmp / "xdg" / "Travanta"},
      // A relative XDG_DATA_HOME is ignored, never taken from the working folder.
      {std::nullopt, std::nullopt, "relative/xdg", home, tmp / "home" / ".local" / "share" / "Travanta"},
      {std::nullopt, std::nullopt, "", home, tmp / "home" / ".local" / "share" / "Travanta"},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"TRV_GUI_WORKDIR", c.workdir}, {"LOCALAPPDATA", c.local}, {"XDG_DATA_HOME", c.xdg},
                  {"HOME", c.home}};
    EXPECT_EQ(platform::data_folder(), c.want);
    EXPECT_FALSE(fs::exists(c.want)) << c.want;
  }
}

TEST(DataFolder, WithoutHomeTheAccountsHomeFolderAndNeverTheWorkingFolder) {
  const fs::path account = account_home();
  if (account.empty()) GTEST_SKIP() << "this user has no account entry";
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    ScopedEnv env{{"TRV_GUI_WORKDIR", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", xdg},
                  {"HOME", std::nullopt}};
    EXPECT_EQ(platform::user_data_base(), account / ".local" / "share");
    EXPECT_EQ(platform::data_folder(), account / ".local" / "share" / "Travanta");
  }
}
