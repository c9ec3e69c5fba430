// The home screen's operations: its facts measured on the trv-operate worker
// and turned into the home payload, the view every fetch event carries, the
// JV-Link detection and settings dialog through the helper program, the
// initial build and the differential update, their cancel, and the three
// outside pages.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "bridge/crash_hooks.hpp"
#include "bridge/jv_child.hpp"
#include "bridge/operate_worker.hpp"
#include "bridge/ops/ops.hpp"
#include "common/dates.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/master_days.hpp"
#include "jvlink/sid.hpp"
#include "jvlink/source_clock.hpp"
#include "platform/open_url.hpp"
#include "platform/window.hpp"
#include "screens/home/home_facts.hpp"
#include "screens/home/home_payload.hpp"
#include "screens/home/setup_plan.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge::ops {

namespace {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
namespace home = screens::home;
namespace w = screens::wording;
using common::truthy;

inline constexpr std::string_view JV_HELPER_DETECT = "detect";
inline constexpr std::string_view JV_HELPER_UIPROPS = "uiprops";
inline constexpr std::string_view UI_JV_HELPER_SPAWN_FAILED = "UI_JV_HELPER_SPAWN_FAILED";
inline constexpr std::string_view UI_JV_HELPER_NO_JSON = "UI_JV_HELPER_NO_JSON";
inline constexpr std::string_view HOME_JV_SETTINGS_BUSY = "HOME_JV_SETTINGS_BUSY";
inline constexpr std::string_view HOME_JV_SETTINGS_CLOSED = "HOME_JV_SETTINGS_CLOSED";
inline constexpr std::string_view JVLINK_PAGE_NOT_OPENED = "JVLINK_PAGE_NOT_OPENED";
inline constexpr std::string_view INSTALL_GUIDE_NOT_OPENED = "INSTALL_GUIDE_NOT_OPENED";
inline constexpr std::string_view MANUAL_NOT_OPENED = "MANUAL_NOT_OPENED";
// The most code points of helper output or failure text that an answer to the page carries.
inline constexpr std::size_t HELPER_TAIL_MAX = 400;
inline constexpr std::string_view ALL_KINDS = "RACE,SLOP,WOOD";

struct ManualSection {
  std::string_view key, anchor;
};
// The manual sections a page call may name, each with its anchor; a name not listed here opens the
// manual without an anchor.
inline constexpr std::array<ManualSection, 1> MANUAL_SECTIONS{{{"contact", "sec-11-2"}}};

// ---- Failures -------------------------------------------------------------

struct Named {
  std::string identifier, message;
};
// A failure as an error entry: its own identifier and detail, else its class name and text.
Named named(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const common::IdentifierError& e) {
    return {e.identifier(), e.detail().empty() ? std::string(e.what()) : e.detail()};
  } catch (...) {
    const FailureName n = failure_name(failure);
    return {n.kind, n.message};
  }
}

json error_entry(std::string_view identifier, const std::string& message) {
  return json{{"identifier", identifier}, {"message", message}};
}

// ---- State files ----------------------------------------------------------

// A state file: none and no note when it is missing; none with the note when
// it cannot be read or holds no object.
std::optional<json> read_state(const fs::path& path, std::string& note) {
  // With an error code the check answers false instead of throwing, so a path whose status cannot
  // be read counts as missing and leaves no note.
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    // Thrown into the handler below, so that a file that will not open is recorded and noted the
    // same way as one that does not parse.
    if (!in) throw common::ReadError("cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    json value = common::parse_json(text.str());
    if (!value.is_object()) {
      note = std::string(home::STATE_NOT_OBJECT_NOTE);
      return std::nullopt;
    }
    return value;
  } catch (...) {
    record_exception(KIND_JS_API, std::current_exception());
    const FailureName n = failure_name(std::current_exception());
    note = n.kind + ": " + n.message;
    return std::nullopt;
  }
}

// Takes the time and the record count from the state's RACE entry. The count is the first of the
// three keys that is present: with records 120 and rows_written 900 it is 120. Without a state, an
// entry or its "updated" value, both stay null.
json last_fetch_of(const std::optional<json>& state) {
  json out = {{"at", nullptr}, {"n_records", nullptr}};
  if (!state) return out;
  const auto it = state->find(std::string(screens::db_facts::STATE_KEY_PREFIX) + "RACE");
  if (it == state->end() || !it->is_object() || !it->contains("updated")) return out;
  out["at"] = (*it)["updated"];
  for (const char* key : {"records", "records_kept", "rows_written"})
    if (it->contains(key)) {
      out["n_records"] = (*it)[key];
      break;
    }
  return out;
}

// ---- The master database --------------------------------------------------

bool has_schema_object(sq::Connection& conn, std::string_view type, std::string_view name) {
  sq::Statement st = conn.prepare("SELECT 1 FROM main.sqlite_master WHERE type = ?1 AND name = ?2");
  st.bind(1, type).bind(2, name);
  return st.step();
}

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// Reads what the home shows of the database on one read-only connection;
// values read before a failure stay.
void read_master(const fs::path& path, const common::CivilDate& today, json& db, json& staleness, json& errors) {
  try {
    sq::Connection conn = engine::open_snapshot_ro(path);
    // A first build stopped before its tables were in: nothing to count.
    if (!has_schema_object(conn, "table", "races") || !has_schema_object(conn, "table", "race_meta_hr")) {
      errors.push_back(error_entry(home::HOME_MASTER_UNFINISHED, std::string(w::HOME_MASTER_UNFINISHED_NOTE)));
      return;
    }
    const engine::MasterCoverage cov = engine::master_coverage(conn);
    db["n_races"] = cov.confirmed_races;
    db["first_date"] = opt(cov.confirmed_first_date);
    db["last_date"] = opt(cov.confirmed_last_date);
    db["carded_races"] = cov.carded_races;
    db["carded_last_date"] = opt(cov.carded_last_date);
    db["carded_last_races"] = cov.carded_last_races;
    const std::vector<std::string> dates = engine::carded_dates(conn);
    std::string reference, bound;
    // A reference date that cannot be worked out costs one error entry, not the whole reading:
    // today takes its place, the bound is derived from it again, and the staleness below is still
    // measured.
    try {
      reference = engine::reference_date(dates, common::format_iso_date(today));
      bound = engine::unconfirmed_bound(reference);
    } catch (...) {
      record_exception(KIND_JS_API, std::current_exception());
      errors.push_back(error_entry(home::HOME_STALE_REF_UNREADABLE, named(std::current_exception()).message));
      reference = common::format_iso_date(today);
      bound = engine::unconfirmed_bound(reference);
    }
    const engine::MasterStaleness s = engine::master_staleness(conn, reference, cov, bound);
    json st = s.to_json();
    // Whole calendar days from the last confirmed day to today: confirmed up to the 3rd and read
    // on the 6th gives 3. It stays null when there is no confirmed day or its text does not parse
    // as a date.
    st["stale_days_today"] = nullptr;
    if (s.confirmed_last_date)
      if (const auto last = common::parse_iso_date(*s.confirmed_last_date))
        st["stale_days_today"] = common::days_from_civil(today) - common::days_from_civil(*last);
    staleness = std::move(st);
    for (const auto& [table, key] : {std::pair{"training_hanro", "hanro"}, std::pair{"training_wood", "wood"}}) {
      // Older or partly built databases may lack the table or its date index. Either way the pair
      // is skipped and its dates stay null, since without the index each end would cost a scan of
      // the whole table.
      if (!has_schema_object(conn, "table", table) ||
          !has_schema_object(conn, "index", std::string("idx_") + table + "_date"))
        continue;
      // Two subqueries, so that each end is one step down the date index.
      const std::string name = "main." + sq::quote_identifier(table);
      // A table name cannot be a bound parameter, so it is quoted into the text. An empty table
      // still answers one row, with two NULLs that become null dates.
      sq::Statement span = conn.prepare("SELECT (SELECT MIN(date) FROM " + name + "), (SELECT MAX(date) FROM " + name + ")");
      if (span.step()) {
        db[std::string(key) + "_first_date"] = opt(span.column_optional_text(0));
        db[std::string(key) + "_last_date"] = opt(span.column_optional_text(1));
      }
    }
  } catch (...) {
    record_exception(KIND_JS_API, std::current_exception());
    const Named n = named(std::current_exception());
    errors.push_back(error_entry(n.identifier, n.message));
  }
}

fs::path bin_dir_of(Api& api) {
  // The fetch controller's directory comes first, so that the helper is started from the same
  // place as the fetch programs; the default serves a window without a controller.
  const auto fetch = Page::fetch(api);
  return fetch ? fetch->bin_dir() : default_bin_dir();
}

// One measurement of the home facts, on the calling thread.
json measure(Api& api) {
  json errors = json::array();
  // The data source's clock, so that periods and freshness agree with the fetch programs.
  const common::CivilDate today = jvlink::source_now().date;
  const std::optional<std::string> holder = Page::jobs(api)->holder();
  // While a set-up or differential update holds the job lock the database is not opened: its
  // counts and dates stay null and the busy note explains why. Its path and size and the state
  // files are still read.
  const bool blocked = holder && (*holder == JOB_SETUP || *holder == JOB_MASTER_DIFF);
  if (blocked) errors.push_back(error_entry(home::HOME_MASTER_BUSY, std::string(w::HOME_MASTER_BUSY_NOTE)));

  const auto active = screens::db_facts::active_master_db();
  auto identity = screens::db_facts::master_db_identity(active.path);
  // The keys below all start as null, so that the page finds each of them even when the database
  // is missing, busy or fails halfway through the reading.
  json db = {{"path", active.path.string()}, {"source", active.source},
             {"size_bytes", identity.size ? json(*identity.size) : json()}};
  for (const char* key : {"n_races", "first_date", "last_date", "carded_races", "carded_last_date", "carded_last_races",
                          "hanro_first_date", "hanro_last_date", "wood_first_date", "wood_last_date"})
    db[key] = nullptr;
  json staleness = nullptr;
  if (identity.size && !blocked) {
    // A fetch killed with its window or the machine leaves its last commits
    // in the log, which the immutable read below would not see. The seat is
    // held meanwhile, so that no fetch or run starts on a file that changes.
    if (std::unique_ptr<JobLease> seat = Page::jobs(api)->acquire(JOB_MASTER_DIFF)) {
      const bool settled = engine::settle_write_ahead_log(active.path);
      // The seat is given back before the reading, which needs no lock of its own; holding it
      // longer would keep a fetch or run from starting. When the seat was not free, settling is
      // skipped and the file is read as it stands.
      seat->release();
      // Settling can change the file, so its identity is taken again and the size reported below
      // belongs to the file that is read.
      if (settled) identity = screens::db_facts::master_db_identity(active.path);
    }
    db["size_bytes"] = identity.size ? json(*identity.size) : json();
    read_master(active.path, today, db, staleness, errors);
  }

  std::string note;
  const std::optional<json> state = read_state(screens::db_facts::master_state_path(active.path), note);
  if (!note.empty()) errors.push_back(error_entry(home::HOME_MASTER_STATE_UNREADABLE, note));
  json sides = json::array();
  for (const fs::path& side : screens::db_facts::master_side_state_paths(active.path)) {
    std::string side_note;
    const std::optional<json> ledger = read_state(side, side_note);
    if (!side_note.empty()) errors.push_back(error_entry(home::HOME_SETUP_STATE_UNREADABLE, side_note));
    // A ledger that is missing or unreadable still takes its place as null, so that the list keeps
    // one entry for each path, in the order of the paths.
    sides.push_back(ledger ? *ledger : json());
  }
  json setup = json::array();
  for (const json& s : home::setup_chain_setups(sides)) setup.push_back(s);

  json facts = json::object();
  {
    // The detection and the last job are written by other page calls, so both are copied out under
    // the home lock. The caller must therefore not hold that lock when it asks for a measurement.
    std::lock_guard lock(Page::home(api).lock);
    facts["jvlink"] = Page::home(api).jvlink ? *Page::home(api).jvlink : json{{"status", home::JV_UNKNOWN}};
    facts["last_job"] = Page::home(api).last_job ? *Page::home(api).last_job : json();
  }
  facts["jv32"] = json(jv32_view(bin_dir_of(api)));
  facts["db"] = std::move(db);
  facts["staleness"] = std::move(staleness);
  facts["max_stale_days"] = nullptr;
  facts["last_fetch"] = last_fetch_of(state);
  facts["setup"] = std::move(setup);
  // Placeholders only: this measurement is kept and reused, and live_facts lays the current job
  // facts over these values each time, so a finished job cannot linger as running in the kept
  // copy.
  facts["building"] = facts["fetching"] = facts["running"] = false;
  facts["progress"] = json::object();
  facts["today"] = common::format_iso_date(today);
  facts["mask"] = Page::mask(api);
  facts["manual_ready"] = true;
  facts["errors"] = std::move(errors);
  return facts;
}

// ---- Last job, live facts, the view ----------------------------------------

json job_summary(const ordered_json& done) {
  // An event without a result object is treated as one with an empty result, so that every result
  // key below becomes null instead of failing the summary.
  const ordered_json result = done.contains("result") && done["result"].is_object() ? done["result"] : ordered_json::object();
  const auto text = [&](const char* key) {
    return done.contains(key) && done[key].is_string() ? done[key].get<std::string>() : std::string();
  };
  json out = {{"ok", done.contains("ok") && done["ok"] == true}, {"identifier", text("identifier")},
              {"message", text("message")}, {"reader", text("reader")}};
  for (const char* key : {"mode", "option", "no_data", "kept_zero", "dialog_cancelled", "setup_complete",
                          "checkpoint_advanced", "windows_done", "windows_total", "records_kept", "rows_written",
                          "dataspec", "years", "rows_by_table"})
    out[key] = result.contains(key) ? json(result[key]) : json();
  // The result's own mode wins; the event's mode fills in only when the result has none, for
  // example when the job ended before it had a result. The retry of a set-up depends on this
  // value.
  if (out["mode"].is_null() && done.contains("mode")) out["mode"] = json(done["mode"]);
  return out;
}

// Copies the last finished fetch into the shared home state. A race-day fetch is passed over, so
// that the last set-up or differential update stays on the home screen and stays available to a
// retry.
void sync_last_job(Api& api) {
  const auto fetch = Page::fetch(api);
  if (!fetch) return;
  const std::optional<ordered_json> done = fetch->last_done();
  if (!done || (done->contains("mode") && (*done)["mode"] == MODE_RACEDAY)) return;
  json summary = job_summary(*done);
  std::lock_guard lock(Page::home(api).lock);
  Page::home(api).last_job = std::move(summary);
}

// Answers from the kept measurement unless a fresh one is asked for or none exists yet. The kept
// object is const and replaced as a whole, so a reader that has taken the pointer can go on using
// it outside the lock while another call stores a newer one.
json live_facts(Api& api, bool fresh) {
  sync_last_job(api);
  std::shared_ptr<const json> facts;
  {
    std::lock_guard lock(Page::home(api).lock);
    facts = Page::home(api).facts;
  }
  if (fresh || !facts) {
    // Measured outside the lock, because measure takes the same lock itself and can be slow; the
    // lock is taken again just to store the result.
    facts = std::make_shared<const json>(measure(api));
    std::lock_guard lock(Page::home(api).lock);
    Page::home(api).facts = facts;
  }
  json out = *facts;
  // Keys of the job facts replace the measured ones of the same name. Since they hold entries just
  // for what is going on now, the measured defaults show through for the rest.
  out.update(home_job_facts(api));
  return home::normalize_facts(out);
}

// Runs `fn` on the home and operate worker when there is one, else here.
template <class F>
auto operate_run(Api& api, F&& fn) {
  // The pool is known here by its interface, so the cast finds out whether it is the worker that
  // can run a function and return its answer. A call already on that worker runs in place and does
  // not wait for itself.
  if (const auto worker = std::dynamic_pointer_cast<OperateWorker>(Page::operate_pool(api)))
    return worker->run(std::forward<F>(fn));
  return fn();
}

ordered_json view_answer(Api& api, bool fresh) {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["home"] = home::view_payload(live_facts(api, fresh));
  return out;
}

ordered_json fresh_view(Api& api) {
  // Measured on the worker, one after another with the operate view's work; the caller waits for
  // it and a failure there is thrown here.
  return operate_run(api, [&api] { return view_answer(api, true)["home"]; });
}

// ---- The JV-Link helper ---------------------------------------------------

json jv_unknown(std::string_view identifier, const std::string& message, const json& extra = json::object()) {
  json out = {{"status", home::JV_UNKNOWN}, {"identifier", identifier}, {"message", message}};
  out.update(extra);
  return out;
}

// Runs the helper program once and returns the JSON object it printed last. A missing helper, a
// failed run, a closing window or output without an object is not thrown but answered as status
// unknown, each with its own identifier, so that callers can store the answer as it is.
json jv_detect(Api& api, std::string_view command) {
  if (command != JV_HELPER_DETECT && command != JV_HELPER_UIPROPS)
    throw common::ValueError("unknown helper command: " + common::literal_text(command));
  const bool dialog = command == JV_HELPER_UIPROPS;
  const fs::path bin_dir = bin_dir_of(api);
  if (!frozen_helper_for(ChildKind::Helper32, bin_dir))
    return jv_unknown(UI_FROZEN_HELPER_MISSING, frozen_helper_missing_text(ChildKind::Helper32));
  std::vector<std::string> argv;
  // The helper can disappear between the check above and this call, so the same answer is given
  // for it here.
  try {
    argv = child_argv(ChildKind::Helper32, bin_dir, {std::string(command), "--sid", jvlink::DEFAULT_SID});
  } catch (const FrozenHelperMissing&) {
    return jv_unknown(UI_FROZEN_HELPER_MISSING, frozen_helper_missing_text(ChildKind::Helper32));
  }
  std::optional<std::string> out;
  try {
    if (dialog) {
      // The dialog gets no time limit, since it stays open for as long as the user needs; a plain
      // detection is bounded by the timeout.
      out = Page::helpers(api).run(HelperChildren::Role::Settings, argv, bin_dir, std::nullopt);
    } else {
      out = Page::helpers(api).run(HelperChildren::Role::Detect, argv, bin_dir, Page::home(api).detect_timeout);
    }
  } catch (...) {
    record_exception(KIND_JS_API, std::current_exception());
    const FailureName n = failure_name(std::current_exception());
    return jv_unknown(UI_JV_HELPER_SPAWN_FAILED, std::string(w::JV_HELPER_SPAWN_FAILED_TEXT),
                      {{"detail", head_code_points(n.kind + ": " + n.message, HELPER_TAIL_MAX)}});
  }
  // No output at all, as opposed to empty output, is reported as closed and without a message.
  if (!out) return jv_unknown(HOME_JV_SETTINGS_CLOSED, "");
  // Invalid bytes are replaced before the parse, because the line may go back to the page inside a
  // JSON answer, which has to be valid UTF-8.
  const LastJson last = last_json_line(common::utf8_replace_invalid(*out));
  if (!last.object) {
    return jv_unknown(UI_JV_HELPER_NO_JSON, std::string(w::JV_HELPER_NO_JSON_TEXT),
                      {{"stdout_tail", head_code_points(last.line, HELPER_TAIL_MAX)}});
  }
  return *last.object;
}

// ---- Page calls ------------------------------------------------------------

ordered_json home_view(Api& api, const Args&) {
  return operate_run(api, [&api] { return view_answer(api, true); });
}

ordered_json start_fetch(Api& api, FetchStart request) {
  const auto fetch = Page::fetch(api);
  if (!fetch) throw common::LookupError("this window has no fetch controller");
  // The operate view is released before the fetch is asked to start, so that its connections do
  // not stand in the way of the import. The answer is kept because it matters below even when the
  // fetch is refused.
  const bool stopped = release_operate_before_start(api);
  // Taken before the start, so that a very short fetch is still noticed: if the count was 4 and
  // the job has already ended and freed the lock, a count of 5 shows that it did start.
  const std::int64_t before = fetch->started_count();
  request.run_after_ingest = true;
  ordered_json answer = fetch->start(request);
  const std::optional<std::string> holder = Page::jobs(api)->holder();
  const bool started = answer.value("ok", false) &&
                       ((holder && (*holder == JOB_SETUP || *holder == JOB_MASTER_DIFF)) || fetch->started_count() > before);
  // Also scheduled when the release stopped something but no fetch began, as otherwise nothing
  // would start that work again. A failure here is recorded and does not change the answer, since
  // the fetch may already be running.
  if ((started || stopped) && Page::home(api).schedule_factor_build) {
    try {
      Page::home(api).schedule_factor_build(fetch->db_path());
    } catch (...) {
      record_exception(KIND_JS_API, std::current_exception());
    }
  }
  return answer;
}

ordered_json home_setup_start(Api& api, const Args& a) {
  std::vector<std::string> kinds;
  std::optional<int> years;
  const bool retry = truthy(a.value("retry"));
  if (retry) {
    // Brings in a set-up that has just ended, so that the retry repeats that one and not an
    // earlier job.
    sync_last_job(api);
    std::optional<json> job;
    {
      std::lock_guard lock(Page::home(api).lock);
      job = Page::home(api).last_job;
    }
    // A retry repeats the kinds and years of the last job, provided that it was a set-up with both
    // readable. Otherwise years stays unset and the page's own choices are used, as for a first
    // build.
    if (job && (*job)["mode"] == home::SETUP_JOB_MODE && (*job)["dataspec"].is_string() &&
        (*job)["years"].is_number_integer() && (*job)["years"].get<std::int64_t>() >= 1) {
      std::vector<std::string> words;
      std::stringstream spec((*job)["dataspec"].get<std::string>());
      for (std::string word; std::getline(spec, word, ',');)
        if (!word.empty()) words.push_back(word);
      if (!words.empty()) {
        // Keeps the known kinds in the order of the job: "RACE,,WOOD" gives RACE and WOOD, the
        // empty word having been dropped above. If no word is known the call is refused instead of
        // quietly building something else.
        for (const std::string& word : words)
          if (std::find(home::SETUP_KINDS.begin(), home::SETUP_KINDS.end(), word) != home::SETUP_KINDS.end())
            kinds.push_back(word);
        if (kinds.empty())
          return fetch_refusal(UI_MASTER_BAD_DATASPEC, std::string(MASTER_BAD_DATASPEC_TEXT));
        // Limited to 1000 while still 64 bits wide, so that a huge stored number cannot overflow
        // the int.
        years = static_cast<int>(std::min<std::int64_t>((*job)["years"].get<std::int64_t>(), 1000));
      }
    }
  }
  // Reached by a first build and by a retry with nothing usable to repeat. An empty or non-text
  // label takes the first period choice and an empty kind means "all", while a label that is not a
  // known period is refused.
  if (!years) {
    const json& label = a.value("period_label");
    const std::string text = label.is_string() ? label.get<std::string>() : std::string();
    try {
      years = text.empty() ? w::HOME_SETUP_PERIOD_CHOICES[0].years : home::setup_period_years(text);
    } catch (const common::ValueError& e) {
      return fetch_refusal(UI_MASTER_BAD_PERIOD, std::string(MASTER_BAD_PERIOD_TEXT) + "（" + e.what() + "）");
    }
    const json& kind = a.value("kind");
    const std::string key = kind.is_string() ? kind.get<std::string>() : std::string();
    kinds = home::setup_kind_dataspecs(key.empty() ? "all" : key);
  }
  FetchStart request;
  request.mode = std::string(MODE_SETUP);
  request.years = years;
  // Follows the request and not the source of the values: a retry keeps the retry option even when
  // its years and kinds came from the page's choices.
  request.option = retry ? SETUP_RETRY_OPTION : SETUP_OPTION;
  for (const std::string& k : kinds) request.dataspec += (request.dataspec.empty() ? "" : ",") + k;
  return start_fetch(api, request);
}

ordered_json home_diff_start(Api& api, const Args&) {
  FetchStart request;
  request.mode = std::string(MODE_DIFF);
  request.dataspec = std::string(ALL_KINDS);
  return start_fetch(api, request);
}

ordered_json home_job_cancel(Api& api, const Args&) {
  const auto fetch = Page::fetch(api);
  if (!fetch) throw common::LookupError("this window has no fetch controller");
  return fetch->cancel();
}

ordered_json home_jvlink_recheck(Api& api, const Args& a) {
  HomeShared& h = Page::home(api);
  // The automatic check runs at most once. It is skipped when it is switched off, when a detection
  // is already known, when nothing has been measured yet or when a database file exists. Skipping
  // uses up the one chance too, and the flag is set under the lock, so two calls cannot both go
  // on.
  if (a.value("auto") == true) {
    std::lock_guard lock(h.lock);
    const bool has_db = h.facts && h.facts->contains("db") && (*h.facts)["db"].is_object() &&
                        !(*h.facts)["db"].value("size_bytes", json()).is_null();
    if (!Page::autodetect(api) || h.autodetect_done || h.jvlink || !h.facts || has_db) {
      h.autodetect_done = true;
      return {{"ok", true}, {"skipped", true}};
    }
    h.autodetect_done = true;
  }
  std::optional<HelperChildren::Detection> detection = Page::helpers(api).begin_detection();
  if (!detection)
    return screens::Refusal(HOME_JV_SETTINGS_BUSY, std::string(reason_for(std::string(JOB_JV_SETTINGS))));
  const json answer = jv_detect(api, JV_HELPER_DETECT);
  // Ended before the fresh view is measured, which would otherwise still show a detection running.
  // The answer is stored even when the window is closing, but the view is then not measured.
  const bool closing = detection->end();
  {
    std::lock_guard lock(h.lock);
    h.jvlink = answer;
  }
  if (closing) return screens::Refusal(HOME_JV_SETTINGS_CLOSED, "");
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["jvlink"] = ordered_json(answer);
  out["home"] = fresh_view(api);
  return out;
}

ordered_json home_open_jvlink_settings(Api& api, const Args&) {
  HomeShared& h = Page::home(api);
  HelperChildren& helpers = Page::helpers(api);
  auto [seat, detecting] = helpers.settings_seat();
  const auto answer = [](bool ok, const json& rc, std::string_view identifier, const std::string& message,
                         ordered_json home_view) {
    ordered_json out = ordered_json::object();
    out["ok"] = ok;
    out["rc"] = ordered_json(rc);
    out["identifier"] = identifier;
    out["message"] = message;
    out["home"] = std::move(home_view);
    return out;
  };
  // Without the seat nothing is started. The reason names either a running detection or the job
  // that blocks the dialog, and the view is still refreshed.
  if (!seat) {
    const std::string reason = detecting ? std::string(w::HOME_BUSY_JV_DETECT_NOTE)
                                         : std::string(reason_for(Page::jobs(api)->blocker(JOB_JV_SETTINGS)));
    return answer(false, nullptr, HOME_JV_SETTINGS_BUSY, reason, fresh_view(api));
  }
  home::SettingsResult result;
  json rc;
  bool closing = false;
  try {
    // Dialog first, then a detection under the same seat, so that the stored state reflects what
    // the user has just changed. Once the window is closing the second helper is not started.
    const json raw = jv_detect(api, JV_HELPER_UIPROPS);
    closing = helpers.closing();
    if (!closing) {
      result = home::jv_settings_result(raw);
      if (raw.contains("rc") && raw["rc"].is_number_integer()) rc = raw["rc"];
      const json detected = jv_detect(api, JV_HELPER_DETECT);
      std::lock_guard lock(h.lock);
      h.jvlink = detected;
    }
  } catch (...) {
    seat->release();
    throw;
  }
  // Released before the view is measured, because the job facts report the settings as open for as
  // long as the seat is held.
  seat->release();
  // Asked again, since closing may have begun during the second helper run; the answer then
  // carries no view, and measuring one would only delay the shutdown.
  closing = closing || helpers.closing();
  if (closing) return answer(false, nullptr, HOME_JV_SETTINGS_CLOSED, "", nullptr);
  ordered_json out = answer(result.ok, rc, result.identifier, result.message, fresh_view(api));
  out["note_in_step1"] = home::jv_settings_note_in_step1(out["home"], result.message);
  return out;
}

// A browser that does not open is not a failed call: ok stays true, and opened, the identifier and
// the message tell the page to show the address instead.
ordered_json open_page(const std::string& url, std::string_view identifier, const std::string& message) {
  const bool opened = platform::open_in_browser(url);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["url"] = url;
  out["opened"] = opened;
  out["identifier"] = opened ? std::string_view() : identifier;
  out["message"] = opened ? std::string() : message;
  return out;
}

ordered_json home_open_jvlink_page(Api&, const Args&) {
  const std::string url(w::JVLINK_DOWNLOAD_URL);
  return open_page(url, JVLINK_PAGE_NOT_OPENED, w::fill(w::JVLINK_PAGE_NOT_OPENED_FMT, {{"url", url}}));
}

ordered_json home_open_install_guide(Api&, const Args&) {
  const std::string url(w::JVLINK_GUIDE_URL);
  return open_page(url, INSTALL_GUIDE_NOT_OPENED, w::fill(w::INSTALL_GUIDE_NOT_OPENED_FMT, {{"url", url}}));
}

ordered_json open_manual(Api&, const Args& a) {
  const json& section = a.value("section");
  std::string anchor;
  if (section.is_string())
    for (const auto& s : MANUAL_SECTIONS)
      if (s.key == section.get<std::string>()) anchor = std::string(s.anchor);
  const std::string url = std::string(w::TRV_MANUAL_URL) + (anchor.empty() ? "" : "#" + anchor);
  ordered_json out = open_page(url, MANUAL_NOT_OPENED, std::string(w::MANUAL_NOT_OPENED_NOTE));
  out["section"] = anchor;
  // The page's order: ok, url, opened, section, identifier, message.
  ordered_json ordered = ordered_json::object();
  for (const char* key : {"ok", "url", "opened", "section", "identifier", "message"}) ordered[key] = out[key];
  return ordered;
}

// The page's answer to the close question: the window goes, and its
// shutdown stops the fetch.
ordered_json window_close(Api& api, const Args&) {
  platform::Window* window = Page::window(api);
  if (window != nullptr) window->destroy();
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["closing"] = window != nullptr;
  return out;
}

}  // namespace

// True lets the window go at once. During a set-up or differential update the question is pushed
// to the page and false keeps the window open; a yes comes back as window_close. A race-day fetch
// does not ask.
bool home_close_request(Api& api) {
  const auto fetch = Page::fetch_made(api);
  if (!fetch || !fetch->busy()) return true;
  const std::string mode = fetch->mode();
  if (mode != MODE_SETUP && mode != MODE_DIFF) return true;
  ordered_json ask = ordered_json::object();
  ask["type"] = "close_ask";
  ask["text"] = mode == MODE_SETUP ? w::HOME_CLOSE_BUILD_QUESTION : w::HOME_CLOSE_DIFF_QUESTION;
  ask["ok_label"] = w::HOME_CLOSE_OK;
  ask["cancel_label"] = w::HOME_CLOSE_CANCEL;
  Page::push(api, WINDOW_EVENT_FUNCTION, ask);
  return false;
}

// Gathers what is going on at this moment and leaves out the keys of what is not, so that it can
// be laid over a kept measurement. It takes the home lock itself, so it must be called without it.
json home_job_facts(Api& api) {
  json out = json::object();
  if (const auto fetch = Page::fetch(api); fetch && fetch->busy()) {
    const std::string mode = fetch->mode();
    if (mode == MODE_SETUP) out["building"] = true;
    if (mode == MODE_DIFF) out["fetching"] = true;
    if (mode == MODE_RACEDAY) out["fetching_raceday"] = true;
    out["progress"] = json(fetch->progress_view());
  }
  if (const auto run = Page::run_made(api); run && run->busy()) out["running"] = true;
  if (Page::jobs(api)->side_holder() == JOB_JV_SETTINGS) out["jv_settings_open"] = true;
  if (Page::helpers(api).detecting()) out["jv_detect_running"] = true;
  std::lock_guard lock(Page::home(api).lock);
  if (Page::home(api).last_job) out["last_job"] = *Page::home(api).last_job;
  return out;
}

ordered_json home_push_view(Api& api, bool fresh, const std::string& mode) {
  if (fresh && mode != MODE_RACEDAY) {
    if (const auto pool = Page::operate_pool_made(api)) {
      try {
        // Queued without waiting, so the view below does not depend on the reset having run. A
        // worker that is already shut down has no more use for it, and another failure is recorded
        // without costing the page its view.
        pool->queue_operate_reset();
      } catch (const PoolGone&) {
      } catch (...) {
        record_exception(KIND_THREAD, std::current_exception());
      }
    }
  }
  return view_answer(api, fresh);
}

// The handlers above are local to this source, so these rows are how the page reaches them: each
// gives the call's name, its arguments with their defaults, and the handler.
void add_home(std::vector<PageOp>& rows) {
  rows.push_back({"home_view", {}, home_view});
  rows.push_back({"home_setup_start", {{"period_label", nullptr}, {"retry", false}, {"resume", false}, {"kind", nullptr}},
                  home_setup_start});
  rows.push_back({"home_diff_start", {}, home_diff_start});
  rows.push_back({"home_job_cancel", {}, home_job_cancel});
  rows.push_back({"home_jvlink_recheck", {{"auto", false}}, home_jvlink_recheck});
  rows.push_back({"home_open_jvlink_settings", {}, home_open_jvlink_settings});
  rows.push_back({"home_open_jvlink_page", {}, home_open_jvlink_page});
  rows.push_back({"home_open_install_guide", {}, home_open_install_guide});
  rows.push_back({"open_manual", {{"section", nullptr}}, open_manual});
  rows.push_back({"window_close", {}, window_close});
}

}  // namespace trv::bridge::ops
