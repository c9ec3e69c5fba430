// The editing session's state and persistence in a temporary data folder:
// new, open, save and save as with the trial-ledger merge, deletion of the
// open rule, the compile check's stages, the two lists of the management
// screen, refusals that leave the session as it was, and a save racing
// operate-style appends to the same rule file.

#include "screens/editor/edit_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/shared/rules_store.hpp"
#include "tests/screens/editor/refusal.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_session {
namespace {

namespace fs = std::filesystem;
using testing::refusal;

using Session = EditSession;

class EditSessionTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  // Just a path: the folder itself does not exist until the first save.
  fs::path rules = dir / "rules";

  // A rule saved by a session under `name`; returns its path.
  fs::path saved_rule(const std::string& name) {
    // The session ends with this function, so what a test gets is a file on disk and no shared
    // state. A test that edits the rule opens it in a session of its own.
    Session s;
    const ordered_json answer = s.save(name);
    EXPECT_TRUE(answer["ok"]) << answer.dump();
    return answer["path"].get<std::string>();
  }

  std::set<std::string> files() const { return testing::names_in(rules); }
};

// Everything a refusal must leave unchanged: the document, its file, the
// dirty flag and the editor record of the models.
struct State {
  json doc;
  std::optional<fs::path> path;
  bool dirty;
  // The snapshot is kept as text, which makes the comparison sensitive to key order and catches
  // changes in the models that have not reached the document.
  std::string snapshot;
  bool operator==(const State&) const = default;
};
State state_of(const Session& s) {
  const Current c = s.current();
  return {c.doc, c.path, c.dirty, s.snapshot().dump()};
}

TEST_F(EditSessionTest, NewSessionHoldsTheDefaults) {
  Session s;
  EXPECT_EQ(s.rules_dir(), rules);
  EXPECT_EQ(s.rule_hash16(), std::nullopt);
  // The defaults live in the models; the document stays null until a save or an open.
  EXPECT_TRUE(s.current().doc.is_null());
  EXPECT_FALSE(s.current().dirty);
  const ordered_json snap = s.snapshot();
  EXPECT_TRUE(snap["race"]["nodes"].empty());
  EXPECT_TRUE(snap["nodes"].empty());
  EXPECT_TRUE(snap["score"]["tables"].empty());
  EXPECT_EQ(snap["priority"]["fields"]["fixed"], "200");
  EXPECT_FALSE(fs::exists(rules));
}

TEST_F(EditSessionTest, NewSaveReopenGivesTheSameHash) {
  Session s;
  const ordered_json answer = s.save("逃げ馬");
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  const fs::path path = answer["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), rules);
  EXPECT_EQ(answer["rule_hash16"], s.rule_hash16().value());
  // The file is named after the rule's hash, so a rule with other content gets another file.
  EXPECT_EQ(path.filename().string(), *s.rule_hash16() + ".json");
  EXPECT_EQ(answer["rule_id"], s.current().doc["rule_id"]);
  EXPECT_FALSE(s.current().dirty);

  Session t;
  ASSERT_TRUE(t.open_path(path));
  EXPECT_EQ(t.rule_hash16(), s.rule_hash16());
  EXPECT_EQ(t.current().path, path);
  EXPECT_EQ(t.compile_check()["rule_hash16"], s.compile_check()["rule_hash16"]);

  // A null name keeps the name, the empty text clears it.
  t.p_set("fixed", "200");
  // Setting the value the field already had, 200, still marks the session dirty.
  EXPECT_TRUE(t.current().dirty);
  ASSERT_TRUE(t.save()["ok"]);
  EXPECT_EQ(detail::meta_name(engine::load_rule(path)), "逃げ馬");
  ASSERT_TRUE(t.save("")["ok"]);
  EXPECT_EQ(detail::meta_name(engine::load_rule(path)), "");
  // The name is not part of the hash: three saves, with the name first kept and then cleared, end
  // in the same single file.
  EXPECT_EQ(files(), std::set<std::string>{path.filename().string()});
}

// An empty or unreadable field is written as null, and read back as the
// empty field: every draft the editor saves opens again as it was.
TEST_F(EditSessionTest, EveryDraftTheEditorSavesOpensAgain) {
  struct Case {
    const char* what;
    std::function<void(Session&)> draft;
    bool as_typed = true;  // false: a text that reads as no value comes back empty
  };
  const auto filter_row = [](Session& s, const std::string& col) {
    const std::string nid = s.f_add_condition();
    s.f_set_column(nid, col);
    return nid;
  };
  const std::vector<Case> cases = {
      {"a new condition", [](Session& s) { s.f_add_condition(); }},
      {"one bound typed", [](Session& s) { s.f_set_text(s.f_add_condition(), "lo", "3"); }},
      {"a bound that is no number", [](Session& s) { s.f_set_text(s.f_add_condition(), "hi", "abc"); }, false},
      {"an odds bound on a x10 column", [&](Session& s) { s.f_set_text(filter_row(s, "tansho_odds_x10"), "lo", "5.5"); }},
      {"an eq condition without a value", [&](Session& s) { filter_row(s, "sex"); }},
      {"a bool condition without a value", [&](Session& s) { filter_row(s, "is_stable_change_first"); }},
      {"a z-score row without bounds",
       [](Session& s) { s.f_set_transform(s.f_add_condition(), json{{"kind", "zscore"}}); }},
      {"a stage-1 condition", [](Session& s) { s.f_add_condition(std::nullopt, ELEMENT_RACE); }},
      {"an empty band", [](Session& s) { s.s_band_add(s.s_add_table("horse_weight")); }},
      {"a band with one bound",
       [](Session& s) {
         const std::string tid = s.s_add_table("horse_weight");
         s.s_band_set_text(tid, s.s_band_add(tid), "lo", "400");
       }},
      {"a rank band with an empty bound",
       [](Session& s) {
         const std::string tid = s.s_add_table("horse_weight");
         s.s_set_transform(tid, json{{"kind", "rank"}, {"order", "desc"}});
         s.s_band_set_text(tid, s.snapshot()["score"]["tables"][0]["rows"][0]["rid"], "hi", "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two drafts can come out as the same rule: the bound abc is written as null, just like the
    // bound of an untouched condition. Clearing the folder keeps a case from meeting the file of
    // an earlier one.
    fs::remove_all(rules);
    Session s;
    c.draft(s);
    const ordered_json saved = s.save("下書き");
    ASSERT_TRUE(saved["ok"]) << saved.dump();
    Session t;
    const std::string opened = refusal([&] { t.open_path(saved["path"].get<std::string>()); });
    EXPECT_EQ(opened, "ok");
    if (opened != "ok") continue;
    if (c.as_typed) {
      EXPECT_EQ(t.snapshot(), s.snapshot());
    } else {
      // The typed abc can't come back, since the file holds null in its place.
      EXPECT_EQ(t.snapshot()["nodes"][0]["texts"]["hi"], "");
    }
    // Written back unchanged: the same rule, the same file.
    const ordered_json again = t.save();
    ASSERT_TRUE(again["ok"]) << again.dump();
    // A loss in reading or writing would change the hash, and the save would then move the rule to
    // another file.
    EXPECT_EQ(again["rule_hash16"], saved["rule_hash16"]);
    EXPECT_EQ(again["path"], saved["path"]);
  }
}

TEST_F(EditSessionTest, EditedRuleMovesToItsNewFileKeepingIdentity) {
  const fs::path old_path = saved_rule("差し馬");
  engine::append_trial_to_file(old_path, {{"kind", "operate"}, {"n", 1}});
  Session s;
  s.open_path(old_path);
  const json opened = s.current().doc;
  // Changing 200 to 300 changes the hash and so the file name. The save writes the new file and
  // takes the old one away, while rule id, meta and ledger go along.
  s.p_set("fixed", "300");
  EXPECT_TRUE(s.current().dirty);

  const ordered_json answer = s.save();
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  const fs::path new_path = answer["path"].get<std::string>();
  EXPECT_NE(new_path, old_path);
  EXPECT_EQ(files(), std::set<std::string>{new_path.filename().string()});
  const json saved = engine::load_rule(new_path);
  EXPECT_EQ(saved["rule_id"], opened["rule_id"]);
  EXPECT_EQ(saved["meta"], opened["meta"]);
  EXPECT_EQ(saved["trial_ledger"], opened["trial_ledger"]);
  EXPECT_EQ(saved["elements"]["allocation"]["fixed"], 300);
  EXPECT_EQ(s.current().path, new_path);
  EXPECT_FALSE(s.current().dirty);
}

TEST_F(EditSessionTest, LedgerMergeTable) {
  const json r1 = {{"kind", "operate"}, {"n", 1}};
  const json disk_only = {{"kind", "operate"}, {"n", 2}};
  const json memory_only = {{"kind", "operate"}, {"n", 3}};
  struct Case {
    const char* what;
    json disk;    // the file's ledger after the session opened it
    json memory;  // the ledger of the session's document
    std::optional<json> written;  // null: refused
  };
  // One ledger has to be the start of the other, and then the longer one is written: [1, 2] on
  // disk and [1] in memory give [1, 2]. With [1, 2] against [1, 3] neither continues the other, so
  // writing either would lose a record, and the save is refused.
  const Case cases[] = {
      {"disk extends memory", json::array({r1, disk_only}), json::array({r1}), json::array({r1, disk_only})},
      {"memory extends disk", json::array({r1}), json::array({r1, memory_only}), json::array({r1, memory_only})},
      {"equal", json::array({r1}), json::array({r1}), json::array({r1})},
      {"diverged", json::array({r1, disk_only}), json::array({r1, memory_only}), std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove_all(rules);
    const fs::path path = saved_rule("台帳");
    json on_disk = engine::load_rule(path);
    on_disk["trial_ledger"] = c.disk;
    engine::save_rule(on_disk, path);
    json in_memory = on_disk;
    in_memory["trial_ledger"] = c.memory;

    Session s;
    s.open_document(in_memory, path);
    // This edit must not move the rule to another file, as the ledger is read back at the same
    // path.
    s.p_set("U", "1");
    const std::string before = common::read_file(path);
    const State state = state_of(s);
    const ordered_json answer = s.save();
    if (c.written) {
      ASSERT_TRUE(answer["ok"]) << c.what << answer.dump();
      EXPECT_EQ(engine::load_rule(path)["trial_ledger"], *c.written) << c.what;
      EXPECT_EQ(s.current().doc["trial_ledger"], *c.written) << c.what;
    } else {
      EXPECT_EQ(answer["identifier"], "TRIAL_LEDGER_DIVERGED") << c.what;
      EXPECT_EQ(answer["message"],
                "このルールの試行台帳が、開いたときから別の形に変わっています（画面=2件／ファイル=2件・" +
                    path.filename().string() + "）。履歴を失わないため保存を中止しました＝いったんこのルールを開き直してください");
      EXPECT_EQ(common::read_file(path), before);
      EXPECT_EQ(state_of(s), state);
    }
  }
}

TEST_F(EditSessionTest, LedgerMergeFindsTheRuleByIdUnderAnyName) {
  const fs::path path = saved_rule("改名前");
  Session s;
  s.open_path(path);
  // The record arrives after the open, so it is in the file but not in memory, and after the
  // rename the path held by the session leads nowhere. The save has to find the file by its rule
  // id; otherwise the record would be lost.
  engine::append_trial_to_file(path, {{"kind", "operate"}});
  fs::rename(path, rules / "renamed.json");
  s.p_set("fixed", "500");
  const ordered_json answer = s.save();
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(engine::load_rule(answer["path"].get<std::string>())["trial_ledger"].size(), 1u);
  EXPECT_EQ(files(), std::set<std::string>{fs::path(answer["path"].get<std::string>()).filename().string()});
}

TEST_F(EditSessionTest, SaveAsOfAnUnchangedRuleCollides) {
  const fs::path path = saved_rule("元のルール");
  engine::append_trial_to_file(path, {{"kind", "operate"}});
  Session s;
  s.open_path(path);
  const State state = state_of(s);
  // The copy would get a new rule id and name, but neither is part of the hash, so unchanged
  // content leads to the file that is already there. The message names the rule found in it.
  const ordered_json answer = s.save_as("複製");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["identifier"], "RULE_FILE_COLLISION");
  EXPECT_EQ(answer["message"], "同一内容のルールが既に保存されています（元のルール）＝そちらを開いて実行してください");
  EXPECT_EQ(files(), std::set<std::string>{path.filename().string()});
  EXPECT_EQ(state_of(s), state);

  s.p_set("fixed", "400");
  const ordered_json copy = s.save_as("複製");
  ASSERT_TRUE(copy["ok"]) << copy.dump();
  EXPECT_NE(copy["rule_id"], state.doc["rule_id"]);
  const json copied = engine::load_rule(copy["path"].get<std::string>());
  EXPECT_EQ(copied["meta"], json({{"name", "複製"}}));
  // The copy takes the one trial record along. The original file stays as well, so there are two
  // files, where a plain save of the edit would have left one.
  EXPECT_EQ(copied["trial_ledger"], state.doc["trial_ledger"]);
  EXPECT_EQ(files().size(), 2u);
  EXPECT_EQ(s.current().doc["rule_id"], copy["rule_id"]);
  // A document without a name leaves the bracketed part out of the message.
  EXPECT_EQ(s.collision_message(json::object()),
            "同一内容のルールが既に保存されています＝そちらを開いて実行してください");
}

TEST_F(EditSessionTest, DeletingTheOpenRuleDetachesADirtyEdit) {
  const fs::path other = saved_rule("他のルール");
  Session s;
  // Without this edit both rules would have the same default content, and so the same file name.
  s.p_set("fixed", "600");
  const fs::path mine = s.save("開いているルール")["path"].get<std::string>();
  const json doc = s.current().doc;

  const ordered_json keep = s.delete_rule(other);
  EXPECT_EQ(keep.dump(), ordered_json({{"ok", true}, {"path", other.string()}, {"detached", false}}).dump());
  EXPECT_EQ(s.current().path, mine);
  EXPECT_FALSE(s.current().dirty);

  const ordered_json gone = s.delete_rule(mine);
  // The session keeps the document and the field values but gives up the path, and it counts as
  // dirty because its content is no longer in a file of its own.
  EXPECT_EQ(gone["detached"], true);
  EXPECT_EQ(s.current().doc, doc);
  EXPECT_EQ(s.current().path, std::nullopt);
  EXPECT_TRUE(s.current().dirty);
  EXPECT_EQ(s.snapshot()["priority"]["fields"]["fixed"], "600");

  // The first path lies in the rules folder but its file is gone; the second lies beside that
  // folder and is refused for its place.
  const struct {
    fs::path path;
    const char* identifier;
    std::string message;
  } refusals[] = {
      {mine, "RULE_DELETE_NOT_FOUND", "このルールのファイルが見つかりません（すでに削除されています）。"},
      {dir / "gui_settings.json", "RULE_DELETE_OUTSIDE_RULES_DIR",
       "保存済みルールの置き場にあるルールのファイル以外は削除できません。"},
  };
  for (const auto& r : refusals) {
    const ordered_json answer = s.delete_rule(r.path);
    EXPECT_EQ(answer.dump(),
              ordered_json({{"ok", false}, {"identifier", r.identifier}, {"message", r.message}}).dump());
  }

  // Saved again under the same rule id with the ledger held in memory.
  const ordered_json again = s.save();
  ASSERT_TRUE(again["ok"]) << again.dump();
  // Unchanged content gives the same hash, so the file comes back at its old path.
  EXPECT_EQ(again["path"], mine.string());
  EXPECT_EQ(again["rule_id"], doc["rule_id"]);
}

TEST_F(EditSessionTest, RefusedOpensLeaveTheEdit) {
  const fs::path path = saved_rule("開く");
  Session s;
  s.open_path(path);
  s.p_set("fixed", "700");
  const State state = state_of(s);

  json foreign = s.current().doc;
  foreign["elements"]["origin"] = "import";
  // 24 is the length of the identifier with its colon; the message after it is left open.
  EXPECT_EQ(refusal([&] { s.open_document(foreign); }).substr(0, 24), "UI_ELEMENTS_UNSUPPORTED:");
  EXPECT_EQ(state_of(s), state);

  const fs::path broken = rules / "broken.json";
  std::string text = common::read_file(path);
  // The text looked for is 12 characters long, as is its replacement. The file stays readable
  // JSON, but its content no longer matches the recorded hash. If the text were not found, replace
  // would throw, so the test can't pass on an undamaged file.
  text.replace(text.find("\"fixed\": 200"), 12, "\"fixed\": 201");
  common::atomic_write(broken, text);
  try {
    s.open_path(broken);
    ADD_FAILURE() << "opened a damaged file";
  } catch (const engine::RuleFailClosed& e) {
    EXPECT_EQ(e.identifier(), "FILE_INTEGRITY_MISMATCH");
  }
  EXPECT_THROW(s.open_path(rules / "missing.json"), common::Error);
  EXPECT_EQ(state_of(s), state);
}

TEST_F(EditSessionTest, CompileCheckStages) {
  Session s;
  const ordered_json ok = s.compile_check();
  ASSERT_TRUE(ok["ok"]) << ok.dump();
  EXPECT_EQ(ok["rule_hash16"].get<std::string>().size(), 16u);
  EXPECT_EQ(ok["column_meta_version8"].get<std::string>().size(), 8u);
  EXPECT_EQ(ok["t_asof"], 10);

  // Four rows without values give more errors than the message shows: it joins three of them with
  // slashes, so two slashes are counted. The identifier list has one entry, as repeated codes are
  // merged.
  for (int i = 0; i < 4; ++i) s.f_set_column(s.f_add_condition(), "umaban");
  const State before = state_of(s);
  const ordered_json ui = s.compile_check();
  EXPECT_EQ(ui["ok"], false);
  EXPECT_EQ(ui["stage"], "ui");
  EXPECT_EQ(ui["identifiers"].size(), 1u) << ui.dump();
  const std::string message = ui["message"];
  EXPECT_EQ(message.rfind("入力を直してください: ", 0), 0u);
  EXPECT_EQ(std::count(message.begin(), message.end(), '/'), 2);  // three messages
  EXPECT_EQ(state_of(s), before);

  // A ranking key on an index column without a registered index passes the input check and is
  // rejected one stage later, by the compiler.
  Session c;
  c.p_set("key_kind", "column");
  c.p_set("key_col", "index_x1000");
  const ordered_json compiled = c.compile_check();
  EXPECT_EQ(compiled["stage"], "compile") << compiled.dump();
  EXPECT_EQ(compiled["identifier"], "REJECT_INDEX_META_MISSING");
}

TEST_F(EditSessionTest, ListsOfTheManagementScreen) {
  const fs::path good = saved_rule("一覧");
  // An opening brace alone is not valid JSON. The file must still get a row, with the error shown
  // in place of the name.
  common::atomic_write(rules / "garbage.json", "{");
  fs::create_directories(dir / "results");
  common::atomic_write(dir / "results" / "20260101-120000_0123456789abcdef.json", "{}");
  common::atomic_write(dir / "results" / "odd.json", "{}");

  Session s;
  const ordered_json view = s.manage_view();
  EXPECT_EQ(view["title"], "ルール管理");
  EXPECT_EQ(view["rules_dir"], rules.string());
  EXPECT_EQ(view["labels"]["delete"], "削除…");
  EXPECT_EQ(view["rules"]["columns"][0].dump(), R"({"key":"rule_id","label":"rule_id（先頭8桁）"})");
  const ordered_json& rows = view["rules"]["rows"];
  ASSERT_EQ(rows.size(), 2u);
  // Looked up by file stem, so the test does not depend on the order of the rule rows.
  std::map<std::string, ordered_json> by_stem;
  for (const auto& row : rows) by_stem[row["stem"]] = row;
  const ordered_json& bad = by_stem.at("garbage");
  EXPECT_EQ(bad["name"], "読めない: RULE_FILE_UNREADABLE");
  EXPECT_EQ(bad["error"], "RULE_FILE_UNREADABLE");
  EXPECT_EQ(bad["identifier"], "RULE_FILE_UNREADABLE");
  EXPECT_EQ(bad["trials"], "—");
  const ordered_json& row = by_stem.at(good.stem().string());
  EXPECT_EQ(row["name"], "一覧");
  EXPECT_EQ(row["trials"], "0");
  EXPECT_TRUE(row["error"].is_null());
  EXPECT_EQ(row["delete_confirm"]["title"], "このルールを削除します");
  EXPECT_EQ(row["delete_confirm"]["body"].get<std::string>().rfind(
                "一覧（rule_hash " + good.stem().string() + "・検証実行の累計回数 0）を削除します。", 0),
            0u);

  const ordered_json& results = view["results"]["rows"];
  ASSERT_EQ(results.size(), 2u);
  // A file name that is not made of a start time, an underscore and a hash still gives a row, with
  // dashes for both. It stands before the dated file, as it would in descending order of names.
  EXPECT_EQ(results[0].dump(), ordered_json({{"started", "—"},
                                             {"hash16", "—"},
                                             {"stem", "odd"},
                                             {"path", (dir / "results" / "odd.json").string()}})
                                   .dump());
  EXPECT_EQ(results[1]["started"], "20260101-120000");
  EXPECT_EQ(results[1]["hash16"], "0123456789abcdef");
}

TEST_F(EditSessionTest, TreesOfOtherElementsAreRefused) {
  Session s;
  const std::string race = s.f_add_condition(std::nullopt, "race_cond");
  const std::string filter = s.f_add_condition();
  const ordered_json snap = s.snapshot();
  ASSERT_EQ(snap["race"]["nodes"].size(), 1u);
  EXPECT_EQ(snap["race"]["nodes"][0]["nid"], race);
  ASSERT_EQ(snap["nodes"].size(), 1u);
  EXPECT_EQ(snap["nodes"][0]["nid"], filter);
  const State state = state_of(s);
  // score is an element of a rule too, but it has tables and no condition tree. The refusal must
  // leave both trees as they were.
  EXPECT_EQ(refusal([&] { s.f_add_condition(std::nullopt, "score"); }),
            "UI_BAD_ELEMENT: 条件木を持たない要素です: 'score'（race_cond／filter）");
  EXPECT_EQ(state_of(s), state);
}

// Operate mode appends records to the open rule's file while the window saves
// it again and again and another page call reads the session: every save
// succeeds and every appended record is in the file at the end.
TEST_F(EditSessionTest, SavesRacingOperateAppendsLoseNoRecord) {
  Session s;
  const fs::path path = s.save("v0")["path"].get<std::string>();
  constexpr int kRounds = 40;
  std::atomic<int> failed_saves{0};
  // The appender writes through the engine straight to the file, without the session taking part,
  // so a save has to pick up from disk the records that came in since the last one.
  std::thread appender([&] {
    for (int i = 0; i < kRounds; ++i) engine::append_trial_to_file(path, {{"kind", "operate"}, {"i", i}});
  });
  // The results are thrown away: the calls are there to overlap with the saves on the same
  // session.
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      s.snapshot();
      s.rules_list();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // A new name changes the meta but not the hash, so the file keeps its path for the whole race
    // and the appender goes on writing to the right one.
    const ordered_json answer = s.save("v" + std::to_string(i));
    if (answer["ok"] != true) ++failed_saves;
  }
  appender.join();
  reader.join();
  EXPECT_EQ(failed_saves.load(), 0);
  const json final_doc = engine::load_rule(path);
  ASSERT_EQ(final_doc["trial_ledger"].size(), static_cast<std::size_t>(kRounds));
  // The order counts too: record i must stand at position i.
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(final_doc["trial_ledger"][i]["i"], i);
}

TEST(EditSessionHelpers, LabelTablesAgreeWithTheCompiler) {
  EXPECT_EQ(label_tables_mismatch(), "");
  // The first set is the one under test, the second the vocabulary: c is missing from the first, a
  // is extra in it, and b agrees.
  EXPECT_EQ(key_set_mismatch("X", {"a", "b"}, {"b", "c"}), "X のキーが語彙と違います（被覆の過不足: 不足=['c'] 余剰=['a']）");
}

TEST(EditSessionHelpers, SmallHelpers) {
  // With the bool type, a text other than true or false passes through unchanged. Without it, as
  // in the next check, true stays as it is.
  EXPECT_EQ(value_labels("is_stable_change_first", {"true", "false", "x"}, "bool"),
            (std::vector<std::string>{"はい", "いいえ", "x"}));
  EXPECT_EQ(value_labels("umaban", {"true"}), std::vector<std::string>{"true"});
  EXPECT_EQ(index_fallback_label("index_2", "x"), "(外部指数)index_2");
  EXPECT_EQ(index_fallback_label("index_x1000", "外部指数"), "外部指数");
  // A document that is not an object counts as one without a name and raises no error.
  EXPECT_EQ(detail::meta_name(json::array()), "");
  EXPECT_EQ(detail::meta_name({{"meta", {{"name", "n"}}}}), "n");

  const struct {
    json value;
    // Texts are trimmed and compared without regard to case, so " ON " counts as on. Numbers count
    // when they are not zero and lists when they are not empty; null is off.
    bool on;
  } flags[] = {{" ON ", true}, {"Yes", true}, {"1", true}, {"true", true}, {"off", false}, {"", false},
               {nullptr, false}, {0, false}, {2, true}, {true, true}, {json::array(), false}, {json::array({1}), true}};
  for (const auto& f : flags) EXPECT_EQ(detail::flag_on(f.value), f.on) << f.value.dump();

  // This identifier has a hint, which is added in brackets after the message. UI_X has none, so
  // its text starts with the identifier, even when nothing follows the colon.
  EXPECT_EQ(detail::reject_message(UIReject("FILE_INTEGRITY_MISMATCH", "壊れています")),
            "壊れています（ルールファイルが手編集・破損しています）");
  EXPECT_EQ(detail::reject_message(UIReject("UI_X", "")), "UI_X: ");
}

}  // namespace
}  // namespace trv::screens::edit_session
