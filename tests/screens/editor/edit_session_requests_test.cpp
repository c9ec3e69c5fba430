// The editing session's background requests with fake providers: the
// remaining-race tokens and states (superseded, stale, duplicate and
// malformed answers), the initial presets of score tables and the checks a
// preset answer must pass, the per-value popup's eligibility, unavailable
// reasons and request, and the page operations that carry the answers.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "screens/editor/edit_ops.hpp"
#include "screens/editor/edit_session.hpp"
#include "tests/screens/editor/refusal.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_session {
namespace {

using testing::refusal;

struct Session : EditSession {
  using EditSession::_touch;
  using EditSession::bundle_;
  using EditSession::current_;
  using EditSession::preset_drop;
  using EditSession::preset_initial;
  using EditSession::requests_;

  std::string remain_state() const { return snapshot()["race"]["remain"]["state"]; }
  ordered_json remain() const { return snapshot()["race"]["remain"]; }
  ordered_json table(const std::string& tid) const {
    const ordered_json snap = snapshot();
    for (const ordered_json& t : snap["score"]["tables"]) {
      if (t["tid"] == tid) return t;
    }
    return nullptr;
  }
  // A score table on a column, with its initial preset.
  std::string add_table(const std::string& col) {
    const std::string tid = bundle_.score.add_table(*bundle_.filter_tree.column(col));
    preset_initial(tid);
    return tid;
  }
  rule_models::BandTable& band(const std::string& tid) {
    return std::get<rule_models::BandTable>(bundle_.score.model_of(tid));
  }
  // A countable stage-1 condition on distance, changed without a recount.
  void race_distance(const std::string& lo, const std::string& hi) {
    auto& tree = bundle_.race_tree;
    const std::vector<std::string> rows = tree.conditions();
    const std::string nid = rows.empty() ? tree.add_condition(std::nullopt, "distance", "between") : rows.front();
    tree.set_text(nid, "lo", lo);
    tree.set_text(nid, "hi", hi);
  }
};

struct RemainCall {
  std::string sql;
  json params;
  std::int64_t token;
  std::string hash;
};
struct PresetCall {
  std::string col, tid;
  std::int64_t token;
};

class RequestsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  Session s;
  std::vector<RemainCall> remains;
  std::vector<PresetCall> presets_asked;
  bool fail_calls = false;

  void attach() {
    s.attach_providers({.preset =
                            [this](const PresetRequest& r) {
                              if (fail_calls) throw std::runtime_error("queue full");
                              presets_asked.push_back({r.col, r.tid, r.token});
                            },
                        .remain =
                            [this](const RemainRequest& r) {
                              if (fail_calls) throw std::runtime_error("queue full");
                              remains.push_back({r.sql, r.params, r.token, r.tree_hash});
                            },
                        .factor = [](const FactorRequest&) {}});
  }
};

json bands(std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({{"lo", std::to_string(i * 10)}, {"hi", std::to_string(i * 10 + 10)}, {"points", "1"}});
  }
  return out;
}

// --- Remaining races ---------------------------------------------------------------

TEST_F(RequestsTest, WithoutCallbackCountIsOffAndAnErrorTreeUnavailable) {
  EXPECT_FALSE(s.remain_request());
  EXPECT_EQ(s.remain_state(), "off");
  s.bundle_.race_tree.add_condition(std::nullopt, "distance", "between");  // no values yet
  s._touch(ELEMENT_RACE);
  EXPECT_EQ(s.remain_state(), "unavailable");
}

TEST_F(RequestsTest, OnlyTheLatestRemainTokenIsTakenOnce) {
  attach();
  EXPECT_TRUE(s.remain_request());
  EXPECT_TRUE(s.remain_request());
  ASSERT_EQ(remains.size(), 2u);
  EXPECT_EQ(remains[0].token, 1);
  EXPECT_EQ(remains[1].token, 2);
  EXPECT_EQ(remains[1].hash.size(), 16u);
  EXPECT_NE(remains[1].sql.find("COUNT(*)"), std::string::npos);
  EXPECT_EQ(s.remain_state(), "computing");

  EXPECT_FALSE(s.s_apply_remain(1, 5));  // superseded
  EXPECT_EQ(s.remain_state(), "computing");
  EXPECT_TRUE(s.s_apply_remain("2", 7));
  EXPECT_EQ(s.remain()["count"], 7);
  EXPECT_FALSE(s.s_apply_remain(2, 9));  // a repeated answer changes nothing
  EXPECT_EQ(s.remain()["state"], "ready");
  EXPECT_EQ(s.remain()["count"], 7);
  EXPECT_FALSE(s.current().dirty);
}

TEST_F(RequestsTest, UnchangedTreeIsNotCountedAgainUnlessForced) {
  attach();
  s.race_distance("1200", "1600");
  s._touch(ELEMENT_RACE);
  s._touch(ELEMENT_RACE);
  EXPECT_EQ(remains.size(), 1u);
  ASSERT_TRUE(s.s_apply_remain(1, 3));
  s._touch(ELEMENT_RACE);
  EXPECT_EQ(remains.size(), 1u);
  EXPECT_TRUE(s.remain_request());
  EXPECT_EQ(remains.size(), 2u);
}

TEST_F(RequestsTest, StaleTreeHashMakesTheCountUnavailableAndTheNextTriggerCountsAgain) {
  attach();
  s.race_distance("1200", "1600");
  ASSERT_TRUE(s.remain_request());
  s.race_distance("1000", "1600");  // the tree moved while the answer was on its way
  EXPECT_FALSE(s.s_apply_remain(1, 40));
  EXPECT_EQ(s.remain_state(), "unavailable");
  EXPECT_FALSE(s.remain().contains("count"));
  s.race_distance("1200", "1600");  // back to the hash last asked for
  s._touch(ELEMENT_RACE);
  ASSERT_EQ(remains.size(), 2u);
  EXPECT_EQ(remains[1].hash, remains[0].hash);
  EXPECT_TRUE(s.s_apply_remain(2, 40));
}

TEST_F(RequestsTest, AnErrorInTheTreeDropsThePendingRequest) {
  attach();
  s.race_distance("1200", "1600");
  ASSERT_TRUE(s.remain_request());
  s.race_distance("", "1600");
  s._touch(ELEMENT_RACE);
  EXPECT_EQ(remains.size(), 1u);
  EXPECT_EQ(s.remain_state(), "unavailable");
  EXPECT_FALSE(s.s_apply_remain(1, 12));
  EXPECT_EQ(s.remain_state(), "unavailable");
}

TEST_F(RequestsTest, AnswersThatAreNoCountMakeTheStateUnavailable) {
  attach();
  for (const json& count : {json(nullptr), json(-1), json(true), json(2.5), json("3")}) {
    SCOPED_TRACE(count.dump());
    ASSERT_TRUE(s.remain_request());
    EXPECT_FALSE(s.s_apply_remain(remains.back().token, count));
    EXPECT_EQ(s.remain_state(), "unavailable");
  }
  for (const json& token : {json("x"), json(true), json(1.0), json(nullptr)}) {
    SCOPED_TRACE(token.dump());
    ASSERT_TRUE(s.remain_request());
    EXPECT_FALSE(s.s_apply_remain(token, 1));
    EXPECT_EQ(s.remain_state(), "computing");
  }
}

TEST_F(RequestsTest, AFailingRemainCallbackNeverFailsTheEdit) {
  attach();
  fail_calls = true;
  EXPECT_FALSE(s.remain_request());
  EXPECT_EQ(s.remain_state(), "unavailable");
  s.race_distance("1200", "1600");
  EXPECT_NO_THROW(s._touch(ELEMENT_RACE));
  EXPECT_FALSE(s.s_apply_remain(s.requests_.remain_counter, 1));
}

TEST_F(RequestsTest, AttachKeepsTheCallbacksAlreadyThere) {
  attach();
  int second = 0;
  s.attach_providers({.remain = [&](const RemainRequest&) { ++second; }});
  s.remain_request();
  EXPECT_EQ(remains.size(), 1u);
  EXPECT_EQ(second, 0);
}

// --- Presets -------------------------------------------------------------------------

TEST_F(RequestsTest, RawColumnAsksAndATakenPresetFillsTheTable) {
  attach();
  const std::string tid = s.add_table("horse_weight");
  ASSERT_EQ(presets_asked.size(), 1u);
  EXPECT_EQ(presets_asked[0].col, "horse_weight");
  EXPECT_EQ(presets_asked[0].tid, tid);
  EXPECT_EQ(presets_asked[0].token, 1);
  EXPECT_TRUE(s.table(tid).contains("preset_note"));

  EXPECT_TRUE(s.s_apply_preset(tid, 1, json::array({{{"lo", 400}, {"hi", "450"}, {"points", 3}}}), "1"));
  const ordered_json table = s.table(tid);
  EXPECT_EQ(table["rows"][0]["texts"], (ordered_json{{"lo", "400"}, {"hi", "450"}, {"points", "3"}}));
  EXPECT_EQ(table["else_points"], "1");
  EXPECT_FALSE(table.contains("preset_note"));
  EXPECT_TRUE(s.current().dirty);
}

TEST_F(RequestsTest, FixedPresetsAppearAtOnceAndSkippedColumnsStayEmpty) {
  attach();
  struct Case {
    std::string col;
    json transform;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"tansho_odds_x10", nullptr, 0},     {"fukusho_odds_low_x10", nullptr, 0},
      {"index_x1000", nullptr, 0},         {"popularity_at_sale", nullptr, 5},
      {"horse_weight", {{"kind", "rank"}, {"order", "desc"}}, 5},
      {"horse_weight", {{"kind", "zscore"}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.col + c.transform.dump());
    Session fresh;
    fresh.attach_providers({.preset = [&](const PresetRequest&) { ADD_FAILURE(); }});
    const ColumnChoice* choice = fresh.bundle_.filter_tree.column(c.col);
    if (choice == nullptr) {
      ASSERT_EQ(c.col, "index_x1000");  // offered only once registered
      continue;
    }
    const std::string tid = fresh.bundle_.score.add_table(*choice);
    if (!c.transform.is_null()) fresh.bundle_.score.set_transform(tid, c.transform, false, choice);
    fresh.preset_initial(tid);
    EXPECT_EQ(fresh.band(tid).rows().size(), c.rows);
    EXPECT_EQ(fresh.requests_.preset_applied.contains(tid), c.rows > 0);
  }
}

TEST_F(RequestsTest, CategoryAndBoolTablesGetFlatPoints) {
  const std::string cat = s.add_table("sex");
  const auto& set = std::get<rule_models::SetBandTable>(s.bundle_.score.model_of(cat));
  ASSERT_FALSE(set.candidates.empty());
  EXPECT_EQ(set.rows().size(), std::min<std::size_t>(set.candidates.size(), 20));
  EXPECT_EQ(set.rows().front().points_text, "3");
  EXPECT_EQ(set.else_points, "3");

  const std::string flag = s.bundle_.score.add_table(*s.bundle_.filter_tree.column("is_stable_change_first"));
  auto& bool_table = std::get<rule_models::SetBandTable>(s.bundle_.score.model_of(flag));
  bool_table.set_points(bool_table.order().front(), "2");  // typed points are never overwritten
  s.preset_initial(flag);
  EXPECT_EQ(bool_table.rows().back().points_text, "");
  bool_table.set_points(bool_table.order().front(), " ");
  s.preset_initial(flag);
  EXPECT_EQ(bool_table.rows().front().points_text, "3");
  EXPECT_EQ(bool_table.rows().back().points_text, "3");
  EXPECT_TRUE(s.requests_.preset_applied.contains(flag));
}

TEST_F(RequestsTest, PresetAfterTheUserTypedABandIsDroppedWithTheDirtyFlagKept) {
  attach();
  const std::string tid = s.add_table("horse_weight");
  s.band(tid).add_row("1", "2", "3");  // typed before the answer came
  for (const bool dirty : {false, true}) {
    SCOPED_TRACE(dirty);
    const std::int64_t token = dirty ? 11 : 10;
    s.requests_.presets[token] = PendingPreset{tid, "horse_weight", std::nullopt};
    s.current_.dirty = dirty;
    EXPECT_FALSE(s.s_apply_preset(tid, token, bands(2)));
    EXPECT_EQ(s.band(tid).rows().size(), 1u);
    EXPECT_EQ(s.current().dirty, dirty);
  }
}

TEST_F(RequestsTest, PresetAnswersThatDoNotMatchAreDroppedAndUseTheirToken) {
  attach();
  const std::string tid = s.add_table("horse_weight");
  const std::string other = s.add_table("prev_finish_pos");
  const auto ask = [&] {
    s.requests_.presets[99] = PendingPreset{tid, "horse_weight", std::nullopt};
    return 99;
  };
  struct Case {
    const char* what;
    std::function<bool()> answer;
  };
  const std::vector<Case> cases = {
      {"empty list (cancellation)", [&] { return s.s_apply_preset(tid, ask(), json::array()); }},
      {"not a list", [&] { return s.s_apply_preset(tid, ask(), json::object()); }},
      {"another table", [&] { return s.s_apply_preset(other, ask(), bands(1)); }},
      {"21 bands", [&] { return s.s_apply_preset(tid, ask(), bands(21)); }},
      {"a band without points", [&] { return s.s_apply_preset(tid, ask(), json::array({{{"lo", "1"}, {"hi", "2"}}})); }},
      {"a band that is no record", [&] { return s.s_apply_preset(tid, ask(), json::array({"1-2"})); }},
      {"unknown token", [&] { return s.s_apply_preset(tid, 98, bands(1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.answer());
    EXPECT_FALSE(s.requests_.presets.contains(99));
    EXPECT_TRUE(s.band(tid).rows().empty());
    EXPECT_TRUE(s.band(other).rows().empty());
    EXPECT_FALSE(s.current().dirty);
  }
  // A cancelled token cannot be used again.
  s.requests_.presets.clear();
  s.requests_.presets[5] = PendingPreset{tid, "horse_weight", std::nullopt};
  EXPECT_FALSE(s.s_apply_preset(tid, 5, json::array()));
  EXPECT_FALSE(s.s_apply_preset(tid, 5, bands(2)));
  EXPECT_TRUE(s.band(tid).rows().empty());
}

TEST_F(RequestsTest, ColumnSwitchOrTransformWhilePendingFailsTheLateAnswer) {
  attach();
  const std::string tid = s.add_table("horse_weight");
  s.bundle_.score.switch_column(tid, *s.bundle_.filter_tree.column("prev_finish_pos"));
  s.preset_initial(tid);
  ASSERT_EQ(presets_asked.size(), 2u);
  EXPECT_EQ(presets_asked[1].token, 2);
  EXPECT_FALSE(s.s_apply_preset(tid, 1, bands(2)));  // column check
  const ColumnChoice& choice = *s.bundle_.filter_tree.column("prev_finish_pos");
  s.bundle_.score.set_transform(tid, json{{"kind", "rank"}, {"order", "desc"}}, true, &choice);
  s.band(tid).clear_rows();
  EXPECT_FALSE(s.s_apply_preset(tid, 2, bands(2)));  // transform check
  EXPECT_TRUE(s.band(tid).rows().empty());
}

TEST_F(RequestsTest, DroppedTablesAndFailedCallsLeaveNothingPending) {
  attach();
  const std::string tid = s.add_table("horse_weight");
  s.bundle_.score.remove_table(tid);
  s.preset_drop(tid);
  EXPECT_TRUE(s.requests_.presets.empty());
  EXPECT_FALSE(s.s_apply_preset(tid, 1, bands(1)));
  fail_calls = true;
  const std::string again = s.add_table("prev_finish_pos");
  EXPECT_TRUE(s.requests_.presets.empty());
  EXPECT_FALSE(s.table(again).contains("preset_note"));
  // New models start their table ids again: nothing pending may reach them.
  fail_calls = false;
  s.add_table("horse_weight");
  ASSERT_FALSE(s.requests_.presets.empty());
  s.new_rule();
  EXPECT_TRUE(s.requests_.presets.empty());
}

// --- Per-value statistics -------------------------------------------------------------

// A stage-2 row on horse_weight between 400 and 500, as the popup opens on it.
std::string weight_row(Session& s, std::optional<std::string> parent = std::nullopt) {
  auto& tree = s.bundle_.filter_tree;
  const std::string nid = tree.add_condition(parent, "horse_weight", "between");
  tree.set_text(nid, "lo", "400");
  tree.set_text(nid, "hi", "500");
  return nid;
}

const json SPAN = json::array({"2020-01-01", "2020-12-31"});

TEST_F(RequestsTest, PopupRowsThatMayNotOpenAreRefused) {
  const std::string ok = weight_row(s);
  EXPECT_TRUE(s.snapshot()["nodes"][0]["factor_ok"]);
  auto& tree = s.bundle_.filter_tree;
  const std::string eq = tree.add_condition(std::nullopt, "horse_weight", "eq");
  const std::string odds = tree.add_condition(std::nullopt, "fukusho_odds_low_x10", "between");
  const std::string sex_in = tree.add_condition(std::nullopt, "sex", "in");
  for (const std::string& nid : {eq, odds, tree.root_id(), std::string("n404")}) {
    SCOPED_TRACE(nid);
    EXPECT_EQ(refusal([&] { s.factor_request(nid, "p1", SPAN); }),
              "UI_BAD_FIELD: 値ごとの成績を出せない行: '" + nid + "'");
  }
  EXPECT_NO_THROW(s.factor_request(ok, "p1", SPAN));
  EXPECT_NO_THROW(s.factor_request(sex_in, "p1", SPAN));  // the category form
}

TEST_F(RequestsTest, UnavailableReasonsComeInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(Session&)> setup;
    json span;
    bool provider;
    std::string text;
  };
  // Another stage-2 row whose transform the canonical form refuses.
  const auto bad_transform = [](Session& x) {
    auto& tree = x.bundle_.filter_tree;
    const std::string other = tree.add_condition(std::nullopt, "prev_finish_pos", "between");
    tree.set_transform(other, json{{"kind", "bogus"}});
  };
  const std::vector<Case> cases = {
      {"stage 1 has an error (before a missing span)",
       [](Session& x) { x.bundle_.race_tree.add_condition(std::nullopt, "distance", "between"); }, nullptr, true,
       "ルールの①を直すと使えます"},
      {"no span (before an incomplete rule)", bad_transform,
       nullptr, true, "ルールの①の開催日を範囲で入れると使えます"},
      {"an empty date", [](Session&) {}, json::array({"2020-01-01", ""}), true,
       "ルールの①の開催日を範囲で入れると使えます"},
      {"the rule cannot be assembled (before a missing callback)", bad_transform, SPAN, false,
       "ルールを組み立てられる状態で使えます"},
      {"no callback", [](Session&) {}, SPAN, false, "材料を作れませんでした"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session fresh;
    if (c.provider) fresh.attach_providers({.factor = [](const FactorRequest&) { ADD_FAILURE(); }});
    const std::string nid = weight_row(fresh);
    c.setup(fresh);
    const ordered_json answer = fresh.factor_request(nid, "p7", c.span);
    EXPECT_TRUE(answer["ok"]);
    EXPECT_EQ(answer["state"], "unavailable");
    const ordered_json& payload = answer["payload"];
    EXPECT_EQ(payload["type"], "factor_unavailable");
    EXPECT_EQ(payload["token"], "p7");
    EXPECT_EQ(payload["text"], c.text);
    EXPECT_FALSE(payload.contains("others"));
    EXPECT_FALSE(payload["words"].contains("rate"));
    EXPECT_FALSE(fresh.current().dirty);
  }
}

TEST_F(RequestsTest, PopupRequestCarriesTheRowAndTheOtherConditions) {
  std::vector<std::pair<json, json>> asked;
  s.attach_providers({.factor = [&](const FactorRequest& r) { asked.emplace_back(r.request, r.token); }});
  s.race_distance("1200", "1600");
  const std::string nid = weight_row(s);
  auto& tree = s.bundle_.filter_tree;
  const std::string other = tree.add_condition(std::nullopt, "prev_finish_pos", "between");
  tree.set_text(other, "lo", "1");
  tree.set_text(other, "hi", "3");

  ordered_json answer = s.factor_request(nid, 9, SPAN);
  EXPECT_EQ(answer["state"], "computing");
  EXPECT_EQ(answer["payload"]["text"], "計算中…");
  EXPECT_EQ(answer["payload"]["filters"]["distance"], ordered_json::array({"1200〜1600"}));
  EXPECT_EQ(answer["payload"]["others"]["state"], "applied");
  EXPECT_EQ(answer["payload"]["others"]["text"], "②のほかの条件1件を掛けています");
  ASSERT_EQ(asked.size(), 1u);
  const json request = asked[0].first;
  EXPECT_EQ(asked[0].second, 9);
  EXPECT_EQ(request["col"], "horse_weight");
  EXPECT_EQ(request["span"], SPAN);
  EXPECT_EQ(request["lo_text"], "400");
  EXPECT_NE(request["race_sql"].get<std::string>().find("t.race_id AS race_id"), std::string::npos);
  EXPECT_EQ(request["others"]["apply"], true);
  EXPECT_EQ(request["others"]["n"], 1);
  EXPECT_TRUE(request["others"]["filter_json"].is_string());
  EXPECT_EQ(s.factor_request(nid, 9, SPAN)["payload"], answer["payload"]);
  EXPECT_EQ(asked[1].first["key"], request["key"]);  // equal inputs, equal keys

  s.factor_request(nid, 10, SPAN, false);
  EXPECT_EQ(asked.back().first["others"]["state"], "not_applied");
  EXPECT_NE(asked.back().first["key"], request["key"]);
  EXPECT_FALSE(s.current().dirty);
}

TEST_F(RequestsTest, OtherConditionsAreJudgedAndStillAskedForWithoutThem) {
  struct Case {
    const char* what;
    std::function<std::string(Session&)> setup;  // returns the popup's row
    std::string state, reason;
    int n;
  };
  const auto other = [](Session& x, std::optional<std::string> parent, const std::string& col) {
    const std::string nid = x.bundle_.filter_tree.add_condition(parent, col, "between");
    x.bundle_.filter_tree.set_text(nid, "lo", "1");
    x.bundle_.filter_tree.set_text(nid, "hi", "3");
  };
  const std::vector<Case> cases = {
      {"no other condition", [](Session& x) { return weight_row(x); }, "none", "", 0},
      {"inside an OR group with another condition",
       [&](Session& x) {
         const std::string group = x.bundle_.filter_tree.add_group();
         const std::string nid = weight_row(x, group);
         other(x, group, "prev_finish_pos");
         return nid;
       },
       "unavailable", "or", 1},
      {"an OR group holding only this row counts as AND",
       [&](Session& x) {
         const std::string group = x.bundle_.filter_tree.add_group();
         const std::string nid = weight_row(x, group);
         other(x, std::nullopt, "prev_finish_pos");
         return nid;
       },
       "applied", "", 1},
      {"an external index that is not registered",
       [&](Session& x) {
         const std::string nid = weight_row(x);
         other(x, std::nullopt, "index_x1000");
         return nid;
       },
       "unavailable", "index", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session fresh;
    std::vector<json> asked;
    fresh.attach_providers({.factor = [&](const FactorRequest& r) { asked.push_back(r.request); }});
    const std::string nid = c.setup(fresh);
    const ordered_json answer = fresh.factor_request(nid, "p1", SPAN);
    EXPECT_EQ(answer["state"], "computing");
    const ordered_json& view = answer["payload"]["others"];
    EXPECT_EQ(view["state"], c.state);
    EXPECT_EQ(view["reason"], c.reason);
    EXPECT_EQ(view["n"], c.n);
    EXPECT_EQ(view["can_apply"], c.state == "applied");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["others"]["apply"], c.state == "applied");
  }
}

TEST_F(RequestsTest, CategoryPopupCarriesThePick) {
  std::vector<json> asked;
  s.attach_providers({.factor = [&](const FactorRequest& r) { asked.push_back(r.request); }});
  auto& tree = s.bundle_.filter_tree;
  const std::string nid = tree.add_condition(std::nullopt, "sex", "in");
  tree.set_text(nid, "values", "2, 1、2");
  s.factor_request(nid, "p1", SPAN);
  s.factor_request(nid, "p2", SPAN, nullptr, nullptr, json::array({"9", "1"}));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["form"], "category");
  EXPECT_EQ(asked[0]["initial"], json::array({"2", "1"}));
  EXPECT_EQ(asked[0]["pick"], json::array({"1", "2"}));
  EXPECT_EQ(asked[0]["apply"], (json{{"field", "values"}, {"text", "1,2"}}));
  EXPECT_EQ(asked[0]["undo"], (json{{"field", "values"}, {"text", "2, 1、2"}}));
  EXPECT_EQ(asked[1]["pick"], json::array({"1", "9"}));
  EXPECT_TRUE(asked[0]["key_skip"].is_string());
}

// --- Page operations ---------------------------------------------------------------

TEST_F(RequestsTest, PageOperationsCarryTheAnswers) {
  attach();
  ordered_json answer = edit_ops::edit_op(s, "race_remain", json::object());
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  answer = edit_ops::edit_op(s, "race_apply_remain", {{"token", remains.back().token}, {"count", 12}});
  EXPECT_EQ(answer["snapshot"]["race"]["remain"]["count"], 12);
  const std::string tid = s.add_table("horse_weight");
  answer = edit_ops::edit_op(s, "score_apply_preset", {{"tid", tid}, {"token", 1}, {"bands", bands(2)}});
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["snapshot"]["score"]["tables"][0]["rows"].size(), 2u);
  EXPECT_TRUE(answer["snapshot"]["dirty"]);
}

}  // namespace
}  // namespace trv::screens::edit_session
