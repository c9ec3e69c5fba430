// The editing session's background requests with fake providers, through
// the session's operations only: the remaining-race tokens and states
// (superseded, stale, failed, duplicate and malformed answers), the initial presets of score tables and the checks a
// preset answer must pass, the per-value popup's eligibility, unavailable
// reasons and request, and the page operations that carry the answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "screens/editor/edit_ops.hpp"
#include "screens/editor/edit_session.hpp"
#include "tests/screens/editor/refusal.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_session {
namespace {

namespace fs = std::filesystem;
using testing::refusal;

using Session = EditSession;

// Each call takes a fresh snapshot and returns the part by value, so a result held in a test does
// not follow later edits. Call it again after every operation whose effect is checked.
ordered_json remain(const Session& s) { return s.snapshot()["race"]["remain"]; }
std::string remain_state(const Session& s) { return remain(s)["state"]; }
// Looks the table up by its tid in the current snapshot. An unknown tid gives null, on which
// rows_of answers 0 and preset_note answers false, the same as for an empty table without a note.
ordered_json table(const Session& s, const std::string& tid) {
  // The snapshot is held in a local because the loop walks by reference into it. Looping over a
  // part of a temporary would leave those references dangling.
  const ordered_json snap = s.snapshot();
  for (const ordered_json& t : snap["score"]["tables"]) {
    if (t["tid"] == tid) return t;
  }
  return nullptr;
}
std::size_t rows_of(const Session& s, const std::string& tid) { return table(s, tid)["rows"].size(); }
// Tells only whether the note is there, not what it says. The tests read it as the sign that the
// table still waits for a preset answer.
bool preset_note(const Session& s, const std::string& tid) { return table(s, tid).contains("preset_note"); }

// The stage-1 condition on distance between lo and hi, made on first use;
// each change is a stage-1 edit and so a recount when the tree moved.
void race_distance(Session& s, const std::string& lo, const std::string& hi) {
  // Reads the first stage-1 node and reuses it, so the helper suits only sessions whose first
  // stage-1 node is the distance condition it made itself.
  const ordered_json rows = s.snapshot()["race"]["nodes"];
  const std::string nid = rows.empty() ? s.f_add_condition(std::nullopt, ELEMENT_RACE) : rows[0]["nid"].get<std::string>();
  // The two bounds are separate edits. On first use the tree still has an error after lo and
  // becomes countable only with hi, so a pair of calls makes one request. Later, each edit that
  // changes a complete tree can ask by itself, which is why tests that count requests change one
  // bound at a time.
  s.f_set_text(nid, "lo", lo, ELEMENT_RACE);
  s.f_set_text(nid, "hi", hi, ELEMENT_RACE);
}

// A stage-2 condition on `col` with the comparison `cmp`.
std::string condition(Session& s, const std::string& col, const std::string& cmp,
                      const std::optional<std::string>& parent = std::nullopt) {
  // The values are left empty for the caller to fill, so a row fresh from here may still make the
  // rule incomplete.
  const std::string nid = s.f_add_condition(parent);
  s.f_set_column(nid, col);
  s.f_set_cmp(nid, cmp);
  return nid;
}

// Holds copies of the request's fields, since the callback gets the request by reference and the
// tests look at it long after the callback has returned.
struct RemainCall {
  std::string sql;
  std::vector<common::sqlite::Value> params;
  std::int64_t token;
  std::string hash;
};
// The token is what a test hands back to s_apply_preset, which makes the test itself play the part
// of the worker that computes the preset.
struct PresetCall {
  std::string col, tid;
  std::int64_t token;
};

// The fake providers only record what they are asked and answer nothing. A test then delivers
// answers by calling s_apply_remain or s_apply_preset in whatever order it wants to try, so every
// race is played out on one thread with no waiting.
class RequestsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Member order matters here: the variable needs the path of dir, and s must be built after the
  // variable is set. Destruction runs in reverse, so the session goes first and the directory
  // last.
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  Session s;
  std::vector<RemainCall> remains;
  std::vector<PresetCall> presets_asked;
  // While true, the preset and remain callbacks throw before they record, so the vectors hold
  // accepted calls only. It can be switched in the middle of a test because the callbacks read it
  // at each call.
  bool fail_calls = false;

  void attach() { attach(s); }
  // Also serves sessions made inside a test. Their requests land in the same fixture vectors, so
  // such tests take the newest entry with back() rather than a fixed index.
  void attach(Session& x) {
    x.attach_providers({.preset =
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

// Makes n touching bands of width 10 with one point each: bands(2) gives 0 to 10 and 10 to 20. The
// values are texts, as a user would have typed them.
json bands(std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({{"lo", std::to_string(i * 10)}, {"hi", std::to_string(i * 10 + 10)}, {"points", "1"}});
  }
  return out;
}

// --- Remaining races ---------------------------------------------------------------

TEST_F(RequestsTest, WithoutCallbackCountIsOffAndAnErrorTreeUnavailable) {
  // With no callback nothing can be asked, and the state tells this apart from a failure: "off"
  // rather than "unavailable".
  EXPECT_FALSE(s.remain_request());
  EXPECT_EQ(remain_state(s), "off");
  // There is still no callback, yet the state changes, so an error in the stage-1 tree is reported
  // ahead of the missing callback.
  s.f_add_condition(std::nullopt, ELEMENT_RACE);  // distance, no values yet
  EXPECT_EQ(remain_state(s), "unavailable");
}

TEST_F(RequestsTest, OnlyTheLatestRemainTokenIsTakenOnce) {
  attach();
  EXPECT_TRUE(s.remain_request());
  // A direct request goes out even though the same tree is already being counted. Tokens count up
  // from 1, and from here on only token 2 is awaited.
  EXPECT_TRUE(s.remain_request());
  ASSERT_EQ(remains.size(), 2u);
  EXPECT_EQ(remains[0].token, 1);
  EXPECT_EQ(remains[1].token, 2);
  EXPECT_EQ(remains[1].hash.size(), 16u);
  EXPECT_NE(remains[1].sql.find("COUNT(*)"), std::string::npos);
  EXPECT_EQ(remain_state(s), "computing");

  // A late answer to token 1 must not end the wait for token 2, so the state stays "computing".
  EXPECT_FALSE(s.s_apply_remain(1, 5));  // superseded
  EXPECT_EQ(remain_state(s), "computing");
  // The token is accepted as decimal text as well as a number.
  EXPECT_TRUE(s.s_apply_remain("2", 12345));
  EXPECT_EQ(remain(s)["count"], 12345);
  EXPECT_EQ(remain(s)["count_text"], "12,345");  // the page shows the host's text
  // Taking an answer uses up its token, so the 9 is refused and the stored 12345 stays.
  EXPECT_FALSE(s.s_apply_remain(2, 9));  // a repeated answer changes nothing
  EXPECT_EQ(remain(s)["state"], "ready");
  EXPECT_EQ(remain(s)["count"], 12345);
  // Counting is no edit: neither the requests nor the answers may make the rule look unsaved.
  EXPECT_FALSE(s.current().dirty);
}

TEST_F(RequestsTest, UnchangedTreeIsNotCountedAgainUnlessForced) {
  attach();
  race_distance(s, "1200", "1600");  // counted once the tree has no error
  // The first request is still pending here, and the tree it counts is the same, so no second one
  // goes out. After the answer is taken, the third call finds the tree already counted and asks
  // nothing either.
  race_distance(s, "1200", "1600");
  EXPECT_EQ(remains.size(), 1u);
  ASSERT_TRUE(s.s_apply_remain(1, 3));
  race_distance(s, "1200", "1600");
  EXPECT_EQ(remains.size(), 1u);
  // remain_request skips the comparison with the tree already counted and asks in any case.
  EXPECT_TRUE(s.remain_request());
  EXPECT_EQ(remains.size(), 2u);
}

TEST_F(RequestsTest, AnEditWhileTheAnswerIsOnItsWayAsksAgainAndTheLateAnswerIsDropped) {
  attach();
  race_distance(s, "1200", "1600");
  ASSERT_EQ(remains.size(), 1u);
  // Only lo changes the tree. Setting hi to the value it already has adds no request, so the total
  // is exactly two.
  race_distance(s, "1000", "1600");  // the tree moved while the answer was on its way
  ASSERT_EQ(remains.size(), 2u);
  EXPECT_NE(remains[1].hash, remains[0].hash);
  // The count of 40 belongs to the old range from 1200. Taking it would show a number for a tree
  // the user no longer has, so the view must go on without any count.
  EXPECT_FALSE(s.s_apply_remain(1, 40));
  EXPECT_EQ(remain_state(s), "computing");
  EXPECT_FALSE(remain(s).contains("count"));
  // An equal hash does not bring the first request back to life: token 1 was superseded, and so
  // the count is asked for under token 3. Tokens decide which answer is taken, while hashes decide
  // whether to ask.
  race_distance(s, "1200", "1600");  // back to the tree of the first request: asked again
  ASSERT_EQ(remains.size(), 3u);
  EXPECT_EQ(remains[2].hash, remains[0].hash);
  EXPECT_FALSE(s.s_apply_remain(2, 40));
  EXPECT_TRUE(s.s_apply_remain(3, 40));
  EXPECT_EQ(remain(s)["count"], 40);
}

TEST_F(RequestsTest, ACountNotTakenIsAskedAgainByTheNextStage1Edit) {
  attach();
  race_distance(s, "1200", "1600");
  // The return value is false because no count was taken, but the answer is not ignored: it
  // carries the awaited token, so it ends the wait and turns the state to "unavailable".
  EXPECT_FALSE(s.s_apply_remain(1, nullptr));  // the count failed
  EXPECT_EQ(remain_state(s), "unavailable");
  // Had the failed tree still counted as being worked on, this edit would ask nothing and the user
  // would be stuck without a count until the tree changed.
  race_distance(s, "1200", "1600");  // the same tree, no longer being counted
  ASSERT_EQ(remains.size(), 2u);
  EXPECT_EQ(remains[1].hash, remains[0].hash);
  EXPECT_EQ(remain_state(s), "computing");
  EXPECT_TRUE(s.s_apply_remain(2, 5));
}

TEST_F(RequestsTest, AnErrorInTheTreeDropsThePendingRequest) {
  attach();
  race_distance(s, "1200", "1600");
  ASSERT_EQ(remains.size(), 1u);
  // An empty lo makes the tree faulty, and setting hi again leaves it so. Nothing new is asked,
  // and the earlier request is given up.
  race_distance(s, "", "1600");
  EXPECT_EQ(remains.size(), 1u);
  EXPECT_EQ(remain_state(s), "unavailable");
  // Token 1 is still the latest one issued, but it is no longer awaited. Its count describes the
  // tree before the error.
  EXPECT_FALSE(s.s_apply_remain(1, 12));
  EXPECT_EQ(remain_state(s), "unavailable");
}

TEST_F(RequestsTest, AnswersThatAreNoCountMakeTheStateUnavailable) {
  attach();
  // Each of these comes with the right token, so the wait ends without a count. The text "3" is
  // refused as a count although a token may come as text.
  for (const json& count : {json(nullptr), json(-1), json(true), json(2.5), json("3")}) {
    SCOPED_TRACE(count.dump());
    ASSERT_TRUE(s.remain_request());
    EXPECT_FALSE(s.s_apply_remain(remains.back().token, count));
    EXPECT_EQ(remain_state(s), "unavailable");
  }
  // Here the token is what does not match, so the answer cannot be tied to the request. The
  // request stays pending, unlike with a bad count.
  for (const json& token : {json("x"), json(true), json(1.0), json(nullptr)}) {
    SCOPED_TRACE(token.dump());
    ASSERT_TRUE(s.remain_request());
    EXPECT_FALSE(s.s_apply_remain(token, 1));
    EXPECT_EQ(remain_state(s), "computing");
  }
}

TEST_F(RequestsTest, AFailingRemainCallbackNeverFailsTheEdit) {
  attach();
  fail_calls = true;
  EXPECT_FALSE(s.remain_request());
  EXPECT_EQ(remain_state(s), "unavailable");
  // Adding the row and setting lo ask nothing because the tree is still faulty. Setting hi
  // completes it and makes the second failing call, whose exception must stay inside the session
  // so that the user's edit stands.
  EXPECT_NO_THROW(race_distance(s, "1200", "1600"));
  EXPECT_EQ(remain_state(s), "unavailable");
  // Tokens 1 and 2 were issued to the failed calls: nothing is pending.
  for (const int token : {1, 2, 3}) EXPECT_FALSE(s.s_apply_remain(token, 1)) << token;
}

TEST_F(RequestsTest, AttachKeepsTheCallbacksAlreadyThere) {
  attach();
  int second = 0;
  // Only empty places are filled on a second attach. The remain callback from the fixture stays,
  // so the new one is not called.
  s.attach_providers({.remain = [&](const RemainRequest&) { ++second; }});
  s.remain_request();
  EXPECT_EQ(remains.size(), 1u);
  EXPECT_EQ(second, 0);
}

// --- Presets -------------------------------------------------------------------------

TEST_F(RequestsTest, RawColumnAsksAndATakenPresetFillsTheTable) {
  attach();
  // Adding the table is itself what triggers the request; no separate call is needed for a raw
  // column such as this one.
  const std::string tid = s.s_add_table("horse_weight");
  ASSERT_EQ(presets_asked.size(), 1u);
  EXPECT_EQ(presets_asked[0].col, "horse_weight");
  EXPECT_EQ(presets_asked[0].tid, tid);
  EXPECT_EQ(presets_asked[0].token, 1);
  EXPECT_TRUE(preset_note(s, tid));
  ASSERT_TRUE(s.save("下書き")["ok"]);  // a clean edit with the request still pending
  EXPECT_FALSE(s.current().dirty);

  // The answer mixes numbers and text on purpose: 400 and 3 end up as "400" and "3" like typed
  // values. The last argument becomes the points for everything outside the bands.
  EXPECT_TRUE(s.s_apply_preset(tid, 1, json::array({{{"lo", 400}, {"hi", "450"}, {"points", 3}}}), "1"));
  const ordered_json t = table(s, tid);
  EXPECT_EQ(t["rows"][0]["texts"], (ordered_json{{"lo", "400"}, {"hi", "450"}, {"points", "3"}}));
  EXPECT_EQ(t["else_points"], "1");
  EXPECT_FALSE(t.contains("preset_note"));
  // A preset that is taken does change the rule, so the edit saved a moment ago counts as unsaved
  // again.
  EXPECT_TRUE(s.current().dirty);
}

TEST_F(RequestsTest, FixedPresetsAppearAtOnceAndSkippedColumnsStayEmpty) {
  struct Case {
    std::string col;
    json transform;  // set after the table was made on the raw column
    std::size_t rows;
    std::size_t asked;  // database presets asked for
  };
  const std::vector<Case> cases = {
      {"tansho_odds_x10", nullptr, 0, 0},
      {"fukusho_odds_low_x10", nullptr, 0, 0},
      {"index_x1000", nullptr, 0, 0},
      {"popularity_at_sale", nullptr, 5, 0},
      {"horse_weight", {{"kind", "rank"}, {"order", "desc"}}, 5, 1},
      {"horse_weight", {{"kind", "zscore"}}, 5, 1},
  };
  const fs::path csv = dir / "speed.csv";
  common::atomic_write(csv, "202401010601010101,1.5\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.col + c.transform.dump());
    // A new session for each case keeps the asked count and the table free of what the previous
    // case left.
    Session fresh;
    std::size_t asked = 0;
    fresh.attach_providers({.preset = [&](const PresetRequest&) { ++asked; }});
    if (c.col == "index_x1000") fresh.register_index(csv.string(), "", "larger_better");  // offered once registered
    const std::string tid = fresh.s_add_table(c.col);
    // The table was made on the raw column first, so for horse_weight one database request has
    // already gone out. The transform then brings its five fixed bands without asking again, which
    // is why asked is 1 in those cases.
    if (!c.transform.is_null()) fresh.s_set_transform(tid, c.transform);
    EXPECT_EQ(rows_of(fresh, tid), c.rows);
    EXPECT_EQ(asked, c.asked);
    // Bands put in by a preset carry the applied mark: no note while the raw request is still pending.
    EXPECT_FALSE(preset_note(fresh, tid));
  }
}

TEST_F(RequestsTest, CategoryAndBoolTablesGetFlatPoints) {
  const std::string cat = s.s_add_table("sex");
  const ordered_json set = table(s, cat);
  ASSERT_FALSE(set["candidates"].empty());
  // There is one row for each candidate, up to 20.
  EXPECT_EQ(set["rows"].size(), std::min<std::size_t>(set["candidates"].size(), 20));
  EXPECT_EQ(set["rows"][0]["points_text"], "3");
  EXPECT_EQ(set["else_points"], "3");

  const std::string flag = s.s_add_table("is_stable_change_first");
  const auto points = [&] {
    std::vector<std::string> out;
    const ordered_json rows = table(s, flag)["rows"];
    for (const ordered_json& row : rows) out.push_back(row["points_text"]);
    return out;
  };
  EXPECT_EQ(points(), (std::vector<std::string>{"3", "3"}));
  const std::string s1 = table(s, flag)["rows"][0]["rid"];
  const std::string s2 = table(s, flag)["rows"][1]["rid"];
  s.s_band_set_text(flag, s1, "points", "2");
  s.s_band_set_text(flag, s2, "points", "");
  // Switching to the column the table already has runs the preset step again and keeps the rows,
  // so s1 can be used once more below.
  s.s_switch_column(flag, "is_stable_change_first");  // the preset is tried again
  EXPECT_EQ(points(), (std::vector<std::string>{"2", ""}));  // typed points are never overwritten
  // A blank counts as not typed. With both rows blank the preset may fill the table, whereas one
  // typed "2" before was enough to hold it back for both rows.
  s.s_band_set_text(flag, s1, "points", " ");
  s.s_switch_column(flag, "is_stable_change_first");
  EXPECT_EQ(points(), (std::vector<std::string>{"3", "3"}));
}

TEST_F(RequestsTest, PresetAfterTheUserTypedABandIsDroppedWithTheDirtyFlagKept) {
  // Both starting values are tried because a refused answer must neither set the flag nor clear
  // it.
  for (const bool dirty : {false, true}) {
    SCOPED_TRACE(dirty);
    Session fresh;
    attach(fresh);
    const std::string tid = fresh.s_add_table("horse_weight");
    // One band in the table is enough to refuse the preset. Otherwise the answer would replace or
    // mix with what the user typed while waiting.
    const std::string rid = fresh.s_band_add(tid);  // typed before the answer came
    fresh.s_band_set_text(tid, rid, "lo", "1");
    fresh.s_band_set_text(tid, rid, "hi", "2");
    fresh.s_band_set_text(tid, rid, "points", "3");
    if (!dirty) {
      ASSERT_TRUE(fresh.save("帯あり")["ok"]);
    }
    EXPECT_EQ(fresh.current().dirty, dirty);
    EXPECT_FALSE(fresh.s_apply_preset(tid, presets_asked.back().token, bands(2)));
    EXPECT_EQ(rows_of(fresh, tid), 1u);
    EXPECT_EQ(fresh.current().dirty, dirty);
  }
}

TEST_F(RequestsTest, PresetAnswersThatDoNotMatchAreDroppedAndUseTheirToken) {
  attach();
  const std::string tid = s.s_add_table("horse_weight");
  // A second table with its own request, there to be the wrong target for an answer meant for the
  // first one.
  const std::string other = s.s_add_table("prev_finish_pos");
  // Filled by ask only. The case with the unknown token asks for nothing, so it stays empty there
  // and the second check is skipped.
  std::optional<std::int64_t> token;
  // A new request for the table, on a clean edit.
  const auto ask = [&] {
    // Switching to the same column issues a new request with a new token, which each case needs
    // because the previous answer used up its own. The save afterwards makes any change to the
    // dirty flag visible.
    s.s_switch_column(tid, "horse_weight");
    EXPECT_TRUE(s.save("答え合わせ")["ok"]);
    token = presets_asked.back().token;
    return *token;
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
    token.reset();
    EXPECT_FALSE(c.answer());
    EXPECT_EQ(rows_of(s, tid), 0u);
    EXPECT_EQ(rows_of(s, other), 0u);
    EXPECT_FALSE(s.current().dirty);
    // The answer used its token: a good answer with it is dropped too.
    if (token) {
      // These bands would be acceptable in themselves, so the refusal can only come from the used
      // token. This holds after the answer for the other table as well.
      EXPECT_FALSE(s.s_apply_preset(tid, *token, bands(2)));
    }
    EXPECT_EQ(rows_of(s, tid), 0u);
  }
}

TEST_F(RequestsTest, ColumnSwitchOrTransformWhilePendingFailsTheLateAnswer) {
  attach();
  const std::string tid = s.s_add_table("horse_weight");
  // The table now waits for token 2. The answer to token 1 holds bands for weights, which would be
  // meaningless on the new column.
  s.s_switch_column(tid, "prev_finish_pos");
  ASSERT_EQ(presets_asked.size(), 2u);
  EXPECT_EQ(presets_asked[1].token, 2);
  EXPECT_FALSE(s.s_apply_preset(tid, 1, bands(2)));  // column check
  s.s_set_transform(tid, json{{"kind", "rank"}, {"order", "desc"}}, true);
  // A copy taken before the loop, since removing bands changes the table being read.
  const ordered_json rank_rows = table(s, tid)["rows"];
  // The transform put in its fixed bands. They are removed so that the next refusal cannot come
  // from the table having rows, leaving the changed transform as the reason.
  for (const ordered_json& row : rank_rows) s.s_band_remove(tid, row["rid"]);
  EXPECT_FALSE(s.s_apply_preset(tid, 2, bands(2)));  // transform check
  EXPECT_EQ(rows_of(s, tid), 0u);
}

TEST_F(RequestsTest, ASwitchToACategoryColumnWaitsForNoPresetAnyMore) {
  attach();
  const std::string tid = s.s_add_table("horse_weight");
  ASSERT_TRUE(preset_note(s, tid));
  s.s_switch_column(tid, "sex", true);
  const std::string rid = table(s, tid)["rows"][0]["rid"];
  s.s_band_set_text(tid, rid, "points", "5");
  // Token 1 was not answered, yet the note is gone: the new column has its points already, so the
  // table must not claim to be waiting.
  EXPECT_FALSE(preset_note(s, tid));
  EXPECT_FALSE(s.s_apply_preset(tid, 1, bands(2)));
  EXPECT_EQ(table(s, tid)["kind"], "set");
}

TEST_F(RequestsTest, DroppedTablesAndFailedCallsLeaveNothingPending) {
  attach();
  const std::string tid = s.s_add_table("horse_weight");
  s.s_remove_table(tid);
  // The answer comes for a table that no longer exists and must be dropped without an error.
  EXPECT_FALSE(s.s_apply_preset(tid, 1, bands(1)));
  fail_calls = true;
  // The table is still made when the callback throws. No note appears, because no answer will come
  // for a call that was not accepted.
  const std::string again = s.s_add_table("prev_finish_pos");
  EXPECT_FALSE(preset_note(s, again));
  fail_calls = false;

  // New models start their table ids again: nothing pending may reach them.
  const json saved = [&] {
    Session x;
    return x.save("空")["ok"] == true ? x.current().doc : json();
  }();
  ASSERT_TRUE(saved.is_object());
  const std::vector<std::pair<const char*, std::function<void(Session&)>>> fresh_models = {
      {"new", [](Session& x) { x.new_rule(); }},
      {"open", [&](Session& x) { x.open_document(saved); }},
  };
  for (const auto& [what, renew] : fresh_models) {
    SCOPED_TRACE(what);
    Session x;
    attach(x);
    const std::string first = x.s_add_table("horse_weight");
    const std::int64_t token = presets_asked.back().token;
    renew(x);
    // With its own request failing, the new table has nothing pending, so the old token is the
    // only one that could reach it.
    fail_calls = true;  // the new table asks nothing of its own
    const std::string same = x.s_add_table("horse_weight");
    fail_calls = false;
    // The case depends on the ids being equal. With different ids the answer would be refused for
    // its unknown table and would prove nothing about the pending request.
    ASSERT_EQ(same, first);
    EXPECT_FALSE(x.s_apply_preset(same, token, bands(2)));
    EXPECT_EQ(rows_of(x, same), 0u);
  }
}

// --- Per-value statistics -------------------------------------------------------------

// A stage-2 row on horse_weight between 400 and 500, as the popup opens on it.
std::string weight_row(Session& s, std::optional<std::string> parent = std::nullopt) {
  const std::string nid = condition(s, "horse_weight", "between", parent);
  s.f_set_text(nid, "lo", "400");
  s.f_set_text(nid, "hi", "500");
  return nid;
}

const json SPAN = json::array({"2020-01-01", "2020-12-31"});

TEST_F(RequestsTest, PopupRowsThatMayNotOpenAreRefused) {
  const std::string ok = weight_row(s);
  EXPECT_TRUE(s.snapshot()["nodes"][0]["factor_ok"]);
  // The top group has no row of its own in the list, so its id is read from the parent of the
  // first node.
  const std::string root = s.snapshot()["nodes"][0]["parent"];
  const std::string eq = condition(s, "horse_weight", "eq");
  const std::string odds = condition(s, "fukusho_odds_low_x10", "between");
  const std::string sex_in = condition(s, "sex", "in");
  // The four refusals have different grounds: the comparison, the odds column, a group in place of
  // a condition, and an id that does not exist. The message names the row in each case.
  for (const std::string& nid : {eq, odds, root, std::string("n404")}) {
    SCOPED_TRACE(nid);
    EXPECT_EQ(refusal([&] { s.factor_request(nid, "p1", SPAN); }),
              "UI_BAD_FIELD: 値ごとの成績を出せない行: '" + nid + "'");
  }
  // No callback is attached, so these calls get an "unavailable" answer. That is a normal answer
  // and must not throw.
  EXPECT_NO_THROW(s.factor_request(ok, "p1", SPAN));
  EXPECT_NO_THROW(s.factor_request(sex_in, "p1", SPAN));  // the category form
}

// The popup's fixed filter lines read the stage-1 tree in its canonical
// order (values sorted, the items of a group too), not in the editor's.
TEST_F(RequestsTest, PopupFilterLinesFollowTheCanonicalStage1Tree) {
  const std::string track = s.f_add_condition(std::nullopt, ELEMENT_RACE);
  s.f_set_column(track, "track_kind", ELEMENT_RACE);
  s.f_set_cmp(track, "in", ELEMENT_RACE);
  s.f_set_text(track, "values", "shiba, dirt", ELEMENT_RACE);
  const std::string group = s.f_add_group(std::nullopt, ELEMENT_RACE);
  // The higher range is added first and the list above has shiba before dirt, so lines in the
  // editor's order would fail the checks below.
  for (const auto& [lo, hi] : {std::pair("1800", "2000"), std::pair("1200", "1400")}) {
    const std::string nid = s.f_add_condition(group, ELEMENT_RACE);  // distance
    s.f_set_text(nid, "lo", lo, ELEMENT_RACE);
    s.f_set_text(nid, "hi", hi, ELEMENT_RACE);
  }
  const std::string nid = weight_row(s);
  const ordered_json filters = s.factor_request(nid, "p1", SPAN)["payload"]["filters"];  // no callback
  EXPECT_EQ(filters["track"], ordered_json({"ダート", "芝"}));
  EXPECT_EQ(filters["distance"], ordered_json({"1200〜1400", "1800〜2000"}));
  // Track and distance have lines of their own, so no condition is left to be counted as other.
  EXPECT_EQ(filters["other"], 0);
}

TEST_F(RequestsTest, UnavailableReasonsComeInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(Session&)> setup;
    json span;
    bool provider;
    std::string text;
  };
  // Another stage-2 row whose value is no UTF-8 text: the rule cannot be
  // written into elements.
  const auto unwritable = [](Session& x) { x.f_set_text(condition(x, "sex", "eq"), "value", "\xff"); };
  // Where a case says "before", it also has the later fault, so its text proves which check comes
  // first. The order is the stage-1 error, the span, a rule that cannot be assembled, and last the
  // missing callback.
  const std::vector<Case> cases = {
      {"stage 1 has an error (before a missing span)",
       [](Session& x) { x.f_add_condition(std::nullopt, ELEMENT_RACE); }, nullptr, true, "ルールの①を直すと使えます"},
      {"no span (before an incomplete rule)", unwritable, nullptr, true, "ルールの①の開催日を範囲で入れると使えます"},
      {"an empty date", [](Session&) {}, json::array({"2020-01-01", ""}), true,
       "ルールの①の開催日を範囲で入れると使えます"},
      {"the rule cannot be assembled (before a missing callback)", unwritable, SPAN, false,
       "ルールを組み立てられる状態で使えます"},
      {"no callback", [](Session&) {}, SPAN, false, "材料を作れませんでした"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session fresh;
    // This callback fails the test when it is called: an unavailable answer must not start any
    // work.
    if (c.provider) fresh.attach_providers({.factor = [](const FactorRequest&) { ADD_FAILURE(); }});
    const std::string nid = weight_row(fresh);
    c.setup(fresh);
    // Taken after the setup, whose edits may set the flag themselves. The request must leave it as
    // it finds it.
    const bool dirty = fresh.current().dirty;
    const ordered_json answer = fresh.factor_request(nid, "p7", c.span);
    // Being unavailable is told through the state and not as an error, so "ok" stays true.
    EXPECT_TRUE(answer["ok"]);
    EXPECT_EQ(answer["state"], "unavailable");
    const ordered_json& payload = answer["payload"];
    EXPECT_EQ(payload["type"], "factor_unavailable");
    EXPECT_EQ(payload["token"], "p7");
    EXPECT_EQ(payload["text"], c.text);
    EXPECT_FALSE(payload.contains("others"));
    EXPECT_FALSE(payload["words"].contains("rate"));
    EXPECT_EQ(fresh.current().dirty, dirty);
  }
}

TEST_F(RequestsTest, PopupRequestCarriesTheRowAndTheOtherConditions) {
  std::vector<FactorRequest> asked;
  s.attach_providers({.factor = [&](const FactorRequest& r) { asked.push_back(r); }});
  race_distance(s, "1200", "1600");
  const std::string nid = weight_row(s);
  const std::string other = condition(s, "prev_finish_pos", "between");
  s.f_set_text(other, "lo", "1");
  s.f_set_text(other, "hi", "3");
  // Saved first, so that the check at the end can show that asking for statistics is no edit.
  ASSERT_TRUE(s.save("ポップアップ")["ok"]);

  ordered_json answer = s.factor_request(nid, 9, SPAN);
  EXPECT_EQ(answer["state"], "computing");
  EXPECT_EQ(answer["payload"]["text"], "計算中…");
  EXPECT_EQ(answer["payload"]["filters"]["distance"], ordered_json::array({"1200〜1600"}));
  EXPECT_EQ(answer["payload"]["others"]["state"], "applied");
  EXPECT_EQ(answer["payload"]["others"]["text"], "②のほかの条件1件を掛けています");
  ASSERT_EQ(asked.size(), 1u);
  // A copy and not a reference, because later requests are appended to the vector and may move its
  // elements.
  const FactorRequest request = asked[0];
  EXPECT_EQ(request.token, 9);
  EXPECT_EQ(request.col, "horse_weight");
  EXPECT_EQ(request.span, std::make_pair(std::string("2020-01-01"), std::string("2020-12-31")));
  EXPECT_EQ(request.lo_text, "400");
  EXPECT_NE(request.race_sql.find("t.race_id AS race_id"), std::string::npos);
  // The stage-1 texts "1200" and "1600" arrive as numbers bound to the query.
  EXPECT_EQ(request.race_params, json::array({1200, 1600}));
  EXPECT_EQ(request.refs.filter, (std::vector<std::string>{"horse_weight", "prev_finish_pos"}));
  EXPECT_EQ(request.oos.holdout_pct, engine::DEFAULT_OOS_PCT);
  EXPECT_TRUE(request.others.apply);
  EXPECT_TRUE(request.others.applies());
  EXPECT_EQ(request.others.judged.n, 1);
  EXPECT_FALSE(request.others.reads_workouts);
  ASSERT_TRUE(request.others.rule);
  // The weight row was added first but is not the first item here: the row the popup is about is
  // taken out, and only the other conditions are applied.
  EXPECT_EQ((*request.others.rule)["elements"]["filter"]["items"][0]["col"], "prev_finish_pos");
  EXPECT_EQ(request.training, engine::TrainingParams{});
  EXPECT_FALSE(request.category);
  EXPECT_FALSE(request.within_race);
  // Asking again with the same inputs gives the same payload and key but still calls the provider;
  // the session itself does not hold requests back.
  EXPECT_EQ(s.factor_request(nid, 9, SPAN)["payload"], answer["payload"]);
  EXPECT_EQ(asked[1].key, request.key);  // equal inputs, equal keys

  // The last argument switches the other conditions off. The result is then a different set of
  // numbers, so the key must differ.
  s.factor_request(nid, 10, SPAN, false);
  EXPECT_EQ(asked.back().others.judged.state, "not_applied");
  EXPECT_FALSE(asked.back().others.applies());
  EXPECT_NE(asked.back().key, request.key);
  // Other workout parameters name other numbers only for a workout column.
  s.factor_request(nid, 11, SPAN, nullptr, engine::TrainingParams{{6, 135}, {5, 135}});
  // Token 11 in place of 9 leaves the key as it was, so the key stands for the inputs of the
  // calculation and not for the popup that asked.
  EXPECT_EQ(asked.back().key, request.key);
  EXPECT_EQ(asked.back().training, (engine::TrainingParams{{6, 135}, {5, 135}}));
  EXPECT_FALSE(s.current().dirty);
}

// The answer finds its popup by an integer token: with any other the call
// fails as when no source takes the request, and nothing is asked.
TEST_F(RequestsTest, APopupTokenThatIsNoIntegerAsksForNothing) {
  std::vector<FactorRequest> asked;
  s.attach_providers({.factor = [&](const FactorRequest& r) { asked.push_back(r); }});
  const std::string nid = weight_row(s);
  // Unlike the token of a remain answer, text is refused here even when it holds digits. The last
  // value is one above the largest signed 64-bit integer.
  for (const json& token : {json("7"), json(true), json(1.5), json(nullptr), json(std::uint64_t(1) << 63)}) {
    SCOPED_TRACE(token.dump());
    EXPECT_THROW(s.factor_request(nid, token, SPAN), common::LookupError);
  }
  EXPECT_TRUE(asked.empty());
  // A negative integer is a valid token and reaches the provider unchanged.
  EXPECT_EQ(s.factor_request(nid, -3, SPAN)["state"], "computing");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].token, -3);
}

TEST_F(RequestsTest, OtherConditionsAreJudgedAndStillAskedForWithoutThem) {
  struct Case {
    const char* what;
    std::function<std::string(Session&)> setup;  // returns the popup's row
    std::string state, reason;
    int n;
  };
  const auto other = [](Session& x, std::optional<std::string> parent, const std::string& col) {
    const std::string nid = condition(x, col, "between", parent);
    x.f_set_text(nid, "lo", "1");
    x.f_set_text(nid, "hi", "3");
  };
  const std::vector<Case> cases = {
      {"no other condition", [](Session& x) { return weight_row(x); }, "none", "", 0},
      {"inside an OR group with another condition",
       [&](Session& x) {
         // In "this row or that one" the other condition cannot be applied separately to the rows
         // being counted, so it is judged "or" and left out.
         const std::string group = x.f_add_group();
         const std::string nid = weight_row(x, group);
         other(x, group, "prev_finish_pos");
         return nid;
       },
       "unavailable", "or", 1},
      {"an OR group holding only this row counts as AND",
       [&](Session& x) {
         // The second condition goes outside the group. With one member the OR has no alternative,
         // so the condition outside can be applied as usual.
         const std::string group = x.f_add_group();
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
    std::vector<FactorRequest> asked;
    fresh.attach_providers({.factor = [&](const FactorRequest& r) { asked.push_back(r); }});
    const std::string nid = c.setup(fresh);
    const ordered_json answer = fresh.factor_request(nid, 1, SPAN);
    // Whatever the judgement, the request goes out. Where the others cannot be applied, the popup
    // gets the numbers without them instead of nothing.
    EXPECT_EQ(answer["state"], "computing");
    const ordered_json& view = answer["payload"]["others"];
    EXPECT_EQ(view["state"], c.state);
    EXPECT_EQ(view["reason"], c.reason);
    EXPECT_EQ(view["n"], c.n);
    EXPECT_EQ(view["can_apply"], c.state == "applied");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].others.applies(), c.state == "applied");
    EXPECT_EQ(asked[0].others.judged.state, c.state);
  }
}

TEST_F(RequestsTest, CategoryPopupCarriesThePick) {
  std::vector<FactorRequest> asked;
  s.attach_providers({.factor = [&](const FactorRequest& r) { asked.push_back(r); }});
  const std::string nid = condition(s, "sex", "in");
  // Both kinds of comma separate values and the 2 is given twice. The typed order without the
  // repeat, 2 then 1, becomes initial; the sorted pick is 1, 2, and the text to apply is "1,2".
  // The undo keeps the text exactly as typed.
  s.f_set_text(nid, "values", "2, 1、2");
  s.factor_request(nid, 1, SPAN);
  // A pick given by the page takes the place of the row's own values: 9 and 1 become "1", "9"
  // after sorting.
  s.factor_request(nid, 2, SPAN, nullptr, {}, json::array({"9", "1"}));
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(asked[0].category && asked[1].category);
  // The reference stays valid because nothing is added to the vector after this point.
  const FactorCategory& first = *asked[0].category;
  EXPECT_EQ(first.cmp, "in");
  EXPECT_EQ(first.initial, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(first.pick, (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(first.apply);
  EXPECT_EQ(first.apply->field, "values");
  EXPECT_EQ(first.apply->text, "1,2");
  EXPECT_EQ(first.undo.field, "values");
  EXPECT_EQ(first.undo.text, "2, 1、2");
  EXPECT_EQ(asked[1].category->pick, (std::vector<std::string>{"1", "9"}));
  // The other conditions none: the key without them is the request's own.
  EXPECT_EQ(first.key_skip, asked[0].key);
}

// --- Page operations ---------------------------------------------------------------

TEST_F(RequestsTest, PageOperationsCarryTheAnswers) {
  attach();
  ordered_json answer = edit_ops::edit_op(s, "race_remain", json::object());
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  answer = edit_ops::edit_op(s, "race_apply_remain", {{"token", remains.back().token}, {"count", 12}});
  EXPECT_EQ(answer["snapshot"]["race"]["remain"]["count"], 12);
  answer = edit_ops::edit_op(s, "score_add_table", {{"col", "horse_weight"}});
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  const std::string tid = answer["snapshot"]["score"]["tables"][0]["tid"];
  // Token 1 is right although the remain request above also had token 1: the two kinds of request
  // are numbered separately.
  answer = edit_ops::edit_op(s, "score_apply_preset", {{"tid", tid}, {"token", 1}, {"bands", bands(2)}});
  ASSERT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["snapshot"]["score"]["tables"][0]["rows"].size(), 2u);
  EXPECT_TRUE(answer["snapshot"]["dirty"]);
}

}  // namespace
}  // namespace trv::screens::edit_session
