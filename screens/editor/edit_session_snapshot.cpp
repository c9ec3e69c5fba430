// The session's screen record: both condition trees, the score tables and
// the fields of stages 4 and 5 with everything the page needs to draw them,
// and the enabled state of the gated controls. Built from the models and the
// session's caches; nothing here changes the session.

#include <algorithm>

#include "common/files.hpp"
#include "engine/catalog/column_directions.hpp"
#include "engine/index/index_files.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/editor/editor_words.hpp"
#include "screens/shared/label_json.hpp"

namespace trv::screens::edit_session {

namespace wording = screens::wording;
using builder_core::CondRow;
using builder_core::Group;
using rule_models::BandTable;
using rule_models::SetBandTable;

namespace {

// Shown when there is no issue at all; a single warning already replaces it with the counted line.
inline constexpr std::string_view ISSUE_OK_TEXT = "入力OK";
inline constexpr std::string_view ISSUE_HEAD_FMT = "要修正 {errors}件 / 注意 {warns}件: ";
// Limits the messages in the summary line, not the counts in front of them.
inline constexpr std::size_t ISSUE_HEAD_MAX = 4;
inline constexpr std::string_view COUNT_LABEL_FMT = "条件 {n}件";
inline const std::vector<std::string> HIDDEN_PRIORITY_FIELDS = {"U", "holdout", "t_asof"};

// Starts from an array, so no texts give [] and not null, and the page can loop over the result
// without a test.
ordered_json text_list(const std::vector<std::string>& texts) {
  ordered_json out = ordered_json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

// Keeps an absent text apart from an empty one: the first becomes null, the second stays "".
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json name_label(const std::string& name, const std::string& label) {
  ordered_json out = ordered_json::object();
  out["name"] = name;
  out["label"] = label;
  return out;
}

// The object test comes first because value() throws on anything else, and a row without a
// transform holds null.
bool zscore_flipped(const json& transform) {
  return transform.is_object() && transform.value("kind", json()) == builder_core::TRANSFORM_ZSCORE &&
         transform.value("direction", json()) == "smaller_better";
}

// Builds the summary of one tree from its issue list and its number of conditions. The line shows
// the first messages in list order, not sorted by severity.
ordered_json summary_of(const std::vector<Issue>& issues, std::size_t conditions) {
  std::size_t errors = 0;
  std::size_t warns = 0;
  // Everything that is not "error" counts as a warning, so the two counts add up to the number of
  // issues.
  for (const Issue& issue : issues) (issue.severity == "error" ? errors : warns) += 1;
  std::string line(ISSUE_OK_TEXT);
  if (!issues.empty()) {
    line = wording::fill(ISSUE_HEAD_FMT, {{"errors", errors}, {"warns", warns}});
    // With two errors and four warnings the head says 2 and 4, then four messages follow, joined
    // by " / ", and the last two are left out.
    for (std::size_t i = 0; i < issues.size() && i < ISSUE_HEAD_MAX; ++i) {
      line += (i == 0 ? "" : " / ") + issues[i].message;
    }
  }
  ordered_json out = ordered_json::object();
  out["error_count"] = errors;
  out["warn_count"] = warns;
  out["line"] = line;
  // Warnings alone do not light the badge.
  out["badge"] = errors > 0;
  out["count_label"] = wording::fill(COUNT_LABEL_FMT, {{"n", conditions}});
  return out;
}

// The caller names the key under which the issue's nid goes out: rid for a band, ref for the score
// stage, field for the priority stage. Issues nested in a tree node pass no name, as the node
// already carries its nid.
ordered_json issue_record(const Issue& issue, const char* ref_key = nullptr) {
  ordered_json out = ordered_json::object();
  if (ref_key != nullptr) out[ref_key] = optional_text(issue.nid);
  out["code"] = issue.code;
  out["message"] = issue.message;
  out["severity"] = issue.severity;
  return out;
}

// The remaining-race section: the count only in the state ready.
ordered_json remain_payload(const RemainState& remain) {
  ordered_json out = ordered_json::object();
  out["state"] = remain_phase_text(remain.state);
  out["label"] = wording::REMAIN_LABEL;
  out["computing"] = wording::REMAIN_COMPUTING;
  out["note"] = wording::REMAIN_PERIOD_NOTE;
  // Both tests are needed: without a number the two count keys are absent altogether, so the page
  // can go by their presence.
  if (remain.state == RemainPhase::ready && remain.count) {
    out["count"] = *remain.count;
    out["count_text"] = wording::grouped(*remain.count);
  }
  return out;
}

}  // namespace

// An index column takes its name from the registry, and an entry with an empty name is passed
// over. Without a usable name, and for ordinary columns, the label of the choice is used, or the
// column name itself when there is no choice.
std::string column_label(const std::vector<ordered_json>& registry, std::string_view col, const ColumnChoice* choice) {
  if (engine::is_index_column(col)) {
    for (const ordered_json& row : registry) {
      const std::string name = row.value("name", "");
      if (row.value("id", "") == col && !name.empty()) {
        return wording::fill(wording::INDEX_COLUMN_LABEL_FMT, {{"name", name}});
      }
    }
  }
  return index_fallback_label(col, choice ? std::string_view(choice->label) : col);
}

// --- Column lookups --------------------------------------------------------------

std::vector<ColumnChoice> EditSession::visible_columns(std::string_view element) const {
  const Lock lock = hold();
  const auto hidden = HIDDEN_COLUMNS.find(element);
  std::vector<ColumnChoice> out;
  // The columns an element offers for new conditions. Two kinds are left out: those listed as
  // hidden for the element, and index columns that are not in the registry. Rows that already use
  // such a column are not affected, as they are drawn from their own tree.
  for (const ColumnChoice& choice : columns_for(element)) {
    if (hidden != HIDDEN_COLUMNS.end() &&
        std::find(hidden->second.begin(), hidden->second.end(), choice.name) != hidden->second.end()) {
      continue;
    }
    if (engine::is_index_column(choice.name) &&
        std::none_of(index_registry_.begin(), index_registry_.end(),
                     [&](const ordered_json& row) { return row.value("id", "") == choice.name; })) {
      continue;
    }
    out.push_back(choice);
  }
  return out;
}

// Counts conditions of both trees and leaves groups out.
std::size_t EditSession::condition_row_count() const {
  const Lock lock = hold();
  return bundle_.race_tree.conditions().size() + bundle_.filter_tree.conditions().size();
}

// The direction of an index column comes from the registry if it names one, otherwise from the
// meta file that belongs to the CSV. No result means that neither declares it.
std::optional<std::string> EditSession::_index_direction(std::string_view col) const {
  const auto row = std::find_if(index_registry_.begin(), index_registry_.end(),
                                [&](const ordered_json& r) { return r.value("id", "") == col; });
  if (row == index_registry_.end()) return std::nullopt;
  const std::string direction = row->value("direction", "");
  // Only these two words are accepted. An empty or different word in the registry falls through to
  // the meta file.
  if (direction == "larger_better" || direction == "smaller_better") return direction;
  const std::string csv = row->value("csv_path", "");
  if (csv.empty()) return std::nullopt;
  // An absent direction is cached like a found one, so a missing meta file is not looked for again
  // at every snapshot. The key is the path alone, so an edited meta file does not renew its entry
  // here.
  const auto cached = caches_.index_directions.find(csv);
  if (cached != caches_.index_directions.end()) return cached->second;
  std::optional<std::string> declared;
  try {
    const json meta = common::parse_json(common::read_file(engine::meta_path_for(csv)));
    const json& value = meta.is_object() && meta.contains("direction") ? meta["direction"] : json();
    // Any other value in the file is treated as if nothing had been declared.
    if (value == "larger_better" || value == "smaller_better") declared = value.get<std::string>();
  } catch (const std::exception&) {
    declared.reset();  // a missing or unreadable meta file declares nothing
  }
  caches_.index_directions.emplace(csv, declared);
  return declared;
}

// Index columns have no place in the built-in table of orders, so theirs is derived from the
// declared direction, and an undeclared one gives no order.
std::optional<std::string> EditSession::_default_order(std::string_view col) const {
  if (col.empty()) return std::nullopt;
  if (engine::is_index_column(col)) {
    const std::optional<std::string> direction = _index_direction(col);
    if (!direction) return std::nullopt;
    // _index_direction returns just the two direction words, and the result of find is used
    // directly, so the table must keep an entry for both.
    return std::string(*ORDER_BY_DIRECTION.find(*direction));
  }
  return engine::default_rank_order(col);
}

// Asks the catalogue itself instead of keeping a list: each stage-2 column is resolved as a
// ranking key, and a refusal drops it. Only a RuleReject does so; other exceptions go on to the
// caller.
std::vector<ColumnChoice> EditSession::rank_key_columns() const {
  const Lock lock = hold();
  std::vector<ColumnChoice> out;
  for (const ColumnChoice& choice : columns_for(ELEMENT)) {
    try {
      meta_.resolve(json(choice.name), ELEMENT_RANK_KEY, engine::effective_direction(choice.name));
    } catch (const engine::RuleReject&) {
      continue;  // the catalogue refuses this column as a ranking key
    }
    out.push_back(choice);
  }
  return out;
}

// --- Gate states ------------------------------------------------------------------

namespace {

// The eight gated controls in display order, each with the context that turns it on.
constexpr std::pair<std::string_view, std::string_view> GATED_CONTROLS[] = {
    {"priority_form_axis_partners", GATE_CONSTRUCTION_CHOICE},
    {"priority_m_partners", GATE_FORM_AXIS},
    {"priority_tiebreak_score", GATE_ALWAYS},
    {"priority_tiebreak_column", GATE_ALWAYS},
    {"priority_tiebreak_col_combo", GATE_TIEBREAK_COLUMN},
    {"priority_tiebreak_invert", GATE_TIEBREAK_COLUMN},
    {"priority_mode_select", GATE_ALWAYS},
    {"priority_alloc_direction", GATE_MODE_EQUAL_PAYOUT},
};

// Turns a context name into a yes or no from the present priority fields. A name not handled here
// ends at the last line and gives off, so a new context needs its own test.
bool context_holds(std::string_view context, const rule_models::PriorityModel& p) {
  // With a single permitted construction there is nothing to choose, so the control stays off.
  if (context == GATE_CONSTRUCTION_CHOICE) return rule_models::constructions_for(p.text("bet_type")).size() > 1;
  if (context == GATE_FORM_AXIS) return p.text("form") == "axis_partners";
  if (context == GATE_TIEBREAK_COLUMN) return p.text("tiebreak_kind") == rule_models::TIEBREAK_COLUMN;
  if (context == GATE_MODE_EQUAL_PAYOUT) return p.text("mode") == rule_models::ALLOC_DIRECTION_MODE;
  return context == GATE_ALWAYS;
}

}  // namespace

ordered_json EditSession::gate_states() const {
  const Lock lock = hold();
  ordered_json out = ordered_json::object();
  for (const auto& [control, context] : GATED_CONTROLS) {
    // Every control gets an entry, on or off, and each is an object so that the page reads the
    // same shape for all of them.
    out[std::string(control)] = {{"on", context_holds(context, bundle_.priority)}};
  }
  return out;
}

// --- The snapshot -------------------------------------------------------------------

namespace {

// The pointer leads into the caller's list and is valid only as long as that list lives and is not
// changed. Null means the column is not offered.
const ColumnChoice* find_choice(const std::vector<ColumnChoice>& choices, std::string_view col) {
  const auto it = std::find_if(choices.begin(), choices.end(), [&](const ColumnChoice& c) { return c.name == col; });
  return it == choices.end() ? nullptr : &*it;
}

ordered_json cmp_choices(std::string_view col_type) {
  ordered_json out = ordered_json::array();
  for (const std::string& cmp : builder_core::allowed_cmps(col_type)) {
    // A comparison without a label in the table is shown by its own code.
    out.push_back(name_label(cmp, std::string(builder_core::CMP_LABEL.find(cmp).value_or(cmp))));
  }
  return out;
}

// The codes of one band, as the table model reports them per band.
ordered_json codes_of(const builder_core::RowCodes& codes, const std::string& rid) {
  for (const auto& [id, list] : codes) {
    if (id == rid) return text_list(list);
  }
  // A band without codes gets an empty list, so the key is present in every row.
  return ordered_json::array();
}

// The band rows of a table: {rid, texts, codes} for interval bands,
// {rid, values, points_text, codes} for set bands.
ordered_json band_rows(const BandTable* band, const SetBandTable* set) {
  // Exactly one of the two pointers must be given: without an interval table the set table is used
  // with no further test. The codes are computed once for the whole table and looked up per row.
  const builder_core::RowCodes codes = band ? band->row_codes() : set->row_codes();
  ordered_json rows = ordered_json::array();
  if (band) {
    for (const builder_core::BandRow& r : band->rows()) {
      rows.push_back({{"rid", r.rid}, {"texts", {{"lo", r.lo}, {"hi", r.hi}, {"points", r.points}}}, {"codes", codes_of(codes, r.rid)}});
    }
  } else {
    for (const rule_models::SetBandRow& r : set->rows()) {
      rows.push_back({{"rid", r.rid}, {"values", text_list(r.values)}, {"points_text", r.points_text}, {"codes", codes_of(codes, r.rid)}});
    }
  }
  return rows;
}

// The catalogue row of a ranking key of kind column, or nullptr.
const engine::ColumnMetaRow* key_row(const engine::ColumnMeta& meta, const rule_models::PriorityModel& p,
                                     const char* kind, const char* col) {
  // The kind is tested before the column, so a column name left over from an earlier choice is
  // ignored once the key is of another kind.
  if (p.text(kind) != rule_models::TIEBREAK_COLUMN || p.text(col).empty()) return nullptr;
  return meta.by_logical(p.text(col));
}

ordered_json scope_note(const engine::ColumnMetaRow* row) {
  // Without a row there is no note, so a key that is not a column needs no separate test at the
  // call.
  if (row != nullptr && engine::is_race_scope(*row)) return wording::RANK_SCOPE_SAME_VALUE_NOTE;
  return nullptr;
}

// The compiler's limits of stages 3 to 5.
ordered_json priority_limits() {
  // Pairs go out as [low, high], single limits as plain numbers. Taking them from the engine keeps
  // the page's checks in step with the compiler's.
  return {{"U", {engine::LIMIT_U.lo, engine::LIMIT_U.hi}},
          {"n_top", {engine::LIMIT_N_TOP.lo, engine::LIMIT_N_TOP.hi}},
          {"m_partners", {engine::LIMIT_M_PARTNERS.lo, engine::LIMIT_M_PARTNERS.hi}},
          {"stake_min", engine::LIMIT_STAKE_MIN},
          {"stake_step", engine::LIMIT_STAKE_STEP},
          {"threshold_abs", engine::LIMIT_THRESHOLD_ABS}};
}

// The compiler's form matrix and the constructions each bet type allows.
ordered_json priority_matrix() {
  ordered_json form_ok = ordered_json::object();
  for (const std::string& form : engine::FORMS) {
    // Each combination is written as true or false, so the page never has to read a missing entry
    // as a refusal.
    for (const std::string& cons : engine::CONSTRUCTIONS) form_ok[form][cons] = engine::FORM_MATRIX_OK.contains({form, cons});
  }
  ordered_json bet_ok = ordered_json::object();
  for (const std::string& bet : engine::BET_TYPES) {
    // A bet type without an entry in the table gets false for every construction.
    const auto allowed = engine::BETTYPE_CONSTRUCTION_OK.find(bet);
    for (const std::string& cons : engine::CONSTRUCTIONS) {
      bet_ok[bet][cons] = allowed != engine::BETTYPE_CONSTRUCTION_OK.end() && allowed->second.contains(cons);
    }
  }
  return {{"form_ok", std::move(form_ok)}, {"bettype_construction_ok", std::move(bet_ok)}};
}

ordered_json vocab_labels() {
  return {{"form", wording::labels_json(FORM_LABEL)},
          {"bet_type", wording::labels_json(BET_LABEL)},
          {"construction", wording::labels_json(CONS_LABEL)},
          {"mode", wording::labels_json(MODE_LABEL)},
          {"direction", wording::labels_json(DIRECTION_LABEL)},
          {"rank_direction", wording::labels_json(RANK_DIRECTION_LABEL)},
          {"tiebreak", wording::labels_json(TIEBREAK_LABEL)},
          {"alloc_choice", wording::labels_json(wording::ALLOC_CHOICE_LABEL)},
          {"alloc_hint", wording::labels_json(wording::ALLOC_CHOICE_HINT)},
          {"amount", wording::labels_json(wording::ALLOC_AMOUNT_LABEL)}};
}

}  // namespace

std::string EditSession::label_of(std::string_view col, const ColumnChoice* choice) const {
  return column_label(index_registry_, col, choice);
}

// Draws one tree node. Groups and conditions share the first keys; a group then adds its operator
// and returns, so the remaining keys exist for conditions only.
ordered_json EditSession::node_record(const ConditionTree& tree, const std::string& nid,
                                      const std::vector<Issue>& issues) const {
  ordered_json node = ordered_json::object();
  const auto& item = tree.node(nid);
  node["kind"] = std::holds_alternative<Group>(item) ? "group" : "cond";
  node["nid"] = nid;
  node["parent"] = optional_text(tree.parent_of(nid));
  node["depth"] = tree.depth(nid);
  node["issues"] = ordered_json::array();
  for (const Issue& issue : issues) {
    // An issue that names no node matches none here and shows up only in the summary of the tree.
    if (issue.nid == nid) node["issues"].push_back(issue_record(issue));
  }
  if (const auto* group = std::get_if<Group>(&item)) {
    node["op"] = group->op;
    return node;
  }
  // Only the stage-2 tree can offer transforms and per-value statistics; for the race tree both
  // flags below stay false.
  const bool stage2 = tree.element() == ELEMENT;
  const CondRow& row = std::get<CondRow>(item);
  const std::string col = row.col.value_or("");
  // own is the column's entry and supplies the label and the suggestions. shown is looked up by
  // the node and supplies unit, hint and decimals. Either can be absent, for instance before a
  // column is chosen, and the fallbacks below cover that.
  const ColumnChoice* own = tree.column(col);
  const std::optional<ColumnChoice> shown = tree.choice_of(nid);
  // Null tells the page that no column is chosen; the local text uses "" for the same state
  // because the lookups need a string.
  node["col"] = row.col ? ordered_json(col) : ordered_json(nullptr);
  node["col_label"] = label_of(col, own);
  node["col_type"] = row.col_type;
  node["cmp"] = row.cmp;
  node["cmp_choices"] = cmp_choices(row.col_type);
  node["texts"] = {{"lo", row.lo}, {"hi", row.hi}, {"value", row.value}, {"values", row.values}};
  node["unit"] = shown ? shown->unit : "";
  node["unit_hint"] = shown ? shown->hint() : "";
  node["decimals"] = shown ? shown->decimals : 0;
  node["suggest"] = text_list(own ? own->suggest : std::vector<std::string>{});
  node["suggest_labels"] = text_list(own ? value_labels(col, own->suggest, own->col_type) : std::vector<std::string>{});
  node["default_order"] = optional_text(_default_order(col));
  const engine::ColumnMetaRow* meta_row = col.empty() ? nullptr : meta_.by_logical(col);
  // A transform is offered for a known column of a permitted type that is not of race scope. The
  // null test has to stand before the uses of meta_row.
  node["transform_ok"] = stage2 && meta_row != nullptr &&
                         std::find(engine::TRANSFORM_COL_TYPES.begin(), engine::TRANSFORM_COL_TYPES.end(),
                                   meta_row->col_type) != engine::TRANSFORM_COL_TYPES.end() &&
                         !engine::is_race_scope(*meta_row);
  // The key is left out when there is no transform, whereas table_record writes it as null.
  if (!row.transform.is_null()) node["transform"] = common::to_ordered_json(row.transform);
  if (zscore_flipped(row.transform)) node["zscore_note"] = wording::SCORE_ZSCORE_FLIP_NOTE;
  // The same test as in factor_request, so a row that shows the button is not refused there as
  // long as it is unchanged.
  const bool factor_ok = stage2 && _factor_ok(row);
  node["factor_ok"] = factor_ok;
  node["factor_label"] = factor_ok ? wording::FS_OPEN_BUTTON : "";
  return node;
}

ordered_json EditSession::tree_section(const ConditionTree& tree) const {
  // Validated once, and the list is passed on to every node and to the summary, so the marks on
  // the rows and the counts come from the same result.
  const std::vector<Issue> issues = tree.validate();
  ordered_json nodes = ordered_json::array();
  for (const std::string& nid : tree.flat_order()) nodes.push_back(node_record(tree, nid, issues));
  ordered_json columns = ordered_json::array();
  // The choices for new conditions, already without hidden columns and unregistered index columns.
  for (const ColumnChoice& choice : visible_columns(tree.element())) {
    ordered_json column = ordered_json::object();
    column["name"] = choice.name;
    column["label"] = label_of(choice.name, &choice);
    column["col_type"] = choice.col_type;
    column["unit_hint"] = choice.hint();
    column["suggest"] = text_list(choice.suggest);
    column["suggest_labels"] = text_list(value_labels(choice.name, choice.suggest, choice.col_type));
    columns.push_back(std::move(column));
  }
  ordered_json out = ordered_json::object();
  // The root must be a group: std::get throws if it is not.
  out["root_op"] = std::get<Group>(tree.node(tree.root_id())).op;
  out["nodes"] = std::move(nodes);
  out["columns"] = std::move(columns);
  out["summary"] = summary_of(issues, tree.conditions().size());
  return out;
}

ordered_json EditSession::table_record(const rule_models::ScoreTableEntry& entry,
                                       const std::vector<ColumnChoice>& score_choices) const {
  const std::string& col = rule_models::column_of(entry.model);
  // Searched in the full list and not in the visible one, so a table on a column that is no longer
  // offered keeps its label and unit.
  const ColumnChoice* choice = find_choice(score_choices, col);
  // Exactly one of these two is set, and the choices between them below depend on it. A further
  // table kind would need its own branch in each of them.
  const auto* band = std::get_if<BandTable>(&entry.model);
  const auto* set = std::get_if<SetBandTable>(&entry.model);
  // Set tables have no transform, so theirs goes out as null.
  const json transform = band ? band->transform : json(nullptr);
  ordered_json table = ordered_json::object();
  table["tid"] = entry.tid;
  table["col"] = col;
  table["col_label"] = label_of(col, choice);
  table["kind"] = rule_models::table_kind(entry.model);
  table["transform"] = common::to_ordered_json(transform);
  table["default_order"] = optional_text(_default_order(col));
  // The unit hint belongs to the values the bands are written in, which the transform can change.
  const std::optional<ColumnChoice> domain = builder_core::choice_for_bands(choice, transform);
  table["unit_hint"] = domain ? domain->hint() : "";
  table["unit_scale"] = band ? band->unit_scale : 1;
  table["else_points"] = band ? band->else_points : set->else_points;
  table["missing_as_zero"] = band ? band->missing_as_zero : set->missing_as_zero;
  table["candidates"] = text_list(set ? set->candidates : std::vector<std::string>{});
  table["candidate_labels"] = text_list(set ? value_labels(col, set->candidates, set->col_type) : std::vector<std::string>{});
  table["rows"] = band_rows(band, set);
  table["issues"] = ordered_json::array();
  for (const Issue& issue : band ? band->table_issues() : set->table_issues()) {
    table["issues"].push_back(issue_record(issue, "rid"));
  }
  table["overlaps"] = ordered_json::array();
  // Each overlap goes out as a two-part list of the bands concerned.
  for (const auto& [a, b] : band ? band->overlap_pairs() : set->overlap_pairs()) table["overlaps"].push_back({a, b});
  if (zscore_flipped(transform)) table["zscore_note"] = wording::SCORE_ZSCORE_FLIP_NOTE;
  // The note is shown while a request for this table is waiting and no preset has been applied. It
  // goes away when the answer is taken or refused, since s_apply_preset removes the token in both
  // cases.
  const bool pending = std::any_of(requests_.presets.begin(), requests_.presets.end(),
                                   [&](const auto& p) { return p.second.tid == entry.tid; });
  if (pending && !requests_.preset_applied.contains(entry.tid)) table["preset_note"] = wording::SCORE_PRESET_PENDING_NOTE;
  return table;
}

ordered_json EditSession::score_section() const {
  const std::vector<ColumnChoice>& score_choices = columns_for(ELEMENT_SCORE);
  ordered_json tables = ordered_json::array();
  for (const rule_models::ScoreTableEntry& entry : bundle_.score.tables()) {
    tables.push_back(table_record(entry, score_choices));
  }
  ordered_json score = ordered_json::object();
  score["tables"] = std::move(tables);
  score["threshold_text"] = bundle_.score.threshold_text;
  score["notes"] = {{"missing_as_zero", wording::SCORE_MISSING_AS_ZERO_NOTE}};
  score["issues"] = ordered_json::array();
  for (const Issue& issue : bundle_.score.issues()) score["issues"].push_back(issue_record(issue, "ref"));
  score["add_candidates"] = ordered_json::array();
  // Starts from the visible columns, and the score model then decides which of them can still take
  // a new table.
  for (const ColumnChoice& choice : bundle_.score.available_for_new(visible_columns(ELEMENT_SCORE))) {
    score["add_candidates"].push_back(name_label(choice.name, label_of(choice.name, &choice)));
  }
  return score;
}

// The words for the direction a ranking key finally sorts by, after inversion. Null when the key
// is not a column or no direction is known for it.
ordered_json EditSession::direction_chip(const char* kind, const char* col, const char* invert,
                                         const char* direction) const {
  const rule_models::PriorityModel& p = bundle_.priority;
  if (p.text(kind) != rule_models::TIEBREAK_COLUMN) return nullptr;
  const std::string& name = p.text(col);
  std::optional<std::string> base = p.text(direction);
  // A direction set in the rule goes first. Only an empty one falls back to the index declaration
  // or to the column's effective direction.
  if (base->empty()) base = engine::is_index_column(name) ? _index_direction(name) : engine::effective_direction(name);
  // An absent direction differs from both words, so this line catches it before it is dereferenced
  // below.
  if (base != "larger_better" && base != "smaller_better") return nullptr;
  // Inversion swaps the result: larger_better with the flag set gives true != true, so smaller
  // values come first, while smaller_better with the flag gives false != true, so larger ones do.
  const bool large_first = (*base == "larger_better") != p.flag(invert);
  return RANK_DIRECTION_LABEL.at(large_first ? "larger_better" : "smaller_better");
}

ordered_json EditSession::priority_vocab() const {
  ordered_json vocab = ordered_json::object();
  vocab["bet_types"] = text_list(engine::BET_TYPES);
  vocab["constructions"] = text_list(engine::CONSTRUCTIONS);
  vocab["modes"] = text_list(engine::MODES);
  vocab["forms"] = text_list(engine::FORMS);
  vocab["key_kinds"] = text_list(engine::RANK_KEY_KINDS);
  // A tiebreak takes the same kinds as the main key plus the choice of none, which is put first.
  std::vector<std::string> tiebreak_kinds{std::string(rule_models::TIEBREAK_NONE)};
  tiebreak_kinds.insert(tiebreak_kinds.end(), engine::RANK_KEY_KINDS.begin(), engine::RANK_KEY_KINDS.end());
  vocab["tiebreak_kinds"] = text_list(tiebreak_kinds);
  vocab["alloc_directions"] = text_list(engine::ALLOC_DIRECTIONS);
  vocab["tiebreak_columns"] = ordered_json::array();
  const std::vector<ColumnChoice> offered_filter = visible_columns(ELEMENT);
  for (const ColumnChoice& choice : rank_key_columns()) {
    // Index columns must also pass the registry test of visible_columns. For other columns the
    // hidden list is not applied, so a column hidden for conditions can still be a tiebreak.
    if (engine::is_index_column(choice.name) && !find_choice(offered_filter, choice.name)) continue;
    vocab["tiebreak_columns"].push_back(name_label(choice.name, label_of(choice.name, &choice)));
  }
  vocab["alloc_payout_note"] = wording::ALLOC_PAYOUT_RANGE_ODDS_NOTE;
  vocab["alloc_choices"] = ordered_json::array();
  for (const auto& item : wording::ALLOC_CHOICE_LABEL) vocab["alloc_choices"].push_back(item.code);
  vocab["labels"] = vocab_labels();
  return vocab;
}

ordered_json EditSession::priority_section() const {
  const rule_models::PriorityModel& p = bundle_.priority;
  ordered_json priority = ordered_json::object();
  ordered_json fields = ordered_json::object();
  for (const std::string& field : rule_models::PRIORITY_FIELDS) {
    // A field holds either a truth value or a text, and goes out as that JSON type. std::get
    // throws if a third type is added.
    const rule_models::PriorityValue& value = p.value(field);
    if (const auto* flag = std::get_if<bool>(&value)) {
      fields[field] = *flag;
    } else {
      fields[field] = std::get<std::string>(value);
    }
  }
  priority["fields"] = std::move(fields);
  const std::vector<std::string> constructions = rule_models::constructions_for(p.text("bet_type"));
  priority["constructions_ok"] = text_list(constructions);
  // The same test as the construction context in context_holds; the two have to agree, or the
  // control would be shown and disabled at odds.
  priority["construction_shown"] = constructions.size() > 1;
  priority["rank_pattern"] = p.text("construction");
  // Null unless the main key is a column, in which case the scope note and the note on missing
  // values below are both derived from it.
  const engine::ColumnMetaRow* main_row = key_row(meta_, p, "key_kind", "key_col");
  priority["key_direction_chip"] = direction_chip("key_kind", "key_col", "key_invert", "key_direction");
  priority["tiebreak_direction_chip"] =
      direction_chip("tiebreak_kind", "tiebreak_col", "tiebreak_invert", "tiebreak_direction");
  priority["key_scope_note"] = scope_note(main_row);
  priority["tiebreak_scope_note"] = scope_note(key_row(meta_, p, "tiebreak_kind", "tiebreak_col"));
  // The prefixes are matched against the catalogue row's column, not against the name stored in
  // key_col.
  priority["key_prev_note"] = main_row != nullptr && (main_row->column.starts_with("prev_") ||
                                                      main_row->column.starts_with("is_stable"))
                                  ? ordered_json(wording::RANK_PREV_MISSING_NOTE)
                                  : ordered_json(nullptr);
  priority["hidden_fields"] = text_list(HIDDEN_PRIORITY_FIELDS);
  priority["issues"] = ordered_json::array();
  for (const Issue& issue : p.issues()) priority["issues"].push_back(issue_record(issue, "field"));
  const std::string same_col = p.same_col_warning();
  priority["same_col_warning"] = same_col.empty() ? ordered_json(nullptr) : ordered_json(same_col);
  priority["vocab"] = priority_vocab();
  priority["gate_states"] = gate_states();
  priority["limits"] = priority_limits();
  priority["matrix"] = priority_matrix();
  return priority;
}

ordered_json editor_words_view() {
  namespace w = editor_words;
  ordered_json head = ordered_json::object();
  head["title"] = w::TITLE;
  head["new_rule"] = w::NEW_BUTTON;
  head["unnamed"] = w::UNNAMED_LABEL;
  head["unsaved"] = w::UNSAVED_MARK;
  head["recount"] = w::RECOUNT_BUTTON;
  head["compile"] = wording::FLOW_BTN_COMPILE;
  head["compile_ok"] = w::COMPILE_OK_TEXT;
  head["unavailable"] = wording::DASH;
  ordered_json transforms = ordered_json::array();
  for (const wording::Label& item : w::TRANSFORM_LABELS) {
    transforms.push_back(name_label(std::string(item.code), std::string(item.text)));
  }
  ordered_json tree = wording::labels_json(w::ROW_WORDS);
  // The update runs second, so where both tables have the same code the tree's own word replaces
  // the shared row word.
  tree.update(wording::labels_json(w::TREE_WORDS));
  ordered_json score = wording::labels_json(w::ROW_WORDS);
  // As for the tree, the score words take precedence over the shared ones.
  score.update(wording::labels_json(w::SCORE_WORDS));
  ordered_json out = ordered_json::object();
  out["head"] = std::move(head);
  out["stages"] = wording::labels_json(w::STAGE_LABELS);
  out["tree"] = std::move(tree);
  out["transforms"] = std::move(transforms);
  out["score"] = std::move(score);
  out["priority"] = wording::labels_json(w::PRIORITY_WORDS);
  return out;
}

ordered_json EditSession::snapshot(bool mask) const {
  // Held for the whole build, so the sections describe one state. Several of the methods called
  // below take the lock again, so hold() has to allow nested use in the same thread.
  const Lock lock = hold();
  // The stage-2 tree forms the top level of the record, and the other stages are added to it under
  // their own keys. These must not reuse the names root_op, nodes, columns or summary.
  ordered_json out = tree_section(bundle_.filter_tree);
  // Covers both trees, unlike count_label beside it: with three race conditions and two filter
  // conditions this is 5, while the label says 2.
  out["summary"]["cond_rows"] = condition_row_count();
  const std::optional<std::string> hash16 = rule_hash16();
  const std::string name = detail::meta_name(current_.doc);
  out["dirty"] = current_.dirty;
  // An unnamed rule stays empty even under the mask, so the page can still tell that it has no
  // name.
  out["rule_name"] = mask && !name.empty() ? std::string(wording::MASK_TEXT) : name;
  // Likewise an absent hash stays null, and the mask replaces only a hash that exists.
  out["rule_hash16"] = !hash16 ? ordered_json(nullptr) : ordered_json(mask ? std::string(wording::MASK_TEXT) : *hash16);
  out["race"] = tree_section(bundle_.race_tree);
  // Has to follow the line above, which would otherwise replace the whole race object and lose
  // this section.
  out["race"]["remain"] = remain_payload(requests_.remain);
  out["score"] = score_section();
  out["priority"] = priority_section();
  return out;
}

}  // namespace trv::screens::edit_session
