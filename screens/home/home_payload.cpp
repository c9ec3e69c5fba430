/*
 * Builds the home page's JSON from one facts record, with final texts, button flags and the
 * reasons for blocked buttons. view_payload normalises the record once, derives the home state
 * from it, and hands both to the card builders, which index the facts directly and call
 * get<bool>() and so rely on that normalisation. All cards are built in every state, with empty
 * texts, nulls or empty arrays where nothing applies, so the page meets the same keys whatever the
 * state. Nothing here keeps state between calls. The mask flag is settled in view_payload and
 * passed down, since the page receives the texts already masked.
 */
#include "screens/home/home_payload.hpp"

#include <string>
#include <vector>

#include "common/text.hpp"
#include "screens/home/home_dates.hpp"
#include "screens/home/home_facts.hpp"
#include "screens/home/setup_plan.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::home {

using common::json;
using common::ordered_json;
namespace w = wording;

using common::member;
using common::truthy;

namespace {

// No conversion takes place: a float such as 3.0, decimal text or null gives none, so callers must
// choose their own default.
std::optional<std::int64_t> int_of(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Anything but a string, null included, reads as empty text, so callers test one condition,
// empty(), for both absent and blank.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// An integer as the fetch results may give it: a number or decimal text.
std::optional<std::int64_t> reads_as_int(const json& v) {
  // Used where the same number may arrive as 4 or as " 4 "; both give 4, while "4.0" and "-4" give
  // none because the text must be digits alone.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const std::string t = common::strip(v.get<std::string>());
    // The 18-digit limit keeps the number inside 64 bits, so std::stoll cannot throw for range.
    if (common::is_ascii_digits(t) && t.size() <= 18) return std::stoll(t);
  }
  return std::nullopt;
}

// The words of a data kind list: comma-separated text or a list of texts.
std::vector<std::string> dataspec_words(const json& spec) {
  // Text is split at commas, and blank pieces are dropped: "A, ,B" gives A and B. From a list the
  // non-text entries are skipped.
  std::vector<std::string> out;
  if (spec.is_string()) {
    const std::string s = spec.get<std::string>();
    std::size_t from = 0;
    // The test is <= so that the piece after the last comma is read too. For "A,B" (size 3) the
    // second round starts at 2, finds no comma, takes B up to 3 and sets from to 4, which ends the
    // loop.
    while (from <= s.size()) {
      const std::size_t comma = std::min(s.find(',', from), s.size());
      const std::string word = common::strip(s.substr(from, comma - from));
      if (!word.empty()) out.push_back(word);
      from = comma + 1;
    }
  } else if (spec.is_array()) {
    for (const json& v : spec)
      if (v.is_string()) out.push_back(common::strip(v.get<std::string>()));
  }
  return out;
}

// Whether a planned training kind of a successful set-up imported nothing.
bool training_empty(const json& job) {
  // Goes through the kinds the job planned and answers true at the first training kind whose table
  // has no row record or a zero total. Kinds outside SETUP_TRAINING_TABLES are passed over, so a
  // job that planned no training gives false.
  const json& tables = member(job, "rows_by_table");
  for (const std::string& kind : dataspec_words(member(job, "dataspec"))) {
    for (const auto& kt : SETUP_TRAINING_TABLES) {
      if (kt.kind != kind) continue;
      const json& row = member(tables, kt.table);
      if (!row.is_object()) return true;
      // "same" counts as well, because rows that were already there prove the kind was delivered:
      // added 0, changed 0, same 120 sums to 120 and is not empty.
      std::int64_t sum = 0;
      for (const char* key : {"added", "changed", "same"})
        if (const auto n = int_of(member(row, key))) sum += *n;
      if (sum == 0) return true;
    }
  }
  return false;
}

// The message falls back to the identifier, so a job that gave nothing but an identifier still
// shows something. With neither, level and text stay empty and there is no notice to draw.
ordered_json notice(const json& job) {
  if (!job.is_object()) return {{"level", ""}, {"text", ""}, {"identifier", ""}};
  const std::string identifier = text_of(member(job, "identifier"));
  std::string text = text_of(member(job, "message"));
  if (text.empty()) text = identifier;
  if (text.empty()) return {{"level", ""}, {"text", ""}, {"identifier", identifier}};
  // The comparison is strict: a missing, null or numeric "ok" counts as failure and gives a
  // warning.
  const bool ok = member(job, "ok") == true;
  // A set-up job that succeeded still warns when its training part brought no rows, which its own
  // "ok" does not tell.
  const bool warn = !ok || (member(job, "mode") == SETUP_JOB_MODE && training_empty(job));
  return {{"level", warn ? "warn" : "ok"}, {"text", text}, {"identifier", identifier}};
}

// The order of the tests is the order of precedence: when several jobs run at once, the first
// match gives the one reason shown. The open JV-Link settings dialog counts only with
// `with_settings`, which the data card sets and the start card does not. Empty means nothing is in
// the way.
std::string busy_reason(const json& f, bool with_settings) {
  if (f["building"].get<bool>()) return std::string(w::HOME_BUSY_BUILDING_NOTE);
  if (f["fetching"].get<bool>()) return std::string(w::HOME_BUSY_FETCHING_NOTE);
  if (f["running"].get<bool>()) return std::string(w::HOME_BUSY_RUNNING_NOTE);
  if (f["fetching_raceday"].get<bool>()) return std::string(w::OPERATE_RACEDAY_BUSY_JOB_NOTE);
  if (with_settings && f["jv_settings_open"].get<bool>()) return std::string(w::HOME_BUSY_JV_SETTINGS_NOTE);
  return "";
}

// `shown` must hold each measured text that was filled into value, sub or sub2; a text left out of
// it is not handed to the masking and would stay readable on a masked page.
ordered_json cell(std::string_view key, std::string_view label, std::string value, std::string sub, std::string sub2,
                  bool mask, const std::vector<std::string>& shown) {
  if (mask) {
    // Empty texts and dashes are not handed on as values to hide: a dash tells nothing, and it
    // should go on marking a value that is not known.
    std::vector<json> values;
    for (const std::string& s : shown)
      if (!s.empty() && s != w::DASH) values.emplace_back(s);
    value = w::mask_values(value, values);
    sub = w::mask_values(sub, values);
    sub2 = w::mask_values(sub2, values);
  }
  return {{"key", key}, {"label", label}, {"value", value}, {"sub", sub}, {"sub2", sub2}};
}

// Formats the four cells first, then the warning, the buttons and the note. It also runs in states
// where the page has no database to show, so each value must survive a null member.
ordered_json data_card(const json& f, const std::string& state, bool mask) {
  const json& db = f["db"];
  const json& st = f["staleness"];
  const json& lf = f["last_fetch"];
  const json& today = f["today"];
  const bool fetching = f["fetching"].get<bool>();
  // Two signs of a missing fetch runtime are joined here, the state and the jv32 record itself,
  // because a state other than S0b can hold while the record says it is missing.
  const bool no_runtime = state == "S0b" || jv32_missing(f["jv32"]);

  const std::string n_races = count_text(member(db, "n_races"));
  const std::string size = size_text(member(db, "size_bytes"));
  const std::string first = date_text(member(db, "first_date"));
  const std::string last = date_text(member(db, "last_date"));
  const std::string ingested = relative_dt(member(lf, "at"), today);
  std::vector<std::string> training_dates;
  std::string training;
  // The training line is left empty while a fetch runs, when any error was recorded, or when the
  // race count is not an integer. In those cases a "none" text would claim more than was measured.
  if (!fetching && f["errors"].empty() && int_of(member(db, "n_races"))) {
    std::string spans[2];
    bool any = false;
    const char* kinds[2] = {"hanro", "wood"};
    for (int i = 0; i < 2; ++i) {
      // The member names are put together from the kind, for example "hanro_first_date" and
      // "hanro_last_date".
      const json& a = member(db, std::string(kinds[i]) + "_first_date");
      const json& b = member(db, std::string(kinds[i]) + "_last_date");
      // One readable end is enough to show a span. Both date texts also go to the mask list, or
      // they would remain visible in the sub-line.
      if (read_date(a) || read_date(b)) {
        training_dates.push_back(date_text(a));
        training_dates.push_back(date_text(b));
        spans[i] = w::fill(w::HOME_TRAINING_SPAN_FMT, {{"first", date_text(a)}, {"last", date_text(b)}});
        any = true;
      } else {
        spans[i] = std::string(w::HOME_TRAINING_NONE);
      }
    }
    // If neither kind has a date, one text for both replaces the two-part line instead of saying
    // "none" twice.
    training = any ? w::fill(w::HOME_TRAINING_SUB_FMT, {{"hanro", spans[0]}, {"wood", spans[1]}})
                   : std::string(w::HOME_TRAINING_SUB_NONE);
  }
  // Collects what the database cell shows, for masking. A new value in the cell's formats has to
  // be added here as well.
  std::vector<std::string> db_shown{n_races, size, first, last, ingested};
  db_shown.insert(db_shown.end(), training_dates.begin(), training_dates.end());
  const std::string confirmed = date_text(member(st, "confirmed_last_date"));
  const std::string card_date = date_text(member(db, "carded_last_date"));
  const std::string card_n = count_text(member(db, "carded_last_races"));
  const std::string n_records = count_text(member(lf, "n_records"));

  ordered_json cells = ordered_json::array();
  cells.push_back(cell("db", w::HOME_DB_CELL_LABEL, w::fill(w::HOME_DB_VALUE_FMT, {{"n_races", n_races}, {"size", size}}),
                       w::fill(w::HOME_DB_SUB_FMT, {{"first", first}, {"last", last}, {"ingested", ingested}}), training,
                       mask, db_shown));
  cells.push_back(cell("confirmed", w::HOME_CONFIRMED_CELL_LABEL, w::fill(w::HOME_CONFIRMED_VALUE_FMT, {{"date", confirmed}}),
                       std::string(w::HOME_CONFIRMED_SUB), "", mask, {confirmed}));
  cells.push_back(cell("card", w::HOME_CARD_CELL_LABEL,
                       w::fill(w::HOME_CARD_VALUE_FMT, {{"date", card_date}, {"n_races", card_n}}), "", "", mask,
                       {card_date, card_n}));
  cells.push_back(cell("last_fetch", w::HOME_LAST_FETCH_CELL_LABEL,
                       w::fill(w::HOME_LAST_FETCH_VALUE_FMT, {{"when", ingested}, {"n_records", n_records}}),
                       std::string(state == "S4" ? w::HOME_LAST_FETCH_SUB_LATEST : w::HOME_LAST_FETCH_SUB_WEEKLY), "",
                       mask, {ingested, n_records}));

  // At most one warning is given. S3 gets one here only when no number of stale days can be shown;
  // S0b and S4 have fixed texts, and the other states leave it empty.
  ordered_json warning = {{"level", ""}, {"text", ""}};
  if (state == "S0b") warning = {{"level", "warn"}, {"text", w::HOME_NO_RUNTIME_NOTE}};
  else if (state == "S4") warning = {{"level", "ok"}, {"text", w::HOME_FRESH_NOTE}};
  else if (state == "S3" && !stale_days_display(st)) warning = {{"level", "warn"}, {"text", w::HOME_STALE_UNKNOWN_NOTE}};

  // One reason blocks the fetch button and all rebuild buttons together. A missing runtime comes
  // before a busy job, since waiting would not cure it, and its own message is preferred to the
  // general note.
  std::string blocked;
  if (no_runtime) {
    blocked = text_of(member(f["jv32"], "message"));
    if (blocked.empty()) blocked = std::string(w::HOME_NO_RUNTIME_NOTE);
  } else {
    blocked = busy_reason(f, true);
  }
  // A null or unreadable count is taken as 0, so an unmeasured database does not unlock the
  // training rebuild.
  const bool has_races = int_of(member(db, "n_races")).value_or(0) >= 1;
  ordered_json buttons = ordered_json::array();
  buttons.push_back(make_button("fetch", w::HOME_FETCH_BUTTON, "primary", blocked.empty(), blocked));
  for (std::string_view kind : SETUP_KIND_KEYS) {
    std::string reason = blocked;
    // Training has a further condition, at least one race in the database. It is looked at only
    // when nothing else blocks, so the common reason keeps precedence.
    if (reason.empty() && kind == "training" && !has_races) reason = std::string(w::HOME_TRAINING_NEEDS_RACE_NOTE);
    buttons.push_back(make_button("rebuild_" + std::string(kind), w::HOME_REBUILD_KIND_BUTTONS.at(kind), "secondary",
                                  reason.empty(), reason));
  }
  std::string note;
  if (no_runtime) note = std::string(w::HOME_FETCH_BLOCKED_NO_RUNTIME_NOTE);
  else if (fetching) note = std::string(w::HOME_DIFF_ABORT_NOTE);
  // A running update is stopped as a build is: its child tree, nothing half-written kept.
  ordered_json abort = ordered_json::array();
  if (fetching) abort.push_back(make_button("abort", w::HOME_ABORT_BUTTON, "secondary", true));

  return {{"head", w::HOME_DATA_CARD_HEAD},
          {"cells", std::move(cells)},
          {"warning", std::move(warning)},
          {"buttons", std::move(buttons)},
          {"abort_buttons", std::move(abort)},
          {"note", note},
          {"group_title", w::HOME_REBUILD_GROUP_TITLE},
          {"kind_label", w::HOME_SETUP_KIND_LABEL},
          {"unfinished_note", setup_unfinished(f).line}};
}

// Decides whether a build may start and says why not. For example, S3 with 0 races and no job
// running is not ready and reads as having no database, while S3 during a fetch reads as updating.
ordered_json start_card(const json& f, const std::string& state) {
  // Busy here means building or fetching; another running job or a race-day fetch does not by
  // itself take readiness away.
  const bool busy = f["building"].get<bool>() || f["fetching"].get<bool>();
  // A database file without a confirmed race (a first build stopped early)
  // is not ready, whatever its size.
  const bool has_races = int_of(member(f["db"], "n_races")).value_or(0) >= 1;
  const bool ready = (state == "S0b" || state == "S3" || state == "S4") && !busy && has_races;
  std::string status(ready ? w::HOME_START_READY : w::HOME_START_UPDATING);
  // This second choice overrides the first. The updating text survives only when a build or fetch
  // is running and the state is neither S0 nor S1.
  if (state == "S0" || state == "S1" || (!ready && !busy)) status = std::string(w::HOME_START_NO_DB);
  std::string reason;
  if (!ready) {
    // The no-database note is the fallback when no job explains the block, so a disabled button
    // does not stay without a reason.
    reason = busy_reason(f, false);
    if (reason.empty()) reason = std::string(w::HOME_NAV_DIM_NO_DB);
  }
  return {{"status", status},
          {"status_level", ready ? "ok" : "info"},
          {"buttons", ordered_json::array({make_button("build", w::HOME_BUILD_RULE_BUTTON, "primary", ready, reason)})}};
}

// Gives both set-up steps the same keys, so a step that has no guide or result still carries those
// members.
ordered_json step_record() {
  ordered_json s = ordered_json::object();
  for (const char* key : {"no", "title", "badge", "badge_key", "body", "note", "guide", "ready_head", "result_note",
                          "result_level", "key_note", "url", "kind_label", "kind_note", "buttons"})
    s[key] = "";
  // These two follow the loop because they replace its empty texts: the guide is an object or
  // null, the buttons an array.
  s["guide"] = nullptr;
  s["buttons"] = ordered_json::array();
  return s;
}

}  // namespace

// The result line depends on status and `steps`. An unknown status shows the failure message in
// both uses, with a warning level only if there is a message. Found and missing show their fixed
// lines only when `steps` is true.
ordered_json jvlink_detection(const json& f, bool steps) {
  const std::string status = jvlink_status(f["jvlink"]);
  ordered_json out = ordered_json::object();
  // at() needs an entry for each status jvlink_status can return; a new status must be added to
  // this table and to the result notes.
  out["badge"] = w::HOME_JVLINK_BADGE.at(status);
  out["badge_key"] = status;
  if (status != JV_UNKNOWN && !steps) {
    out["result_note"] = "";
    out["result_level"] = "";
  } else if (status == JV_UNKNOWN) {
    const std::string message = jvlink_message_text(f["jvlink"]);
    out["result_note"] = message;
    out["result_level"] = message.empty() ? "" : "warn";
  } else {
    out["result_note"] = w::HOME_JVLINK_RESULT_NOTES.at(status);
    out["result_level"] = status == JV_PRESENT ? "ok" : "err";
  }
  // A second detection is refused while the settings dialog is open or one is already running; the
  // dialog's reason is the one shown if both hold.
  std::string check_reason;
  if (f["jv_settings_open"].get<bool>()) check_reason = std::string(w::HOME_BUSY_JV_SETTINGS_NOTE);
  else if (f["jv_detect_running"].get<bool>()) check_reason = std::string(w::HOME_BUSY_JV_DETECT_NOTE);
  out["buttons"] = ordered_json::array({make_button("jvlink_recheck", w::HOME_JVLINK_CHECK_BUTTON,
                                                    status == JV_PRESENT ? "secondary" : "primary", check_reason.empty(),
                                                    check_reason)});
  return out;
}

namespace {

// Builds the two set-up steps: the first finds JV-Link, the second starts the import. The second
// stays blocked until the first reports JV-Link as present.
ordered_json firstrun(const json& f) {
  const std::string status = jvlink_status(f["jvlink"]);
  const bool settings_open = f["jv_settings_open"].get<bool>();
  const ordered_json detection = jvlink_detection(f);
  ordered_json one = step_record();
  one["no"] = 1;
  one["title"] = w::HOME_STEP1_TITLE;
  // Badge, result line and check button come from jvlink_detection, so the first step and the
  // settings screen cannot disagree.
  one["badge"] = detection["badge"];
  one["badge_key"] = status;
  one["body"] = w::HOME_STEP1_BODY;
  one["note"] = w::HOME_STEP1_NOTE;
  ordered_json lines = ordered_json::array();
  for (std::string_view line : w::HOME_JVLINK_GUIDE_LINES) lines.push_back(line);
  // The guide is unfolded until JV-Link is found, then folded. Its settings button may be
  // disabled, with the reason from jv_settings_block.
  one["guide"] = {
      {"summary", w::HOME_JVLINK_GUIDE_SUMMARY},
      {"lines", std::move(lines)},
      {"open", status != JV_PRESENT},
      {"url", w::JVLINK_DOWNLOAD_URL},
      {"buttons_download", ordered_json::array({make_button("jvlink_open", w::HOME_JVLINK_LINK_BUTTON, "secondary", true)})},
      {"buttons_settings", ordered_json::array({jv_settings_button(jv_settings_block(f))})},
      {"web_note", w::HOME_JVLINK_GUIDE_WEB_NOTE},
      {"buttons_web", ordered_json::array({make_button("jvlink_guide", w::HOME_JVLINK_GUIDE_BUTTON, "secondary", true)})}};
  one["ready_head"] = w::HOME_JVLINK_READY_HEAD;
  one["result_note"] = detection["result_note"];
  one["result_level"] = detection["result_level"];
  one["key_note"] = w::HOME_STEP1_KEY_NOTE;
  one["buttons"] = detection["buttons"];

  ordered_json two = step_record();
  two["no"] = 2;
  two["title"] = w::HOME_STEP2_TITLE;
  two["body"] = w::HOME_STEP2_BODY;
  two["kind_label"] = w::HOME_SETUP_KIND_LABEL;
  two["kind_note"] = w::HOME_SETUP_KIND_NOTE;
  // The missing JV-Link is named before the open dialog, because closing the dialog alone would
  // not free the buttons.
  std::string blocked;
  if (status != JV_PRESENT) blocked = std::string(w::HOME_SETUP_BLOCKED_NOTE);
  else if (settings_open) blocked = std::string(w::HOME_BUSY_JV_SETTINGS_NOTE);
  ordered_json buttons = ordered_json::array();
  for (std::string_view kind : SETUP_KIND_KEYS) {
    std::string reason = blocked;
    // With nothing else blocking, training is still refused, whatever the race count: here it gets
    // a reason in either case and is never enabled. The kind "all" is the primary choice.
    if (reason.empty() && kind == "training") reason = std::string(w::HOME_TRAINING_NEEDS_RACE_NOTE);
    buttons.push_back(make_button("setup_" + std::string(kind), w::HOME_SETUP_KIND_BUTTONS.at(kind),
                                  kind == "all" ? "primary" : "secondary", reason.empty(), reason));
  }
  two["buttons"] = std::move(buttons);
  return {{"head", w::HOME_FIRSTRUN_HEAD},
          {"steps", ordered_json::array({std::move(one), std::move(two)})},
          {"resumable", setup_resumable(f["setup"])}};
}

// Reads the progress record under the keys that ProgressView::to_json writes. It is also built
// when no build runs, and then falls back to a null percent and a dash for the elapsed time.
ordered_json building(const json& f) {
  const json& p = f["progress"];
  const auto percent = int_of(member(p, "percent"));
  std::string elapsed = text_of(member(p, "elapsed_text"));
  if (elapsed.empty()) elapsed = std::string(w::DASH);
  return {{"head", w::HOME_BUILDING_HEAD},
          {"percent", percent ? ordered_json(*percent) : ordered_json()},
          {"percent_known", percent.has_value()},
          {"phase", text_of(member(p, "phase"))},
          {"elapsed_text", elapsed},
          {"records", count_text(member(p, "records"))},
          {"buttons", ordered_json::array({make_button("abort", w::HOME_ABORT_BUTTON, "secondary", true)})},
          {"notes", ordered_json::array({w::HOME_BUILDING_RESUME_NOTE, w::HOME_BUILDING_EXEC_NOTE,
                                         w::HOME_BUILDING_JV_DIALOG_NOTE})}};
}

}  // namespace

// Does not check that `enabled` and `reason` agree. Callers keep them in step by passing
// reason.empty() as `enabled`.
ordered_json make_button(std::string_view key, std::string_view label, std::string_view kind, bool enabled,
                         std::string_view reason) {
  return {{"key", key}, {"label", label}, {"kind", kind}, {"enabled", enabled}, {"reason", reason}};
}

ordered_json labels() {
  return {{"nav_home", w::HOME_NAV_LABEL},
          {"nav_build", w::BUILD_NAV_LABEL},
          {"nav_manual", w::HOME_MANUAL_NAV_LABEL},
          {"sidebar_footer", w::SIDEBAR_FOOTER_LABEL},
          {"data_head", w::HOME_DATA_CARD_HEAD},
          {"firstrun_head", w::HOME_FIRSTRUN_HEAD},
          {"building_head", w::HOME_BUILDING_HEAD},
          {"period_label", w::HOME_STEP2_PERIOD_LABEL},
          {"elapsed", w::HOME_BUILDING_ELAPSED_LABEL},
          {"records", w::HOME_BUILDING_RECORDS_LABEL},
          {"records_unit", w::HOME_BUILDING_RECORDS_UNIT},
          {"dash", w::DASH}};
}

// Offers a retry when an import with the option SETUP_OFFER_OPTION ended without data and the
// dialog was not cancelled. The option may be a number or decimal text; one that cannot be read
// never equals it.
ordered_json jv_source_dialog_offer(const json& result) {
  // The empty result is looked for in three places, two in the result and one in its fetch_meta;
  // any of them set to a true boolean is enough.
  const bool nothing = member(result, "kept_zero") == true || member(result, "no_data") == true ||
                       member(member(result, "fetch_meta"), "no_data") == true;
  const bool offer = result.is_object() && member(result, "dialog_cancelled") != true &&
                     reads_as_int(member(result, "option")) == SETUP_OFFER_OPTION && nothing;
  if (!offer) return {{"offer", false}, {"title", ""}, {"text", ""}, {"buttons", ordered_json::array()}};
  return {{"offer", true},
          {"title", w::HOME_SOURCE_OFFER_TITLE},
          {"text", w::HOME_SOURCE_OFFER_TEXT},
          {"buttons", ordered_json::array({make_button("source_retry", w::HOME_SOURCE_RETRY_BUTTON, "primary", true)})}};
}

// The entry point. State and mask are settled first because the later parts depend on both.
ordered_json view_payload(const json& facts) {
  const json f = normalize_facts(facts);
  const std::string state = home_state(f);
  const bool building_now = f["building"].get<bool>();
  const bool missing = db_missing(f["db"]);
  // Masking is off in S1 and S2 even when it was asked for. The value sent as "mask" is this
  // effective one, while the echoed facts keep the requested flag.
  const bool mask = f["mask"].get<bool>() && state != "S1" && state != "S2";

  ordered_json out = ordered_json::object();
  out["state"] = state;
  out["labels"] = labels();
  out["breadcrumb"] = state == "S0" || state == "S1" ? w::HOME_BREADCRUMB_FIRSTRUN
                      : state == "S2"                ? w::HOME_BREADCRUMB_BUILDING
                                                     : w::HOME_BREADCRUMB;
  // The last import's outcome, not while the next one runs.
  out["notice"] = notice(building_now || f["fetching"].get<bool>() ? json() : f["last_job"]);
  out["offer"] = jv_source_dialog_offer(f["last_job"]);
  out["key_offer"] = jv_key_offer(f);
  // A missing database is named before a running build, although both dim the navigation. In a
  // first build both hold and the missing database is the reason shown.
  std::string dim_reason;
  if (missing) dim_reason = std::string(w::HOME_NAV_DIM_NO_DB);
  else if (building_now) dim_reason = std::string(w::HOME_NAV_DIM_BUILDING);
  out["nav"] = {{"home", w::HOME_NAV_LABEL},          {"build", w::BUILD_NAV_LABEL},
                {"manual", w::HOME_MANUAL_NAV_LABEL}, {"manual_visible", f["manual_ready"]},
                {"dimmed", missing || building_now},  {"dim_reason", dim_reason},
                {"state", state}};
  // During a build or fetch the footer shows the percent, or a dash while it is unknown; otherwise
  // it shows the date of the last fetch.
  std::string footer;
  if (state == "S2" || f["fetching"].get<bool>()) {
    const auto percent = int_of(member(f["progress"], "percent"));
    footer = percent ? w::fill(w::HOME_FOOTER_BUILDING_FMT, {{"percent", *percent}}) : std::string(w::DASH);
  } else {
    footer = date_text(member(f["last_fetch"], "at"));
    // A dash is left as it is, so that a masked page still differs from one with no fetch at all.
    if (mask && footer != w::DASH) footer = std::string(w::MASK_TEXT);
  }
  out["sidebar_footer"] = {{"label", w::SIDEBAR_FOOTER_LABEL}, {"value", footer}};
  out["data_card"] = data_card(f, state, mask);
  out["start_card"] = start_card(f, state);
  out["firstrun"] = firstrun(f);
  out["building"] = building(f);
  // The confirmation texts of each period are worked out beforehand, so the page can change the
  // period without asking again.
  ordered_json choices = ordered_json::array();
  for (const auto& c : w::HOME_SETUP_PERIOD_CHOICES)
    choices.push_back({{"label", c.label}, {"years", c.years}, {"confirms", setup_confirmations(f, c.label, c.years)}});
  out["period_choices"] = std::move(choices);
  out["period_default_index"] = setup_unfinished(f).period_index;
  out["mask"] = mask;
  out["mask_text"] = w::MASK_TEXT;
  // The mask switch follows the same two conditions that dim the navigation.
  out["mask_available"] = !(missing || building_now);
  // The facts are echoed key by key from FACT_KEYS, which fixes their order and leaves other
  // members out. The database record goes through db_facts so that its path does not reach the
  // page.
  ordered_json echo = ordered_json::object();
  for (std::string_view key : FACT_KEYS) echo[std::string(key)] = key == "db" ? db_facts(f["db"]) : f[std::string(key)];
  out["facts"] = std::move(echo);
  out["errors"] = f["errors"];
  return out;
}

}  // namespace trv::screens::home
