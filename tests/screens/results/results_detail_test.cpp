// The detail tab's payload: paging and its clamps, narrowing to given races
// (ids compared as text), the display texts of bet and skip rows, the flag
// words, the self-vote columns and the mask of the two amount columns.


#include <gtest/gtest.h>

#include <map>

#include "common/json.hpp"
#include "screens/results/results_detail.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/screens/results/results_fixture.hpp"

namespace view = trv::screens::results_view;
namespace fx = trv::testing::results;
using trv::common::json;

namespace {

json page_of(const view::ResultsDoc& doc, std::int64_t page_no, const json& ids = nullptr, bool mask = false) {
  return json::parse(view::detail_payload(&doc, page_no, ids, "note", mask).dump());
}

json page_of(const json& d, std::int64_t page_no, const json& ids = nullptr, bool mask = false) {
  return page_of(fx::parsed(d), page_no, ids, mask);
}

json with_digest(json d) {
  d["run_digest"] = "x";
  return d;
}

// `n` races of one bet each.
json many(int n) {
  json races = json::array();
  for (int i = 1; i <= n; ++i) {
    races.push_back(fx::race(fx::rid("20240106", i), json::array({fx::settle("miss", 100, 0)}), json::object(),
                             json::array({fx::bet("01", 100)})));
  }
  return with_digest(fx::doc(races));
}

TEST(DetailPayload, PagingAndNarrowing) {
  struct Case {
    int rows;
    std::int64_t page_no;
    json ids;
    std::int64_t page, total_pages, total_rows, shown;
  };
  const std::vector<Case> cases = {
      {0, 1, nullptr, 1, 1, 0, 0},
      {2500, 0, nullptr, 1, 3, 2500, 1000},
      {2500, 7, nullptr, 3, 3, 2500, 500},
      {2500, 2, nullptr, 2, 3, 2500, 1000},
      {2500, 1, json::array(), 1, 1, 0, 0},
      {30, 1, json::array({fx::rid("20240106", 3), 2024010600000007LL, "nope"}), 1, 1, 2, 2},
  };
  std::map<int, view::ResultsDoc> docs;
  for (const Case& c : cases) {
    if (!docs.contains(c.rows)) docs.emplace(c.rows, fx::parsed(many(c.rows)));
    const json p = page_of(docs.at(c.rows), c.page_no, c.ids);
    EXPECT_EQ(p["page"], c.page) << c.rows << " " << c.page_no;
    EXPECT_EQ(p["total_pages"], c.total_pages);
    EXPECT_EQ(p["total_rows"], c.total_rows);
    EXPECT_EQ(p["rows"].size(), static_cast<std::size_t>(c.shown));
    EXPECT_EQ(p["page_size"], 1000);
  }
  const json narrowed = page_of(many(30), 1, json::array({fx::rid("20240106", 7), fx::rid("20240106", 3)}));
  EXPECT_EQ(narrowed["rows"][0]["race_id"], fx::rid("20240106", 3)) << "rows keep the model's order";
  EXPECT_EQ(narrowed["drill_note"], "note");
  const auto one = fx::parsed(many(1));
  const trv::common::ordered_json keys = view::detail_payload(&one);
  std::vector<std::string> names;
  for (auto it = keys.begin(); it != keys.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"columns", "rows", "page", "total_pages", "total_rows", "page_size",
                                             "sv_note", "threshold_note", "drill_note", "mask", "mask_text"}));
  EXPECT_EQ(keys["columns"].size(), 14u);
  EXPECT_EQ(keys["columns"][12], json({{"key", "sv_ratio"}, {"label", "自己投票比率"}}));
  EXPECT_EQ(keys["sv_note"],
            "自己投票の目安（右2列）： この結果には確定票数が入っていないため出せません（実行し直すと出せます）。");
}

TEST(DetailPayload, DisplayTexts) {
  json b1 = fx::bet("0102", 300, 1, 4);
  b1["odds_used_x10"] = 123;
  json b2 = fx::bet("0103", 200, 2, 4);
  json b3 = fx::bet("0104", 100, 3, 3);
  json d = fx::doc(json::array({
      fx::race(fx::rid("20240106", 1),
               json::array({fx::settle("hit", 300, 1500, "0102", 4), fx::settle("miss", 200, 0, "0103", 4),
                            fx::settle("refunded", 100, 100, "0104", 3)}),
               {{"degrade_flags", "odds_null:cancel_pre,stale_odds:7,mystery:a:b"}}, json::array({b1, b2, b3})),
      fx::race(fx::rid("20240106", 2), json::array(), {{"result", "no_candidates"}, {"no_candidates_stage", "score"}}),
      fx::race("bad", json::array(), {{"result", "insufficient_partners"}}),
  }));
  d["votes"] = {{fx::rid("20240106", 1),
                 {{"4", {{"0102", {{"votes_x100", 100}, {"popularity", 1}}}, {"_pool", {{"total_votes_x100", 50000}}}}}}}};
  d = with_digest(d);
  for (const bool mask : {false, true}) {
    const json p = page_of(d, 1, nullptr, mask);
    ASSERT_EQ(p["rows"].size(), 5u);
    const json& hit = p["rows"][0];
    EXPECT_EQ(hit["kind"], "買");
    EXPECT_EQ(hit["date"], "2024-01-06");
    EXPECT_EQ(hit["bet_type"], "馬連");
    EXPECT_EQ(hit["combo_disp"], "01-02");
    EXPECT_EQ(hit["bet_priority"], "1");
    EXPECT_EQ(hit["stake_yen"], mask ? "＊＊＊" : "300円");
    EXPECT_EQ(hit["return_yen"], mask ? "＊＊＊" : "1,500円");
    EXPECT_EQ(hit["settle_status"], "的中");
    EXPECT_EQ(hit["odds_used_x10"], "12.3倍");
    EXPECT_EQ(hit["degrade_flags"],
              "オッズを引けなかった（発売前に取り消された）／7 分前のオッズを使った／mystery:a:b");
    EXPECT_EQ(hit["result"], "—");
    EXPECT_EQ(hit["sv_ratio"], "3.00%（注意）");
    EXPECT_EQ(hit["sv_pool"], "5,000,000円");
    EXPECT_EQ(p["rows"][1]["settle_status"], "");
    EXPECT_EQ(p["rows"][1]["odds_used_x10"], "—");
    EXPECT_EQ(p["rows"][1]["sv_ratio"], "—");
    EXPECT_EQ(p["rows"][2]["settle_status"], "返還");
    EXPECT_EQ(p["rows"][2]["bet_type"], "3") << "a code outside the handled types shows as itself";
    const json& skip = p["rows"][3];
    EXPECT_EQ(skip["kind"], "見送");
    for (const char* key : {"bet_type", "combo_disp", "bet_priority", "stake_yen", "settle_status", "return_yen",
                            "odds_used_x10", "sv_ratio", "sv_pool"}) {
      EXPECT_EQ(skip[key], "—") << key;
    }
    EXPECT_EQ(skip["degrade_flags"], "") << "no flag is the empty text, not the dash";
    EXPECT_EQ(skip["result"], "得点の条件で残った馬がいない");
    EXPECT_EQ(p["rows"][4]["date"], "");
    EXPECT_EQ(p["rows"][4]["result"], "相手の頭数が足りなかった");
    EXPECT_EQ(p["mask"], mask);
  }
  EXPECT_NE(page_of(d, 1)["sv_note"].get<std::string>().find("バッジ（注意）は目安の比率が 1.0% を超えたとき"),
            std::string::npos);
}

TEST(DetailPayload, FlagWords) {
  EXPECT_EQ(view::flag_words(""), "");
  EXPECT_EQ(view::flag_words("eqpay_not_leveled:9"), "払戻がそろっていない");
  EXPECT_EQ(view::flag_words("eqpay_clamped:2,odds_null:odd"), "払戻をそろえきれなかった買い目 2 点／オッズを引けなかった（odd）");
  EXPECT_EQ(view::flag_words("odds_null:none"), "オッズを引けなかった（板の行が無かった）");
  EXPECT_EQ(view::odds_text(5), "0.5倍");
  EXPECT_EQ(view::odds_text(1230), "123.0倍");
}

TEST(DetailPayload, RefusesAnIncompleteDocument) {
  const auto doc = fx::parsed(fx::doc(json::array()));
  EXPECT_THROW(view::detail_payload(&doc), trv::screens::UIReject);
  const auto modeless = fx::parsed(with_digest(fx::doc(json::array(), {{"n_races", 0}})));
  EXPECT_THROW(view::detail_payload(&modeless), trv::screens::UIReject);
}

}  // namespace
