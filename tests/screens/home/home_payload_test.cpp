// The home screen payload over facts of every state.
#include "screens/home/home_payload.hpp"

#include <gtest/gtest.h>

#include "screens/home/home_facts.hpp"
#include "screens/shared/wording.hpp"

namespace {

using namespace trv::screens::home;
using trv::common::json;
using trv::common::ordered_json;
namespace w = trv::screens::wording;

// Base facts for a filled, fresh database with a working runtime, which is state S4. Tests pass in
// just the facts that differ.
json built(json extra = json::object()) {
  json f = {{"jvlink", {{"com", true}}},
            {"jv32", {{"ok", true}}},
            {"db", {{"size_bytes", 1536}, {"n_races", 3449}, {"first_date", "2023-01-05"}, {"last_date", "2024-12-28"},
                    {"carded_last_date", "2024-12-28"}, {"carded_last_races", 24}, {"hanro_first_date", "2023-01-02"},
                    {"hanro_last_date", "2024-12-27"}}},
            {"staleness", {{"confirmed_last_date", "2024-12-28"}, {"stale_days", 3}, {"unconfirmed_dates", json::array()},
                           {"stale_days_today", 3}}},
            {"last_fetch", {{"at", "2024-12-30T10:00:00"}, {"n_records", 1200}}},
            {"today", "2024-12-31"}};
  // update replaces whole top-level entries and doesn't merge nested ones. Passing a staleness
  // with only stale_days therefore also removes confirmed_last_date and the other staleness
  // fields.
  f.update(extra);
  return f;
}

// Finds a button by key, so the checks don't depend on button order. The result refers into the
// list, so the payload has to outlive it.
const ordered_json& button(const ordered_json& list, std::string_view key) {
  for (const auto& b : list)
    if (b["key"] == key) return b;
  throw std::runtime_error("no button");
}

TEST(HomePayload, EmptyFactsAreTheFirstRun) {
  const ordered_json p = view_payload(json::object());
  EXPECT_EQ(p["state"], "S1");
  EXPECT_EQ(p["breadcrumb"], w::HOME_BREADCRUMB_FIRSTRUN);
  for (const auto& c : p["data_card"]["cells"]) {
    const std::string v = c["value"];
    // Without data no cell may contain a digit. An unmeasured count must not look like a real
    // zero.
    EXPECT_EQ(v.find_first_of("0123456789"), std::string::npos) << v;
  }
  EXPECT_EQ(p["data_card"]["cells"].size(), 4u);
  EXPECT_EQ(p["start_card"]["status"], w::HOME_START_NO_DB);
  EXPECT_EQ(p["mask"], false);
  // The mask is reported as unavailable as well as off, since there are no figures to hide.
  EXPECT_EQ(p["mask_available"], false);
  EXPECT_EQ(p["nav"]["dimmed"], true);
  EXPECT_EQ(p["nav"]["dim_reason"], w::HOME_NAV_DIM_NO_DB);
  EXPECT_EQ(p["facts"].size(), FACT_KEYS.size());
  // JV-Link unknown: step 2 waits for step 1.
  EXPECT_EQ(button(p["firstrun"]["steps"][1]["buttons"], "setup_all")["reason"], w::HOME_SETUP_BLOCKED_NOTE);
  // An unknown JV-Link status without a message raises no warning. The last test shows the same
  // status with a message giving "warn".
  EXPECT_EQ(p["firstrun"]["steps"][0]["result_level"], "");
  // The same key set in every state.
  const ordered_json b = view_payload(built());
  // Equal size together with the loop proves that both key sets are identical; the loop alone
  // would miss an extra key in the filled payload.
  ASSERT_EQ(b.size(), p.size());
  for (auto it = p.begin(); it != p.end(); ++it) EXPECT_TRUE(b.contains(it.key()));
}

TEST(HomePayload, BuiltFreshAndMasked) {
  const ordered_json p = view_payload(built());
  EXPECT_EQ(p["state"], "S4");
  const auto& db = p["data_card"]["cells"][0];
  // 1536 bytes are 1.5 × 1024, and the race count gets its thousands separator.
  EXPECT_EQ(db["value"], "3,449レース（1.5 KB）");
  // Dates in a range are written in full with the weekday, while the fetch time is relative to the
  // `today` fact: 30 December is yesterday as seen from the 31st.
  EXPECT_EQ(db["sub"], "2023-01-05（木） 〜 2024-12-28（土）・最終取込 昨日（月）10:00");
  // The base facts have dates for hanro but none for wood, so one line shows a range and the text
  // for not yet imported.
  EXPECT_EQ(db["sub2"], "調教データ 坂路 2023-01-02（月） 〜 2024-12-27（金）／ウッド まだ取り込んでいません");
  EXPECT_EQ(p["data_card"]["warning"]["text"], w::HOME_FRESH_NOTE);
  // The last fetch counts race data only, and says so.
  EXPECT_EQ(p["data_card"]["cells"][3]["value"], "昨日（月）10:00・レース情報1,200件");
  EXPECT_EQ(p["sidebar_footer"]["value"], "2024-12-30（月）");
  EXPECT_EQ(p["start_card"]["buttons"][0]["enabled"], true);
  EXPECT_FALSE(p["facts"]["db"].contains("path"));

  // The replaced staleness holds only 30 days, which makes the state S3. State and mask are thus
  // independent of each other.
  const ordered_json m = view_payload(built({{"mask", true}, {"staleness", {{"stale_days", 30}}}}));
  EXPECT_EQ(m["state"], "S3");
  EXPECT_EQ(m["mask"], true);
  // The figures are replaced, but the units and the label stay, so the cell still tells what it
  // would show.
  EXPECT_EQ(m["data_card"]["cells"][0]["value"], "＊＊＊レース（＊＊＊）");
  EXPECT_EQ(m["data_card"]["cells"][0]["label"], w::HOME_DB_CELL_LABEL);
  EXPECT_EQ(m["sidebar_footer"]["value"], "＊＊＊");
  // Under the mask the warning text is empty even though the state is S3.
  EXPECT_EQ(m["data_card"]["warning"]["text"], "");
  // Stale without a known confirmed date: the note that says so.
  EXPECT_EQ(view_payload(built({{"staleness", nullptr}}))["data_card"]["warning"]["text"], w::HOME_STALE_UNKNOWN_NOTE);
  // The mask never applies while building.
  EXPECT_EQ(view_payload(built({{"mask", true}, {"building", true}}))["mask"], false);
}

TEST(HomePayload, WhileAnUpdateRuns) {
  // The database is still the fresh one from built(), so each difference below comes from the
  // running fetch and its progress.
  const ordered_json p = view_payload(built({{"fetching", true}, {"progress", {{"percent", 42}}}}));
  EXPECT_EQ(p["sidebar_footer"]["value"], "取込中… 42%");
  // The training line, filled when idle, is blank during the update.
  EXPECT_EQ(p["data_card"]["cells"][0]["sub2"], "");
  // No button of the card may start a second job while one runs, and each gives the same reason.
  for (const auto& b : p["data_card"]["buttons"]) {
    EXPECT_EQ(b["enabled"], false);
    EXPECT_EQ(b["reason"], w::HOME_BUSY_FETCHING_NOTE);
  }
  EXPECT_EQ(p["data_card"]["note"], w::HOME_DIFF_ABORT_NOTE);
  EXPECT_EQ(p["start_card"]["status"], w::HOME_START_UPDATING);
  // A running update can be stopped from the card; an idle card offers no stop.
  ASSERT_EQ(p["data_card"]["abort_buttons"].size(), 1u);
  EXPECT_EQ(button(p["data_card"]["abort_buttons"], "abort")["label"], w::HOME_ABORT_BUTTON);
  EXPECT_EQ(button(p["data_card"]["abort_buttons"], "abort")["enabled"], true);
  EXPECT_TRUE(view_payload(built())["data_card"]["abort_buttons"].empty());
  // The outcome of the import before stands aside while the next one runs.
  const json stopped = {{"ok", false}, {"mode", "setup"}, {"identifier", "UI_MASTER_CANCELLED"}, {"message", "止めました"}};
  EXPECT_EQ(view_payload(built({{"last_job", stopped}}))["notice"]["text"], "止めました");
  for (const char* running : {"fetching", "building"}) {
    const ordered_json n = view_payload(built({{"last_job", stopped}, {running, true}}));
    EXPECT_EQ(n["notice"]["text"], "") << running;
    EXPECT_EQ(n["notice"]["level"], "") << running;
  }
  // Progress without a percent and without a database. percent_known is false so that the screen
  // doesn't show a made-up value; the record count is still formatted, and the unknown elapsed
  // time is a dash.
  const ordered_json b = view_payload({{"building", true}, {"progress", {{"phase", "読み込み中"}, {"records", 12345}}}});
  EXPECT_EQ(b["state"], "S2");
  EXPECT_EQ(b["building"]["percent_known"], false);
  EXPECT_EQ(b["building"]["records"], "12,345");
  EXPECT_EQ(b["building"]["elapsed_text"], "—");
  EXPECT_EQ(b["sidebar_footer"]["value"], "—");
}

// A setup that asked for SLOP and WOOD warns when one of them brought no rows: the first job has
// hanro rows but none for wood. Rows counted as "same" or "changed" are enough, so the second job
// is ok. The dataspec may be a comma-separated text or an array. A diff job without row counts is
// ok too, because finding nothing new is normal there.
TEST(HomePayload, NoticesAndOffers) {
  struct Case {
    json job;
    const char* level;
    // True only for the setup with option 4 and kept_zero. The job with dialog_cancelled set gets
    // no offer, nor does the option 3 job without data, and the notice level stays "ok" in all
    // three.
    bool offer;
  } cases[] = {
      {{{"ok", true}, {"mode", "setup"}, {"message", "m"}, {"dataspec", "RACE,SLOP,WOOD"},
        {"rows_by_table", {{"training_hanro", {{"added", 1}}}}}}, "warn", false},
      {{{"ok", true}, {"mode", "setup"}, {"message", "m"}, {"dataspec", json::array({"SLOP", "WOOD"})},
        {"rows_by_table", {{"training_hanro", {{"same", 5}}}, {"training_wood", {{"changed", 2}}}}}}, "ok", false},
      {{{"ok", true}, {"mode", "diff"}, {"message", "m"}, {"dataspec", "RACE,SLOP,WOOD"}}, "ok", false},
      {{{"ok", true}, {"mode", "setup"}, {"message", "m"}, {"option", 4}, {"kept_zero", true}, {"dataspec", "RACE"}}, "ok", true},
      {{{"ok", true}, {"message", "m"}, {"option", "4"}, {"kept_zero", true}, {"dialog_cancelled", true}}, "ok", false},
      {{{"ok", true}, {"message", "m"}, {"option", 3}, {"no_data", true}}, "ok", false},
      {{{"ok", false}, {"identifier", "jv_key"}}, "warn", false},
  };
  for (const Case& c : cases) {
    // Each job is laid over the same healthy facts, so the level and the offer depend on the job
    // alone.
    const ordered_json p = view_payload(built({{"last_job", c.job}}));
    EXPECT_EQ(p["notice"]["level"], c.level) << c.job.dump();
    EXPECT_EQ(p["offer"]["offer"], c.offer) << c.job.dump();
  }
  const ordered_json key = view_payload(built({{"last_job", {{"ok", false}, {"identifier", "jv_key"}}}}));
  // The job has no message, so the notice falls back to the identifier.
  EXPECT_EQ(key["notice"]["text"], "jv_key");
  // The key offer is separate from the general offer, which is false for this same job in the
  // table above.
  EXPECT_EQ(key["key_offer"]["offer"], true);
}

TEST(HomePayload, ButtonsOfTheDataCardAndFirstRun) {
  // An empty database with a working runtime: training waits for races.
  const ordered_json e = view_payload(built({{"db", {{"size_bytes", 4096}, {"n_races", 0}}}}));
  // Zero races do not block a fetch or a full rebuild, because those are the ways to get races.
  EXPECT_EQ(button(e["data_card"]["buttons"], "fetch")["enabled"], true);
  EXPECT_EQ(button(e["data_card"]["buttons"], "rebuild_all")["enabled"], true);
  EXPECT_EQ(button(e["data_card"]["buttons"], "rebuild_training")["reason"], w::HOME_TRAINING_NEEDS_RACE_NOTE);
  // ... and nothing to back-test yet: not ready, whatever the file's size.
  for (const json& db : {json{{"size_bytes", 4096}, {"n_races", 0}}, json{{"size_bytes", 4096}}}) {
    const ordered_json n = view_payload(built({{"db", db}}));
    EXPECT_EQ(n["start_card"]["status"], w::HOME_START_NO_DB) << db.dump();
    EXPECT_EQ(n["start_card"]["buttons"][0]["enabled"], false) << db.dump();
    EXPECT_EQ(n["start_card"]["buttons"][0]["reason"], w::HOME_NAV_DIM_NO_DB) << db.dump();
  }
  // No runtime: everything stops with the runtime's message.
  const ordered_json r = view_payload(built({{"jv32", {{"ok", false}, {"message", "ないです"}}}}));
  // The database is filled and fresh, yet the missing runtime decides the state.
  EXPECT_EQ(r["state"], "S0b");
  EXPECT_EQ(button(r["data_card"]["buttons"], "fetch")["reason"], "ないです");
  EXPECT_EQ(r["data_card"]["note"], w::HOME_FETCH_BLOCKED_NO_RUNTIME_NOTE);
  // Navigation and the start card need only data that is already stored, so they stay usable
  // without the runtime; only the import buttons stop.
  EXPECT_EQ(r["nav"]["dimmed"], false);
  EXPECT_EQ(r["start_card"]["buttons"][0]["enabled"], true);
  // A back-test blocks the data buttons but not the start card.
  const ordered_json t = view_payload(built({{"running", true}}));
  EXPECT_EQ(button(t["data_card"]["buttons"], "fetch")["reason"], w::HOME_BUSY_RUNNING_NOTE);
  // The start card stays enabled during a back-test, unlike the data buttons, which would change
  // the database under it.
  EXPECT_EQ(t["start_card"]["buttons"][0]["enabled"], true);
  // Detected: step 2 open; an unknown detection with a message warns.
  const ordered_json d = view_payload({{"jvlink", {{"com", true}, {"installed", true}}}});
  // Detection opens the full setup, but training data still waits because there is no database
  // yet.
  EXPECT_EQ(button(d["firstrun"]["steps"][1]["buttons"], "setup_all")["enabled"], true);
  EXPECT_EQ(button(d["firstrun"]["steps"][1]["buttons"], "setup_training")["enabled"], false);
  // Once JV-Link is detected, the button of step 1 is shown as secondary.
  EXPECT_EQ(d["firstrun"]["steps"][0]["buttons"][0]["kind"], "secondary");
  const ordered_json u = view_payload({{"jvlink", {{"status", "unknown"}, {"message", "呼べません"}}}});
  EXPECT_EQ(u["firstrun"]["steps"][0]["result_level"], "warn");
  // Tells whether step 1 already shows the given text. It does for this payload, but not for the
  // filled one below.
  EXPECT_TRUE(jv_settings_note_in_step1(u, "呼べません"));
  EXPECT_FALSE(jv_settings_note_in_step1(view_payload(built()), "呼べません"));
  EXPECT_EQ(u["period_choices"].size(), 4u);
  // The first period choice carries six confirmation entries of its own.
  EXPECT_EQ(u["period_choices"][0]["confirms"].size(), 6u);
}

}  // namespace
