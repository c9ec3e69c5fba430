/*
 * Holds one rule while it is edited, as models beside the document they came from, and checks,
 * saves, lists and deletes rules. Opening turns a document into models; checking and saving
 * assemble the elements from the models again, so the kept document supplies only the rule id,
 * meta and ledger. A save goes from assemble_document through write_document to store_document,
 * which reconciles the trial ledger under the rule-file lock and replaces current_ only after the
 * file is written. Operations hold the session's recursive lock and call one another under it. The
 * label tables are compared with the engine's vocabulary while the program loads.
 */
#include "screens/editor/edit_session.hpp"

#include <algorithm>
#include <system_error>

#include "common/text.hpp"
#include "engine/base/value_text.hpp"
#include "engine/catalog/category_labels.hpp"
#include "engine/catalog/fixed_table.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/results_store.hpp"
#include "screens/shared/rules_store.hpp"

namespace trv::screens::edit_session {

namespace fs = std::filesystem;
namespace wording = screens::wording;
namespace rules_store = screens::rules_store;

namespace {

template <class Table>
std::vector<std::string> codes_of(const Table& table) {
  std::vector<std::string> out;
  for (const auto& item : table) out.emplace_back(item.code);
  return out;
}

// A table whose codes disagree with the compiler's vocabulary must not load.
const bool label_tables_checked = [] {
  // The throw leaves a static initialiser, where no handler can catch it, so a mismatch ends the
  // program at start rather than showing wrong labels later.
  const std::string mismatch = label_tables_mismatch();
  if (!mismatch.empty()) throw common::ValueError(mismatch);
  return true;
}();

using common::member;

// Counts bytes. A text shorter than n comes back whole: "abc" cut to 8 stays "abc".
std::string prefix(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

// A list of the management screen: its columns as {key, label} records, and its rows.
ordered_json list_json(const auto& columns, ordered_json rows) {
  ordered_json out = ordered_json::object();
  out["columns"] = ordered_json::array();
  for (const auto& item : columns) out["columns"].push_back({{"key", item.code}, {"label", item.text}});
  out["rows"] = std::move(rows);
  return out;
}

// Whether `a` begins with every record of `b`, compared as JSON values.
bool begins_with(const json& a, const json& b) {
  // The size test must come first, because std::equal reads as many records of a as b holds.
  // [1,2,3] begins with [1,2]; two equal lists begin with each other, and every list begins with
  // the empty one.
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

json ledger_of(const json& doc) {
  // A ledger that is absent or no array counts as empty. The empty ledger is the beginning of any
  // other, so such a document never makes a save diverge.
  const json& ledger = member(doc, "trial_ledger");
  return ledger.is_array() ? ledger : json::array();
}

// The readable rule file of `rule_id` in `dir`: the one named after
// `hash16` first, then the others in file-name order.
std::optional<std::pair<fs::path, json>> disk_copy_of(const fs::path& dir, const json& rule_id,
                                                      const std::optional<std::string>& hash16) {
  std::vector<fs::path> candidates;
  // Only a guess by name, put first so that the likeliest file is read before the rest; the file
  // need not exist, since a failed load is passed over below.
  if (hash16) candidates.push_back(dir / (*hash16 + ".json"));
  std::error_code ec;
  std::vector<fs::path> others;
  // The error code keeps a folder that cannot be listed from throwing: the loop just ends, and the
  // file named after the hash is still tried.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json") others.push_back(it->path());
  }
  // A directory is listed in no fixed order; sorting makes the same file win each time when
  // several carry the same rule id.
  std::sort(others.begin(), others.end());
  for (fs::path& p : others) {
    // The file named after the hash is already the first candidate and must not be loaded twice.
    // The test of hash16 comes first because without a hash the candidate list may be empty and
    // has no front.
    if (!hash16 || p.filename() != candidates.front().filename()) candidates.push_back(std::move(p));
  }
  for (const fs::path& path : candidates) {
    try {
      json doc = engine::load_rule(path);
      // The id inside the file decides, not the file name: a file named after the hash but holding
      // another rule is passed over.
      if (member(doc, "rule_id") == rule_id) return std::make_pair(path, std::move(doc));
    } catch (const std::exception&) {
      continue;  // unreadable files are not the rule's copy
    }
  }
  return std::nullopt;
}

}  // namespace

// --- Label tables ----------------------------------------------------------------

std::string key_set_mismatch(std::string_view table, const std::vector<std::string>& keys,
                             const std::vector<std::string>& vocabulary) {
  // The vocabulary goes first here, the reverse of this function's own parameter order.
  const std::optional<std::string> gap = engine::coverage_gap(vocabulary, keys);
  return gap ? std::string(table) + " のキーが語彙と違います（" + *gap + "）" : std::string();
}

std::string label_tables_mismatch() {
  // The tiebreak table also offers leaving the key unset, so "none" joins the engine's key kinds;
  // without it the comparison would report that choice as extra.
  std::vector<std::string> tiebreak_vocabulary{"none"};
  tiebreak_vocabulary.insert(tiebreak_vocabulary.end(), engine::RANK_KEY_KINDS.begin(), engine::RANK_KEY_KINDS.end());
  const std::vector<std::pair<std::string, std::string>> checks = {
      {"FORM_LABEL", key_set_mismatch("FORM_LABEL", codes_of(FORM_LABEL), engine::FORMS)},
      {"BET_LABEL", key_set_mismatch("BET_LABEL", codes_of(BET_LABEL), engine::BET_TYPES)},
      {"CONS_LABEL", key_set_mismatch("CONS_LABEL", codes_of(CONS_LABEL), engine::CONSTRUCTIONS)},
      {"MODE_LABEL", key_set_mismatch("MODE_LABEL", codes_of(MODE_LABEL), engine::MODES)},
      {"DIRECTION_LABEL", key_set_mismatch("DIRECTION_LABEL", codes_of(DIRECTION_LABEL), engine::ALLOC_DIRECTIONS)},
      {"RANK_DIRECTION_LABEL",
       key_set_mismatch("RANK_DIRECTION_LABEL", codes_of(RANK_DIRECTION_LABEL), engine::RANK_KEY_DIRECTIONS)},
      {"ORDER_BY_DIRECTION",
       key_set_mismatch("ORDER_BY_DIRECTION", codes_of(ORDER_BY_DIRECTION), engine::RANK_KEY_DIRECTIONS)},
      {"TIEBREAK_LABEL", key_set_mismatch("TIEBREAK_LABEL", codes_of(TIEBREAK_LABEL), tiebreak_vocabulary)},
  };
  std::string out;
  for (const auto& [table, mismatch] : checks) {
    // Each message already names its table, so the joined text needs only a separator between the
    // tables that disagree.
    if (!mismatch.empty()) out += (out.empty() ? "" : " / ") + mismatch;
  }
  // Asked of the engine's list itself, in addition to the label comparison, so the loss of this
  // form is named even if the label table was changed along with the list.
  if (std::find(engine::FORMS.begin(), engine::FORMS.end(), "axis_partners") == engine::FORMS.end()) {
    out += std::string(out.empty() ? "" : " / ") + "axis_partners が FORMS にありません";
  }
  return out;
}

// --- Helpers -----------------------------------------------------------------------

std::vector<std::string> value_labels(std::string_view col, const std::vector<std::string>& codes,
                                      std::optional<std::string_view> col_type) {
  const engine::LabelList& table = engine::labels_for(col);
  std::vector<std::string> out;
  out.reserve(codes.size());
  for (const std::string& code : codes) {
    // An absent column type never equals "bool", so a caller that gives none goes straight to the
    // label table. A bool column's code that has no word of its own also falls through to it.
    if (col_type == "bool") {
      if (const auto word = wording::BOOL_VALUE_LABELS.find(code)) {
        out.emplace_back(*word);
        continue;
      }
    }
    const auto it = std::find_if(table.begin(), table.end(), [&](const engine::CodeLabel& l) { return l.code_value == code; });
    out.push_back(wording::code_label(code, it == table.end() ? std::nullopt
                                                              : std::optional<std::string_view>(it->label_ja)));
  }
  return out;
}

std::string index_fallback_label(std::string_view col, std::string_view label) {
  // INDEX_COLUMN shares the prefix and has to be excluded by name: "index_2" is labelled by its
  // id, while "index_x1000" keeps the label passed in.
  if (col.starts_with("index_") && col != INDEX_COLUMN) {
    return wording::fill(wording::INDEX_COLUMN_LABEL_FMT, {{"name", col}});
  }
  return std::string(label);
}

namespace detail {

std::string meta_name(const json& doc) {
  const json& name = member(member(doc, "meta"), "name");
  // A name that is not text is shown in its text form instead of being refused; a null one becomes
  // the empty text.
  return name.is_null() ? std::string() : wording::text_form(name);
}

bool flag_on(const json& value) {
  // Texts are matched against four words, so " Yes " is on, while "off", "0", "false" and the
  // empty text are off. Any other kind of value goes by its truthiness.
  if (value.is_string()) {
    const std::string text = common::ascii_lower(common::strip(value.get_ref<const std::string&>()));
    return text == "true" || text == "1" || text == "yes" || text == "on";
  }
  return common::truthy(value);
}

std::string reject_message(const common::IdentifierError& ex) {
  std::string text = ex.detail().empty() ? ex.message() : ex.detail();
  const std::string hint = builder_core::explain_identifier(ex.identifier());
  if (!hint.empty()) text += "（" + hint + "）";
  return text;
}

}  // namespace detail

// --- Construction and lifecycle ------------------------------------------------------

// meta_ is loaded after the registry it depends on; the members it reads are
// declared (and so initialised) before it.
EditSession::EditSession()
    : rules_dir_(rules_store::rules_dir()),
      meta_((restore_index_registry(), engine::load(index_meta_rows()))),
      bundle_(new_bundle()) {}

Current EditSession::current() const {
  const Lock lock = hold();
  return current_;
}

std::vector<ordered_json> EditSession::index_registry() const {
  const Lock lock = hold();
  return index_registry_;
}

json EditSession::race_tree() const {
  const Lock lock = hold();
  return bundle_.race_tree.to_tree();
}

std::string EditSession::priority_text(std::string_view field) const {
  const Lock lock = hold();
  return bundle_.priority.text(field);
}

json EditSession::assembled_elements() const {
  const Lock lock = hold();
  return rule_models::assemble_from_models(bundle_);
}

IndexNotice EditSession::index_notice() const {
  const Lock lock = hold();
  return index_notice_;
}

const std::vector<ColumnChoice>& EditSession::columns_for(std::string_view element) const {
  // Built on first use and kept in the mutable cache, which is why a const reader can fill it. The
  // returned reference survives the adding of other elements, as map nodes stay in place, but
  // reload_meta ends its life. It takes no lock itself, so callers in an operation must already
  // hold it.
  auto it = caches_.columns.find(element);
  if (it == caches_.columns.end()) {
    it = caches_.columns.emplace(std::string(element), builder_core::available_columns(element, &meta_)).first;
  }
  return it->second;
}

RuleModels EditSession::new_bundle() {
  // Also runs while the constructor is initialising bundle_, so it may touch only members declared
  // before it: columns_for needs meta_ and caches_ to be ready.
  return RuleModels{ConditionTree(std::string(ELEMENT_RACE), columns_for(ELEMENT_RACE)),
                    ConditionTree(std::string(ELEMENT), columns_for(ELEMENT)), rule_models::ScoreModel{},
                    rule_models::PriorityModel{}};
}

void EditSession::reload_meta() {
  // Loaded before the caches are emptied: if the load throws, the old catalogue and the caches
  // built from it stay together. The CSV digest is kept, since it describes a file and not the
  // catalogue.
  meta_ = engine::load(index_meta_rows());
  caches_.columns.clear();
  caches_.index_directions.clear();
}

void EditSession::remain_recount_quietly() noexcept {
  // The catch-all is required by noexcept: an exception that escaped would end the program after
  // the new models are already in place.
  try {
    remain_trigger(true);
  } catch (...) {
    // The new models stay; the remaining-race state shows the failure.
  }
}

bool EditSession::new_rule() {
  const Lock lock = hold();
  // Built aside, so that a failure here leaves the open rule, its document and its dirty flag as
  // they were.
  RuleModels fresh = new_bundle();
  bundle_ = std::move(fresh);
  current_ = Current{};
  drop_presets();
  remain_recount_quietly();
  return true;
}

bool EditSession::open_document(const json& doc, const std::optional<fs::path>& path) {
  const Lock lock = hold();
  // The conversion can refuse the document, so it comes before the first assignment; a refusal
  // keeps the rule that was open.
  RuleModels opened = rule_models::from_elements(member(doc, "elements"), &meta_);
  bundle_ = std::move(opened);
  // The whole document is kept, not just its elements, because a later save copies the rule id,
  // meta and ledger from it.
  current_ = Current{doc, path, false};
  // Pending preset answers name tables of the old models, and the new tables may carry the same
  // ids.
  drop_presets();
  remain_recount_quietly();
  return true;
}

bool EditSession::open_path(const fs::path& path) {
  const Lock lock = hold();
  // A file that cannot be loaded throws before anything changes. The call takes the session lock a
  // second time, which the recursive mutex allows.
  return open_document(engine::load_rule(path), path);
}

std::optional<std::string> EditSession::rule_hash16() const {
  const Lock lock = hold();
  // The hash is that of the document last opened or saved, not of the models: after an edit it
  // still names the stored rule until the next save.
  if (current_.doc.is_null()) return std::nullopt;
  try {
    return prefix(engine::rule_hash_of_document(current_.doc), engine::HASH_PREFIX_LEN);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<Issue> EditSession::ui_issues() const {
  const Lock lock = hold();
  std::vector<Issue> out;
  // The order counts, because compile_check shows only the first messages: stage 1 comes before
  // stage 2, then scores, then priorities. Tree issues below error severity are left out, so they
  // do not stop a compilation.
  for (const ConditionTree* tree : {&bundle_.race_tree, &bundle_.filter_tree}) {
    for (Issue& issue : tree->validate()) {
      if (issue.severity == "error") out.push_back(std::move(issue));
    }
  }
  for (Issue& issue : bundle_.score.issues()) out.push_back(std::move(issue));
  for (Issue& issue : bundle_.priority.issues()) out.push_back(std::move(issue));
  return out;
}

ordered_json EditSession::compile_check() const {
  const Lock lock = hold();
  const std::vector<Issue> issues = ui_issues();
  if (!issues.empty()) {
    ordered_json identifiers = ordered_json::array();
    std::vector<std::string> seen;
    std::string messages;
    // Identifiers cover every issue, each once and in order of first appearance, while the text
    // stops after COMPILE_MSG_MAX messages. Five issues with codes A, A, B, C, A give the
    // identifiers A, B, C and the messages of the first A, the second A and B.
    for (std::size_t i = 0; i < issues.size(); ++i) {
      if (std::find(seen.begin(), seen.end(), issues[i].code) == seen.end()) {
        seen.push_back(issues[i].code);
        identifiers.push_back(issues[i].code);
      }
      if (i < COMPILE_MSG_MAX) messages += (i == 0 ? "" : " / ") + issues[i].message;
    }
    ordered_json out = ordered_json::object();
    out["ok"] = false;
    out["stage"] = STAGE_UI;
    out["identifiers"] = identifiers;
    out["message"] = std::string(COMPILE_INVALID_HEAD) + messages;
    return out;
  }
  json elements;
  try {
    // Models without screen issues can still fail to assemble; that refusal gets its own stage, so
    // the page can tell it from one by the compiler.
    elements = rule_models::assemble_from_models(bundle_);
  } catch (const UIReject& e) {
    return Refusal(e.identifier(), detail::reject_message(e)).at_stage(STAGE_ASSEMBLE);
  }
  try {
    // Only the format and the elements are compiled: the rule's name, id and ledger play no part
    // in this result, and no rule file is written. The context carries the declarations of the
    // registered indexes that can be used.
    const engine::CompiledRule compiled =
        engine::compile_rule({{"rule_format", engine::RULE_FORMAT}, {"elements", elements}}, compile_context(), &meta_);
    ordered_json out = ordered_json::object();
    out["ok"] = true;
    out["rule_hash16"] = prefix(compiled.rule_hash, engine::HASH_PREFIX_LEN);
    out["column_meta_version8"] = prefix(compiled.column_meta_version, CMV_PREFIX_LEN);
    out["t_asof"] = compiled.t_asof;
    return out;
  } catch (const engine::RuleReject& e) {
    return Refusal(e.identifier(), detail::reject_message(e)).at_stage(STAGE_COMPILE);
  }
}

// --- Saving -------------------------------------------------------------------------

namespace {

// The document of the edit: new elements, with the rule id, meta and ledger
// of the open document; a given name replaces meta.name.
json assemble_document(const RuleModels& bundle, const json& open_doc, const std::optional<std::string>& name) {
  // The fresh document provides a complete frame for a rule that was never opened or saved. An
  // open document then overrides the three keys below, but only those it really holds.
  json doc = engine::new_rule_document(rule_models::assemble_from_models(bundle), detail::meta_name(open_doc));
  if (open_doc.is_object()) {
    for (const char* key : {"rule_id", "meta", "trial_ledger"}) {
      if (open_doc.contains(key)) doc[key] = open_doc[key];
    }
  }
  // An empty name is still a given name and replaces the old one; only an absent one leaves meta
  // as it is.
  if (name) {
    // A meta that is no object could not take the name key, so it gives way to an empty object
    // first.
    if (!doc["meta"].is_object()) doc["meta"] = json::object();
    doc["meta"]["name"] = *name;
  }
  return doc;
}

// The refusal of a step that assembles a document, or null when it ran.
std::optional<ordered_json> refused_by(const std::function<void()>& step) {
  // The step hands its result out through its captures; only the refusal is returned here.
  // Exceptions other than these two kinds pass on to the caller.
  try {
    step();
  } catch (const UIReject& e) {
    return Refusal(e.identifier(), detail::reject_message(e));
  } catch (const engine::RuleReject& e) {
    return Refusal(e.identifier(), detail::reject_message(e));
  }
  return std::nullopt;
}

}  // namespace

ordered_json EditSession::write_document(json doc) {
  const auto failed = [](const std::exception& e) {
    return ordered_json(Refusal(SAVE_FAILED, wording::fill(SAVE_FAILED_FMT, {{"reason", std::string(e.what())}})));
  };
  // Surrounds the whole store, the taking of the file lock included, so a folder that cannot be
  // made, locked, read or written ends in the same refusal and current_ keeps its old value.
  try {
    return store_document(std::move(doc));
  } catch (const common::FileSystemError& e) {
    return failed(e);
  } catch (const fs::filesystem_error& e) {
    return failed(e);
  }
}

ordered_json EditSession::store_document(json doc) {
  // Held until the function returns, so no other holder of this lock can extend the stored ledger
  // between the comparison below and the write.
  const engine::RuleFileLock file_lock(rules_dir_);
  const json& rule_id = member(doc, "rule_id");
  if (!rule_id.is_null()) {
    std::optional<std::string> hash16;
    // A document that cannot be hashed is refused before the folder is searched or anything is
    // written.
    try {
      hash16 = prefix(engine::rule_hash_of_document(doc), engine::HASH_PREFIX_LEN);
    } catch (const engine::RuleReject& e) {
      return Refusal(e.identifier(), detail::reject_message(e));
    }
    // After an edit the new hash may name no file yet; the search by rule id then still finds the
    // copy stored under another name. With no copy at all, the document's own ledger is saved
    // unchanged.
    if (const auto disk = disk_copy_of(rules_dir_, rule_id, hash16)) {
      const json mine = ledger_of(doc);
      const json theirs = ledger_of(disk->second);
      // The longer ledger wins as long as one continues the other. With 2 records here and the
      // same 2 plus a third on disk, the 3 from disk are taken; with 3 here and the first 2 on
      // disk, the document keeps its 3. If both hold 3 and the last differs, neither is a
      // beginning of the other and the save is refused, as either choice would lose a record.
      if (begins_with(theirs, mine)) {
        doc["trial_ledger"] = theirs;
      } else if (!begins_with(mine, theirs)) {
        return Refusal(LEDGER_DIVERGED, wording::fill(LEDGER_DIVERGED_FMT, {{"mine", mine.size()},
                                                                            {"theirs", theirs.size()},
                                                                            {"path", disk->first.filename().string()}}));
      }
    }
  }
  std::pair<fs::path, json> saved;
  try {
    saved = engine::save_rule_in_dir(doc, rules_dir_);
  } catch (const engine::RuleFailClosed& e) {
    // A collision gets a message naming the rule already stored; other refusals of this kind keep
    // their usual text.
    return Refusal(e.identifier(),
                   e.identifier() == COLLISION_IDENTIFIER ? collision_message(doc) : detail::reject_message(e));
  } catch (const engine::RuleReject& e) {
    return Refusal(e.identifier(), detail::reject_message(e));
  }
  // Reached only after a successful write. It takes the document as the store returned it, so the
  // next save of a new rule continues with the stored id and ledger.
  current_ = Current{saved.second, saved.first, false};
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["path"] = saved.first.string();
  out["rule_id"] = common::to_ordered_json(member(saved.second, "rule_id"));
  out["rule_hash16"] = prefix(engine::rule_hash_of_document(saved.second), engine::HASH_PREFIX_LEN);
  return out;
}

ordered_json EditSession::save(const std::optional<std::string>& name) {
  const Lock lock = hold();
  json doc;
  // The refusal is returned before any file is touched, and the models stay as they are, so the
  // user can correct them and save again.
  if (auto refused = refused_by([&] { doc = assemble_document(bundle_, current_.doc, name); })) return *refused;
  return write_document(std::move(doc));
}

ordered_json EditSession::save_as(const std::optional<std::string>& name) {
  const Lock lock = hold();
  json doc;
  if (auto refused = refused_by([&] {
        // The name is left out of the assembly because the duplication sets it; an absent name
        // becomes the empty text. The copy has a new rule id, so store_document looks for that id
        // and does not merge the original's ledger from disk.
        doc = engine::duplicate_rule_document(assemble_document(bundle_, current_.doc, std::nullopt), name.value_or(""));
      })) {
    return *refused;
  }
  return write_document(std::move(doc));
}

std::string EditSession::collision_message(const json& doc) const {
  std::string name;
  try {
    // Hashes the refused document again to find the file it collided with. The name is only an
    // addition to the message: if the hash or the load fails, the text is built without it.
    const std::string hash16 = prefix(engine::rule_hash_of_document(doc), engine::HASH_PREFIX_LEN);
    name = detail::meta_name(engine::load_rule(rules_dir_ / (hash16 + ".json")));
  } catch (const std::exception&) {
    name.clear();
  }
  std::string out(COLLISION_HEAD);
  if (!name.empty()) out += "（" + name + "）";
  return out + std::string(COLLISION_TAIL);
}

// --- Lists and deletion ------------------------------------------------------------

ordered_json EditSession::rules_list() const {
  const Lock lock = hold();
  ordered_json rows = ordered_json::array();
  for (const rules_store::RuleRow& row : rules_store::list_rules(rules_dir_)) {
    // The values are read by position, so the order and number that rule_row_values returns must
    // stay in step with the six keys below.
    const std::vector<std::string> values = rules_store::rule_row_values(row);
    ordered_json out = ordered_json::object();
    out["rule_id"] = values[0];
    out["name"] = values[1];
    out["hash16"] = values[2];
    out["mtime"] = values[3];
    out["trials"] = values[4];
    out["identifier"] = values[5];
    out["stem"] = row.stem;
    out["path"] = row.path.string();
    out["error"] = row.error ? ordered_json(*row.error) : ordered_json(nullptr);
    out["delete_confirm"] = {
        {"title", wording::RULE_DELETE_CONFIRM_TITLE},
        {"body", wording::fill(wording::RULE_DELETE_CONFIRM_BODY_FMT,
                               {{"name", values[1]}, {"hash16", values[2]}, {"trials", values[4]}})}};
    rows.push_back(std::move(out));
  }
  return list_json(RULE_COLUMNS, std::move(rows));
}

ordered_json EditSession::results_list() const {
  const Lock lock = hold();
  // A start time or hash that the entry does not have is shown as a dash, so the columns are
  // filled for every row.
  const auto shown = [](const std::optional<std::string>& v) { return v ? *v : std::string(builder_core::DASH); };
  ordered_json rows = ordered_json::array();
  for (const screens::results_store::ResultEntry& entry : screens::results_store::result_entries()) {
    ordered_json row = ordered_json::object();
    row["started"] = shown(entry.started);
    row["hash16"] = shown(entry.hash16);
    row["stem"] = entry.stem;
    row["path"] = entry.path.string();
    rows.push_back(std::move(row));
  }
  return list_json(RESULT_COLUMNS, std::move(rows));
}

ordered_json EditSession::manage_view() const {
  const Lock lock = hold();
  ordered_json out = ordered_json::object();
  out["title"] = MANAGE_TITLE;
  // Both list calls take the session lock again inside this one, so no other operation of the
  // session can run between them.
  out["rules"] = rules_list();
  out["results"] = results_list();
  out["labels"] = {{"rules", RULES_LABEL},
                   {"results", RESULTS_LABEL},
                   {"save_as", SAVEAS_TITLE},
                   {"delete", wording::RULE_DELETE_BUTTON},
                   {"delete_note", wording::RULE_DELETE_SCOPE_NOTE}};
  out["save_as_prompt"] = SAVEAS_PROMPT;
  out["rules_dir"] = rules_dir_.string();
  return out;
}

ordered_json EditSession::delete_rule(const fs::path& path) {
  const Lock lock = hold();
  // Compared before the file goes: afterwards neither path resolves.
  std::error_code ec;
  // Compares the files and not the spelling of the paths, so a relative and an absolute path to
  // one file match. A comparison that fails, for instance because the file is already gone, counts
  // as not open.
  const bool open_file = current_.path && fs::equivalent(*current_.path, path, ec) && !ec;
  // An identifier means the file was not deleted; returning here leaves the open rule attached to
  // its file and the dirty flag untouched.
  if (const auto identifier = rules_store::delete_rule_file(path, rules_dir_)) {
    std::string message;
    if (*identifier == rules_store::DELETE_OUTSIDE_RULES_DIR) {
      message = wording::RULE_DELETE_OUTSIDE_NOTE;
    } else if (*identifier == rules_store::DELETE_NOT_FOUND) {
      message = wording::RULE_DELETE_MISSING_NOTE;
    } else {
      message = wording::fill(wording::RULE_DELETE_FAILED_FMT, {{"name", path.filename().string()}});
    }
    return Refusal(*identifier, message);
  }
  if (open_file) {
    // The models and the document stay open without a file. Marking the edit dirty shows that its
    // content is no longer stored, and a later save can write it again with the same id and
    // ledger.
    current_.path.reset();
    current_.dirty = true;
  }
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["path"] = path.string();
  out["detached"] = open_file;
  return out;
}

// --- Editing marks -------------------------------------------------------------------

ConditionTree& EditSession::_tree(std::string_view element) {
  if (element == ELEMENT_RACE) return bundle_.race_tree;
  if (element == ELEMENT) return bundle_.filter_tree;
  // Score and priority elements have no tree, so they end here like an unknown name, before the
  // caller has a tree to change.
  throw UIReject(std::string(BAD_ELEMENT), "条件木を持たない要素です: " + engine::literal(json(std::string(element))) +
                                               "（" + std::string(ELEMENT_RACE) + "／" + std::string(ELEMENT) + "）");
}

bool EditSession::_touch(std::optional<std::string_view> element) {
  current_.dirty = true;
  // Only the stage-1 conditions decide which races remain, so other edits request no count; an
  // absent element never equals race_cond. The trigger is not forced here, unlike after opening or
  // starting a rule.
  if (element == ELEMENT_RACE) remain_trigger(false);
  return true;
}

}  // namespace trv::screens::edit_session
