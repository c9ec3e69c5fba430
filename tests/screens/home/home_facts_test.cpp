// The home facts: their full shape, the home state, staleness, the JV-Link
// status and settings texts, and the display helpers.
#include "screens/home/home_facts.hpp"

#include <gtest/gtest.h>

#include "screens/shared/wording.hpp"

namespace {

using namespace trv::screens::home;
using trv::common::json;
namespace w = trv::screens::wording;

// The smallest record that counts as a filled database: a size and more than zero races.
json fresh_db() { return {{"size_bytes", 4096}, {"n_races", 10}}; }
// Days may be null, meaning not measured. An entry in `open` is a date whose results are still
// unconfirmed.
json staleness(json days, json open = json::array()) { return {{"stale_days", days}, {"unconfirmed_dates", open}}; }

TEST(HomeFacts, NormalizeGivesTheNineteenKeys) {
  // One input per rule: a number where a truth value belongs, a list entry that is not an object,
  // and a key that is not a fact.
  const json f = normalize_facts(json{{"building", 1}, {"errors", json::array({{{"identifier", "X"}}, 5})}, {"extra", 1}});
  // Equal size plus each key being present means that "extra" was dropped and the absent facts
  // were filled in.
  EXPECT_EQ(f.size(), FACT_KEYS.size());
  for (std::string_view key : FACT_KEYS) EXPECT_TRUE(f.contains(key)) << key;
  EXPECT_EQ(f["building"], true);
  EXPECT_EQ(f["jvlink"], json({{"status", "unknown"}}));
  // The bare 5 is removed while the object beside it is kept, so code that reads the errors can
  // count on objects.
  EXPECT_EQ(f["errors"].size(), 1u);
  EXPECT_TRUE(f["last_job"].is_null());
  // Input that is not an object yields the full default shape, not an exception.
  EXPECT_EQ(normalize_facts("text").size(), FACT_KEYS.size());
}

// Some rows satisfy several conditions at once, and these fix the precedence. Missing JV-Link
// together with a failed runtime gives S0, and a failed runtime beats a filled database (S0b). Up
// to 10 stale days still count as fresh, 11 do not. One unconfirmed date makes the data stale even
// at 1 day. A jv32 record without "ok", or an unrecognised JV-Link status, does not block the
// fresh state.
TEST(HomeFacts, StatesInTheirOrder) {
  struct Case {
    json facts;
    const char* state;
  } cases[] = {
      {json::object(), "S1"},
      {{{"building", true}}, "S2"},
      {{{"jvlink", {{"com", false}, {"installed", false}}}, {"jv32", {{"ok", false}}}}, "S0"},
      {{{"jv32", {{"ok", false}}}, {"db", fresh_db()}}, "S0b"},
      {{{"jv32", {{"path", "x"}}}, {"db", fresh_db()}, {"staleness", staleness(3)}}, "S4"},
      {{{"jvlink", {{"status", "bogus"}}}, {"db", fresh_db()}, {"staleness", staleness(10)}}, "S4"},
      {{{"db", fresh_db()}, {"staleness", staleness(11)}}, "S3"},
      {{{"db", fresh_db()}, {"staleness", staleness(nullptr)}}, "S3"},
      {{{"db", fresh_db()}, {"staleness", staleness(1, json::array({{{"date", "2024-05-05"}}}))}}, "S3"},
      {{{"db", fresh_db()}}, "S3"},  // no staleness measured: never fresh
  };
  for (const Case& c : cases) EXPECT_EQ(home_state(c.facts), c.state) << c.facts.dump();
}

TEST(HomeFacts, JvLinkStatusAndMessages) {
  // The measured flags are read before the status text: installed = true wins over com = false,
  // and com = false wins over a status that says "present".
  EXPECT_EQ(jvlink_status({{"com", false}, {"installed", true}}), "present");
  EXPECT_EQ(jvlink_status({{"status", "present"}, {"com", false}}), "missing");
  EXPECT_EQ(jvlink_status({{"status", "other"}}), "unknown");
  EXPECT_EQ(jvlink_status(nullptr), "unknown");
  // Surrounding spaces go, and so does a closing full-width bracket of the form "identifier:
  // detail", which is technical text the user doesn't need.
  EXPECT_EQ(jvlink_message_text({{"message", " 呼べません（OSError: no such file）  "}}), "呼べません");
  // Brackets stay when the part before the colon is not an ASCII identifier. Here it is a Japanese
  // word, and in the next check it starts with a digit.
  EXPECT_EQ(jvlink_message_text({{"message", "呼べません（エラー: x）"}}), "呼べません（エラー: x）");
  EXPECT_EQ(jvlink_message_text({{"message", "呼べません（1abc: x）"}}), "呼べません（1abc: x）");
  EXPECT_EQ(jvlink_message_text(json::object()), "");
}

// ok = true is not enough: a failing init_rc turns it into a failure and supplies the number in
// the message. Return code -100 has a note of its own, while a code that is absent or not a number
// is shown as a dash. An identifier sent by the helper is kept, with its message stripped of the
// bracketed detail.
TEST(HomeFacts, SettingsDialogResults) {
  struct Case {
    json raw;
    bool ok;
    std::string identifier, message;
  } cases[] = {
      {{{"ok", true}, {"rc", 0}}, true, "", ""},
      {{{"ok", true}}, true, "", ""},
      {{{"ok", true}, {"init_rc", -1}}, false, "JV_SETTINGS_FAILED", "JV-Link の設定画面を開けませんでした（エラー番号 -1）。"},
      {{{"ok", false}, {"rc", -100}}, false, "JV_SETTINGS_FAILED", std::string(w::JV_SETTINGS_RC_NOTES[0].text)},
      {{{"ok", false}, {"rc", "x"}}, false, "JV_SETTINGS_FAILED", "JV-Link の設定画面を開けませんでした（エラー番号 —）。"},
      {{{"ok", false}, {"com", false}}, false, "JV_SETTINGS_NO_COM", std::string(w::JV_SETTINGS_NO_COM_NOTE)},
      {{{"status", "unknown"}, {"identifier", "UI_JV_HELPER_NO_JSON"}, {"message", "読めません（ValueError: x）"}},
       false, "UI_JV_HELPER_NO_JSON", "読めません"},
      {{{"status", "unknown"}}, false, "JV_SETTINGS_FAILED", "JV-Link の設定画面を開けませんでした（エラー番号 —）。"},
  };
  for (const Case& c : cases) {
    const SettingsResult r = jv_settings_result(c.raw);
    EXPECT_EQ(r.ok, c.ok) << c.raw.dump();
    EXPECT_EQ(r.identifier, c.identifier) << c.raw.dump();
    EXPECT_EQ(r.message, c.message) << c.raw.dump();
  }
}

TEST(HomeFacts, SettingsButtonBlocksAndKeyOffer) {
  // A running back-test does not block the settings button; an empty string means there is no
  // obstacle.
  EXPECT_EQ(jv_settings_block(normalize_facts({{"running", true}})), "");
  // With two obstacles at once the fetch is the one reported.
  EXPECT_EQ(jv_settings_block(normalize_facts({{"fetching", true}, {"jv_settings_open", true}})), w::HOME_BUSY_FETCHING_NOTE);
  EXPECT_EQ(jv_settings_block(normalize_facts({{"jv_detect_running", true}})), w::HOME_BUSY_JV_DETECT_NOTE);
  const auto offer = jv_key_offer(normalize_facts({{"last_job", {{"identifier", "jv_key"}}}, {"building", true}}));
  // The offer stays visible during a build, but its button is disabled and gives the reason.
  // Whether to offer and whether to enable are decided separately.
  EXPECT_EQ(offer["offer"], true);
  EXPECT_EQ(offer["buttons"][0]["enabled"], false);
  EXPECT_EQ(offer["buttons"][0]["reason"], w::HOME_BUSY_BUILDING_NOTE);
  // Without the key error the buttons list is empty but still present, so a caller can loop over
  // it unconditionally.
  EXPECT_EQ(jv_key_offer(normalize_facts({{"last_job", {{"identifier", "x"}}}}))["buttons"].size(), 0u);
  EXPECT_EQ(jv_settings_entry(normalize_facts({}))["heading"], w::S6_JVLINK_HEADING);
}

TEST(HomeFacts, DisplayHelpers) {
  // Today is passed in and not read from the clock, which keeps the relative texts and weekdays
  // the same on any day the test runs.
  const json today = "2024-05-08";
  EXPECT_EQ(relative_dt("2024-05-08", today), "今日");
  EXPECT_EQ(relative_dt("2024-05-08T09:05:00", today), "今日 09:05");
  EXPECT_EQ(relative_dt("2024-05-07 21:30", today), "昨日（火）21:30");
  EXPECT_EQ(relative_dt("2024-05-07", today), "昨日（火）");
  // A future date gets neither a relative word nor its time.
  EXPECT_EQ(relative_dt("2024-05-09T10:00", today), "2024-05-09（木）");
  EXPECT_EQ(relative_dt("nonsense", today), "—");
  EXPECT_EQ(size_text(0), "0 B");
  // Bytes have no decimal; from 1024 on, each unit shows one.
  EXPECT_EQ(size_text(1023), "1023 B");
  EXPECT_EQ(size_text(1024), "1.0 KB");
  EXPECT_EQ(size_text(1536), "1.5 KB");
  // TB is the largest unit, so 5 × 2^50 bytes appear as 5120 TB. The 64-bit type is needed because
  // the shift would overflow an int.
  EXPECT_EQ(size_text(std::int64_t{5} << 50), "5120.0 TB");
  EXPECT_EQ(size_text(nullptr), "—");
  EXPECT_EQ(count_text(1234567), "1,234,567");
  EXPECT_EQ(count_text(nullptr), "—");
  // The count brought up to today wins over the stored one, which serves as the fallback.
  EXPECT_EQ(stale_days_display({{"stale_days", 3}, {"stale_days_today", 5}}), 5);
  EXPECT_EQ(stale_days_display({{"stale_days", 3}}), 3);
  EXPECT_EQ(stale_days_display(nullptr), std::nullopt);
  // The file path is taken out, so it can't reach the screen through the facts.
  EXPECT_FALSE(db_facts({{"path", "/x"}, {"source", "customer"}}).contains("path"));
}

}  // namespace
