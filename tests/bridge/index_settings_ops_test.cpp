// The page API's index import and settings screen over the real editing
// session in a data folder of the test's own: a CSV chosen in the open
// dialog's stand-in, checked (asking before its meta file is replaced),
// registered so that the catalogue offers it, and removed; CSV paths the
// dialog never answered refused; the workout parameters checked and saved;
// the guide's start and mark; the page's crash reports cut at their cap.

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "bridge/api.hpp"
#include "bridge/job_lock.hpp"
#include "bridge/ops/ops.hpp"
#include "common/files.hpp"
#include "platform/file_dialog.hpp"
#include "screens/home/home_facts.hpp"
#include "screens/home/home_payload.hpp"
#include "screens/settings/settings_screen.hpp"
#include "screens/shared/app_settings.hpp"
#include "tests/bridge/support.hpp"

namespace bridge = trv::bridge;
namespace fs = std::filesystem;
using trv::common::json;
using trv::common::ordered_json;

namespace {

const std::string kCsv = "202401010101010101,1.5\n202401010101010102,\n202401010101010212,-0.25\n";

class SettingsOps : public ::testing::Test {
 protected:
  void TearDown() override { trv::platform::set_file_dialog_hook({}); }
  ordered_json call(const std::string& op, const json& args = json::object()) { return api_.call(op, args); }
  // The stand-in of the open dialog answers `path` (none: cancelled).
  void dialog_answers(std::optional<fs::path> path) {
    trv::platform::set_file_dialog_hook([path, this](const trv::platform::FileDialogRequest& request) {
      asked_.push_back(request);
      return path;
    });
  }
  fs::path csv(const std::string& name) {
    const fs::path out = folder_.path() / "csv" / name;
    fs::create_directories(out.parent_path());
    std::ofstream(out) << kCsv;
    return out;
  }
  json settings_file() { return json::parse(trv::common::read_file(folder_.path() / "gui_settings.json")); }

  trv::testing::CrashLogFolder folder_;
  bridge::Api api_;
  std::vector<trv::platform::FileDialogRequest> asked_;
};

bool offers(const ordered_json& snapshot, const std::string& col) {
  return snapshot.dump().find("\"" + col + "\"") != std::string::npos;
}

}  // namespace

TEST_F(SettingsOps, AnIndexChosenCheckedRegisteredAndRemoved) {
  const fs::path ratings = csv("ratings.csv");
  dialog_answers(std::nullopt);
  const ordered_json cancelled = call("index_browse");
  EXPECT_EQ(cancelled["chosen"], nullptr);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_FALSE(asked_[0].save);
  EXPECT_EQ(asked_[0].file_types[0].patterns, std::vector<std::string>{"*.csv"});

  dialog_answers(ratings);
  const ordered_json chosen = call("index_browse");
  EXPECT_EQ(chosen["chosen"], ratings.string());
  EXPECT_EQ(chosen["index"]["csv_path"], ratings.string());
  EXPECT_EQ(chosen["notice"], nullptr);

  // Applying before a passed check is refused without a snapshot.
  const ordered_json early = call("index_apply");
  EXPECT_EQ(early["ok"], false);
  EXPECT_EQ(early["identifier"], "");
  EXPECT_TRUE(early.contains("view"));
  EXPECT_FALSE(early.contains("snapshot"));

  const json form = {{"name", "レート"}, {"direction", "larger_better"}};
  const ordered_json checked = call("index_inspect", {{"meta_form", form}});
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_EQ(checked["n_rows"], 3);
  EXPECT_EQ(checked["view"]["apply_enabled"], true);
  // A second check asks before the meta file it wrote is replaced.
  const ordered_json again = call("index_inspect", {{"csv_path", ratings.string()}, {"meta_form", form}});
  EXPECT_EQ(again["needs_confirm"], true) << again.dump();
  const ordered_json replaced =
      call("index_inspect", {{"csv_path", ratings.string()}, {"meta_form", form}, {"overwrite", true}});
  ASSERT_EQ(replaced["ok"], true) << replaced.dump();

  // Another path than the one checked is refused; the checked one registers.
  EXPECT_EQ(call("index_apply", {{"csv_path", "/elsewhere.csv"}})["message"],
            trv::screens::index_intake::NOT_INSPECTED);
  const ordered_json applied = call("index_apply");
  ASSERT_EQ(applied["ok"], true) << applied.dump();
  EXPECT_EQ(applied["message"], "この指数を使います： " + ratings.string());
  EXPECT_EQ(applied["registry"][0]["id"], "index_x1000");
  EXPECT_EQ(applied["view"]["registry"]["rows"].size(), 1u);
  EXPECT_TRUE(offers(applied["snapshot"], "index_x1000"));
  EXPECT_EQ(settings_file()["index_registry"][0]["csv_path"], ratings.string());
  // The registered CSV may be named from the page of another window, whose
  // dialog never answered it.
  bridge::Api other;
  EXPECT_EQ(other.call("index_inspect", {{"csv_path", ratings.string()}, {"meta_form", form}, {"overwrite", true}})["ok"],
            true);

  // Removed: the column leaves the catalogue, the files stay.
  const ordered_json removed = call("index_clear");
  ASSERT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_EQ(removed["message"], "指数ソースを解除しました（未設定）");
  EXPECT_EQ(removed["view"]["registry"]["rows"].size(), 0u);
  EXPECT_TRUE(fs::exists(ratings));
  EXPECT_TRUE(fs::exists(folder_.path() / "csv" / "ratings.meta.json"));
  EXPECT_TRUE(folder_.kinds().empty()) << folder_.text();
}

TEST_F(SettingsOps, CsvPathsTheDialogNeverAnsweredAreRefused) {
  const fs::path chosen = csv("chosen.csv");
  const fs::path other = csv("other.csv");
  fs::create_symlink(other, folder_.path() / "csv" / "link.csv");
  dialog_answers(chosen);
  ASSERT_EQ(call("index_browse")["chosen"], chosen.string());
  const json form = {{"name", "レート"}, {"direction", "larger_better"}};
  for (const fs::path& forged : {other, folder_.path() / "csv" / "link.csv", folder_.path() / "csv" / ".." / "csv" / "other.csv",
                                 fs::path("/etc/passwd")}) {
    const ordered_json out = call("index_inspect", {{"csv_path", forged.string()}, {"meta_form", form}});
    EXPECT_EQ(out["ok"], false) << forged;
    EXPECT_EQ(out["identifier"], "UI_PAGE_PATH_NOT_CHOSEN") << forged;
    EXPECT_TRUE(out.contains("view"));
  }
  EXPECT_FALSE(fs::exists(folder_.path() / "csv" / "other.meta.json"));
  // The dialog's own answer, also written another way, is taken.
  const fs::path roundabout = folder_.path() / "csv" / ".." / "csv" / "chosen.csv";
  EXPECT_EQ(call("index_inspect", {{"csv_path", roundabout.string()}, {"meta_form", form}})["ok"], true);
}

TEST_F(SettingsOps, WorkoutParametersAreCheckedThenSaved) {
  const ordered_json view = call("settings_view");
  ASSERT_EQ(view["ok"], true);
  EXPECT_EQ(view["settings"]["title"], "設定・ヘルプ（S6）");

  const ordered_json refused =
      call("settings_training_save", {{"form", {{"training_hanro", {{"days", "40"}, {"sec", "13.5"}}},
                                                {"training_wood", {{"days", "5"}, {"sec", "13.5"}}}}}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["identifier"], "TRAINING_DAYS_RANGE");
  EXPECT_NE(refused["status"], "");
  EXPECT_TRUE(refused.contains("settings"));
  EXPECT_FALSE(fs::exists(folder_.path() / "gui_settings.json"));

  const ordered_json saved =
      call("settings_training_save", {{"form", {{"training_hanro", {{"days", "7"}, {"sec", "12.5"}}},
                                                {"training_wood", {{"days", "5"}, {"sec", "13.0"}}}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["status"], "保存しました（次に実行するぶんから使われます）");
  EXPECT_EQ(trv::engine::to_json(trv::screens::app_settings::load_training_params()), settings_file()["training_params"]);
  EXPECT_EQ(saved["settings"]["training"], trv::screens::app_settings::training_view());

  // A settings file that cannot be written: a status line, not a failure.
  fs::remove(folder_.path() / "gui_settings.json");
  fs::create_directory(folder_.path() / "gui_settings.json");
  const ordered_json unwritable =
      call("settings_training_save", {{"form", {{"training_hanro", {{"days", "7"}, {"sec", "12.5"}}},
                                                {"training_wood", {{"days", "5"}, {"sec", "13.0"}}}}}});
  EXPECT_EQ(unwritable["ok"], false);
  EXPECT_EQ(unwritable["identifier"], "UI_SETTINGS_FILE_UNWRITABLE");
  EXPECT_TRUE(folder_.kinds().empty());
}

TEST_F(SettingsOps, TheGuideStartsForANewUserAndIsNeverMarkedLower) {
  const ordered_json first = call("guide_view");
  EXPECT_EQ(first["guide"]["auto"], true);
  EXPECT_EQ(first["guide"]["state"], nullptr);
  EXPECT_EQ(first["guide"]["steps"].size(), 22u);
  EXPECT_EQ(first["guide"]["steps"]["intro"]["next"], "始める");
  EXPECT_FALSE(first["guide"]["steps"]["intro"].contains("todo"));
  EXPECT_EQ(first["guide"]["common"]["later"], "あとで");
  {
    trv::testing::ScopedEnv quiet({{"TRV_NO_GUIDE", "1"}});
    EXPECT_EQ(call("guide_view")["guide"]["auto"], false);
  }
  EXPECT_EQ(call("guide_mark", {{"state", "sideways"}}).dump(), R"({"ok":false})");
  EXPECT_EQ(call("guide_mark", {{"state", "done"}})["state"], "done");
  EXPECT_EQ(call("guide_mark", {{"state", "seen"}})["state"], "done");
  EXPECT_EQ(settings_file()["guide"], "done");
  EXPECT_EQ(call("guide_view")["guide"]["auto"], false);
}

TEST_F(SettingsOps, APageCrashReportIsCutAtItsCap) {
  const std::string long_text = std::string(bridge::ops::JS_CRASH_TEXT_MAX, 'x') + "終わり";
  EXPECT_EQ(call("js_crash", {{"payload", {{"kind", "js_error"}, {"text", long_text}}}}).dump(), R"({"ok":true})");
  const std::string log = folder_.text();
  EXPECT_EQ(log.find("終わり"), std::string::npos);
  EXPECT_NE(log.find("(cut: " + std::to_string(long_text.size()) + " bytes in all)"), std::string::npos);
  EXPECT_LT(log.size(), bridge::ops::JS_CRASH_TEXT_MAX + 4096);
}

// The JV-Link box follows the running jobs and the last detection without a
// database: the settings button is blocked as on the home screen while the
// dialog is open, and the detection's badge is the home screen's; its found
// and not-found lines, which point to the home screen's set-up steps, are
// not shown here.
TEST_F(SettingsOps, TheJvLinkBoxFollowsTheJobsAndTheLastDetection) {
  const auto box = [&] { return call("settings_view")["settings"]["jvlink"]; };
  const auto settings_button = [](const ordered_json& b) { return b["buttons"][0]; };
  const auto check_button = [](const ordered_json& b) { return b["detection"]["buttons"][0]; };

  const ordered_json none = box();
  EXPECT_EQ(none["heading"], "JRA-VAN の利用キー");
  EXPECT_EQ(settings_button(none)["key"], "jvlink_settings");
  EXPECT_EQ(settings_button(none)["enabled"], true);
  EXPECT_EQ(none["detection"]["badge_key"], "unknown");
  EXPECT_EQ(check_button(none)["key"], "jvlink_recheck");
  EXPECT_EQ(check_button(none)["enabled"], true);

  {
    const auto seat = bridge::ApiAccess::jobs(api_)->acquire(bridge::JOB_JV_SETTINGS);
    ASSERT_TRUE(seat);
    const ordered_json open = box();
    const std::string reason = "JV-Link の設定画面が開いています（閉じてからお試しください）";
    EXPECT_EQ(settings_button(open)["enabled"], false);
    EXPECT_EQ(settings_button(open)["reason"], reason);
    EXPECT_EQ(check_button(open)["enabled"], false);
    EXPECT_EQ(check_button(open)["reason"], reason);
  }

  for (const auto& [answer, key, badge] : {std::tuple{json{{"com", true}, {"installed", true}}, "present", "検出済み"},
                                           std::tuple{json{{"com", false}, {"installed", false}}, "missing", "未検出"}}) {
    {
      std::lock_guard lock(bridge::ApiAccess::home(api_).lock);
      bridge::ApiAccess::home(api_).jvlink = answer;
    }
    const ordered_json shown = box();
    EXPECT_EQ(shown["detection"]["badge_key"], key);
    EXPECT_EQ(shown["detection"]["badge"], badge);
    EXPECT_EQ(shown["detection"]["result_note"], "");
    EXPECT_EQ(shown.dump().find("手順"), std::string::npos) << shown.dump();
    EXPECT_EQ(settings_button(shown)["enabled"], true);
    // The home screen's first step keeps its line.
    const json facts = trv::screens::home::normalize_facts(json{{"jvlink", answer}});
    EXPECT_NE(trv::screens::home::jvlink_detection(facts)["result_note"], "");
  }
}
