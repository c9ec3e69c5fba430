// The rule editor as a person uses it, in the real page and web engine over
// the real page API and the sample race database: the repository's rule
// scenario built by clicking, choosing and typing, with the presets and the
// remaining-race count arriving from the database and both two-step
// confirmations answered, gives the rule that trv_editctl gives for the
// scenario (the same rule hash). A refused edit shows its identifier and
// hint beside its control and changes nothing; answers that come late
// change nothing. Every state is written as a screenshot at the window's
// minimum size, in the light and the dark theme.

#include <gtest/gtest.h>

#include <sstream>

#include "bridge/api.hpp"
#include "platform/desktop/dialogs.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/wording.hpp"
#include "tests/app/support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_editor.hpp"
#include "tests/support/page_window.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using trv::common::json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

const fs::path kScenario = fs::path(TRV_SOURCE_DIR) / "tests/screens/editor/data/rule_scenario.json";

class DataFolder : public trv::testing::SampleDataFolder {
 public:
  DataFolder(const fs::path& sample, const std::string& name) : SampleDataFolder(sample, "page_editor", name) {}
};

// The answers trv_editctl prints for the scenario, over a data folder of its own.
std::vector<json> editctl_scenario() {
  trv::testing::TempDir dir;
  trv::testing::ScopedEnv env({{"TRV_GUI_WORKDIR", (dir / "data").string()}});
  const trv::testing::ChildResult out = trv::testing::run_child(TRV_EDITCTL, {kScenario.string()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::vector<json> answers;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
  return answers;
}

// Runs `drive` over a new window whose page API has the sources of the
// master database (presets, counts).
void with_window(const std::function<void(PageDriver&)>& drive, bool dark) {
  ASSERT_TRUE(trv::platform::install_dialogs());
  trv::bridge::ApiParts parts;
  parts.master_sources = true;
  trv::testing::with_window(
      "editor", TRV_APP_FILES, [&](trv::testing::AppWindow&, PageDriver& page) { drive(page); }, dark,
      std::move(parts));
}

// A count as the page writes it, with thousands separators.
std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

using Editor = trv::testing::EditorPage;

}  // namespace

TEST(PageEditor, TheRuleScenarioBuiltByHandGivesTheSameRule) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  const std::vector<json> expected = editctl_scenario();
  ASSERT_FALSE(expected.empty());
  const std::string hash = expected.back().value("rule_hash16", "");
  ASSERT_EQ(hash.size(), 16u);
  DataFolder data(sample, "scenario");
  with_window([&](PageDriver& driver) {
    Editor page(driver);
    page.open_screen();
    page.expect_no_overflow("new");
    page.shot("editor_new");
    const std::string race = "#stage-race";
    const std::string filter = "#stage-filter";
    const std::string score = "#stage-score";

    // ① The race conditions: a distance range and the track kind.
    page.press(Editor::at(race, "race:add"));
    page.type(Editor::at(race, "c2:lo"), "1200");
    page.type(Editor::at(race, "c2:hi"), "2000");
    page.press(Editor::at(race, "race:add"));
    page.pick(Editor::at(race, "c3:col"), "track_kind");
    page.pick(Editor::at(race, "c3:value"), "shiba");
    // The count of the races they leave arrives from the database.
    ASSERT_EQ(driver.until("document.querySelector('#remain .remain-box[data-state=ready]')!==null||null"), true)
        << page.snapshot()["race"]["remain"].dump();
    const json remain = page.snapshot()["race"]["remain"];
    ASSERT_EQ(remain["state"], "ready");
    EXPECT_GT(remain["count"].get<std::int64_t>(), 0);
    EXPECT_EQ(page.text("#remain-count"), grouped(remain["count"].get<std::int64_t>()));
    page.shot("editor_remain");

    // ② The horse filter: a range, then an "or" group of a z-scored
    // average finish and the popularity.
    page.press(Editor::at(filter, "filter:add"));
    page.type(Editor::at(filter, "c2:lo"), "1");
    page.type(Editor::at(filter, "c2:hi"), "6");
    page.press(Editor::at(filter, "filter:group"));
    page.press(Editor::at(filter, "g3:add"));
    page.pick(Editor::at(filter, "c4:col"), "prev_n3_avg_finish_x10");
    page.pick(Editor::at(filter, "c4:transform"), "zscore");
    EXPECT_NE(page.text(filter + " [data-nid=c4] .note"), "");
    page.type(Editor::at(filter, "c4:lo"), "50.0");
    page.type(Editor::at(filter, "c4:hi"), "80.0");
    page.press(Editor::at(filter, "g3:add"));
    page.pick(Editor::at(filter, "c5:col"), "popularity_at_sale");
    page.type(Editor::at(filter, "c5:lo"), "1");
    page.type(Editor::at(filter, "c5:hi"), "4");
    EXPECT_EQ(page.text(filter + " .summary-line"), "入力OK");
    EXPECT_EQ(driver.eval("document.querySelectorAll('#stage-filter .factor-open').length"), 3);
    page.shot_scrolled("editor_filter", filter);

    // ③ A range table on a raw column: its quintile preset arrives from the
    // database (held back first, to show the note of a preset on its way).
    driver.eval("(function(){var real=window.__trvScoreEvent;window.__trvHeld=[];window.__trvScoreEvent="
                "function(e){window.__trvHeld.push(e);};window.__trvRelease=function(){window.__trvScoreEvent=real;"
                "window.__trvHeld.splice(0).forEach(real);};return 0;})()");
    page.pick(Editor::at(score, "score:add"), "prev_n5_win_rate_bp");
    EXPECT_NE(page.text(score + " [data-tid=t1] .preset-note"), "<missing " + score + " [data-tid=t1] .preset-note>");
    ASSERT_EQ(driver.until("window.__trvHeld.length>0||null"), true);
    page.shot_scrolled("editor_preset_pending", score);
    const int before_preset = page.edits("answers");
    driver.eval("window.__trvRelease()");
    page.wait_edits(before_preset, 1, "answers");
    // Five bands, fewer where quintiles meet (many horses share a rate of 0).
    EXPECT_EQ(driver.until("document.querySelectorAll('#stage-score [data-tid=t1] .band-row').length>0||null"), true);
    EXPECT_EQ(driver.eval("document.querySelector('#stage-score [data-tid=t1] .preset-note')"), nullptr);
    page.shot_scrolled("editor_score_range", score);
    // A rank transform drops the preset's bands: asked first.
    const int before_rank = page.edits();
    page.choose(Editor::at(score, "t1:transform"), "'rank:desc'");
    page.confirm("editor_confirm_transform");
    page.wait_edits(before_rank);
    EXPECT_EQ(driver.eval("document.querySelector('#stage-score [data-tid=t1] .band-row[data-at=\"0\"] input').value"),
              "1");
    page.type(score + " [data-tid=t1] .band-row[data-at=\"0\"] [data-key$=\":points\"]", "10");

    // A yes/no table: two fixed rows.
    page.pick(Editor::at(score, "score:add"), "is_stable_change_first");
    page.type(Editor::at(score, "t2:s1:points"), "5");
    page.type(Editor::at(score, "t2:s2:points"), "0");
    page.shot_scrolled("editor_score_bool", score + " [data-tid=t2]");

    // A range table switched to a category column: asked first, then the
    // value sets of its candidates.
    page.pick(Editor::at(score, "score:add"), "horse_weight");
    const int before_switch = page.edits();
    page.choose(Editor::at(score, "t3:col"), "'sex'");
    page.confirm("editor_confirm_column");
    page.wait_edits(before_switch);
    ASSERT_EQ(driver.until("document.querySelector('#stage-score [data-tid=t3]').dataset.kind==='set'||null"), true);
    page.type(Editor::at(score, "t3:s2:points"), "5");
    page.type(Editor::at(score, "score:threshold"), "5");
    page.shot_scrolled("editor_score_set", score + " [data-tid=t3]");

    // ④ The bets: a quinella box.
    page.pick(Editor::at("#stage-priority", "priority:bet_type"), "umaren");
    page.pick(Editor::at("#stage-priority", "priority:construction"), "box");
    page.expect_no_overflow("scenario");
    page.shot_scrolled("editor_priority", "#stage-priority");

    // The host holds the models that the scenario gives through trv_editctl
    // (band ids aside: the preset's bands came and went), and saved from the
    // page they are the same rule.
    const auto comparable = [](json snap) {
      snap["race"].erase("remain");
      for (json& table : snap["score"]["tables"]) {
        for (json& row : table["rows"]) row.erase("rid");
        for (json& issue : table["issues"]) issue.erase("rid");
      }
      return snap;
    };
    EXPECT_EQ(comparable(page.snapshot()), comparable(expected[expected.size() - 3]["snapshot"]));
    ASSERT_EQ(driver.eval("document.getElementById('save-button')!==null"), true);
    ASSERT_TRUE(page.save_named("scenario")) << page.text("#save-note");
    EXPECT_EQ(page.snapshot()["rule_hash16"], hash);
    page.shot("editor_saved");

    // Every word of the screen's own controls came from the host.
    EXPECT_EQ(driver.eval("(function(){var e=document.getElementById('editor'),t=[e.textContent];"
                          "e.querySelectorAll('[aria-label],[title],option').forEach(function(n){"
                          "t.push(n.getAttribute('aria-label'),n.getAttribute('title'),n.label);});"
                          "return t.join('|').indexOf('undefined')<0;})()"),
              true);

    // A saved rule changed again: the save asks whether to overwrite it or
    // save it under another name; saved as "scenario2", it is another rule.
    page.type(Editor::at(score, "score:threshold"), "6");
    driver.click("#save-button");
    ASSERT_TRUE(driver.wait_for("dialog[open] button[value=save_as]"));
    EXPECT_EQ(page.text("dialog[open] .dialog-body"), trv::screens::wording::RULE_SAVE_CHOICE_BODY);
    page.shot("editor_save_choice");
    driver.click("dialog[open] button[value=save_as]");
    ASSERT_TRUE(driver.wait_for("dialog[open] input"));
    driver.click("dialog[open] input");
    driver.key("End 2 Return");
    ASSERT_EQ(driver.until("document.querySelector('#save-note[data-ok=true]')!==null||null"), true)
        << page.text("#save-note");
    const json renamed = page.snapshot();
    EXPECT_EQ(renamed["rule_name"], "scenario2");
    EXPECT_EQ(renamed["dirty"], false);
    EXPECT_NE(renamed["rule_hash16"], hash);
  }, false);
}

TEST(PageEditor, ARefusalAndLateAnswersChangeNothingInTheDarkTheme) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  DataFolder data(sample, "refusals");
  with_window(
      [&](PageDriver& driver) {
        Editor page(driver);
        EXPECT_EQ(driver.eval("matchMedia('(prefers-color-scheme: dark)').matches"), true);
        page.open_screen();
        page.shot("dark_editor_new");

        // Rows still being filled in: their issues beside them.
        page.press(Editor::at("#stage-filter", "filter:add"));
        page.press(Editor::at("#stage-filter", "filter:group"));
        page.press(Editor::at("#stage-race", "race:add"));
        EXPECT_NE(driver.eval("document.querySelectorAll('#stage-filter .issue').length"), 0);
        EXPECT_EQ(driver.eval("document.querySelector('#stage-filter .tree-summary').classList.contains('bad')"), true);
        page.expect_no_overflow("errors");
        page.shot("dark_editor_errors");

        // Ten tables, then an eleventh refused beside the control that asked.
        for (int i = 0; i < 10; ++i) {
          page.pick(Editor::at("#stage-score", "score:add"),
                    driver.eval("document.querySelector('#stage-score [data-key=\"score:add\"] option:not([disabled])')"
                                ".value")
                        .get<std::string>());
          ASSERT_EQ(driver.eval("document.querySelectorAll('#stage-score .score-table').length"), i + 1);
        }
        // Every preset asked for has come (each answer draws the tables again;
        // ten of them take a while on a loaded machine).
        ASSERT_EQ(driver.until("document.querySelector('#stage-score .preset-note')===null||null", 120s), true);
        page.settle();
        const json before = page.snapshot();
        page.pick(Editor::at("#stage-score", "score:add"),
                  driver.eval("document.querySelector('#stage-score [data-key=\"score:add\"] option:not([disabled])')"
                              ".value")
                      .get<std::string>());
        ASSERT_TRUE(driver.wait_for("#stage-score .stage-actions + .edit-refusal"));
        EXPECT_EQ(driver.eval("document.querySelector('#stage-score .edit-refusal').dataset.identifier"),
                  "UI_LIMIT_SCORE_TABLES");
        EXPECT_EQ(page.text("#stage-score .edit-refusal .refusal-message").rfind("UI_LIMIT_SCORE_TABLES: ", 0), 0u);
        // Its hint, when the identifier has one, below the message.
        EXPECT_EQ(driver.eval("document.querySelectorAll('#stage-score .edit-refusal .refusal-hint').length"),
                  trv::screens::builder_core::explain_identifier("UI_LIMIT_SCORE_TABLES").empty() ? 0 : 1);
        EXPECT_EQ(page.snapshot(), before);
        page.shot_scrolled("dark_editor_refused", "#stage-score .stage-actions");

        // Answers for tokens the session no longer waits for (the first
        // table's preset has come and gone).
        const json now = page.snapshot();
        const int at = page.edits("answers");
        driver.eval("window.__trvRemainEvent({type:'remain',token:1,count:12345});"
                    "window.__trvScoreEvent({type:'preset',tid:'t1',token:1,bands:[{lo:'1',hi:'2',points:'3'}],"
                    "else_points:'0'});0");
        page.wait_edits(at, 2, "answers");
        EXPECT_EQ(page.snapshot(), now);
        EXPECT_NE(page.text("#remain-count"), "12,345");

        // Every control is reached by Tab.
        driver.eval("document.querySelector('#stage-race [data-key=\"c2:col\"]').focus()");
        driver.key("Tab");
        EXPECT_EQ(driver.until("document.activeElement.dataset.key==='c2:cmp'||null"), true);
        page.shot_scrolled("dark_editor_score", "#stage-score");
        page.shot_scrolled("dark_editor_priority", "#stage-priority");
      },
      true);
}

// The editor by the keyboard alone, with what it says beside each field:
// a condition added takes the focus on its first field, a removed one
// leaves it where the row stood; a race date shows whole at the minimum
// size and a cut choice names itself; a head count out of range is an
// issue beside its field before any save; the check button gives the
// compiler's answer; the remaining-race count is the host's text. Both
// themes (issues and the check's answer carry colour).
TEST(PageEditor, TheKeyboardAloneAndTheIssuesBesideTheirFields) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  TRV_SAMPLE_DB_OR_SKIP(sample);
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const std::string theme = dark ? "_dark" : "";
    DataFolder data(sample, dark ? "keyboard_dark" : "keyboard");
    with_window([&](PageDriver& driver) {
      Editor page(driver);
      page.open_screen();
      const std::string race = "#stage-race";
      const std::string active_key = "(document.activeElement&&document.activeElement.dataset.key||'')";

      // 条件を足す by Enter: the focus goes to the new row's first field.
      driver.eval("document.querySelector('[data-key=\"race:add\"]').focus()");
      int before = page.edits();
      driver.key("Return");
      page.wait_edits(before);
      const std::string nid = page.last_row(race);
      ASSERT_FALSE(nid.empty());
      EXPECT_EQ(driver.until(active_key + "===" + PageDriver::literal(nid + ":col") + "||null"), true)
          << driver.eval(active_key);

      // The race date: ten figures shown whole in the narrow window.
      page.pick(Editor::at(race, nid + ":col"), "date");
      if (driver.eval("document.querySelector(" + PageDriver::literal(Editor::at(race, nid + ":cmp")) + ").value") !=
          "between") {
        page.pick(Editor::at(race, nid + ":cmp"), "between");
      }
      page.type(Editor::at(race, nid + ":lo"), "2023-01-01");
      page.type(Editor::at(race, nid + ":hi"), "2023-12-31");
      for (const char* side : {":lo", ":hi"}) {
        EXPECT_EQ(driver.eval("(function(e){return e.scrollWidth<=e.clientWidth;})(document.querySelector(" +
                              PageDriver::literal(Editor::at(race, nid + side)) + "))"),
                  true)
            << side;
      }
      // A choice names its whole text, however narrow its box.
      EXPECT_EQ(driver.eval("(function(s){return s.title===s.selectedOptions[0].textContent;})(document.querySelector(" +
                            PageDriver::literal(Editor::at(race, nid + ":col")) + "))"),
                true);
      // So does the run panel's hold-out choice, once the focus reaches it.
      driver.eval("document.getElementById('edit-run-sim-period').focus()");
      EXPECT_EQ(driver.eval("(function(s){return s.selectedOptions.length>0&&s.title===s.selectedOptions[0].textContent;})"
                            "(document.getElementById('edit-run-sim-period'))"),
                true);
      // The count the conditions leave, as the host writes it.
      ASSERT_EQ(driver.until("document.querySelector('#remain .remain-box[data-state=ready]')!==null||null"), true);
      const json remain = page.snapshot()["race"]["remain"];
      EXPECT_EQ(remain["count_text"], grouped(remain["count"].get<std::int64_t>()));
      EXPECT_EQ(page.text("#remain-count"), remain["count_text"]);
      page.expect_no_overflow("date");
      page.shot_scrolled("editor_race_date" + theme, race);

      // A head count of -1: the issue stands beside the field at once.
      const std::string n_field = "#stage-priority .field[data-field=n]";
      page.type(Editor::at("#stage-priority", "priority:n"), "-1");
      EXPECT_EQ(page.text(n_field + " .issue"), "頭数 N / Mは1〜18の整数にしてください");
      EXPECT_EQ(driver.eval("document.querySelector(" + PageDriver::literal(n_field + " .issue") + ").dataset.code"),
                "UI_RANGE");
      // The check, by the keyboard: the compiler's answer beside it.
      driver.eval("document.getElementById('compile-button').focus()");
      driver.key("Return");
      ASSERT_EQ(driver.until("document.querySelector('#compile-line[data-ok]')!==null||null"), true);
      EXPECT_EQ(driver.eval("document.getElementById('compile-line').dataset.ok"), "false");
      EXPECT_EQ(driver.eval("document.getElementById('compile-line').dataset.stage"), "ui");
      EXPECT_EQ(page.text("#compile-line"), "入力を直してください: 頭数 N / Mは1〜18の整数にしてください");
      EXPECT_EQ(driver.eval(active_key), "head:compile");
      page.expect_no_overflow("check refused");
      page.shot("editor_check_refused" + theme);
      page.shot_scrolled("editor_n_issue" + theme, "#stage-priority");

      // Mended, the issue goes, and so does the old answer of the check.
      page.type(Editor::at("#stage-priority", "priority:n"), "2");
      EXPECT_EQ(driver.eval("document.querySelector(" + PageDriver::literal(n_field + " .issue") + ")"), nullptr);
      EXPECT_EQ(driver.eval("document.querySelector('#compile-line[data-ok]')"), nullptr);
      driver.eval("document.getElementById('compile-button').focus()");
      driver.key("Return");
      ASSERT_EQ(driver.until("document.querySelector('#compile-line[data-ok]')!==null||null"), true);
      EXPECT_EQ(driver.eval("document.getElementById('compile-line').dataset.ok"), "true") << page.text("#compile-line");
      EXPECT_EQ(page.text("#compile-line"), "検査を通りました");
      page.scroll_to_top();
      page.shot("editor_check_passed" + theme);

      // A row removed by the keyboard leaves the focus on the remove button
      // of the row now in its place.
      page.press(Editor::at(race, "race:add"));
      const std::string second = page.last_row(race);
      driver.eval("document.querySelector(" + PageDriver::literal(Editor::at(race, nid + ":remove")) + ").focus()");
      before = page.edits();
      driver.key("Return");
      page.wait_edits(before);
      EXPECT_EQ(driver.eval(active_key), second + ":remove");
      driver.key("Tab");
      EXPECT_EQ(driver.eval("document.activeElement!==document.body"), true);
      EXPECT_NE(second, nid);

      // Without a race date the run takes the panel's period. Saved, then
      // started with a period the run refuses: its refusal stands beside
      // the period until the period is mended.
      page.pick(Editor::at(race, second + ":col"), "distance");
      page.type(Editor::at(race, second + ":lo"), "1000");
      page.type(Editor::at(race, second + ":hi"), "2000");
      ASSERT_TRUE(page.save_named("keyboard")) << page.text("#save-note");
      ASSERT_EQ(driver.until("document.getElementById('edit-run-start').getAttribute('aria-disabled')===null||null"),
                true);
      page.type_over("#edit-run-period-start", "2030-01-01");
      driver.click("#edit-run-start");
      ASSERT_EQ(driver.until("!document.getElementById('edit-run-refusal').hidden||null"), true)
          << driver.eval("document.getElementById('edit-run-panel').dataset.state+' '+"
                         "document.getElementById('edit-run-panel').textContent");
      const std::string period_issue = "document.querySelector('#edit-run-panel .field-issue:not([hidden])')!==null";
      EXPECT_EQ(driver.eval(period_issue), true);
      page.shot_scrolled("editor_run_refused" + theme, "#edit-run-panel");
      page.type_over("#edit-run-period-start", "2023-01-01");
      EXPECT_EQ(driver.eval("document.getElementById('edit-run-refusal').hidden"), true);
      EXPECT_EQ(driver.eval(period_issue), false);
    }, dark);
  }
}
