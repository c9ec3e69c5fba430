// Saving and the rule management screen: the compile check, save and save
// as, the save controls' texts, the saved rules and results, opening and
// deleting a rule, a saved result opened together with its rule, and a
// saved result that no results view opens removed. A path
// from the page is only ever a file of the rules folder (links resolved) or
// a results document of the results folder; anything else is refused before
// it is read.

#include "bridge/crash_hooks.hpp"
#include "bridge/ops/ops.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/results_store.hpp"
#include "screens/shared/rules_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge::ops {

namespace {

namespace fs = std::filesystem;
namespace wording = screens::wording;
namespace rules_store = screens::rules_store;
namespace results_store = screens::results_store;
using screens::Refusal;
using screens::edit_session::EditSession;

ordered_json with_snapshot(Api& api, ordered_json answer) {
  answer["snapshot"] = Page::snapshot(api)["snapshot"];
  return answer;
}

std::optional<std::string> opt_name(const Args& a, const char* key) {
  const json& value = a.value(key);
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : wording::text_form(value);
}

// The refusal of a rule path outside the rules folder or of a missing file;
// none when the session may read it.
std::optional<ordered_json> rule_path_refused(const EditSession& session, const fs::path& path) {
  const std::optional<std::string> gate = rules_store::rule_file_gate(path, session.rules_dir());
  if (!gate) return std::nullopt;
  const std::string_view note =
      *gate == rules_store::GATE_NOT_FOUND ? RULE_OPEN_MISSING_NOTE : RULE_OPEN_OUTSIDE_NOTE;
  return Refusal(*gate, std::string(note)).with_hint();
}

// The refusal of an identifier failure: its identifier (its kind when it has
// none) and its detail (its full message when the detail is empty).
Refusal refusal_of(const common::IdentifierError& refused) {
  const std::string identifier = refused.identifier().empty() ? refused.kind() : refused.identifier();
  return Refusal(identifier, refused.detail().empty() ? refused.message() : refused.detail());
}

// Opens a saved rule in the session; none on success, else the refusal (the
// session unchanged).
std::optional<ordered_json> open_rule(EditSession& session, const fs::path& path) {
  if (auto refused = rule_path_refused(session, path)) return refused;
  try {
    session.open_path(path);
  } catch (const common::IdentifierError& refused) {
    return refusal_of(refused).with_hint();
  } catch (const common::JsonParseError& unreadable) {
    // Named as the rules list names it.
    return Refusal(rules_store::ERROR_UNREADABLE, unreadable.what()).with_hint();
  } catch (const common::FileSystemError& unreadable) {
    return Refusal(rules_store::ERROR_UNREADABLE, unreadable.what()).with_hint();
  }
  return std::nullopt;
}

ordered_json edit_open_path(Api& api, const Args& a) {
  EditSession& session = edit_session(api);
  if (auto refused = open_rule(session, a.text("path"))) return *refused;
  return Page::snapshot(api);
}

ordered_json edit_compile(Api& api, const Args&) {
  ordered_json answer = edit_session(api).compile_check();
  if (answer.value("ok", false) == true) return with_snapshot(api, std::move(answer));
  return answer;
}

ordered_json edit_save(Api& api, const Args& a) {
  return with_snapshot(api, edit_session(api).save(opt_name(a, "name")));
}

ordered_json edit_save_as(Api& api, const Args& a) {
  return with_snapshot(api, edit_session(api).save_as(opt_name(a, "name")));
}

ordered_json save_view(Api&, const Args&) {
  ordered_json save = ordered_json::object();
  save["label"] = wording::RULE_SAVE_BUTTON;
  save["clean_note"] = wording::RULE_SAVE_CLEAN_NOTE;
  save["empty_note"] = wording::RULE_SAVE_EMPTY_NOTE;
  save["saved_text"] = wording::RULE_SAVE_DONE_TEXT;
  save["name_label"] = wording::RULE_NAME_LABEL;
  save["missing_note"] = wording::RULE_SAVE_RESULT_RULE_MISSING_NOTE;
  save["choice_body"] = wording::RULE_SAVE_CHOICE_BODY;
  save["choice_overwrite"] = wording::RULE_SAVE_OVERWRITE;
  save["choice_save_as"] = screens::edit_session::SAVEAS_TITLE;
  save["choice_save_as_prompt"] = screens::edit_session::SAVEAS_PROMPT;
  save["choice_cancel"] = wording::RULE_SAVE_CANCEL;
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["save"] = std::move(save);
  return out;
}

// The management view under the share mask: names, hashes and file names
// of rules and results shown as the mask text (paths stay, the page never
// shows them).
void mask_manage(ordered_json& manage) {
  const std::string mask(wording::MASK_TEXT);
  for (ordered_json& row : manage["rules"]["rows"]) {
    for (const char* key : {"name", "hash16", "stem"}) row[key] = mask;
    const std::string trials = row.value("trials", std::string());
    row["delete_confirm"]["body"] = wording::fill(wording::RULE_DELETE_CONFIRM_BODY_FMT,
                                                  {{"name", mask}, {"hash16", mask}, {"trials", trials}});
  }
  for (ordered_json& row : manage["results"]["rows"]) {
    for (const char* key : {"hash16", "stem"}) row[key] = mask;
  }
}

ordered_json manage_lists(Api& api, const Args&) {
  ordered_json manage = edit_session(api).manage_view();
  manage["labels"]["open_discard_confirm"] = wording::RESULT_OPEN_DISCARD_CONFIRM;
  manage["labels"]["switch_confirm"] = wording::ENTRY_SWITCH_CONFIRM;
  if (Page::mask(api)) mask_manage(manage);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["manage"] = std::move(manage);
  out.update(Page::mask_flags(api));
  return out;
}

ordered_json manage_delete(Api& api, const Args& a) {
  return with_snapshot(api, edit_session(api).delete_rule(a.text("path")));
}

// The saved rule a results document was made from: the first readable rule
// of the rules folder with the document's rule id; none when there is none
// or anything on the way fails.
std::optional<fs::path> rule_of_result(const EditSession& session, const fs::path& document) {
  try {
    const json doc = results_store::load_result(document);
    const json& cli = common::member(doc, "cli");
    const json& id = common::member(cli, "rule_id");
    const std::string rule_id = id.is_null() ? std::string() : wording::text_form(id);
    if (rule_id.empty()) return std::nullopt;
    for (const rules_store::RuleRow& row : rules_store::list_rules(session.rules_dir())) {
      if (!row.error && row.rule_id == rule_id) return row.path;
    }
  } catch (const std::exception&) {
    // Unreadable or refused: no rule found, the results still open.
  }
  return std::nullopt;
}

// The refusal of the results views for the document at `path`, read afresh
// as they read it; none when they show it.
std::optional<Refusal> result_refused(const fs::path& path) {
  try {
    const auto doc = screens::results_doc::load_results_doc(path);
    screens::results_view::results_payload(doc.get(), path, false);
  } catch (const common::IdentifierError& refused) {
    return refusal_of(refused);
  }
  return std::nullopt;
}

// A document that no results view opens can only be removed: the refusal
// offers it, with its button and question.
Refusal removable(Refusal refusal) {
  return std::move(refusal)
      .with_hint()
      .with("removable", true)
      .with("remove_label", RESULT_REMOVE_BUTTON)
      .with("remove_confirm", RESULT_REMOVE_CONFIRM);
}

// Removes a saved results document of the results folder, only when the
// results views refuse it: a document they open is never removed here.
ordered_json manage_remove_result(Api&, const Args& a) {
  const fs::path path = a.text("path");
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    return Refusal(RESULT_REMOVE_MISSING, std::string(RESULT_REMOVE_MISSING_NOTE)).with_hint();
  }
  if (results_store::result_file_gate(path)) {
    return Refusal(results_store::GATE_OUTSIDE_RESULTS_DIR, std::string(RESULT_OPEN_OUTSIDE_NOTE)).with_hint();
  }
  if (!result_refused(path)) {
    return Refusal(RESULT_REMOVE_READABLE, std::string(RESULT_REMOVE_READABLE_NOTE)).with_hint();
  }
  if (!fs::remove(path, ec) || ec) {
    return Refusal(RESULT_REMOVE_FAILED, ec ? ec.message() : std::string(RESULT_REMOVE_MISSING_NOTE)).with_hint();
  }
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["path"] = path.string();
  out["text"] = RESULT_REMOVED_TEXT;
  return out;
}

ordered_json manage_open_result(Api& api, const Args& a) {
  EditSession& session = edit_session(api);
  const std::optional<std::string> given = a.opt_text("path");
  const std::optional<fs::path> path = given && !given->empty() ? std::optional<fs::path>(*given) : std::nullopt;
  // Only a document of the results folder is ever shown; a missing one
  // fails in results_open below and leaves the selection as it was.
  if (path) {
    std::error_code ec;
    if (fs::exists(*path, ec) && results_store::result_file_gate(*path)) {
      return Refusal(results_store::GATE_OUTSIDE_RESULTS_DIR, std::string(RESULT_OPEN_OUTSIDE_NOTE)).with_hint();
    }
  }
  const bool mask = Page::mask(api);
  const std::optional<fs::path> rule = path && !mask ? rule_of_result(session, *path) : std::nullopt;
  const bool discard = screens::edit_ops::truthy(a.value("discard_edits"));
  if (rule && !discard && session.current().dirty) {
    ordered_json answer = results_open_answer(api);
    if (answer.value("ok", false) != true) return answer;
    answer["rule_reopened"] = false;
    answer["needs_discard"] = true;
    return answer;
  }
  ResultsShown& shown = Page::results(api);
  std::optional<fs::path> before;
  {
    std::lock_guard lock(shown.lock);
    before = shown.pick;
    shown.pick = path;
  }
  const auto restore = [&] {
    std::lock_guard lock(shown.lock);
    shown.pick = before;
  };
  ordered_json answer;
  try {
    answer = results_open_answer(api);
  } catch (const screens::builder_core::UIReject& reject) {
    restore();
    if (path && result_refused(*path)) return removable(Refusal(reject.identifier(), reject.what()));
    return Refusal(reject.identifier(), reject.what()).with_hint();
  } catch (const common::IdentifierError& refused) {
    // The document itself is refused (a period off the calendar, a damaged
    // amount): it cannot be shown, and can be removed.
    restore();
    return path ? removable(refusal_of(refused)) : refusal_of(refused).with_hint();
  } catch (...) {
    restore();
    return Page::crash(api, std::current_exception());
  }
  if (answer.value("ok", false) != true) {
    restore();
    return answer;
  }
  bool reopened = !path || mask;
  if (rule) {
    try {
      reopened = !open_rule(session, *rule).has_value();
    } catch (const std::exception&) {
      record_exception(KIND_JS_API, std::current_exception());
      reopened = false;
    }
  }
  answer["rule_reopened"] = reopened;
  answer["needs_discard"] = false;
  return answer;
}

}  // namespace

void add_rules(std::vector<PageOp>& rows) {
  rows.push_back({"edit_open_path", {"path"}, edit_open_path});
  rows.push_back({"edit_compile", {}, edit_compile});
  rows.push_back({"edit_save", {{"name", nullptr}}, edit_save});
  rows.push_back({"edit_save_as", {"name"}, edit_save_as});
  rows.push_back({"save_view", {}, save_view});
  rows.push_back({"manage_lists", {}, manage_lists});
  rows.push_back({"manage_open", {"path"}, edit_open_path});
  rows.push_back({"manage_delete", {"path"}, manage_delete});
  rows.push_back({"manage_open_result", {"path", {"discard_edits", false}}, manage_open_result});
  rows.push_back({"manage_remove_result", {"path"}, manage_remove_result});
}

}  // namespace trv::bridge::ops
