/*
 * Derives what the home screen shows from a JSON record of facts: its state code, the settings
 * button and its outcome, and texts for times, sizes and counts. normalize_facts gives each key a
 * fixed shape, and stale and home_state work on that shape; the settings functions read the raw
 * record through member and truthy. Missing or mistyped values lead to a fallback, often the dash,
 * and jv_settings_block's empty text is what enables the button.
 */
#include "screens/home/home_facts.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "screens/home/home_dates.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::home {

using common::json;
using common::ordered_json;

using common::member;
using common::truthy;

namespace {

std::optional<std::int64_t> int_of(const json& v) {
  if (v.is_number_integer() && !v.is_boolean()) return v.get<std::int64_t>();
  return std::nullopt;
}

bool is_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

// Builds a new object, so keys not named here are dropped. Normalising twice changes nothing,
// which lets home_state hand its normalised facts to stale.
json normalize_facts(const json& facts) {
  json out = json::object();
  const auto record_or = [&](std::string_view key, json fallback) {
    const json& v = member(facts, key);
    return v.is_object() ? v : fallback;
  };
  out["jvlink"] = record_or("jvlink", json{{"status", JV_UNKNOWN}});
  out["jv32"] = record_or("jv32", json::object());
  out["db"] = record_or("db", json::object());
  out["staleness"] = record_or("staleness", nullptr);
  // A limit given in the facts is not carried over; stale compares with DEFAULT_MAX_STALE_DAYS.
  out["max_stale_days"] = nullptr;
  out["last_fetch"] = record_or("last_fetch", json::object());
  const json& setup = member(facts, "setup");
  out["setup"] = setup.is_array() || setup.is_object() ? setup : json();
  // These become real booleans, which home_state relies on when it reads `building` with
  // get<bool>.
  for (const char* key : {"building", "fetching", "running", "fetching_raceday", "jv_settings_open", "jv_detect_running",
                          "mask", "manual_ready"})
    out[key] = truthy(member(facts, key));
  out["progress"] = record_or("progress", json::object());
  out["last_job"] = record_or("last_job", nullptr);
  const json& today = member(facts, "today");
  out["today"] = today.is_string() ? today : json();
  json errors = json::array();
  for (const json& e : member(facts, "errors").is_array() ? member(facts, "errors") : json::array())
    if (e.is_object()) errors.push_back(e);
  out["errors"] = std::move(errors);
  return out;
}

// The keys `com` and `installed` outrank `status`: as soon as one is present, their truth alone
// decides. So `com` false beside a status of JV_PRESENT still gives JV_MISSING.
std::string jvlink_status(const json& jvlink) {
  if (!jvlink.is_object()) return std::string(JV_UNKNOWN);
  if (jvlink.contains("com") || jvlink.contains("installed"))
    return std::string(truthy(member(jvlink, "com")) || truthy(member(jvlink, "installed")) ? JV_PRESENT : JV_MISSING);
  const json& s = member(jvlink, "status");
  if (s.is_string() && (s == JV_UNKNOWN || s == JV_MISSING || s == JV_PRESENT)) return s.get<std::string>();
  return std::string(JV_UNKNOWN);
}

// Cuts a closing bracket of the form （Name: detail） off the message, where Name looks like an
// identifier: "失敗（OSError: timeout）" becomes "失敗". Other brackets stay, such as one without a
// colon and a space or with a name starting with a digit.
std::string jvlink_message_text(const json& jvlink) {
  const json& m = member(jvlink, "message");
  if (!m.is_string()) return "";
  std::string text = common::strip(m.get<std::string>());
  static constexpr std::string_view OPEN = "（", CLOSE = "）";
  if (text.size() >= CLOSE.size() && text.ends_with(CLOSE)) {
    const std::size_t at = text.rfind(OPEN);
    if (at != std::string::npos) {
      const std::string_view inner =
          std::string_view(text).substr(at + OPEN.size(), text.size() - CLOSE.size() - at - OPEN.size());
      const std::size_t colon = inner.find(": ");
      // Empty when there is no ": ", which makes `ident` false.
      const std::string_view name = inner.substr(0, colon == std::string_view::npos ? 0 : colon);
      const bool ident = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                         });
      // `ident` must be tested first: it is true only if the colon was found, so colon + 2 is a
      // valid position.
      if (ident && inner.substr(colon + 2).find(CLOSE) == std::string_view::npos) text = common::rstrip(text.substr(0, at));
    }
  }
  return text;
}

// Without an `ok` key the answer is false, so only an explicit failed check leads to S0b.
bool jv32_missing(const json& jv32) {
  return jv32.is_object() && jv32.contains("ok") && !truthy(jv32["ok"]);
}

// A size of 0 is not null and therefore counts as present.
bool db_missing(const json& db) { return member(db, "size_bytes").is_null(); }

bool stale(const json& facts) {
  const json f = normalize_facts(facts);
  const json& s = f["staleness"];
  if (!s.is_object()) return true;
  const auto days = int_of(member(s, "stale_days"));
  // An unknown age counts as too old, while an age equal to the limit is still fresh. Open days
  // below make the data stale even at age 0.
  const bool too_old = !days || *days > DEFAULT_MAX_STALE_DAYS;
  const json& open = member(s, "unconfirmed_dates");
  return too_old || truthy(open);
}

// The first match wins, so the order matters: a running build shows S2 even while the database is
// still missing, and S3 or S4 is reached only with a database present. An unknown JV-Link status
// does not stop at S0.
std::string home_state(const json& facts) {
  const json f = normalize_facts(facts);
  if (jvlink_status(f["jvlink"]) == JV_MISSING) return "S0";
  if (jv32_missing(f["jv32"])) return "S0b";
  if (f["building"].get<bool>()) return "S2";
  if (db_missing(f["db"])) return "S1";
  return stale(f) ? "S3" : "S4";
}

// Gives the reason of the first busy flag in this order, so with a build and a fetch both set the
// build's note is shown.
std::string jv_settings_block(const json& facts) {
  if (truthy(member(facts, "building"))) return std::string(wording::HOME_BUSY_BUILDING_NOTE);
  if (truthy(member(facts, "fetching"))) return std::string(wording::HOME_BUSY_FETCHING_NOTE);
  if (truthy(member(facts, "fetching_raceday"))) return std::string(wording::OPERATE_RACEDAY_BUSY_JOB_NOTE);
  if (truthy(member(facts, "jv_settings_open"))) return std::string(wording::HOME_BUSY_JV_SETTINGS_NOTE);
  if (truthy(member(facts, "jv_detect_running"))) return std::string(wording::HOME_BUSY_JV_DETECT_NOTE);
  return "";
}

ordered_json jv_settings_button(const std::string& block) {
  return {{"key", "jvlink_settings"}, {"label", wording::HOME_JVLINK_SETTINGS_BUTTON}, {"kind", "secondary"},
          {"enabled", block.empty()}, {"reason", block}};
}

// An offer can carry a disabled button: `offer` depends only on the last job's identifier, the
// button's state on what is running now.
ordered_json jv_key_offer(const json& facts) {
  const json& job = member(facts, "last_job");
  const bool offer = facts.is_object() && job.is_object() && member(job, "identifier") == JV_KEY_IDENTIFIER;
  ordered_json buttons = ordered_json::array();
  if (offer) buttons.push_back(jv_settings_button(jv_settings_block(facts)));
  return {{"offer", offer}, {"title", ""}, {"text", ""}, {"buttons", std::move(buttons)}};
}

ordered_json jv_settings_entry(const json& facts) {
  return {{"heading", wording::S6_JVLINK_HEADING},
          {"note", wording::HOME_STEP1_KEY_NOTE},
          {"buttons", ordered_json::array({jv_settings_button(jv_settings_block(facts))})}};
}

// Sorts the outcome in stages: unknown status without a `com` key, then `com` present but false,
// then success, then the return codes. The later stages rely on the earlier ones having returned.
SettingsResult jv_settings_result(const json& raw) {
  const json& status = member(raw, "status");
  const auto failed_fmt = [](const std::string& rc) {
    return wording::fill(wording::JV_SETTINGS_FAILED_FMT, {{"rc", rc}});
  };
  if (status == JV_UNKNOWN && !(raw.is_object() && raw.contains("com"))) {
    const json& id = member(raw, "identifier");
    std::string message = jvlink_message_text(raw);
    if (message.empty()) message = failed_fmt(std::string(wording::DASH));
    return {false, is_text(id) ? id.get<std::string>() : std::string(JV_SETTINGS_FAILED), message};
  }
  if (raw.is_object() && raw.contains("com") && !truthy(raw["com"]))
    return {false, std::string(JV_SETTINGS_NO_COM), std::string(wording::JV_SETTINGS_NO_COM_NOTE)};
  const auto rc = int_of(member(raw, "rc"));
  const auto init_rc = int_of(member(raw, "init_rc"));
  // An absent code passes, but one that is present must be the integer 0. A text "0" makes int_of
  // give none, which does not equal 0.
  const bool rc_ok = !(raw.is_object() && raw.contains("rc")) || rc == 0;
  const bool init_ok = !(raw.is_object() && raw.contains("init_rc")) || init_rc == 0;
  // `ok` must be the boolean true; a number 1 is not enough.
  if (member(raw, "ok") == true && rc_ok && init_ok) return {true, "", ""};
  if (rc) {
    for (const auto& note : wording::JV_SETTINGS_RC_NOTES)
      if (note.code == *rc) return {false, std::string(JV_SETTINGS_FAILED), std::string(note.text)};
  }
  // rc is shown before init_rc, even when it is 0. With no rc and an init_rc of -1 the text
  // carries -1; with neither it carries the dash.
  std::string code(wording::DASH);
  if (rc) code = std::to_string(*rc);
  else if (init_rc && *init_rc != 0) code = std::to_string(*init_rc);
  return {false, std::string(JV_SETTINGS_FAILED), failed_fmt(code)};
}

// True only when the message equals the first step's result note in state S0 or S1. Each level is
// checked for its shape before it is entered, so an incomplete record gives false.
bool jv_settings_note_in_step1(const ordered_json& home, const std::string& message) {
  if (message.empty() || !home.is_object()) return false;
  const auto state = home.value("state", std::string());
  if (state != "S0" && state != "S1") return false;
  const auto fr = home.find("firstrun");
  if (fr == home.end() || !fr->is_object()) return false;
  const auto steps = fr->find("steps");
  if (steps == fr->end() || !steps->is_array() || steps->empty() || !(*steps)[0].is_object()) return false;
  const auto note = (*steps)[0].find("result_note");
  return note != (*steps)[0].end() && note->is_string() && note->get<std::string>() == message;
}

std::string relative_dt(const json& value, const json& today) {
  const auto d = read_date(value);
  if (!d) return std::string(wording::DASH);
  const common::CivilDate t = facts_today(today);
  const std::string time = d->has_time ? two(d->hour) + ":" + two(d->minute) : "";
  if (d->date == t)
    return d->has_time ? wording::fill(wording::HOME_TODAY_AT_FMT, {{"time", time}}) : std::string(wording::HOME_TODAY_LABEL);
  // Compares day numbers, so 2024-04-30 is yesterday on 2024-05-01. Later dates and those two or
  // more days back fall through to the plain date, without their time.
  if (common::days_from_civil(d->date) + 1 == common::days_from_civil(t)) {
    const std::string wd = weekday_ja(d->date);
    return d->has_time ? wording::fill(wording::HOME_YESTERDAY_AT_FMT, {{"wd", wd}, {"time", time}})
                       : wording::fill(wording::HOME_YESTERDAY_FMT, {{"wd", wd}});
  }
  return wording::fill(wording::HOME_DATE_FMT, {{"date", common::format_iso_date(d->date)}, {"wd", weekday_ja(d->date)}});
}

// Picks the largest unit that fits, then rounds to tenths: 1536 has scale 1024, (1536 * 20 + 1024)
// / 2048 is 15, shown as "1.5 KB". Sizes beyond TB stay in TB.
std::string size_text(const json& n_bytes) {
  const auto n = int_of(n_bytes);
  if (!n) return std::string(wording::DASH);
  static constexpr std::array<std::string_view, 5> UNITS{"B", "KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  // 128 bits are needed because a large 64-bit size times 20 would overflow below.
  __int128 scale = 1;
  while (unit + 1 < UNITS.size() && *n >= scale * 1024) {
    scale *= 1024;
    ++unit;
  }
  // Below 1024 the exact count is shown without a decimal; negative numbers end here too.
  if (unit == 0) return std::to_string(*n) + " B";
  // Tenths of the unit, rounded half up, computed exactly.
  const __int128 tenths = (static_cast<__int128>(*n) * 10 * 2 + scale) / (scale * 2);
  return std::to_string(static_cast<std::int64_t>(tenths / 10)) + "." + std::to_string(static_cast<int>(tenths % 10)) +
         " " + std::string(UNITS[unit]);
}

std::string count_text(const json& n) {
  const auto v = int_of(n);
  return v ? wording::grouped(*v) : std::string(wording::DASH);
}

// `stale_days_today` is preferred for display, whereas stale judges by `stale_days` alone.
std::optional<std::int64_t> stale_days_display(const json& staleness) {
  if (!staleness.is_object()) return std::nullopt;
  if (const auto today = int_of(member(staleness, "stale_days_today"))) return today;
  return int_of(member(staleness, "stale_days"));
}

// Works on a copy, so the caller's record keeps its path; erasing an absent key does nothing.
json db_facts(const json& db) {
  json out = db.is_object() ? db : json::object();
  out.erase("path");
  return out;
}

}  // namespace trv::screens::home
