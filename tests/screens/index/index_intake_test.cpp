// The index registry rules (next id, registration checks, removal of an index
// in use, the direction fill), restoring the registry from the settings file
// (overflow, unreadable file, ids that are no column name of ours, moved CSVs),
// storing it, and the import screen's check (confirming an overwrite, the
// meta file written, the guard before registering).

#include "screens/index/index_intake.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace ii = trv::screens::index_intake;
namespace fs = std::filesystem;
using trv::common::json;
using trv::common::ordered_json;
using trv::testing::ScopedEnv;
using trv::testing::slurp;
using trv::testing::spit;
using trv::testing::TempDir;

namespace {

// "IDENT: detail" of the registry rule's refusal, or "ok".
std::string refusal(const std::function<void()>& call) {
  // Only IndexImportError is turned into text. Another exception type passes through and fails the
  // calling test, so an unexpected error cannot pass for a refusal.
  try {
    call();
  } catch (const trv::engine::IndexImportError& e) {
    return e.what();
  }
  return "ok";
}

// The name falls back to r.id rather than id because id has already been moved from at that point,
// so r.id must be assigned first. The direction is preset to larger_better, and tests that need a
// row without one have to clear it.
ii::RegistryRow row(std::string id, std::string name = "", std::string csv = "") {
  ii::RegistryRow r;
  r.id = std::move(id);
  r.name = name.empty() ? r.id : std::move(name);
  r.csv_path = std::move(csv);
  r.direction = "larger_better";
  return r;
}

// Rows made here use their id as their name and have no CSV path, so tests built on them depend on
// ids alone and not on files.
ii::Registry ids(std::initializer_list<const char*> list) {
  ii::Registry out;
  for (const char* id : list) out.push_back(row(id));
  return out;
}

// A data folder of this test named by TRV_GUI_WORKDIR.
struct DataFolder {
  // Members are initialised in declaration order, so tmp has to stay above env, whose initialiser
  // reads the folder's path. Destruction runs the other way: env goes first, while the folder
  // still exists.
  TempDir tmp;
  ScopedEnv env{{"TRV_GUI_WORKDIR", tmp.path().string()}};
  fs::path settings() const { return tmp / "gui_settings.json"; }
};

// Makes n rows in the stored form, with ids that do not repeat: index_x1000 for i = 0, then
// index_2 for i = 1, up to index_50 when n is 50. Direction, sentinel values and date are left
// out, so a restore has to cope with rows lacking them.
ordered_json stored_rows(std::size_t n, const std::string& csv = "") {
  ordered_json rows = ordered_json::array();
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(ordered_json{{"id", i == 0 ? std::string("index_x1000") : "index_" + std::to_string(i + 1)},
                                {"name", "n" + std::to_string(i)},
                                {"csv_path", csv}});
  }
  return rows;
}

// The engine's refusal of a name outside the column forms it hands out.
std::string id_rule_refusal(const std::string& id) {
  // The expected text comes from the engine's own check, so the tests require the registry to pass
  // on the same refusal without repeating its wording here. For an id the engine accepts this
  // would give "ok".
  return refusal([&] { trv::engine::check_index_id(id); });
}

// Three rows with 18-digit keys, the second without a value. The counts expected further down
// follow from this: 3 rows, 1 without a value, 0 rounded, keys from ...010101 to ...010212.
// Changing a row here means changing those texts too.
const std::string GOOD_CSV = "202401010101010101,1.5\n202401010101010102,\n202401010101010212,-0.25\n";

}  // namespace

TEST(IndexRegistry, NextIdTable) {
  struct Case {
    ii::Registry registry;
    std::vector<std::string> taken;
    std::string want;
  };
  // The wanted id is one above the highest number found in the registry and the taken names
  // together, and starts at 2: index_2 in the registry with index_7 taken gives index_8.
  // index_x1000 adds nothing because its ending is not all digits. Leading zeros are dropped, so
  // index_007 leads to index_8. The last case has twenty digits, more than a 64-bit integer can
  // hold, so the step up must not go through one.
  const std::vector<Case> cases{
      {{}, {}, "index_2"},
      {ids({"index_x1000"}), {}, "index_2"},
      {ids({"index_x1000", "index_2"}), {"index_7"}, "index_8"},
      {ids({"index_x1000", "index_5"}), {}, "index_6"},
      // index_2 removed and named by no saved rule: handed out again.
      {ids({"index_x1000"}), {"index_x1000"}, "index_2"},
      // Lower numbers are never filled in.
      {ids({"index_9"}), {"index_3"}, "index_10"},
      // Only "index_" followed by ASCII digits counts.
      {ids({"index_x1000"}), {"index_2a", "index_", "rank_9", "index_１２"}, "index_2"},
      {{}, {"index_007"}, "index_8"},
      {{}, {"index_99999999999999999999"}, "index_100000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ii::next_index_id(c.registry, c.taken), c.want) << c.want;
}

TEST(IndexRegistry, RegistrationIdsAndRefusalsInOrder) {
  ii::Registry reg;
  // register_row returns the new registry, so the result has to be assigned back. The first row of
  // an empty registry gets index_x1000, and the rows after it take numbered ids. An empty name is
  // replaced by a numbered default, here 指数 1 and 指数 2.
  reg = ii::register_row(reg, "/a.csv", "", "larger_better", {}, "2024-01-02");
  reg = ii::register_row(reg, "/b.csv", "", " smaller_better ", {"-1"}, "2024-01-02");
  // Leaving out the date stores today's. The blanks around the name are trimmed, as are those
  // around the direction in the call before.
  reg = ii::register_row(reg, "/c.csv", "  レート  ", "larger_better", {});
  ASSERT_EQ(reg.size(), 3u);
  EXPECT_EQ(reg[0].to_json(), (ordered_json{{"id", "index_x1000"}, {"name", "指数 1"}, {"csv_path", "/a.csv"},
                                            {"direction", "larger_better"}, {"sentinel_values", ordered_json::array()},
                                            {"registered_at", "2024-01-02"}}));
  EXPECT_EQ(reg[1].id, "index_2");
  EXPECT_EQ(reg[1].name, "指数 2");
  EXPECT_EQ(reg[1].direction, "smaller_better");
  EXPECT_EQ(reg[1].sentinel_values, std::vector<std::string>{"-1"});
  EXPECT_EQ(reg[2].id, "index_3");
  EXPECT_EQ(reg[2].name, "レート");
  EXPECT_EQ(reg[2].registered_at, ii::today_text());

  // A copy taken before the refused calls, compared after the loop to show that a refusal leaves
  // the caller's registry as it was.
  const ii::Registry before = reg;
  // Each call breaks one rule, with the full text expected. The duplicate is found against the
  // default name 指数 2, which was generated and not typed. The padded " index_2 " is trimmed before
  // it is compared, so it is a conflict and not a malformed id. A tab in a name is shown escaped
  // in the message.
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { ii::register_row(reg, "/d.csv", "指数 2", "larger_better", {}); },
       "INDEX_NAME_DUPLICATE: 同じ名称の指数がすでに登録されています: '指数 2'"},
      {[&] { ii::register_row(reg, "/d.csv", "", "larger_better", {}, "", "rating"); }, id_rule_refusal("rating")},
      // Begins with index_ but is no column name the system hands out.
      {[&] { ii::register_row(reg, "/d.csv", "", "larger_better", {}, "", "index_a\"b"); },
       id_rule_refusal("index_a\"b")},
      {[&] { ii::register_row(reg, "/d.csv", "", "larger_better", {}, "", " index_2 "); },
       "INDEX_ID_CONFLICT: この列名はすでに使われています: 'index_2'"},
      {[&] { ii::register_row(reg, "/d.csv", "a\tb", "larger_better", {}); },
       "INDEX_NAME_INVALID: 名称に改行・タブ・制御文字が混じっている: 'a\\tb'"},
      {[&] { ii::register_row(reg, "/d.csv", "", "up", {}); },
       "INDEX_DIRECTION_UNREGISTERED: 未知の向き 'up'（larger_better/smaller_better）"},
      {[&] { ii::register_row(reg, "/d.csv", "", "", {}); },
       "INDEX_DIRECTION_UNREGISTERED: 未知の向き ''（larger_better/smaller_better）"},
  };
  for (const auto& [call, want] : cases) EXPECT_EQ(refusal(call), want);
  EXPECT_EQ(reg, before);

  ii::Registry full;
  // The same CSV path may be registered repeatedly. The default name has to be new on each pass,
  // otherwise the duplicate-name rule would end the loop early. The ids run index_x1000, index_2
  // and so on, so the fiftieth row is index_50.
  for (int i = 0; i < 50; ++i) full = ii::register_row(full, "/x.csv", "", "larger_better", {});
  EXPECT_EQ(full.back().id, "index_50");
  // This call also has an unknown direction and a bad id, yet the refusal names the full registry.
  // The limit is therefore checked before the other arguments.
  EXPECT_EQ(refusal([&] { ii::register_row(full, "/x.csv", "", "up", {}, "", "bad"); }),
            "INDEX_REGISTRY_FULL: 登録できる指数は50個までです（どれかを削除してから登録してください）");
  EXPECT_EQ(ii::registry_limit_note(full), "登録できるのは50個までです（いま50個）");
}

TEST(IndexRegistry, RemovalRefusedWhileASavedRuleUsesTheColumn) {
  TempDir tmp;
  spit(tmp / "r.csv", GOOD_CSV);
  spit(tmp / "r.meta.json", "{}");
  const ii::Registry reg = ids({"index_x1000", "index_2"});
  EXPECT_EQ(refusal([&] { ii::remove(reg, "index_2", {"勝負ルール", "朝の買い"}); }),
            "INDEX_IN_USE: この指数を使っているルールがあるため削除できません（勝負ルール、朝の買い）");
  // Blank rule names do not count as users of the column, so the removal goes ahead. An id that is
  // not registered, as in the next check, gives back the same registry without a refusal.
  EXPECT_EQ(ii::remove(reg, "index_2", {"", "  "}), ids({"index_x1000"}));
  EXPECT_EQ(ii::remove(reg, "index_9", {}), reg);
  EXPECT_TRUE(fs::exists(tmp / "r.csv") && fs::exists(tmp / "r.meta.json"));
}

TEST(IndexRegistry, DirectionFilledFromTheMetaFileOnly) {
  TempDir tmp;
  spit(tmp / "a.csv", GOOD_CSV);
  spit(tmp / "a.meta.json", R"({"direction":"smaller_better","sentinel_values":[-1]})");
  spit(tmp / "b.csv", GOOD_CSV);
  spit(tmp / "b.meta.json", R"({"direction":"upward"})");
  ii::RegistryRow a = row("index_x1000", "a", (tmp / "a.csv").string());
  // row() presets a direction, so it is cleared to give fill_direction something to fill. The meta
  // file is found beside the CSV by name, a.csv to a.meta.json, and its numeric sentinel -1
  // arrives as the text "-1".
  a.direction.clear();
  const ii::RegistryRow filled = ii::fill_direction(a);
  EXPECT_EQ(filled.direction, "smaller_better");
  EXPECT_EQ(filled.sentinel_values, std::vector<std::string>{"-1"});
  ii::RegistryRow b = row("index_2", "b", (tmp / "b.csv").string());
  b.direction.clear();
  // "upward" is not a known direction, so the row comes back unchanged, its direction still empty.
  EXPECT_EQ(ii::fill_direction(b), b);
}

TEST(IndexRegistry, ViewSourceAndLineNumbers) {
  // index_x1000 stands second on purpose: its CSV is the source wherever it is in the list.
  // Without that row the path of index_2 is used, and an index_x1000 without a path gives no
  // source.
  ii::Registry reg{row("index_2", "b", "/b.csv"), row("index_x1000", "a", "/a.csv")};
  reg[1].direction = "";
  EXPECT_EQ(ii::index_source(reg), std::optional<std::string>("/a.csv"));
  EXPECT_EQ(ii::index_source({row("index_2", "b", "/b.csv")}), std::optional<std::string>("/b.csv"));
  EXPECT_EQ(ii::index_source({row("index_x1000", "a", "")}), std::nullopt);
  EXPECT_EQ(ii::index_source({}), std::nullopt);
  const ordered_json view = ii::registry_view(reg);
  EXPECT_EQ(view[0]["direction_label"], "大きいほど良い");
  EXPECT_EQ(view[1]["direction_label"], "");
  EXPECT_EQ(view[0].size(), 6u);

  // A number counts when its digits directly follow 行. The repeated 3 is taken once, and the list
  // stops at five numbers, so 31 is dropped. In the next check the digits stand before 行 or after
  // a blank, and nothing is found.
  EXPECT_EQ(ii::line_numbers("行3: x / 行3: y / 行8 / 行12 / 行15 / 行20 / 行31"),
            (std::vector<std::int64_t>{3, 8, 12, 15, 20}));
  EXPECT_EQ(ii::line_numbers("行: 行x 3行 行 4"), std::vector<std::int64_t>{});
  EXPECT_EQ(ii::source_text(std::nullopt), "指数ソース： 未設定");
  EXPECT_EQ(ii::source_text("/a.csv"), "指数ソース： /a.csv");
  EXPECT_EQ(ii::dialog_file_types(), (std::vector<std::string>{"CSV (*.csv)", "すべて (*.*)"}));
}

TEST(IndexRegistryRestore, OverflowUnreadableAndExactlyFull) {
  DataFolder dir;
  // One row above the limit of 50 drops the whole registry instead of cutting it to size, and a
  // notice says so. The rows have empty CSV paths, so no missing file can remove them and the
  // count alone decides.
  spit(dir.settings(), ordered_json{{"index_registry", stored_rows(51)}}.dump());
  ii::RestoredRegistry restored = ii::restore_registry();
  EXPECT_TRUE(restored.registry.empty());
  ASSERT_TRUE(restored.notice);
  EXPECT_EQ(restored.notice->identifier, "INDEX_REGISTRY_OVERFLOW");
  EXPECT_EQ(restored.notice->text, trv::screens::builder_core::explain_identifier("INDEX_REGISTRY_OVERFLOW"));

  spit(dir.settings(), ordered_json{{"index_registry", stored_rows(50)}}.dump());
  restored = ii::restore_registry();
  EXPECT_EQ(restored.registry.size(), 50u);
  EXPECT_FALSE(restored.notice);

  // A settings file that does not parse gives an empty registry without a notice, unlike the
  // overflow above.
  spit(dir.settings(), "{broken");
  restored = ii::restore_registry();
  EXPECT_TRUE(restored.registry.empty());
  EXPECT_FALSE(restored.notice);
}

TEST(IndexRegistryRestore, RowsThatCannotBeColumnsOrLostTheirCsvAreLeftOut) {
  DataFolder dir;
  spit(dir.tmp / "a.csv", GOOD_CSV);
  const std::string a = (dir.tmp / "a.csv").string();
  const std::string moved = (dir.tmp / "moved.csv").string();
  const ordered_json rows = ordered_json::array({
      ordered_json{{"id", "index_x1000"}, {"name", "a"}, {"csv_path", a}},
      ordered_json{{"id", "index_2\"; DROP TABLE t; --"}, {"name", "evil"}, {"csv_path", a}},
      ordered_json{{"id", "rating"}, {"name", "other"}, {"csv_path", a}},
      ordered_json{{"id", "index_3"}, {"name", "c"}, {"csv_path", ""}},
      ordered_json{{"id", "index_3"}, {"name", "again"}, {"csv_path", a}},
      ordered_json{{"id", 7}, {"name", "number"}, {"csv_path", a}},
  });
  const std::string bytes = ordered_json{{"index_registry", rows}}.dump();
  spit(dir.settings(), bytes);
  ii::RestoredRegistry restored = ii::restore_registry();
  // Two of the six rows stay: index_x1000 and the first index_3, whose empty CSV path is allowed.
  // The ids that are no column name and the second index_3 are left out.
  ASSERT_EQ(restored.registry.size(), 2u);
  EXPECT_EQ(restored.registry[0].id, "index_x1000");
  EXPECT_EQ(restored.registry[1].name, "c");
  ASSERT_TRUE(restored.notice);
  EXPECT_EQ(restored.notice->identifier, "INDEX_ID_CONFLICT");
  // The notice describes the last row left out, whose numeric id 7 is read as the text "7". Its
  // text holds the detail without the identifier, so the identifier is put in front to match the
  // engine's message.
  EXPECT_EQ("INDEX_ID_CONFLICT: " + restored.notice->text, id_rule_refusal("7"));

  // A moved CSV, named last, names its path; the file is not rewritten.
  ordered_json more = rows;
  more.push_back(ordered_json{{"id", "index_4"}, {"name", "d"}, {"csv_path", moved}});
  const std::string more_bytes = ordered_json{{"index_registry", more}}.dump();
  spit(dir.settings(), more_bytes);
  restored = ii::restore_registry();
  EXPECT_EQ(restored.registry.size(), 2u);
  EXPECT_EQ(restored.notice, (ii::IndexNotice{"UI_INDEX_SOURCE_MISSING",
                                              "前回の指数CSVが見つかりません（" + moved +
                                                  "）＝指数列は候補から外しました（［指数取込（S5）］で選び直せます）"}));
  EXPECT_EQ(slurp(dir.settings()), more_bytes);
  // Every kept id is a column name the catalogue takes.
  EXPECT_EQ(ii::extra_rows(restored.registry).size(), 1u);
}

TEST(IndexRegistryStore, SavedOrKeptForThisRunOnly) {
  DataFolder dir;
  spit(dir.settings(), R"({"guide":"done","index_csv":"/old.csv"})");
  const ii::Registry reg = ids({"index_x1000"});
  ii::StoreOutcome out = ii::store_registry(reg, std::nullopt);
  EXPECT_TRUE(out.saved);
  EXPECT_EQ(out.identifier, "");
  EXPECT_EQ(out.note, "");
  // Storing merges into the existing file: guide, which is no part of the registry, survives,
  // while index_csv is removed once index_registry is written.
  const ordered_json saved = trv::common::parse_ordered_json(slurp(dir.settings()));
  EXPECT_EQ(saved["guide"], "done");
  EXPECT_FALSE(saved.contains("index_csv"));
  EXPECT_EQ(saved["index_registry"], ii::registry_json(reg));

  // A notice still pending is handed on through a successful store, so saving does not hide it. A
  // failed store, as below, replaces it with its own reason.
  const ii::IndexNotice notice{"UI_INDEX_SOURCE_MISSING", "n"};
  out = ii::store_registry(reg, notice);
  EXPECT_TRUE(out.saved);
  EXPECT_EQ(out.identifier, "UI_INDEX_SOURCE_MISSING");
  EXPECT_EQ(out.note, "n");

  // This is valid JSON but not an object, so there is nothing to merge into. The store gives up
  // and leaves the bytes alone instead of overwriting a file it cannot read.
  spit(dir.settings(), "[]");
  out = ii::store_registry(reg, notice);
  EXPECT_FALSE(out.saved);
  EXPECT_EQ(out.identifier, "UI_SETTINGS_FILE_UNWRITABLE");
  EXPECT_EQ(out.note, "設定ファイルを読めないので保存を見送りました（" + dir.settings().string() +
                          "）＝ファイルを直すか、いったん別の場所へ移してから開き直してください");
  EXPECT_EQ(slurp(dir.settings()), "[]");
  const ordered_json record = ii::change_record(reg, out);
  // The change itself succeeded even though it was not saved, so ok and saved are separate
  // answers. index_source is null because the rows from ids() have no CSV path.
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["saved"], false);
  EXPECT_EQ(record["index_source"], nullptr);
  EXPECT_EQ(record["registry"], ii::registry_view(reg));

  // A data folder below a plain file cannot be written.
  spit(dir.tmp / "file", "");
  // Overrides the variable set by DataFolder until the end of the test. The parent of "sub" is a
  // plain file, so the folder cannot be created, and the note differs from the one for an
  // unreadable file.
  ScopedEnv below{{"TRV_GUI_WORKDIR", (dir.tmp / "file" / "sub").string()}};
  out = ii::store_registry(reg, std::nullopt);
  EXPECT_FALSE(out.saved);
  EXPECT_EQ(out.note, "設定を保存できませんでした（" + (dir.tmp / "file" / "sub" / "gui_settings.json").string() +
                          "）＝この起動の間だけ有効です");
}

TEST(IndexIntake, CheckWithoutCsvNamesTheLabel) {
  ii::IndexIntake intake;
  const ordered_json answer = intake.inspect();
  const std::string hint = trv::screens::builder_core::explain_identifier("UI_INDEX_CSV_UNREADABLE");
  const std::string detail = "指数CSVを選んでください（指数CSV（見出しなし・2列＝18桁のキー, 値））";
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["identifier"], "UI_INDEX_CSV_UNREADABLE");
  EXPECT_EQ(answer["detail"], detail);
  EXPECT_EQ(answer["message"], "UI_INDEX_CSV_UNREADABLE\u3000" + hint + "\n" + detail);
  EXPECT_EQ(intake.view(std::nullopt, {})["result_identifier"], "UI_INDEX_CSV_UNREADABLE");

  TempDir tmp;
  const std::string missing = (tmp / "none.csv").string();
  // A path that cannot be opened shares the identifier of no path at all, but its detail starts
  // with the path. The comparison is a starts-with test, leaving the text after the bracket open.
  const ordered_json gone = intake.inspect(missing, json{{"direction", "larger_better"}});
  EXPECT_EQ(gone["identifier"], "UI_INDEX_CSV_UNREADABLE");
  EXPECT_EQ(gone["detail"].get<std::string>().rfind(missing + "（", 0), 0u);
}

TEST(IndexIntake, ExistingMetaAsksFirstThenOverwriteWritesAndAccepts) {
  TempDir tmp;
  const std::string csv = (tmp / "r.csv").string();
  spit(csv, GOOD_CSV);
  const fs::path meta = tmp / "r.meta.json";
  spit(meta, R"({"name":"古い名前","direction":"smaller_better","sentinel_values":["-9999"],"x":1})");

  ii::IndexIntake intake;
  // The meta file has to exist before this call, because choosing the CSV is what loads it into
  // the form shown by the view.
  intake.set_csv_path(csv);
  ordered_json view = intake.view(std::nullopt, {});
  EXPECT_EQ(view["meta_fields"][0]["value"], "古い名前");
  EXPECT_EQ(view["direction"]["value"], "smaller_better");
  EXPECT_EQ(view["meta_note"], "既存の取込メタを読み込みました： " + meta.string());

  const std::string old_bytes = slurp(meta);
  // The CSV itself passes, and its result is already in the message, but an existing meta file
  // turns the answer into a question. Until that is confirmed the file keeps its bytes and the
  // guard still refuses.
  ordered_json answer = intake.inspect(std::nullopt, json{{"name", " レート "}, {"direction", "larger_better"}});
  const std::string accepted =
      "受理しました： 3行（値なし 1行／四捨五入 0行）／キー範囲 202401010101010101〜202401010101010212";
  EXPECT_EQ(answer, (ordered_json{{"ok", false},
                                  {"needs_confirm", true},
                                  {"confirm_title", "取込メタを上書きします"},
                                  {"confirm_body", meta.string() + " を今の入力で上書きします。よろしいですか？"},
                                  {"meta_path", meta.string()},
                                  {"message", accepted}}));
  EXPECT_EQ(slurp(meta), old_bytes);
  EXPECT_EQ(intake.view(std::nullopt, {})["apply_enabled"], false);
  // apply_guard returns the refusal, so a value means stop and an empty result means the CSV may
  // be used.
  EXPECT_TRUE(intake.apply_guard());

  // The confirmed call passes neither path nor form: both are remembered from the call before. The
  // sentinel values come from the old meta file because the form did not name them, while its
  // unknown key "x" is not written back.
  answer = intake.inspect(std::nullopt, std::nullopt, true, "index_2");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["message"], accepted);
  EXPECT_EQ(answer["n_rows"], 3);
  EXPECT_EQ(answer["key_max"], "202401010101010212");
  EXPECT_EQ(answer["warnings"], ordered_json::array());
  // The canonical meta with the carried sentinels, keys sorted, indent 2.
  EXPECT_EQ(slurp(meta),
            "{\n  \"direction\": \"larger_better\",\n  \"id\": \"index_2\",\n  \"name\": \"レート\",\n"
            "  \"sentinel_values\": [\n    \"-9999\"\n  ]\n}\n");
  view = intake.view("/a.csv", {});
  EXPECT_EQ(view["apply_enabled"], true);
  EXPECT_EQ(view["meta_note"], "取込メタを保存しました： " + meta.string());
  EXPECT_EQ(view["source_line"], "指数ソース： /a.csv");
  ASSERT_TRUE(intake.imported());
  EXPECT_EQ(intake.imported()->col(), "index_2");

  // The guard lets only the accepted path through.
  EXPECT_FALSE(intake.apply_guard());
  // The extra "." is another spelling of the accepted path and still passes, so the guard does not
  // compare the raw text.
  EXPECT_FALSE(intake.apply_guard((tmp / "." / "r.csv").string()));
  const auto other = intake.apply_guard((tmp / "other.csv").string());
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["message"], "「検査」を通ったCSVだけが使えます（先に検査してください）");
  EXPECT_EQ((*other)["ok"], false);
  EXPECT_EQ(intake.view(std::nullopt, {})["result_text"], (*other)["message"]);
  // Choosing another CSV withdraws the acceptance, so an earlier check cannot be used to apply a
  // file that was not checked.
  intake.set_csv_path((tmp / "other.csv").string());
  EXPECT_TRUE(intake.apply_guard());
  EXPECT_EQ(intake.view(std::nullopt, {})["apply_enabled"], false);
}

TEST(IndexIntake, RefusedCheckWritesNothingAndShowsItsLines) {
  TempDir tmp;
  const std::string csv = (tmp / "bad.csv").string();
  spit(csv, "202401010101010101,1\n202401010101010102,x\n202401010101010103,1\n202401010101010101,2\n");
  ii::IndexIntake intake;
  const ordered_json answer = intake.inspect(csv, json{{"direction", "larger_better"}});
  EXPECT_EQ(answer["identifier"], "INDEX_VALUE_NOT_DECIMAL");
  EXPECT_EQ(answer["lines"], (ordered_json{2, 4}));
  EXPECT_EQ(answer["lines_text"], "該当行（先頭5件）： 2、4");
  EXPECT_FALSE(fs::exists(tmp / "bad.meta.json"));
  EXPECT_TRUE(intake.apply_guard(csv));

  // A meta file that cannot be written leaves no acceptance behind.
  spit(csv, GOOD_CSV);
  // A folder with the meta file's name makes the write fail. Overwrite is set to true so that the
  // check gets as far as writing instead of stopping at the question.
  fs::create_directory(tmp / "bad.meta.json");
  const ordered_json failed = intake.inspect(csv, std::nullopt, true);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["identifier"], "FileSystemError");
  EXPECT_EQ(intake.view(std::nullopt, {})["apply_enabled"], false);

  // A registry refusal keeps the form of a check refusal.
  const ordered_json rejected = intake.reject("INDEX_IN_USE", "この指数を使っているルールがあるため削除できません（r）");
  EXPECT_EQ(rejected["hint"], trv::screens::builder_core::explain_identifier("INDEX_IN_USE"));
  EXPECT_EQ(intake.cleared(), "指数ソースを解除しました（未設定）");
  EXPECT_EQ(intake.applied("/p.csv"), "この指数を使います： /p.csv");
}

TEST(IndexIntake, ViewHasEveryKeyInEveryState) {
  ii::IndexIntake intake;
  const ordered_json view = intake.view(std::nullopt, ids({"index_x1000"}));
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so the comparison fixes the order of the keys as well as
  // their names. A new key in the view has to be added to the list at its place.
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "source_line", "index_source", "csv_label", "csv_path", "buttons",
                                            "meta_heading", "meta_fields", "direction", "registry", "meta_note",
                                            "result_text", "result_identifier", "lines", "lines_text", "apply_enabled",
                                            "not_inspected_note", "clear_confirm", "file_types"}));
  EXPECT_EQ(view["index_source"], nullptr);
  EXPECT_EQ(view["csv_path"], "");
  EXPECT_EQ(view["registry"]["limit_note"], "登録できるのは50個までです（いま1個）");
  EXPECT_EQ(view["registry"]["full"], false);
  EXPECT_EQ(view["direction"]["choices"][0], (ordered_json{{"value", "larger_better"}, {"label", "大きいほど良い"}}));
  EXPECT_EQ(view["buttons"]["add"], "追加");
}
