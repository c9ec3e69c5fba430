// The settings and help screen: one key set in every state (no result, a
// result, a result that cannot be summarised), the folder lines, the trial
// count behind a result, the workout-parameter box and the table of
// workout-parameter forms.

#include "screens/settings/settings_screen.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/backtest/backtest.hpp"
#include "screens/results/disclosure.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/version.hpp"
#include "tests/screens/results/results_fixture.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace app = trv::screens::app_settings;
namespace fx = trv::testing::results;
namespace fs = std::filesystem;
using trv::common::json;
using trv::common::ordered_json;
using trv::testing::ScopedEnv;
using trv::testing::spit;
using trv::testing::TempDir;

namespace {

json result_doc(const json& header) {
  json d = fx::doc(json::array({fx::race(fx::rid("20240106", 1), json::array({fx::settle("hit", 100, 300)}))}),
                   header);
  // The first disclosure item draws on these values: alpha_x1000 of 50 is 0.050, which leaves the
  // 95% shown in the text, and B is the count of 10000.
  d["confidence"] = {{"B", 10000}, {"alpha_x1000", 50}};
  return d;
}

// The nesting of object keys; arrays count as leaves, their length may differ.
json shape(const ordered_json& value) {
  // Null, text, numbers and booleans all count as "leaf", so a value may be missing in one state
  // and filled in another without changing the shape.
  if (!value.is_object()) return value.is_array() ? "array" : "leaf";
  json keys = json::array();
  // Pairs in a list keep the order of the keys, which a plain json object would sort. {"a": {"b":
  // 1}} becomes [["a", [["b", "leaf"]]]], so a changed order shows as a difference too.
  for (const auto& [k, v] : value.items()) keys.push_back({k, shape(v)});
  return keys;
}

TEST(SettingsScreen, OneKeySetInEveryState) {
  TempDir dir;
  ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  const fs::path rules = dir / "rules";
  // Three ledger records, two of them "run": the disclosure checked further down must count 2, not
  // 3.
  const std::string hash = fx::write_rule(rules, {"run", "operate", "run"});
  const auto shown = fx::parsed(result_doc({{"mode", "equal"}, {"rule_hash", hash}, {"t_asof", 5}}));
  // The mode is the one thing missing that the disclosure cannot do without. The rest of the
  // screen must still be built.
  const auto no_mode = fx::parsed(result_doc({{"rule_hash", hash}}));
  const ordered_json jv_box = {{"heading", "JRA-VAN の利用キー"}, {"buttons", ordered_json::array()}};

  const ordered_json none = app::settings_view(nullptr, rules);
  const ordered_json filled = app::settings_view(&shown, rules, jv_box);
  const ordered_json failed = app::settings_view(&no_mode, rules);

  std::vector<std::string> keys;
  for (const auto& [k, v] : none.items()) keys.push_back(k);
  // An ordered_json is walked in insertion order, so this fixes the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "tabs", "index_heading", "buttons", "paths", "version",
                                            "disclosure", "age_note", "help", "privacy_note", "training", "jvlink"}));
  // The handed-in box is copied as it is; every other key keeps its nesting.
  ordered_json filled_frame = filled;
  // The box is an object, while the view without one has null there. Left in place, it would make
  // the shapes differ for a reason that is allowed.
  filled_frame["jvlink"] = nullptr;
  EXPECT_EQ(shape(filled_frame), shape(none));
  // The failed state has an empty item list against eight items here. Both count as "array", so
  // the shapes agree.
  EXPECT_EQ(shape(failed), shape(none));
  EXPECT_EQ(none["jvlink"], nullptr);
  EXPECT_EQ(filled["jvlink"], jv_box);
  EXPECT_EQ(none["tabs"], ordered_json::array({"設定", "開示・限界"}));
  EXPECT_EQ(none["age_note"], app::AGE_NOTE);
  EXPECT_EQ(none["version"]["line"], "バージョン： " + std::string(trv::screens::APP_VERSION) +
                                         " ／ engine_version： " + trv::engine::ENGINE_VERSION);
  EXPECT_EQ(none["help"]["contact_note"],
            "お問い合わせは、公式サイトのお問い合わせフォーム（" + std::string(trv::screens::wording::TRV_SUPPORT_URL) +
                "）からお願いします。");

  // No result: the general items, numbered, with the dash.
  const ordered_json& generic = none["disclosure"];
  EXPECT_TRUE(generic["generic"]);
  EXPECT_EQ(generic["note"], "");
  // ASSERT ends the test on a wrong size, because the loop below reads items 0 to 7 by index
  // through a const reference, which must not run past the end.
  ASSERT_EQ(generic["items"].size(), 8u);
  const auto general = trv::screens::results_model::disclosure_texts_generic();
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(generic["items"][i], (ordered_json{{"no", i + 1}, {"heading", general[i].heading},
                                                 {"text", general[i].text}}));
  }
  // Index 5 is item number 6, the trial count. With no result there is no rule to count for, so a
  // dash stands in the number's place.
  EXPECT_NE(generic["items"][5]["text"].get<std::string>().find("累計—回"), std::string::npos);

  // A result: its values and the two "run" records of its rule.
  const ordered_json& own = filled["disclosure"];
  EXPECT_FALSE(own["generic"]);
  EXPECT_EQ(own["note"], "");
  ASSERT_EQ(own["items"].size(), 8u);
  EXPECT_NE(own["items"][0]["text"].get<std::string>().find("B=10000回・95%両側"), std::string::npos);
  // The 5 comes from t_asof in the header of the shown result.
  EXPECT_NE(own["items"][3]["text"].get<std::string>().find("発走5分前"), std::string::npos);
  EXPECT_NE(own["items"][5]["text"].get<std::string>().find("累計2回"), std::string::npos);

  // A result without its allocation mode: no items, the refusal in the note.
  const ordered_json& refused = failed["disclosure"];
  // Even when the items cannot be built, the state does not fall back to the general texts. The
  // reader gets an empty list and the reason, not items that look like those of the result.
  EXPECT_FALSE(refused["generic"]);
  EXPECT_EQ(refused["items"], ordered_json::array());
  const std::string note = refused["note"];
  // Only the opening with its identifier is fixed; the detail after it is merely required to be
  // there.
  EXPECT_EQ(note.rfind("開示を組み立てられません（UI_MODE_REQUIRED）： ", 0), 0u) << note;
  EXPECT_GT(note.size(), std::string("開示を組み立てられません（UI_MODE_REQUIRED）： ").size()) << "the detail follows";
}

TEST(SettingsScreen, FolderLinesShowTheStageUnchanged) {
  TempDir dir;
  {
    // The guard lives in its own block so that it ends before the second one changes the same
    // variable.
    ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
    const ordered_json paths = app::settings_view(nullptr, dir / "rules")["paths"];
    EXPECT_EQ(paths["heading"], "保存先（変更できません）");
    // The first line shows the folder passed in, while the results and crash log lines come from
    // the working directory. The word env names the stage that decided it.
    EXPECT_EQ(paths["lines"], ordered_json::array({"ルール： " + (dir / "rules").string(),
                                                   "成績： " + (dir / "results").string(),
                                                   "データの置き場 " + dir.path().string(), "置き場の決まり方 env",
                                                   "不具合の記録 " + (dir / "crash.log").string()}));
    EXPECT_EQ(app::settings_view(nullptr, "rel_rules")["paths"]["lines"][0],
              "ルール： " + (fs::current_path() / "rel_rules").string())
        << "a relative rules folder is shown absolute";
  }
  // Both names are plain files, and no folder can be created beneath a file. That makes both
  // places unusable without relying on permissions, which would not stop a privileged user.
  spit(dir / "local_file", "x");
  spit(dir / "tmp_file", "x");
  // The nullopt takes TRV_GUI_WORKDIR out of play, so the choice moves on to the other two
  // variables.
  ScopedEnv env{{"TRV_GUI_WORKDIR", std::nullopt},
                {"LOCALAPPDATA", (dir / "local_file").string()},
                {"TMPDIR", (dir / "tmp_file").string()}};
  const std::vector<std::string> lines = app::workdir_lines();
  // When nothing can be written, the lines still name the folder under LOCALAPPDATA, not the one
  // under TMPDIR, and the stage word tells that it is unusable.
  const fs::path folder = dir / "local_file" / "Travanta";
  EXPECT_EQ(lines, (std::vector<std::string>{"データの置き場 " + folder.string(), "置き場の決まり方 unwritable",
                                             "不具合の記録 " + (folder / "crash.log").string()}));
}

TEST(SettingsScreen, TrialCountOfTheRuleBehindAResult) {
  TempDir dir;
  const fs::path rules = dir / "rules";
  // One rule (the ledger is outside the hash) in two folders.
  const std::string operate_only = fx::write_rule(rules / "a", {"operate", "operate"});
  // Both calls give the same hash and so the same file name. In a single folder the second rule
  // would overwrite the first.
  const std::string with_runs = fx::write_rule(rules / "b", {"run", "operate", "run", "run"});
  // Most headers passed here have no mode: the count depends only on the rule hash and the folder,
  // unlike the disclosure, which refuses without a mode.
  const auto count = [&](const json& header, const fs::path& folder) {
    const auto doc = fx::parsed(result_doc(header));
    return app::trial_count_for(&doc, folder);
  };
  // The result has three meanings to keep apart: nullopt when no ledger could be read, 0 when one
  // was read without any "run" record, and otherwise the number of those records.
  EXPECT_EQ(app::trial_count_for(nullptr, rules / "a"), std::nullopt);
  EXPECT_EQ(count({{"mode", "equal"}}, rules / "a"), std::nullopt) << "no rule hash";
  EXPECT_EQ(count({{"rule_hash", operate_only}}, rules / "a"), 0) << "operate records only: 0, not null";
  EXPECT_EQ(count({{"rule_hash", with_runs}}, rules / "b"), 3);
  EXPECT_EQ(count({{"rule_hash", with_runs}}, rules / "none"), std::nullopt) << "no such file";

  // A file the store refuses (its ledger changed behind its seal), then deleted.
  const fs::path file = rules / "b" / (with_runs.substr(0, 16) + ".json");
  json tampered = trv::common::parse_json(trv::common::read_file(file));
  // One more "run" without a new seal. Trusting the file would give 4 and ignoring the change
  // would give 3, but a refused ledger gives no number at all.
  tampered["trial_ledger"].push_back({{"kind", "run"}});
  spit(file, tampered.dump());
  EXPECT_EQ(count({{"rule_hash", with_runs}}, rules / "b"), std::nullopt) << "refused";
  // A file that is not even JSON leaves the screen standing, not recorded.
  spit(file, "{not json");
  // load_rule_doc raises JsonParseError for such a file. Here the error must end as nullopt, or
  // one damaged rule file would keep the settings screen from opening.
  EXPECT_EQ(count({{"rule_hash", with_runs}}, rules / "b"), std::nullopt) << "unreadable";
  const auto shown = fx::parsed(result_doc({{"mode", "equal"}, {"rule_hash", with_runs}}));
  const ordered_json disclosure = app::settings_view(&shown, rules / "b")["disclosure"];
  // A result is shown but its count is unknown, so the text says "not recorded" (未記録) instead of
  // the dash used when there is no result.
  EXPECT_NE(disclosure["items"][5]["text"].get<std::string>().find("累計未記録回"), std::string::npos);
  fs::remove(file);
  EXPECT_EQ(count({{"rule_hash", with_runs}}, rules / "b"), std::nullopt) << "deleted";
}

TEST(SettingsScreen, TrainingBoxCarriesTheEffectiveValuesAsText) {
  TempDir dir;
  // training_view takes no folder, so this variable is what leads it to the settings file saved
  // below.
  ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  const ordered_json defaults = app::training_view();
  EXPECT_EQ(defaults["heading"], "調教の候補条件");
  EXPECT_EQ(defaults["status"], "");
  EXPECT_EQ(defaults["buttons"]["reset_note"], trv::screens::wording::TRAINING_PARAMS_RESET_NOTE);
  ASSERT_EQ(defaults["rows"].size(), 2u);
  // Every value is text, ready for an input field. Seconds are stored as whole tenths, so 135 is
  // shown as "13.5" and the limits 1 and 300 as "0.1" and "30.0".
  EXPECT_EQ(defaults["rows"][0],
            (ordered_json{{"table", "training_hanro"},
                          {"label", "坂路"},
                          {"days", {{"label", "何日以内"}, {"value", "5"}, {"default", "5"}, {"min", "1"}, {"max", "30"}}},
                          {"sec",
                           {{"label", "ラスト1Fが何秒以内"}, {"value", "13.5"}, {"default", "13.5"}, {"min", "0.1"},
                            {"max", "30.0"}, {"step", "0.1"}}}}));
  EXPECT_EQ(defaults["rows"][1]["label"], "ウッド");

  app::SettingsUpdate update;
  // The values sit on the limits: 1 tenth is the lowest for the first course, 30 days and 300
  // tenths the highest for the second. Both ends must be saved and shown unchanged.
  update.training_params = ordered_json{{"training_hanro", {{"window_days", 7}, {"max_lap1_tenths", 1}}},
                                        {"training_wood", {{"window_days", 30}, {"max_lap1_tenths", 300}}}};
  // The save goes to the same directory the variable names. ASSERT stops here if nothing was
  // written, since the checks below would then only see the defaults.
  ASSERT_TRUE(app::save_settings_file(update, dir.path()));
  const ordered_json saved = app::training_view();
  EXPECT_EQ(saved["rows"][0]["days"]["value"], "7");
  EXPECT_EQ(saved["rows"][0]["sec"]["value"], "0.1");
  // The decimal is kept for whole seconds: 300 tenths read "30.0", not "30".
  EXPECT_EQ(saved["rows"][1]["sec"]["value"], "30.0");
  // A saved value moves only "value"; "default" stays, so the screen can still show what a reset
  // would bring back.
  EXPECT_EQ(saved["rows"][1]["sec"]["default"], "13.5");
  const std::string note = saved["note"];
  // The sentence opens with the first course's values, and the second course follows in brackets.
  EXPECT_EQ(note.rfind("レース日の前日から7日以内の調教のうち、ラスト1Fが0.1秒以内のもの", 0), 0u) << note;
  EXPECT_NE(note.find("（ウッドは30日以内・30.0秒以内）"), std::string::npos) << note;

  // An unreadable settings file shows the defaults.
  spit(dir / "gui_settings.json", "{not json");
  // The whole view is compared, so status and note must also match the untouched state: the
  // damaged file is not reported here.
  EXPECT_EQ(app::training_view(), defaults);
}

TEST(SettingsScreen, TrainingFormCheckTable) {
  // Both fields are json, not strings, because a form may carry numbers, text or a value of the
  // wrong type, and the check has to cope with each.
  const auto course = [](json days, json sec) { return json{{"days", days}, {"sec", sec}}; };
  const auto form = [&](json hanro, json wood) { return json{{"training_hanro", hanro}, {"training_wood", wood}}; };
  // A valid second course, so that in the cases using it the refusal can only come from the first.
  const json good_wood = course(5, "13.5");
  // The three messages lack their subject: the check puts the course label in front, which tells
  // the user which row to correct.
  const std::string days_msg = "の「何日以内」は1〜30の整数で入れてください";
  const std::string step_msg = "の「ラスト1Fが何秒以内」は0.1秒きざみで入れてください";
  const std::string range_msg = "の「ラスト1Fが何秒以内」は0.1〜30.0で入れてください";
  struct Case {
    std::string what;
    json form;
    std::string identifier, message;  // empty: accepted
    // Left at its default for refused cases, where it is not compared.
    trv::engine::TrainingParams normal = {};
  };
  // The order is days and tenths of the first course, then days and tenths of the second.
  const auto normal = [](int hd, int ht, int wd, int wt) { return trv::engine::TrainingParams{{hd, ht}, {wd, wt}}; };
  // Accepted input is brought to whole numbers: "１.５" becomes 15 tenths and "13.50" becomes 135.
  // "13.55" would be 135.5 tenths and is refused for its step, while "30.1" is 301, a valid step
  // but past 300. Full-width digits and blanks are accepted, a full-width decimal point is not.
  const std::vector<Case> cases = {
      {"blanks around the days", form(course(" 7 ", "12.0"), good_wood), "", "", normal(7, 120, 5, 135)},
      {"full-width digits and numbers", form(course("７", 12.5), course("　３０　", "１.５")), "", "",
       normal(7, 125, 30, 15)},
      {"a trailing zero and a sign", form(course("+1", "13.50"), course(5, "0.1")), "", "", normal(1, 135, 5, 1)},
      {"woodchip days 0", form(course(7, "12.0"), course(0, "13.5")), "TRAINING_DAYS_RANGE", "ウッド" + days_msg},
      {"days 31", form(course(31, "12.0"), good_wood), "TRAINING_DAYS_RANGE", "坂路" + days_msg},
      {"days past 64 bits", form(course("99999999999999999999999", "12.0"), good_wood), "TRAINING_DAYS_RANGE",
       "坂路" + days_msg},
      {"days not whole", form(course("7.0", "12.0"), good_wood), "TRAINING_DAYS_RANGE", "坂路" + days_msg},
      {"days empty", form(course("", "12.0"), good_wood), "TRAINING_DAYS_RANGE", "坂路" + days_msg},
      {"days absent", form(json{{"sec", "12.0"}}, good_wood), "TRAINING_DAYS_RANGE", "坂路" + days_msg},
      {"seconds 13.55", form(course(7, "13.55"), good_wood), "TRAINING_TENTHS_RANGE", "坂路" + step_msg},
      {"seconds 30.1", form(course(7, "30.1"), good_wood), "TRAINING_TENTHS_RANGE", "坂路" + range_msg},
      {"seconds 0", form(course(7, 0), good_wood), "TRAINING_TENTHS_RANGE", "坂路" + range_msg},
      {"seconds true", form(course(7, true), good_wood), "TRAINING_TENTHS_RANGE", "坂路" + step_msg},
      {"seconds empty", form(course(7, " "), good_wood), "TRAINING_TENTHS_RANGE", "坂路" + step_msg},
      {"seconds with a full-width point", form(course(7, "13．5"), good_wood), "TRAINING_TENTHS_RANGE",
       "坂路" + step_msg},
      {"seconds not a number", form(course(7, "NaN"), good_wood), "TRAINING_TENTHS_RANGE", "坂路" + step_msg},
      {"slope seconds before woodchip days", form(course(7, "x"), course("x", "13.5")), "TRAINING_TENTHS_RANGE",
       "坂路" + step_msg},
      {"any unreadable field before a range", form(course(7, "30.1"), course("x", "13.5")), "TRAINING_DAYS_RANGE",
       "ウッド" + days_msg},
      {"days range before seconds range", form(course(0, "30.1"), good_wood), "TRAINING_DAYS_RANGE",
       "坂路" + days_msg},
      {"a course that is no mapping", form(course(7, "12.0"), "5"), "TRAINING_DAYS_RANGE", "ウッド" + days_msg},
      {"a form that is no mapping", json::array({1, 2}), "TRAINING_DAYS_RANGE", "坂路" + days_msg},
  };
  for (const Case& c : cases) {
    // Fields are read first, in course order with days before seconds, and ranges are checked only
    // afterwards. With 30.1 seconds in the first course and "x" days in the second, the unreadable
    // days are reported. A course or form that is no mapping counts as lacking its fields, so its
    // days are named first.
    const app::TrainingFormCheck got = app::training_form_check(c.form);
    EXPECT_EQ(got.identifier, c.identifier) << c.what;
    // The identifier alone is not enough: a wrong step and a value out of range share
    // TRAINING_TENTHS_RANGE and differ only in the message.
    EXPECT_EQ(got.message, c.message) << c.what;
    if (c.identifier.empty()) {
      // ASSERT guards the dereference in the next check.
      ASSERT_TRUE(got.form) << c.what;
      EXPECT_EQ(*got.form, c.normal) << c.what;
    } else {
      // A refusal carries no form, so a caller cannot save half-checked values by mistake.
      EXPECT_FALSE(got.form) << c.what;
    }
  }
}

}  // namespace
