// The operate screen's operations: the view of a target race day, the
// application of a saved rule to it, the kept application formatted again
// under the share mask, and the two fetches (the differential update and
// the race-day snapshot). Everything that touches the operate state runs on
// the trv-operate worker; the fetch starts run on the page's call thread.

#include <fstream>

#include "bridge/crash_hooks.hpp"
#include "bridge/operate_state.hpp"
#include "bridge/operate_worker.hpp"
#include "bridge/ops/ops.hpp"
#include "bridge/run_control.hpp"
#include "common/dates.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/index/index_files.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/source/raceday_source.hpp"
#include "jvlink/raceday/snapshot.hpp"
#include "screens/editor/edit_ops.hpp"
#include "screens/home/home_facts.hpp"
#include "screens/operate/operate_apply.hpp"
#include "screens/operate/operate_view.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/rules_store.hpp"
#include "screens/shared/wording.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::bridge::ops {

namespace {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
namespace op = screens::operate;
namespace w = screens::wording;
using screens::Refusal;

// The texts only these operations give.
constexpr std::string_view NO_TARGET_DATE_SUFFIX = "（対象日が決まっていません）";

// Merges the mask flags into a finished answer; a key already in `out` under the same name is
// overwritten by the flag.
ordered_json with_mask(ordered_json out, Api& api) {
  out.update(Page::mask_flags(api));
  return out;
}

// The date of a page argument: normalised "YYYY-MM-DD", or none for
// anything that is not text naming a day.
std::optional<std::string> date_arg(const json& value) {
  // A number, an object or null from the page counts as no date, just like a text that names no
  // day, so callers have one case to handle.
  if (!value.is_string()) return std::nullopt;
  try {
    return jvlink::iso_of(common::strip(value.get<std::string>()));
  } catch (const common::ValueError&) {
    // Only ValueError means "not a day"; any other exception still reaches the caller. A mistyped
    // date is therefore answered with the day shown when none is asked for, not with an error.
    return std::nullopt;
  }
}

// Cuts the formatted local time after ten characters, the length of "YYYY-MM-DD", so the day
// follows the machine's clock and time zone.
std::string today_iso() {
  const common::CivilTime now = common::local_now();
  return common::format_datetime(now).substr(0, 10);
}

// The lock's reason while a set-up or differential update holds the job lock.
std::optional<std::string> import_running(Api& api) {
  // Any other holder of the job lock, such as a run, gives none here: only these two jobs count as
  // an import for the operate state and for the final odds.
  const std::optional<std::string> holder = Page::jobs(api)->holder();
  if (holder && (*holder == JOB_SETUP || *holder == JOB_MASTER_DIFF)) return std::string(reason_for(holder));
  return std::nullopt;
}

// Without an editing session the registry reads as empty, so the view and the rule rows can still
// be built, just with no external index.
std::vector<ordered_json> registry(Api& api) {
  if (auto* s = Page::session(api).session()) return s->index_registry();
  return {};
}

// Rows whose id is absent or not text are skipped; the registry's order is kept.
std::vector<std::string> index_columns(const std::vector<ordered_json>& rows) {
  std::vector<std::string> out;
  for (const ordered_json& r : rows) {
    if (r.contains("id") && r["id"].is_string()) out.push_back(r["id"].get<std::string>());
  }
  return out;
}

// The window holds its pool under a more general type. The cast gives null both for a missing pool
// and for one of another kind, and both end in LookupError.
std::shared_ptr<OperateWorker> worker(Api& api) {
  auto w = std::dynamic_pointer_cast<OperateWorker>(Page::operate_pool(api));
  if (!w) throw common::LookupError("this window has no operate worker");
  return w;
}

// The operate state of the window, made on first use and handed to the
// worker for its resets.
OperateState& state(Api& api, OperateWorker& pool) {
  // `slot` is a reference into the window's own storage, so assigning it below keeps the state for
  // later calls. The callbacks capture `api` by reference, so the window's Api must outlive the
  // state.
  auto& slot = Page::operate_state(api);
  if (!slot) {
    OperateContext ctx;
    ctx.import_running = [&api] { return import_running(api); };
    ctx.master_db = [] { return screens::db_facts::customer_master_db(); };
    ctx.today = [] { return today_iso(); };
    ctx.training_params = [] { return screens::app_settings::load_training_params(); };
    ctx.index_registry = [&api] { return registry(api); };
    slot = std::make_shared<OperateState>(std::move(ctx));
    // The pool gets a weak pointer so that its callbacks do not keep the state alive. Once the
    // slot lets go of it, the first callback answers false and the second does nothing.
    std::weak_ptr<OperateState> weak = slot;
    pool.set_operate_state([weak] { const auto s = weak.lock(); return s && s->has_state(); },
                           [weak] { if (const auto s = weak.lock()) s->reset(false); });
  }
  return *slot;
}

// Runs `fn` on the operate worker with the state and hands its result back to the caller. The
// lambdas hold references to the caller's locals, which is sound only because run returns after
// `fn` has finished; a call that did not wait would leave them dangling.
template <class F>
auto on_worker(Api& api, F&& fn) {
  const auto pool = worker(api);
  return pool->run([&api, &pool, &fn] { return fn(state(api, *pool)); });
}

// ---- Race-day material -------------------------------------------------------

fs::path snapshot_path(const std::string& date) { return op::snapshot_path(screens::workdir::resolve_workdir(), date); }

ordered_json raceday_state(const std::string& date) { return op::raceday_state(snapshot_path(date), date); }

// `state` keeps the snapshot state once read, for a caller that shows it too.
// The final odds are read on a second connection, never while an import runs
// (an immutable read could see a half-written file).
std::optional<op::RacedayMaterial> raceday_material(Api& api, const OperateDay& day,
                                                     std::optional<ordered_json>& state) {
  // Material needs both a date to find the snapshot by and an open source to match it with.
  // `state` stays empty on this path, so the caller has to read the snapshot state itself.
  if (!day.target_date || !day.source) return std::nullopt;
  const fs::path master = day.source->master_db();
  // The import check sits inside the callback, so it is made when the connection is about to be
  // opened, not when the material is first asked for. `master` is captured by value and does not
  // depend on the source staying in place.
  const op::FinalConnection open_final = [&api, master]() -> std::optional<sq::Connection> {
    if (import_running(api)) return std::nullopt;
    return op::open_final_connection(master);
  };
  return op::raceday_material(day, snapshot_path(*day.target_date), open_final, state);
}

// ---- Rule rows ---------------------------------------------------------------

std::vector<op::RuleEntry> rule_entries() {
  // A rule without a name of its own is listed under its file stem.
  std::vector<op::RuleEntry> out;
  for (const auto& row : screens::rules_store::list_rules()) {
    out.push_back({row.path.string(), row.name.value_or(row.stem), row.mtime});
  }
  return out;
}

// The context borrows `table` and `material` by pointer, so both must outlive every use of it.
// `covered` is none when there is no day source to compare the indexes with.
op::RuleRowContext rule_context(Api& api, const op::StageTable& table, const op::RacedayMaterial* material,
                                std::optional<bool> covered) {
  op::RuleRowContext ctx;
  ctx.stage_table = &table;
  ctx.mask = Page::mask(api);
  ctx.raceday = material;
  ctx.index_covered = covered;
  for (const ordered_json& r : registry(api)) {
    const std::string id = r.value("id", std::string());
    if (id.empty()) continue;
    if (r.contains("name") && r["name"].is_string()) ctx.index_names[id] = r["name"].get<std::string>();
    // The direction is read from the filled row, not the raw one, so a registry row saved without
    // it can still get one. A row that has none even then gets no entry in the map.
    const ordered_json filled = screens::app_settings::fill_direction(r);
    if (filled.contains("direction") && filled["direction"].is_string()) ctx.index_directions[id] = filled["direction"].get<std::string>();
  }
  return ctx;
}

// The data kinds a differential update will really fetch.
std::vector<std::string> diff_kinds() {
  // RACE is listed unconditionally; SLOP and WOOD must each prove below that they have a starting
  // point.
  std::vector<std::string> out = {"RACE"};
  json state = json::object();
  try {
    const fs::path p = screens::db_facts::master_state_path();
    std::error_code ec;
    if (fs::exists(p, ec)) {
      const json parsed = common::parse_json(common::read_file(p));
      if (parsed.is_object()) state = parsed;
    }
  } catch (...) {
    // An unreadable or malformed state file is recorded and treated as empty, so the view still
    // comes up and the ledgers below decide.
    record_exception(KIND_THREAD, std::current_exception());
  }
  const auto side = screens::db_facts::master_side_state_paths();
  const char* kinds[] = {"RACE", "SLOP", "WOOD"};
  // Starts at 1 because RACE is already in. `kinds` and `side` share one index, so their orders
  // must agree.
  for (int i = 1; i < 3; ++i) {
    bool has = false;
    const std::string key = std::string(screens::db_facts::STATE_KEY_PREFIX) + kinds[i];
    if (state.contains(key) && state[key].is_object() && state[key].contains("last_ts") && state[key]["last_ts"].is_string()) {
      const std::string ts = common::strip(state[key]["last_ts"].get<std::string>());
      // Only a full 14-digit stamp counts: "20240512093000" passes, while "20240512" has 8
      // characters and sends the kind on to its ledger.
      has = ts.size() == 14 && common::is_ascii_digits(ts);
    }
    // Without a usable stamp, a ledger whose set-up is marked complete also qualifies the kind. If
    // reading it throws, `has` is still false and the kind is left out.
    if (!has) {
      try {
        std::error_code ec;
        if (fs::exists(side[static_cast<std::size_t>(i)], ec)) {
          const json ledger = common::parse_json(common::read_file(side[static_cast<std::size_t>(i)]));
          has = ledger.is_object() && ledger.contains("setup") && ledger["setup"].is_object() &&
                ledger["setup"].value("complete", false) == true;
        }
      } catch (...) {
        record_exception(KIND_THREAD, std::current_exception());
      }
    }
    if (has) out.emplace_back(kinds[i]);
  }
  return out;
}

// Returns the differential update's view and writes the race-day one through the reference; both
// are null when the window has no fetch controller.
ordered_json fetch_views(Api& api, ordered_json& raceday_view) {
  const auto fetch = Page::fetch(api);
  raceday_view = fetch ? fetch->job_view(MODE_RACEDAY) : ordered_json(nullptr);
  return fetch ? fetch->job_view(MODE_DIFF) : ordered_json(nullptr);
}

// The JV-Link settings offer after a fetch of any mode, race-day included,
// stopped on the usage key: the running-job facts with that fetch's end as
// the last job (none before the first end).
ordered_json key_offer(Api& api) {
  // Whatever last job the home facts carry is cleared first, so the offer rests on this
  // controller's latest end alone. Missing or non-text fields become empty strings, and `ok` is
  // true only for a literal true.
  json facts = home_job_facts(api);
  facts["last_job"] = nullptr;
  const auto fetch = Page::fetch(api);
  if (const std::optional<ordered_json> done = fetch ? fetch->last_done() : std::nullopt) {
    const auto text = [&](const char* key) {
      return done->contains(key) && (*done)[key].is_string() ? (*done)[key].get<std::string>() : std::string();
    };
    facts["last_job"] = {{"ok", done->contains("ok") && (*done)["ok"] == true}, {"identifier", text("identifier")}, {"message", text("message")}};
  }
  return screens::home::jv_key_offer(screens::home::normalize_facts(facts));
}

// ---- Page calls ---------------------------------------------------------------

ordered_json view_on_worker(Api& api, OperateState& st, const std::optional<std::string>& date) {
  OperateDay& day = st.day(date);
  const std::vector<ordered_json> reg = registry(api);
  const op::StageTable table = op::derived_table(index_columns(reg));
  op::ViewInputs in;
  in.mask = Page::mask(api);
  in.diff_kinds = diff_kinds();
  in.fetch = fetch_views(api, in.fetch_raceday);
  in.key_offer = key_offer(api);
  // Without a source there are no races, freshness or race-day material to show. The view still
  // answers ok, with the build error if there is one, the known dates and the saved rules, so
  // another day can be picked.
  if (!day.source) {
    if (day.error) in.build_error = {{"identifier", day.error->first}, {"message", day.error->second}};
    in.target_dates = op::target_date_choices(day.dates, day.target_date);
    in.rules = op::rule_rows(rule_entries(), rule_context(api, table, nullptr, std::nullopt));
    return {{"ok", true}, {"operate", op::view_payload(in)}};
  }
  engine::PrevDayEntrySource& source = *day.source;
  in.freshness = source.freshness_record().to_json();
  try {
    // A changed source does not abort the view: the race list becomes empty, the error goes into
    // its own field, and the remaining parts are still filled in.
    in.races = op::race_rows(source, st.jra_race_ids(source, source.race_ids()));
  } catch (const op::OperateSourceChanged& e) {
    in.source_error = {{"identifier", e.identifier()}, {"message", w::OPERATE_SOURCE_CHANGED_NOTE}, {"detail", e.detail()}};
    in.races = ordered_json::array();
  }
  in.target_dates = op::target_date_choices(source.available_dates(), source.target_date());
  std::optional<ordered_json> snapshot;
  const std::optional<op::RacedayMaterial> material = raceday_material(api, day, snapshot);
  st.index_current(day);
  in.rules = op::rule_rows(rule_entries(), rule_context(api, table, material ? &*material : nullptr, st.index_covered(day)));
  // Reuses the snapshot state if building the material already read it, and reads it here
  // otherwise, so it is not read twice for one view.
  in.raceday = snapshot ? std::move(*snapshot) : raceday_state(source.target_date());
  // The payload is completed before the reset below, because `day` and `source` refer into the
  // state that the reset drops.
  ordered_json out = {{"ok", true}, {"operate", op::view_payload(in)}};
  // A source that no longer matches its master is of no further use: the
  // band's reload builds the day again.
  if (!in.source_error.is_null()) st.reset(false);
  return out;
}

ordered_json operate_view(Api& api, const Args& a) {
  const std::optional<std::string> date = date_arg(a.value("target_date"));
  return on_worker(api, [&](OperateState& st) { return view_on_worker(api, st, date); });
}

ordered_json apply_on_worker(Api& api, OperateState& st, const std::string& path) {
  const bool mask = Page::mask(api);
  // Asks for no date, so the rule is applied to the day the state already keeps, or to the default
  // one; the page sends only the rule's path.
  OperateDay& day = st.day(std::nullopt);
  // A day without a source still goes through apply_to_day, with empty inputs, so the page gets
  // the usual answer shape. The kept application is left alone.
  if (!day.source) return with_mask(op::apply_to_day(day, {}).result, api);
  std::optional<ordered_json> snapshot;
  const std::optional<op::RacedayMaterial> material = raceday_material(api, day, snapshot);
  st.index_current(day);
  op::DayApplyInputs in;
  in.path = path;
  in.rules_dir = screens::rules_store::rules_dir();
  in.registry = registry(api);
  in.raceday = material ? &*material : nullptr;
  const op::DayApplication done = op::apply_to_day(day, in);
  // The checks before the application (the gate, the race-date check) leave the kept result.
  if (!done.applied) return with_mask(done.result, api);
  // Keeps the full result, not the masked payload, so operate_applied can format it under whatever
  // mask holds later. An application that ran but failed clears the kept one, so the page cannot
  // fetch an older result as if it were the latest.
  if (done.result["ok"] == true) st.kept() = done.result;
  else st.kept().reset();
  return op::applied_payload(done.result, mask);
}

ordered_json operate_apply(Api& api, const Args& a) {
  const json& p = a.value("path");
  // A path that is not text becomes an empty one and is left for the application's own checks to
  // answer.
  const std::string path = p.is_string() ? p.get<std::string>() : std::string();
  return on_worker(api, [&](OperateState& st) { return apply_on_worker(api, st, path); });
}

ordered_json operate_applied(Api& api, const Args&) {
  return on_worker(api, [&](OperateState& st) {
    ordered_json out = {{"ok", true}};
    // The mask is read at this call, so switching it changes the answer without applying the rule
    // again. Null means nothing is kept.
    out["applied"] = st.kept() ? op::applied_payload(*st.kept(), Page::mask(api)) : ordered_json(nullptr);
    return with_mask(std::move(out), api);
  });
}

ordered_json operate_fetch(Api& api, const Args&) {
  const auto fetch = Page::fetch(api);
  if (!fetch) throw common::LookupError("this window has no fetch controller");
  // Must come before the start: once the fetch holds the job lock, this call returns early and the
  // day's source would stay open under the import.
  release_operate_before_start(api);
  FetchStart request;
  request.mode = std::string(MODE_DIFF);
  // Asks for all three kinds every time; diff_kinds only tells the view which of them to announce.
  request.dataspec = "RACE,SLOP,WOOD";
  request.run_after_ingest = false;
  return fetch->start(request);
}

ordered_json operate_fetch_raceday(Api& api, const Args& a) {
  const std::optional<std::string> asked = date_arg(a.value("target_date"));
  const auto [error, date] = on_worker(api, [&](OperateState& st) {
    OperateDay& day = st.day(asked);
    std::optional<std::pair<std::string, std::string>> err;
    if (day.error) err = day.error;
    // The day's own target date wins; the date asked for is used only when the day has none.
    std::optional<std::string> d = day.target_date ? day.target_date : asked;
    return std::pair(err, d);
  });
  // A day that failed to build is refused here, before any folder is made or state dropped, so the
  // kept application survives the refusal.
  if (error) return Refusal(error->first, error->second);
  if (!date) {
    return Refusal(UI_MASTER_SPAWN_FAILED, std::string(MASTER_SPAWN_FAILED_TEXT) + std::string(NO_TARGET_DATE_SUFFIX));
  }
  const fs::path out = snapshot_path(*date);
  // This overload throws on failure, so a folder that cannot be made ends the call before the
  // state is reset.
  fs::create_directories(out.parent_path());
  // A result of the earlier snapshot must not stay beside the new data.
  on_worker(api, [](OperateState& st) {
    st.reset(true);
    return 0;
  });
  const auto fetch = Page::fetch(api);
  if (!fetch) throw common::LookupError("this window has no fetch controller");
  FetchStart request;
  request.mode = std::string(MODE_RACEDAY);
  request.target_date = jvlink::ymd_of(*date);
  request.out_path = out;
  return fetch->start(request);
}

}  // namespace

bool release_operate_before_start(Api& api) {
  // Under a held lock nothing is touched: the start that follows cannot get the lock, so the page
  // would lose its day for nothing.
  if (Page::jobs(api)->holder()) return false;
  const auto& stop = Page::home(api).stop_factor_build;
  // The build is stopped before the operate reset, and the hook may be unset. The result tells
  // only about the build, not whether any operate state was dropped.
  const bool stopped = stop && stop();
  // Without a pool there is no state to drop. PoolGone is swallowed because a worker that has
  // ended cannot run the reset, and the start should not fail over it.
  if (const auto pool = Page::operate_pool_made(api)) {
    try {
      pool->run_operate_reset();
    } catch (const PoolGone&) {
    }
  }
  return stopped;
}

void add_operate(std::vector<PageOp>& rows) {
  // The day is optional: none means the kept or the default day.
  rows.push_back({"operate_view", {{"target_date", nullptr}}, operate_view});
  // `path` is listed without a default, unlike the optional dates in the other rows.
  rows.push_back({"operate_apply", {"path"}, operate_apply});
  rows.push_back({"operate_applied", {}, operate_applied});
  rows.push_back({"operate_fetch", {}, operate_fetch});
  rows.push_back({"operate_fetch_raceday", {{"target_date", nullptr}}, operate_fetch_raceday});
}

}  // namespace trv::bridge::ops
