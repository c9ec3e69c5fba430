// The initial build's ledgers, plan and the six set-up confirmations.
#include "screens/home/setup_plan.hpp"

#include <gtest/gtest.h>

#include "screens/home/home_dates.hpp"
#include "screens/shared/wording.hpp"

namespace {

using namespace trv::screens::home;
using trv::common::json;
namespace wording = trv::screens::wording;

json ledger(bool complete, const std::string& fromtime, json option = 4, json done = 1, json total = 3) {
  return {{"complete", complete}, {"fromtime", fromtime}, {"option", option}, {"window_done", done},
          {"window_total", total}, {"last_file", "x.jvd"}};
}

std::array<json, 3> three(json race, json slop = nullptr, json wood = nullptr) { return {race, slop, wood}; }

const std::string k10 = "20160101000000";  // ten years on any day of 2026
const std::string k5 = "20210101000000";

TEST(SetupPlan, Periods) {
  EXPECT_EQ(setup_period_years("直近10年（推奨）"), 10);
  EXPECT_EQ(setup_period_years("直近1年"), 1);
  try {
    setup_period_years("直近2年");
    FAIL();
  } catch (const trv::common::ValueError& e) {
    EXPECT_STREQ(e.what(), "HOME_PERIOD_UNKNOWN: 未知の取り込み範囲 '直近2年'（候補=['直近10年（推奨）', '直近5年', '直近3年', '直近1年']）");
  }
  EXPECT_EQ(setup_fromtime_of(10, trv::common::CivilDate{2026, 7, 1}), k10);
  EXPECT_EQ(setup_fromtime_of(5, trv::common::CivilDate{1903, 1, 1}), "19000101000000");
}

TEST(SetupPlan, LedgersMidwayDoneResumable) {
  // An exhausted ledger is no longer midway but still resumable.
  EXPECT_FALSE(setup_midway(ledger(false, k10, 4, 5, 5), std::nullopt));
  EXPECT_TRUE(setup_resumable(ledger(false, k10, 4, 5, 5)));
  EXPECT_FALSE(setup_midway(ledger(false, k10, 3), std::nullopt));
  EXPECT_TRUE(setup_midway(ledger(false, k10, "4"), k10));
  EXPECT_FALSE(setup_midway(ledger(false, k10), k5));
  EXPECT_TRUE(setup_done(ledger(true, k10, 3), k10));
  EXPECT_FALSE(setup_done(ledger(true, k10), k5));
  EXPECT_FALSE(setup_resumable(json::array({nullptr, json::object()})));
  EXPECT_TRUE(setup_resumable(json::array({ledger(true, k10), ledger(false, k10)})));
  // Files: a list cut to three, a single record for RACE, empty setups as null.
  const auto files = setup_chain_setups(json::array({{{"setup", ledger(true, k10)}}, {{"setup", json::object()}}, 5, 6}));
  EXPECT_TRUE(files[0].is_object());
  EXPECT_TRUE(files[1].is_null());
  EXPECT_TRUE(files[2].is_null());
  EXPECT_TRUE(setup_chain_setups(json{{"setup", ledger(true, k10)}})[0].is_object());
}

TEST(SetupPlan, TheRuleOfThePlan) {
  const std::vector<std::string> all{"RACE", "SLOP", "WOOD"};
  // One kind never skips.
  EXPECT_EQ(setup_plan(three(ledger(true, k10)), k10, {"RACE"}).run, std::vector<std::string>{"RACE"});
  // Race and slope done: wood alone.
  const SetupPlan p = setup_plan(three(ledger(true, k10), ledger(true, k10), ledger(false, k10)), k10, all);
  EXPECT_EQ(p.run, std::vector<std::string>{"WOOD"});
  EXPECT_EQ(p.skipped, (std::vector<std::string>{"RACE", "SLOP"}));
  // All done: all again.
  const SetupPlan again = setup_plan(three(ledger(true, k10), ledger(true, k10), ledger(true, k10)), k10, all);
  EXPECT_EQ(again.run, all);
  EXPECT_TRUE(again.skipped.empty());
  EXPECT_EQ(setup_kind_names({"RACE", "SLOP", "WOOD"}), "レース情報と調教データ（坂路・ウッド）");
  EXPECT_EQ(setup_kind_names({"RACE", "WOOD"}), "レース情報とウッドの調教データ");
}

json facts(json setups, const char* today = "2026-05-10", json first = "2016-01-05") {
  return {{"setup", setups}, {"today", today}, {"db", {{"size_bytes", 1000}, {"first_date", first}}}};
}

TEST(SetupPlan, Confirmations) {
  const std::string tail(wording::HOME_CONFIRM_TAIL);
  // Race and slope done, wood not: the skip form names both done kinds.
  auto c = setup_confirmations(facts(json::array({ledger(true, k10), ledger(true, k10), nullptr})), "直近10年（推奨）", 10);
  EXPECT_EQ(c["rebuild_all"], "直近10年（推奨）のレース情報と坂路の調教データは取り込みが済んでいるため、取り込み直しません。"
                              "ウッドの調教データを取り込みます（レース情報も取り直すときは［レース情報のみ…］を押してください）。" + tail);
  EXPECT_EQ(c["setup_training"], "");
  EXPECT_EQ(c["setup_race"], "直近10年（推奨）のレース情報を取り込みます。よろしいですか？" + tail);
  // All three done: the normal text, with the first confirmed date.
  c = setup_confirmations(facts(json::array({ledger(true, k10), ledger(true, k10), ledger(true, k10)})), "直近10年（推奨）", 10);
  EXPECT_EQ(c["rebuild_all"], "直近10年（推奨）のレース情報と調教データを取り込み直します（いまの収録は2016-01-05（火）からです）。よろしいですか？" + tail);
  // A race ledger midway for the period: the resume form; only a training
  // ledger midway: "all" takes the normal form, "training" the resume one.
  c = setup_confirmations(facts(json::array({ledger(false, k10)})), "直近10年（推奨）", 10);
  EXPECT_EQ(c["rebuild_race"], "直近10年（推奨）のレース情報の取り込みを、止まったところから続けます。よろしいですか？" + tail);
  c = setup_confirmations(facts(json::array({nullptr, ledger(false, k10)})), "直近10年（推奨）", 10);
  EXPECT_EQ(c["rebuild_training"], "直近10年（推奨）の調教データの取り込みを、止まったところから続けます。よろしいですか？" + tail);
  EXPECT_EQ(c["rebuild_all"].get<std::string>().rfind("直近10年（推奨）のレース情報と調教データを取り込み直します", 0), 0u);
  EXPECT_EQ(c.size(), 6u);
}

TEST(SetupPlan, TheUnfinishedLine) {
  // A stopped race build of the ten-year period and a wood build of five.
  auto u = setup_unfinished(facts(json::array({ledger(false, k10), nullptr, ledger(false, k5)})));
  EXPECT_EQ(u.line, "レース情報の取り込みが途中で止まっています（直近10年）。取り込む範囲を変えずにレース情報を含むボタンを押すと、続きから取り込みます");
  EXPECT_EQ(u.period_index, 0);
  u = setup_unfinished(facts(json::array({nullptr, ledger(false, k5), ledger(false, k5)})));
  EXPECT_EQ(u.period_index, 1);
  EXPECT_NE(u.line.find("調教データ"), std::string::npos);
  // Last year's build (another from-time) and a missing database: nothing.
  EXPECT_EQ(setup_unfinished(facts(json::array({ledger(false, "20150101000000")}))).line, "");
  json missing = facts(json::array({ledger(false, k10)}));
  missing["db"]["size_bytes"] = nullptr;
  EXPECT_EQ(setup_unfinished(missing).line, "");
}

TEST(HomeDates, DateText) {
  EXPECT_EQ(date_text("2024-05-01"), "2024-05-01（水）");
  EXPECT_EQ(date_text(" 2024-05-01T09:30:00+09:00 "), "2024-05-01（水）");
  EXPECT_EQ(date_text("2024-05-01X"), "—");
  EXPECT_EQ(date_text(nullptr), "—");
  EXPECT_EQ(date_text(20240501), "—");
}

}  // namespace
