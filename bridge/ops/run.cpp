// The run's operations: the run settings view, the start (after the run's
// copy of the external index registry) and the cancel, the flow diagram
// with its rule picker, and the database in use. The answers are the run
// controller's and the flow model's; nothing here composes a payload.

#include <algorithm>
#include <map>
#include <set>

#include "bridge/crash_hooks.hpp"
#include "bridge/home_state.hpp"
#include "bridge/ops/ops.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/index/index_files.hpp"
#include "screens/results/flow_model.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/results_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge::ops {

namespace {

namespace fs = std::filesystem;
namespace wording = screens::wording;
using screens::builder_core::DASH;

// The copy goes out under the first name, the second is looked up just to clear a stale copy, and
// the prefix marks the registry ids that may enter the copy.
inline constexpr std::string_view INDEX_REGISTRY_COPY = "index_registry.copy";
inline constexpr std::string_view INDEX_REGISTRY_OLD = "index_registry.json";
inline constexpr std::string_view INDEX_PREFIX = "index_";

// Every non-empty text standing as the value of a `col` key, at any depth.
void collect_columns(const json& value, std::set<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (key == "col" && item.is_string() && !item.get_ref<const std::string&>().empty()) {
        out.insert(item.get<std::string>());
      }
      // The item is searched even when its key is `col`, so an object or array standing there
      // still yields the names inside it. A text has nothing below it and ends the descent.
      collect_columns(item, out);
    }
  } else if (value.is_array()) {
    for (const json& item : value) collect_columns(item, out);
  }
}

// A missing key, a null or a number reads as empty text, so callers have one case to test instead
// of three.
std::string row_text(const ordered_json& row, const char* key) {
  return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : std::string();
}

// An old copy under the name the saved-results list would show: only a stale
// copy (an object whose one key is the registry) is removed.
void remove_stale_copy(const fs::path& folder) {
  const fs::path old = folder / INDEX_REGISTRY_OLD;
  try {
    if (!fs::is_regular_file(old)) return;
    const json doc = common::parse_json(common::read_file(old));
    if (doc.is_object() && doc.size() == 1 && doc.contains("index_registry")) fs::remove(old);
  } catch (...) {
    // Left alone: anything else of that name is not ours.
  }
}

// The run's copy of the registered indexes the rule uses, written beside the
// run's document; none when it uses none.
std::optional<fs::path> index_registry_copy(Api& api) {
  // This stands outside the try below: a port without a session ends the call with an exception
  // instead of passing for a rule that uses no index.
  screens::edit_session::EditSession& session = edit_session(api);
  const std::vector<ordered_json> registry = session.index_registry();
  if (registry.empty()) return std::nullopt;
  json elements;
  try {
    elements = session.assembled_elements();
  } catch (...) {
    // The run's own checks report the rule's problem.
    record_exception(KIND_JS_API, std::current_exception());
    // The caller sees the same answer as for a rule without indexes, so the start goes ahead and
    // reaches those checks.
    return std::nullopt;
  }
  std::set<std::string> used;
  collect_columns(elements, used);
  std::vector<ordered_json> rows;
  for (const ordered_json& row : registry) {
    const std::string id = row_text(row, "id");
    // Both tests must hold. With rows `index_a`, `index_b` and `speed`, and a rule naming
    // `index_a` and `speed`, just `index_a` is kept: `index_b` is unused and `speed` lacks the
    // prefix.
    if (id.rfind(INDEX_PREFIX, 0) == 0 && used.count(id) != 0) {
      // Filled before the direction check below, so that check judges the filled row and not the
      // registry's own.
      rows.push_back(screens::app_settings::fill_direction(row));
    }
  }
  if (rows.empty()) return std::nullopt;
  // Gathers the message of every kept row without a usable direction, so that one refusal names
  // them together. A row without a name is named by its id.
  std::string missing;
  for (const ordered_json& row : rows) {
    const std::string direction = row_text(row, "direction");
    if (direction == "larger_better" || direction == "smaller_better") continue;
    const std::string name = row_text(row, "name");
    missing += (missing.empty() ? "" : "／") +
               wording::fill(wording::INDEX_DIRECTION_MISSING_FMT, {{"name", name.empty() ? row_text(row, "id") : name}});
  }
  // Thrown before the results folder is touched, so a refusal here neither removes the old copy
  // nor writes a new one.
  if (!missing.empty()) throw engine::IndexImportError("INDEX_DIRECTION_UNREGISTERED", missing);
  const fs::path folder = screens::results_store::results_dir();
  remove_stale_copy(folder);
  ordered_json copy_rows = ordered_json::array();
  for (const ordered_json& row : rows) {
    ordered_json out = ordered_json::object();
    // The keys are picked one by one, so anything else a registry row carries stays out of the
    // copy. A missing text is written as empty and a missing or malformed sentinel list as an
    // empty array, which gives each copied row the same shape.
    for (const char* key : {"id", "name", "csv_path", "direction"}) out[key] = row_text(row, key);
    out["sentinel_values"] = row.contains("sentinel_values") && row["sentinel_values"].is_array()
                                 ? row["sentinel_values"]
                                 : ordered_json::array();
    out["registered_at"] = row_text(row, "registered_at");
    copy_rows.push_back(std::move(out));
  }
  const fs::path copy = folder / INDEX_REGISTRY_COPY;
  screens::app_settings::write_json_atomic(copy, ordered_json{{"index_registry", copy_rows}}, 1, false, true);
  return copy;
}

// The first and last dates of confirmed races as the home screen last read
// them; null when it has not, or either is missing. It opens no database:
// the home and operate worker owns that connection.
ordered_json date_default(Api& api) {
  try {
    std::shared_ptr<const json> facts;
    {
      HomeShared& home = Page::home(api);
      std::lock_guard lock(home.lock);
      // Just the pointer is copied under the lock. The shared ownership keeps these facts alive
      // while they are read below, even if the home screen puts newer ones in place meanwhile.
      facts = home.facts;
    }
    if (!facts || !facts->is_object()) return nullptr;
    const json& db = common::member(*facts, "db");
    const auto date = [&](const char* key) {
      const json& value = common::member(db, key);
      return value.is_string() ? common::strip(value.get<std::string>()) : std::string();
    };
    const std::string start = date("first_date");
    const std::string end = date("last_date");
    // Half a range is no default: a first date with a blank last date gives null, as do two
    // blanks.
    if (start.empty() || end.empty()) return nullptr;
    return ordered_json{{"start", start}, {"end", end}};
  } catch (...) {
    record_exception(KIND_JS_API, std::current_exception());
    return nullptr;
  }
}

ordered_json run_open(Api& api, const Args&) { return Page::run(api).open_settings(); }

// Starts a run in three steps: the index copy is made, the controller is given the page's settings
// with the copy's path, and an accepted start drops the picked results document. A refusal from
// the first step is answered as a stop at the settings stage, and the controller is not called.
ordered_json run_start(Api& api, const Args& a) {
  // Index files come from the registry alone: the page names none.
  std::optional<fs::path> registry;
  try {
    registry = index_registry_copy(api);
  } catch (const common::IdentifierError& refused) {
    return stop_form(STAGE_SETTINGS, refused.identifier(), refused.detail());
  }
  ordered_json answer = Page::run(api).start(a.value("settings"), registry);
  // An answer without `ok` counts as refused and leaves the pick alone. After an accepted start
  // the pick must go, or flow_view would keep showing the picked document instead of the run's
  // flow.
  if (answer.value("ok", false) == true) {
    ResultsShown& shown = Page::results(api);
    std::lock_guard lock(shown.lock);
    shown.pick.reset();
  }
  return answer;
}

ordered_json run_cancel(Api& api, const Args&) { return Page::run(api).cancel(); }

// Chooses the flow to show. With no pick and no mask it is the last run's own flow; with either,
// it is worked out from the shown results document and the session's rule. When the chosen source
// has nothing yet, the pending view is answered.
ordered_json flow_view(Api& api, const Args&) {
  // Read before the try, so the crash answer at the end can carry the rule picker too. entry_row
  // turns its own failures into null, which keeps the diagram independent of the picker.
  const ordered_json entry = entry_row(api);
  const ordered_json dates = date_default(api);
  const bool mask = Page::mask(api);
  // Builds the one answer shape for each successful branch. The path is left out while pending,
  // since no document stands behind that view.
  const auto answer = [&](bool pending, ordered_json flow, const std::optional<fs::path>& out_path) {
    ordered_json out = ordered_json::object();
    out["ok"] = true;
    out["pending"] = pending;
    out["flow"] = std::move(flow);
    if (!pending && out_path) out["out_path"] = out_path->string();
    out["date_default"] = dates;
    out["entry"] = entry;
    out.update(Page::mask_flags(api));
    return out;
  };
  try {
    bool picked = false;
    {
      ResultsShown& shown = Page::results(api);
      std::lock_guard lock(shown.lock);
      // The lock covers just this test and is released before the run controller or the shown
      // document is asked for.
      picked = shown.pick.has_value();
    }
    // The last run's flow is passed on as it stands, without the mask being applied here. With the
    // mask on, even an unpicked view therefore takes the path below, where the flow model is told
    // of it.
    if (!picked && !mask) {
      const std::shared_ptr<RunController> run = Page::run_made(api);
      // A controller that was not made yet is treated like one without a finished run: both lead
      // to the pending view.
      const auto last = run ? run->last_run() : std::nullopt;
      if (last) return answer(false, last->flow, fs::path(last->out_path));
      return answer(true, screens::flow_model::pending_flow_view(), std::nullopt);
    }
    const ShownDocument document = shown_document(api);
    if (!document.doc) return answer(true, screens::flow_model::pending_flow_view(), std::nullopt);
    const json rule_doc = edit_session(api).current().doc;
    return answer(false, screens::flow_model::flow_view(*document.doc, rule_doc, mask), document.path);
  } catch (...) {
    ordered_json out = Page::crash(api, std::current_exception());
    out["entry"] = entry;
    return out;
  }
}

ordered_json db_identity(Api& api, const Args&) {
  // The optional size doubles as the sign that the database is there. Under the mask the size is
  // null while `exists` still tells the truth, so a null size alone does not mean a missing
  // database.
  const screens::db_facts::MasterDbIdentity identity = screens::db_facts::master_db_identity();
  const bool mask = Page::mask(api);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  if (mask) {
    out["name"] = wording::MASK_TEXT;
    out["path"] = wording::MASK_TEXT;
    out["size_bytes"] = nullptr;
  } else {
    out["name"] = identity.path.filename().string();
    out["path"] = identity.path.string();
    out["size_bytes"] = identity.size ? ordered_json(static_cast<std::uint64_t>(*identity.size)) : ordered_json(nullptr);
  }
  out["exists"] = identity.size.has_value();
  out.update(Page::mask_flags(api));
  return out;
}

}  // namespace

screens::edit_session::EditSession& edit_session(Api& api) {
  // A port that only edits answers null here, and the exception spares callers of this function
  // the null test.
  screens::edit_session::EditSession* session = Page::session(api).session();
  if (session == nullptr) throw common::LookupError("the editing session cannot run or save rules");
  return *session;
}

ordered_json entry_row(Api& api) {
  try {
    screens::edit_session::EditSession& session = edit_session(api);
    // The list of results below holds pointers into this view, so it must stay unchanged and in
    // scope until the newest paths are copied out.
    const ordered_json manage = session.manage_view();
    const bool mask = Page::mask(api);
    // The newest document of each rule hash, by start stamp and then name.
    std::vector<const ordered_json*> results;
    for (const ordered_json& row : manage["results"]["rows"]) {
      const std::string hash16 = row_text(row, "hash16");
      if (!hash16.empty() && hash16 != DASH) results.push_back(&row);
    }
    // Newest first, both keys compared as text. For two documents of one hash with equal stamps
    // and the stems `run_a` and `run_b`, `run_b` comes first; emplace then keeps its path and
    // ignores `run_a`.
    std::stable_sort(results.begin(), results.end(), [](const ordered_json* a, const ordered_json* b) {
      return std::make_pair(row_text(*a, "started"), row_text(*a, "stem")) >
             std::make_pair(row_text(*b, "started"), row_text(*b, "stem"));
    });
    std::map<std::string, std::string> newest;
    for (const ordered_json* row : results) newest.emplace(row_text(*row, "hash16"), row_text(*row, "path"));
    const auto current = session.current();
    ordered_json rules = ordered_json::array();
    for (const ordered_json& row : manage["rules"]["rows"]) {
      // A rule that could not be read is not offered in the picker.
      if (row.contains("error") && !row["error"].is_null()) continue;
      std::string name = row_text(row, "name");
      if (common::strip(name).empty() || name == DASH) name.clear();
      const std::string path = row_text(row, "path");
      // A rule with a blank or dash hash finds nothing, because such hashes were kept out of the
      // map above. It is then shown as not verified, with a null result path.
      const auto found = newest.find(row_text(row, "hash16"));
      ordered_json out = ordered_json::object();
      out["path"] = path;
      // The wording for a nameless rule is shown even under the mask, as it gives no name away.
      out["name"] = name.empty() ? std::string(wording::OPERATE_APPLIED_RULE_NO_NAME)
                                 : (mask ? std::string(wording::MASK_TEXT) : name);
      out["mtime"] = row.contains("mtime") ? row["mtime"] : ordered_json(nullptr);
      out["verified"] = found != newest.end();
      out["result_path"] = found != newest.end() ? ordered_json(found->second) : ordered_json(nullptr);
      // Paths are compared as text, so two spellings of one file do not match. The test for an
      // empty path keeps a row without one from being selected.
      out["selected"] = !path.empty() && current.path && current.path->string() == path;
      rules.push_back(std::move(out));
    }
    ordered_json out = ordered_json::object();
    out["label"] = wording::OPERATE_RULE_SELECT_LABEL;
    out["open"] = wording::ENTRY_OPEN_BUTTON;
    out["new"] = wording::ENTRY_NEW_BUTTON;
    out["verified_mark"] = wording::ENTRY_VERIFIED_MARK;
    out["empty_note"] = wording::ENTRY_NO_RULES;
    out["switch_confirm"] = wording::ENTRY_SWITCH_CONFIRM;
    out["rules"] = std::move(rules);
    return out;
  } catch (...) {
    record_exception(KIND_JS_API, std::current_exception());
    return nullptr;
  }
}

void add_run(std::vector<PageOp>& rows) {
  rows.push_back({"run_open", {}, run_open});
  rows.push_back({"run_start", {{"settings", json::object()}}, run_start});
  rows.push_back({"run_cancel", {}, run_cancel});
  rows.push_back({"flow_view", {}, flow_view});
  rows.push_back({"db_identity", {}, db_identity});
}

}  // namespace trv::bridge::ops
