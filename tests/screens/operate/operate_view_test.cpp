// The operate view model: display helpers, the rule rows with what each rule
// needs before it can be applied, and the payload's fixed shape.
#include "screens/operate/operate_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "engine/rules/rule_store.hpp"
#include "tests/engine/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::operate {
namespace {

using common::json;
using common::ordered_json;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

TEST(OperateView, DisplayHelpers) {
  // The got strings are computed while the table is built, so the loop only compares. Malformed
  // input gives the dash: three digits are no start time, an odd-length string does not split into
  // two-digit horse numbers, and ten digits of a timestamp lack the minutes. An unknown column
  // name is shown as it stands.
  struct Text {
    std::string got, want;
  } cases[] = {
      {start_time_text("0000"), "—"},
      {start_time_text("930"), "—"},
      {start_time_text(""), "—"},
      {start_time_text("0905"), "09:05"},
      {race_bango_text(nullptr, "2024031606010111"), "11"},
      {race_no_text("11"), "11R"},
      {race_no_text("—"), "—"},
      {umaban_text("0307"), "3-7"},
      {umaban_text("1012"), "10-12"},
      {umaban_text("030"), "—"},
      {hhmm_of(std::string("202403160942")), "09:42"},
      {hhmm_of(std::string("2024031609")), "—"},
      {saved_text_of(std::string("2024-03-15 20:00:00")), "2024-03-15 20:00:00（保存済み）"},
      {saved_text_of(std::nullopt), "—"},
      {bet_label(4), "馬連"},
      {bet_label("wide"), "ワイド"},
      {bet_label(nullptr), "—"},
      {blocking_labels({"horse_weight", "tansho_odds_x10", "x"}), "馬体重・単勝オッズ・x"},
      {basis_note("final"), "確定オッズで抽出しました"},
      {basis_note("none"), ""},
      {raceday_line(ordered_json{{"asof_time", "202403160942"}}),
       "当日情報（当日オッズ・馬体重）: 09:42 時点（発走前のレースは取り直すと変わります）"},
      {raceday_line(nullptr), "当日情報（当日オッズ・馬体重）: 未取得"},
      {rule_display_name(json{{"meta", {{"name", "  "}}}}), "名前のないルール"},
  };
  for (const Text& c : cases) EXPECT_EQ(c.got, c.want);
  // The row's own number wins over the last two digits of the id: 07 is shown as 7 although the id
  // ends in 11.
  engine::Row row{{"race_bango", std::string("07")}};
  EXPECT_EQ(race_bango_text(&row, "2024031606010111"), "7");
  // An integer code is looked up in the label table, while a string, even one of digits, is shown
  // unchanged.
  EXPECT_NE(course_label(5), "5");  // a course name from the label table
  EXPECT_EQ(course_label("05"), "05");
  EXPECT_EQ(course_label(nullptr), "—");
}

// Each race shows its number in the host's form, a race without one the dash
// alone.
TEST(OperateView, RaceRowsCarryTheShownNumber) {
  engine::testing::FakeEntrySource source;
  // The three sources of a number in turn: the row's own value, the id's last two digits when that
  // value is empty, and neither for X, which has no row and an id too short to hold a number.
  source.races["2024031606010107"].row = engine::Row{{"race_bango", std::string("07")}, {"start_time", std::string("1005")}};
  source.races["2024031606010111"].row = engine::Row{{"race_bango", std::string("")}};
  source.races["X"].row = std::nullopt;
  const ordered_json rows = race_rows(source, {"2024031606010107", "2024031606010111", "X"});
  ASSERT_EQ(rows.size(), 3u);
  // Pairs the bare number with its display form, so that a dash which wrongly gained the R suffix
  // would show up.
  const auto shown = [&](std::size_t i) { return std::pair(rows[i]["race_no"], rows[i]["race_no_text"]); };
  EXPECT_EQ(shown(0), std::pair(ordered_json("7"), ordered_json("7R")));
  EXPECT_EQ(shown(1), std::pair(ordered_json("11"), ordered_json("11R")));
  EXPECT_EQ(shown(2), std::pair(ordered_json("—"), ordered_json("—")));
  EXPECT_EQ(rows[0]["start_time"], "10:05");
}

TEST(OperateView, RuleLines) {
  const json e = {{"construction", {{"U", 3}, {"bet_type", "umaren"}, {"construction", "box"}}},
                  {"rank", {{"form", "top_n"}, {"n_top", 2}, {"key", {{"kind", "score"}}}}},
                  {"allocation", {{"mode", "equal_payout"}, {"payout", 3000}}}};
  EXPECT_EQ(bet_text_of(e), "馬連・ボックス");
  // A score key has no column to take a direction from and is described as largest first.
  EXPECT_EQ(priority_text_of(e, {}, {}), "合計得点（大きい順）・上位 2 頭・最大 3 点");
  EXPECT_EQ(alloc_text_of(e, std::string("equal_payout"), false), "均等払戻（確定オッズ按分）・設定払戻額 3,000円");
  // Masking covers the amount alone; the description of the allocation mode stays.
  EXPECT_EQ(alloc_text_of(e, std::string("equal_payout"), true), "均等払戻（確定オッズ按分）・設定払戻額 ＊＊＊");
  const json odds = {{"kind", "column"}, {"col", "tansho_odds_x10"}, {"invert", false}};
  // Neither the key nor the direction map says anything here, so smallest first comes from the
  // column itself.
  EXPECT_EQ(rank_direction_text(odds, {}), "小さい順");
  // The map says larger is better for index_2 and invert turns it round, which gives smallest
  // first.
  EXPECT_EQ(rank_direction_text(json{{"kind", "column"}, {"col", "index_2"}, {"invert", true}}, {{"index_2", "larger_better"}}),
            "小さい順");
}

struct Rules {
  testing::TempDir dir;
  fs::path save(const json& elements, const std::string& name) {
    return engine::save_rule_in_dir(engine::new_rule_document(elements, name), dir / "rules").first;
  }
};

// The two parameters are the two ways a rule can come to need race-day information: through the
// column it filters on and through how its stakes are set. The rank column is the same throughout
// and needs none.
json rule(const std::string& filter_col, const std::string& mode) {
  return {{"construction", {{"U", 1}, {"bet_type", "tansho"}, {"construction", "point"}}},
          {"filter", {{"op", "and"}, {"items", json::array({{{"cmp", "between"}, {"col", filter_col}, {"lo", 1}, {"hi", 9}}})}}},
          {"rank", {{"form", "top_n"}, {"n_top", 1}, {"key", {{"kind", "column"}, {"col", "prev_finish_pos"}, {"invert", false}, {"direction", "smaller_better"}}}}},
          {"allocation", {{"mode", mode}, {"fixed", 100}, {"B", 100}}}};
}

// Three saved rules are shown against no material, a snapshot and a failed supply. Selection and
// stakes are judged separately, so a rule can count as selectable the day before and still not be
// applicable.
TEST(OperateView, RuleRowsSayWhatEachRuleNeeds) {
  Rules r;
  const fs::path weight = r.save(rule("horse_weight", "fixed_amount"), "馬体重");
  const fs::path payout = r.save(rule("age", "equal_payout"), "払戻");
  const fs::path plain = r.save(rule("age", "fixed_amount"), "前日");
  RacedayMaterial snapshot;
  snapshot.basis = "raceday";
  snapshot.asof_time = "202403160942";
  const RacedayMaterial no_supply = RacedayMaterial::failed("OPERATE_DAY_NO_SUPPLY", "x");
  // Passes a fixed display name and save time, so what differs between rows comes from the file,
  // the material and the mask.
  auto row = [](const fs::path& p, const RacedayMaterial* m, bool mask = false) {
    RuleRowContext ctx;
    ctx.raceday = m;
    ctx.mask = mask;
    return rule_row({p.string(), "名前", std::string("2024-03-15 20:00:00")}, ctx);
  };
  const ordered_json w_none = row(weight, nullptr);
  EXPECT_EQ(w_none["can_apply"], false);
  // The first note names the column that blocks the rule, the second says how to get on; a failed
  // supply changes the second one.
  EXPECT_THAT(w_none["notes"], ElementsAre("当日情報が必要（馬体重）", "当日情報を取得すると抽出できます"));
  const ordered_json w_snap = row(weight, &snapshot);
  EXPECT_EQ(w_snap["can_apply"], true);
  EXPECT_EQ(w_snap["stage_label"], "当日情報が必要（09:42 時点の値で抽出）");
  EXPECT_EQ(w_snap["odds_basis_text"], "当日の板で抽出しました（値は発走まで動きます）");
  EXPECT_EQ(row(weight, &no_supply)["notes"][1], "この日は当日の板も確定オッズもありません（当日情報を取得するか、別の日を選んでください）");
  const ordered_json p_none = row(payout, nullptr);
  EXPECT_EQ(p_none["can_apply"], false);
  // The label keeps saying that selection is possible the day before, because only the amounts
  // wait for odds; can_apply is what holds the rule back.
  EXPECT_EQ(p_none["stage_label"], "前日抽出可能");
  EXPECT_THAT(p_none["notes"], ElementsAre("当日情報を取得すると抽出できます（払戻額一定の金額は取得時点のオッズで按分します）"));
  const ordered_json a = row(plain, nullptr, true);
  EXPECT_EQ(a["can_apply"], true);
  EXPECT_EQ(a["name"], "＊＊＊");
  EXPECT_EQ(a["stage"], "A");
  EXPECT_EQ(a["alloc_mode"], "fixed_amount");
  EXPECT_EQ(a["odds_basis_text"], "来歴なし");
  // The same key count is expected of the unreadable rule below, so a reader of the rows finds
  // every field whether or not the file loads.
  EXPECT_EQ(a.size(), 19u);

  json broken = engine::load_rule(plain);
  // Changes an element without renewing the integrity hash, so the file is still well-formed but
  // is refused on loading.
  broken["elements"]["construction"]["U"] = 2;
  common::atomic_write(r.dir / "rules" / "broken.json", engine::rule_file_text(broken));
  const ordered_json b = row(r.dir / "rules" / "broken.json", nullptr);
  EXPECT_EQ(b["identifier"], "FILE_INTEGRITY_MISMATCH");
  EXPECT_EQ(b["can_apply"], false);
  EXPECT_EQ(b["bet_text"], "—");
  EXPECT_EQ(b["notes"].size(), 1u);
  EXPECT_EQ(b.size(), 19u);
}

// With no source set, the payload still has all its keys: lists are empty or plain arrays and
// freshness is null, so the screen can draw the error without testing for absent fields.
TEST(OperateView, PayloadWithoutASourceKeepsItsShape) {
  ViewInputs in;
  in.build_error = {{"identifier", "UI_OPERATE_MASTER_MISSING"}, {"message", "x"}};
  in.diff_kinds = {"RACE", "SLOP"};
  const ordered_json v = view_payload(in);
  EXPECT_EQ(v.size(), 17u);
  EXPECT_EQ(v["freshness"], nullptr);
  EXPECT_TRUE(v["races"].empty());
  EXPECT_TRUE(v["target_dates"].is_array());
  EXPECT_EQ(v["labels"]["fetch_scope_note"], "出馬表と、確定した過去レースの成績を前回取得以降の差分で更新します");
  EXPECT_EQ(v["notes"].size(), 5u);
  // The training part of the note appears once WOOD joins SLOP; SLOP without it, as above, leaves
  // the note at entries and results.
  in.diff_kinds = {"RACE", "SLOP", "WOOD"};
  EXPECT_EQ(view_payload(in)["labels"]["fetch_scope_note"],
            "出馬表と、確定した過去レースの成績、調教（坂路・ウッド）を前回取得以降の差分で更新します");
  // The dates keep the order given and the selection goes by value, so the second entry is the
  // selected one. The label adds the weekday, Sunday for 2024-03-17.
  const ordered_json choices = target_date_choices({"2024-03-17", "2024-03-16"}, std::string("2024-03-16"));
  EXPECT_EQ(choices[1]["selected"], true);
  EXPECT_EQ(choices[0]["label"], "2024-03-17（日）");
}

}  // namespace
}  // namespace trv::screens::operate
