// The operations with which the page changes a rule: the two condition
// trees, the score tables and threshold, and the fields of stages 4 and 5.
// The models hold the rules and raise most refusals; the session adds the
// columns offered, the element routing, the baking of directions into
// transforms and ranking keys, the derived bet fields, the dirty mark and
// the triggers of the background requests. Every refusal is raised before
// anything changes.

#include <algorithm>

#include "engine/base/value_text.hpp"
#include "engine/catalog/column_directions.hpp"
#include "screens/editor/edit_session.hpp"

namespace trv::screens::edit_session {

using builder_core::CondRow;
using rule_models::BandTable;
using rule_models::SetBandTable;

namespace {

// The pointer refers into the caller's vector, so it is usable only while that vector lives. A
// name that is not in the list gives nullptr, and the first match wins if a name occurs twice.
const ColumnChoice* find_choice(const std::vector<ColumnChoice>& choices, std::string_view col) {
  const auto it = std::find_if(choices.begin(), choices.end(), [&](const ColumnChoice& c) { return c.name == col; });
  return it == choices.end() ? nullptr : &*it;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

[[noreturn]] void bad_field(const std::string& detail) { throw UIReject("UI_BAD_FIELD", detail); }

// Works on whichever table type the variant holds, so the result can be compared with editor_kind
// of a ColumnChoice's col_type, as s_switch_column does.
std::string kind_of(const rule_models::TableModel& model) {
  return std::visit([](const auto& m) { return rule_models::editor_kind(m.col_type); }, model);
}

}  // namespace

// --- Directions -------------------------------------------------------------------

std::optional<std::string> EditSession::_zscore_direction(std::string_view col) const {
  // A condition row with no column chosen yet arrives here as an empty name and has no direction.
  if (col.empty()) return std::nullopt;
  if (engine::is_index_column(col)) return _index_direction(col);
  return engine::default_zscore_direction(col);
}

// Writes the column's direction into a z-score transform when that direction is smaller_better. In
// all other cases the caller gets its input back unchanged, including for a column without a
// direction.
json EditSession::_bake_transform(std::string_view col, const json& transform) const {
  // The object test must come first, because value() throws on JSON that is not an object. A
  // transform that already names a direction keeps it, so a caller who wants a fresh direction
  // must pass the bare kind.
  if (!transform.is_object() || transform.value("kind", json()) != builder_core::TRANSFORM_ZSCORE ||
      transform.contains("direction")) {
    return transform;
  }
  // larger_better is the canonical default and is never written.
  if (_zscore_direction(col) != "smaller_better") return transform;
  // For a smaller_better column, a transform holding only the z-score kind comes back with that
  // kind plus direction smaller_better.
  json out = transform;
  out["direction"] = "smaller_better";
  return out;
}

// --- Condition trees ----------------------------------------------------------------

std::string EditSession::f_add_condition(const std::optional<std::string>& parent_id, std::string_view element) {
  // The lock lives until the function returns, so the edit and its _touch happen under one hold.
  // The same pattern opens each public operation below.
  const Lock lock = hold();
  // The tree edit precedes _touch, so an exception from the tree leaves the function before
  // anything is marked.
  const std::string nid = _tree(element).add_condition(parent_id);
  _touch(element);
  return nid;
}

std::string EditSession::f_add_group(const std::optional<std::string>& parent_id, std::string_view element) {
  const Lock lock = hold();
  const std::string gid = _tree(element).add_group(parent_id);
  _touch(element);
  return gid;
}

bool EditSession::f_remove(const std::string& nid, std::string_view element) {
  const Lock lock = hold();
  _tree(element).remove(nid);
  return _touch(element);
}

bool EditSession::f_move(const std::string& nid, std::ptrdiff_t delta, std::string_view element) {
  const Lock lock = hold();
  // A move that the tree reports as not done returns here without _touch, so it does not count as
  // a change.
  if (!_tree(element).move(nid, delta)) return false;
  return _touch(element);
}

bool EditSession::f_set_column(const std::string& nid, const std::string& col, std::string_view element) {
  const Lock lock = hold();
  _tree(element).set_column(nid, col);
  return _touch(element);
}

bool EditSession::f_set_cmp(const std::string& nid, const std::string& cmp, std::string_view element) {
  const Lock lock = hold();
  _tree(element).set_cmp(nid, cmp);
  return _touch(element);
}

bool EditSession::f_set_text(const std::string& nid, const std::string& field, std::string text,
                             std::string_view element) {
  const Lock lock = hold();
  _tree(element).set_text(nid, field, std::move(text));
  return _touch(element);
}

std::string EditSession::f_ungroup(const std::string& nid, std::string_view element) {
  const Lock lock = hold();
  const std::string parent = _tree(element).ungroup(nid);
  _touch(element);
  return parent;
}

// Changes a condition row's transform and empties its value texts. The new transform is fully
// worked out before the tree is written, so a refusal while preparing it leaves both the old
// transform and the old texts in place.
bool EditSession::f_set_transform(const std::string& nid, const json& transform, std::string_view element) {
  const Lock lock = hold();
  ConditionTree& tree = _tree(element);
  // get_if gives nullptr when the node is not a condition row, which has no transform to set. The
  // pointer looks into the tree, so the column is read through it before the tree is changed.
  const auto* row = std::get_if<CondRow>(&tree.node(nid));
  if (row == nullptr) throw common::KeyError("condition tree: not a condition row " + engine::literal_text(nid));
  // Baking comes before normalizing, so the added direction is normalized together with the rest.
  const json wanted = builder_core::normalize_transform(_bake_transform(row->col.value_or(""), transform));
  tree.set_transform(nid, wanted);
  // The values' domain changed: the old texts mean nothing in it.
  for (const char* field : {"lo", "hi", "value", "values"}) tree.set_text(nid, field, "");
  return _touch(element);
}

bool EditSession::f_set_range(const std::string& nid, const std::string& cmp, std::string lo, std::string hi,
                              std::string_view element) {
  const Lock lock = hold();
  ConditionTree& tree = _tree(element);
  // The returned node is not used. The call stands here for its lookup, ahead of the operator
  // check and the three writes.
  tree.node(nid);
  // Two bounds are written below, so only the operator that takes both lo and hi is accepted.
  if (cmp != "between") {
    throw UIReject("UI_BAD_CMP", "値ごとの成績の反映は範囲だけ: " + engine::literal_text(cmp));
  }
  tree.set_cmp(nid, cmp);
  tree.set_text(nid, "lo", std::move(lo));
  tree.set_text(nid, "hi", std::move(hi));
  return _touch(element);
}

// --- Score tables -------------------------------------------------------------------

namespace {

// The offered score choice of a column; UI_UNKNOWN_COLUMN when it is not offered.
ColumnChoice offered_choice(const std::vector<ColumnChoice>& offered, const std::string& col) {
  const ColumnChoice* choice = find_choice(offered, col);
  if (choice == nullptr) throw UIReject("UI_UNKNOWN_COLUMN", "選択肢にない列: " + engine::literal_text(col));
  // Returned by copy, so the result does not depend on how long the offered list lives.
  return *choice;
}

}  // namespace

std::string EditSession::s_add_table(const std::string& col) {
  // The column check runs while the argument is evaluated, so a column that is not offered never
  // reaches add_table.
  const Lock lock = hold();
  const std::string tid = bundle_.score.add_table(offered_choice(visible_columns(ELEMENT_SCORE), col));
  preset_initial(tid);
  _touch();
  return tid;
}

bool EditSession::s_remove_table(const std::string& tid) {
  const Lock lock = hold();
  // The table goes first: if the model throws, preset_drop is not reached and the preset state
  // still matches the existing table.
  bundle_.score.remove_table(tid);
  preset_drop(tid);
  return _touch();
}

bool EditSession::s_switch_column(const std::string& tid, const std::string& col, bool confirm) {
  const Lock lock = hold();
  const ColumnChoice choice = offered_choice(visible_columns(ELEMENT_SCORE), col);
  // This must be read before switch_column, which puts the new column in place; afterwards the old
  // kind could no longer be compared.
  const bool same_kind = kind_of(bundle_.score.model_of(tid)) == rule_models::editor_kind(choice.col_type);
  rule_models::TableModel& model = bundle_.score.switch_column(tid, choice, confirm);
  // A kept transform follows the new column: a rank takes its default order,
  // a z-score is baked again from its bare kind (so a flip can go away).
  const auto* band = std::get_if<BandTable>(&model);
  if (same_kind && band != nullptr && !band->transform.is_null()) {
    // Starting from a copy means that a path which finds nothing to change compares equal below
    // and skips set_transform.
    json reseated = band->transform;
    const std::optional<std::string> kind = builder_core::transform_kind(band->transform);
    if (kind == builder_core::TRANSFORM_RANK) {
      // Without a default order for the new column, the rank keeps the order it had.
      if (const auto order = _default_order(col)) reseated = {{"kind", builder_core::TRANSFORM_RANK}, {"order", *order}};
    } else if (kind == builder_core::TRANSFORM_ZSCORE && _zscore_direction(col)) {
      // The bare kind is needed because _bake_transform leaves an existing direction alone. Moving
      // from a smaller_better column to a larger_better one thus drops the stored direction
      // instead of carrying it over. A column with no known direction does not come here and keeps
      // the old transform.
      reseated = _bake_transform(col, {{"kind", builder_core::TRANSFORM_ZSCORE}});
    }
    if (reseated != band->transform) bundle_.score.set_transform(tid, reseated, false, &choice);
  }
  preset_initial(tid);
  return _touch();
}

bool EditSession::s_set_transform(const std::string& tid, const json& transform, bool confirm) {
  const Lock lock = hold();
  const std::string col = rule_models::column_of(bundle_.score.model_of(tid));
  // If columns_for returns a temporary list, it lives until the end of this full statement, so the
  // pointer from find_choice stays valid during the call. It is null when the column is not in the
  // list.
  bundle_.score.set_transform(tid, _bake_transform(col, transform), confirm, find_choice(columns_for(ELEMENT_SCORE), col));
  preset_initial(tid);
  return _touch();
}

bool EditSession::s_set_order(const std::string& tid, const std::string& order) {
  const Lock lock = hold();
  // Normalized before the table is looked at, so an order that normalize_transform refuses raises
  // even for a table without a rank.
  const json wanted = builder_core::normalize_transform({{"kind", builder_core::TRANSFORM_RANK}, {"order", order}});
  const auto* band = std::get_if<BandTable>(&bundle_.score.model_of(tid));
  // Only a band table already ranked has an order to change; otherwise the result is false and
  // nothing is touched.
  if (band == nullptr || builder_core::transform_kind(band->transform) != builder_core::TRANSFORM_RANK) return false;
  bundle_.score.set_transform(tid, wanted);
  return _touch();
}

namespace {

// The set table of a set-only operation; a band table is the caller's error.
SetBandTable& set_table(rule_models::TableModel& model, const std::string& tid) {
  auto* set = std::get_if<SetBandTable>(&model);
  // Raised before the caller's edit, so a band table keeps its rows and its preset_applied entry.
  if (set == nullptr) throw common::ValueError("score table " + tid + " has no set bands");
  return *set;
}

}  // namespace

std::string EditSession::s_band_add(const std::string& tid) {
  const Lock lock = hold();
  const std::string rid = std::visit([](auto& m) { return m.add_row(); }, bundle_.score.model_of(tid));
  // Edits to a table's rows, else points or missing flag drop its preset_applied entry. Erasing an
  // id that is not there does nothing.
  requests_.preset_applied.erase(tid);
  _touch();
  return rid;
}

bool EditSession::s_band_remove(const std::string& tid, const std::string& rid) {
  const Lock lock = hold();
  std::visit([&](auto& m) { m.remove_row(rid); }, bundle_.score.model_of(tid));
  requests_.preset_applied.erase(tid);
  return _touch();
}

bool EditSession::s_band_move(const std::string& tid, const std::string& rid, std::ptrdiff_t delta) {
  const Lock lock = hold();
  // A move that did not happen keeps the preset_applied entry as well as skipping _touch.
  if (!std::visit([&](auto& m) { return m.move_row(rid, delta); }, bundle_.score.model_of(tid))) return false;
  requests_.preset_applied.erase(tid);
  return _touch();
}

bool EditSession::s_band_set_text(const std::string& tid, const std::string& rid, const std::string& field,
                                  std::string text) {
  const Lock lock = hold();
  rule_models::TableModel& model = bundle_.score.model_of(tid);
  if (auto* band = std::get_if<BandTable>(&model)) {
    band->set_text(rid, field, std::move(text));
  } else {
    // In a set table only the points are free text; the members of a row go through s_set_values.
    if (field != "points") {
      bad_field("集合帯にその入力欄はありません: " + engine::literal_text(field) + "（値の差し替えは値の集合＝points" +
                "のみテキスト）");
    }
    std::get<SetBandTable>(model).set_points(rid, std::move(text));
  }
  requests_.preset_applied.erase(tid);
  return _touch();
}

bool EditSession::s_set_values(const std::string& tid, const std::string& rid, std::vector<std::string> values) {
  const Lock lock = hold();
  set_table(bundle_.score.model_of(tid), tid).set_values(rid, std::move(values));
  requests_.preset_applied.erase(tid);
  return _touch();
}

bool EditSession::s_set_else(const std::string& tid, std::string text) {
  const Lock lock = hold();
  std::visit([&](auto& m) { m.else_points = std::move(text); }, bundle_.score.model_of(tid));
  requests_.preset_applied.erase(tid);
  return _touch();
}

bool EditSession::s_set_missing_zero(const std::string& tid, bool flag) {
  const Lock lock = hold();
  std::visit([&](auto& m) { m.missing_as_zero = flag; }, bundle_.score.model_of(tid));
  requests_.preset_applied.erase(tid);
  return _touch();
}

bool EditSession::s_set_threshold(const std::optional<std::string>& text) {
  const Lock lock = hold();
  // No text and empty text are stored alike, as an empty threshold. No single table is concerned,
  // so no preset_applied entry is dropped.
  bundle_.score.threshold_text = text.value_or("");
  return _touch();
}

// --- Stages 4 and 5 -----------------------------------------------------------------

bool EditSession::p_set(const std::string& field, const json& value) {
  const Lock lock = hold();
  if (!contains(rule_models::PRIORITY_FIELDS, field)) bad_field("未知の入力欄: " + engine::literal_text(field));
  // The text form serves the value checks below and is what gets stored for fields that are not
  // flags.
  const std::string text = screens::wording::text_form(value);
  if (contains(rule_models::PRIORITY_DIRECTION_FIELDS, field) && !contains(rule_models::RANK_DIRECTION_VALUES, text)) {
    bad_field("④キーの向きが未知です: " + engine::literal_text(text) +
              "（larger_better／smaller_better／空欄＝焼き込み無し）");
  }
  if (contains(rule_models::PRIORITY_EXCLUDE_FIELDS, field) && !contains(rule_models::OOS_EXCLUDE_VALUES, text)) {
    bad_field("シミュレーション期間の除外が未知です: " + engine::literal_text(text));
  }
  rule_models::PriorityModel& p = bundle_.priority;
  if (contains(rule_models::PRIORITY_FLAG_FIELDS, field)) {
    // Flags are read from the raw JSON value, not from its text form.
    p.set(field, detail::flag_on(value));
  } else {
    p.set(field, text);
  }

  // These three fields feed a chain that must run in this order: the bet type limits the
  // construction, a replaced construction resets n, the construction gives the form, and
  // construction and n together give U.
  if (field == "bet_type" || field == "construction" || field == "n") {
    const std::vector<std::string> allowed = rule_models::constructions_for(p.text("bet_type"));
    if (!allowed.empty() && !contains(allowed, p.text("construction"))) {
      // Reached only when the current construction does not fit the bet type, so a fitting one
      // survives a change of bet type. A construction just entered that does not fit is replaced
      // here too. An empty allowed list leaves it alone.
      p.set("construction", allowed.front());
      for (const auto& [construction, n] : rule_models::CONSTRUCTION_N_DEFAULT) {
        // The default overwrites the earlier n, which belonged to the replaced construction. A
        // construction without an entry in the defaults keeps n.
        if (construction == allowed.front()) p.set("n", n);
      }
    }
    // Read again here because the block above may have replaced it.
    const std::string construction = p.text("construction");
    try {
      p.set("form", rule_models::form_for(construction));
    } catch (const UIReject& none_or_several) {
      if (none_or_several.identifier() != "UI_FORM_NOT_DERIVABLE") throw;  // the form stays
    }
    // n is read after any reset above, so U follows the new default. When nothing can be derived,
    // the old U stays.
    if (const auto u = rule_models::derive_u(construction, p.text("n"))) p.set("U", u->get_str());
  }

  if (field == "key_col" || field == "tiebreak_col") {
    // Columns that carry their own direction in the catalogue get none
    // written, so the canonical form and the hash of existing rules stay.
    std::string direction;
    if (!text.empty()) {
      try {
        // Called only to see whether it throws; the result is dropped. Success leaves the
        // direction empty, and a RuleReject leads to the lookup below.
        meta_.resolve(json(text), ELEMENT_RANK_KEY);
      } catch (const engine::RuleReject&) {
        direction = engine::effective_direction(text).value_or("");
      }
    }
    // Written even when empty, so clearing or changing the column cannot leave the previous
    // column's direction behind. It also replaces a direction set by hand, so a caller setting
    // both must set the column first.
    p.set(field == "key_col" ? "key_direction" : "tiebreak_direction", direction);
  }
  return _touch();
}

}  // namespace trv::screens::edit_session
