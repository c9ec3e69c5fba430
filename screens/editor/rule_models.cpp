/*
 * Turns a rule's stored elements JSON into editing models and gathers the models' output back into
 * elements. from_elements brings the JSON to canonical form first, then hands each section to its
 * own reader. The readers share the checks at the top, which throw through unsupported on the
 * first mismatch, so a caller gets either complete models or an exception. Condition operands and
 * interval bounds become display text that is parsed again and compared before it is accepted.
 * Path strings grow at each level to locate a refusal.
 */
#include "screens/editor/rule_models.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "engine/base/value_text.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/editor/run_settings.hpp"

namespace trv::screens::rule_models {

namespace {

using builder_core::ColumnChoice;
using engine::literal;

constexpr std::string_view ROOT_PATH = "根";
constexpr std::string_view KEY_DIRECTION_WORDS = "larger_better／smaller_better";

[[noreturn]] void unsupported(const std::string& detail) { throw UIReject("UI_ELEMENTS_UNSUPPORTED", detail); }

using common::member;

// A record, else "{path}: オブジェクトではありません".
const json& record_at(const json& value, const std::string& path) {
  if (!value.is_object()) unsupported(path + ": オブジェクトではありません");
  return value;
}

// Refuses a record that holds a key outside `allowed`. The readers pick out only the keys they
// know, so a key let through here would vanish when the models are assembled again. Unknown keys
// are gathered and sorted, so one message names them all in a fixed order.
void only_keys(const json& record, std::initializer_list<std::string_view> allowed, const std::string& path) {
  std::vector<std::string> extra;
  for (const auto& [key, value] : record.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) extra.push_back(key);
  }
  if (extra.empty()) return;
  std::sort(extra.begin(), extra.end());
  unsupported(path + ": 未知キー " + engine::literal_list(extra));
}

// An integer field's text: its decimal text, "" for null.
std::string integer_text(const json& value, const std::string& path) {
  if (value.is_null()) return "";
  if (!engine::is_int(value)) unsupported(path + ": 整数ではありません " + literal(value));
  return engine::int_text(value);
}

// Null is refused here, unlike in integer_text, so a column key without a col or a construction
// without a bet_type does not open.
std::string word_text(const json& value, const std::string& path) {
  if (!value.is_string()) unsupported(path + ": 文字列ではありません " + literal(value));
  return value.get<std::string>();
}

// Equality of value and of type, used to judge a round trip. A boolean matches only a boolean, so
// true and 1 differ; an integer matches only an equal integer; what remains must be two equal
// strings, so the string 5 does not match the number 5.
bool same_value(const json& a, const json& b) {
  if (a.is_boolean() || b.is_boolean()) return a.is_boolean() && b.is_boolean() && a.get<bool>() == b.get<bool>();
  const auto x = engine::int_value(a);
  const auto y = engine::int_value(b);
  if (x || y) return x && y && *x == *y;
  return a.is_string() && b.is_string() && a == b;
}

// --- Display texts ----------------------------------------------------------------

std::string display_text(const json& value, const ColumnChoice& choice, const std::string& path) {
  if (value.is_boolean()) return std::string(BOOL_TEXT[value.get<bool>()]);
  if (const auto v = engine::int_value(value)) return builder_core::format_display_number(*v, choice.unit_scale);
  if (value.is_string()) return value.get<std::string>();
  unsupported(path + ": 表示に直せない値 " + literal(value));
}

// The display text of a stored value, checked to read back as the same value.
std::string checked_text(const json& value, const ColumnChoice& choice, const std::string& path) {
  const std::string text = display_text(value, choice, path);
  // Parses with the type and scale the text was written with. If the display form drops part of a
  // stored number, the value read back differs and the rule is refused instead of being changed by
  // opening it.
  const json back = builder_core::parse_scaled_operand(choice.col_type, text, choice.unit_scale);
  if (!same_value(value, back)) {
    unsupported(path + ": 表示(" + text + ")の往復で値が変わる " + literal(value) + "→" + literal(back));
  }
  return text;
}

// A bound or value field: the empty field for null, which is how the editor
// writes an empty or unreadable field, else the checked display text.
std::string field_text(const json& value, const ColumnChoice& choice, const std::string& path) {
  return value.is_null() ? std::string() : checked_text(value, choice, path);
}

// Shows a list as one comma-separated field and checks the list as a whole, because values that
// are fine alone can merge or split once joined. The values read back must match in number and
// position: if a value containing a comma is parsed as two, the lengths differ and the list is
// refused.
std::string checked_list_text(const json& values, const ColumnChoice& choice, const std::string& path) {
  if (!values.is_array()) unsupported(path + ": valuesが配列ではありません");
  std::string text;
  for (const json& v : values) text += (text.empty() ? "" : ", ") + display_text(v, choice, path);
  const json back = builder_core::parse_scaled_operand_list(choice.col_type, text, choice.unit_scale);
  bool same = back.size() == values.size();
  for (std::size_t i = 0; same && i < values.size(); ++i) same = same_value(values[i], back[i]);
  if (!same) unsupported(path + ": 表示(" + text + ")の往復で集合が変わる " + literal(values) + "→" + literal(back));
  return text;
}

// --- Transforms ---------------------------------------------------------------------

json read_transform(const json& value, const std::string& path) {
  if (!value.is_object()) unsupported(path + ": transformがオブジェクトではありません " + literal(value));
  const json& kind = member(value, "kind");
  if (kind == builder_core::TRANSFORM_RANK) {
    only_keys(value, {"kind", "order"}, path);
    const json& order = member(value, "order");
    if (order != builder_core::ORDER_DESC && order != builder_core::ORDER_ASC) {
      unsupported(path + ": 順位変換のorderが未知 " + literal(order));
    }
    return json{{"kind", kind}, {"order", order}};
  }
  if (kind == builder_core::TRANSFORM_ZSCORE) {
    only_keys(value, {"kind", "direction"}, path);
    json out{{"kind", kind}};
    // The direction is optional, and its absence is kept as absence. Filling in a default would
    // add a key to the stored elements.
    if (value.contains("direction")) {
      const json& d = value["direction"];
      if (d != "larger_better" && d != "smaller_better") {
        unsupported(path + ": 偏差値変換のdirectionが未知 " + literal(d) + "（" + std::string(KEY_DIRECTION_WORDS) + "）");
      }
      out["direction"] = d;
    }
    return out;
  }
  unsupported(path + ": 未知のtransform.kind " + literal(kind));
}

// --- Trees ----------------------------------------------------------------------------

// A group record's op and items, checked.
std::pair<std::string, const json*> read_group(const json& node, const std::string& path) {
  if (!node.is_object() || !node.contains("op")) unsupported(path + ": 枠（op/items）ではありません");
  only_keys(node, {"op", "items"}, path);
  const json& op = node["op"];
  if (op != "and" && op != "or") unsupported(path + ": 未知のop " + literal(op));
  const json& items = member(node, "items");
  if (!items.is_array()) unsupported(path + ": itemsが配列ではありません");
  return {op.get<std::string>(), &items};
}

// Pairs a comparison with the leaf keys that hold its operands. between has two rows, so the loop
// in read_condition fills lo and then hi; in is absent because its list is handled before that
// loop.
const char* const VALUE_FIELDS[][2] = {{"between", "lo"}, {"between", "hi"}, {"eq", "value"}};

// Checks one leaf and adds it to the tree under `parent`. Column, comparison and keys are checked
// before the node is added; the transform is then read before any operand, because it decides the
// column choice through which the operands are shown and parsed.
void read_condition(ConditionTree& tree, const std::string& parent, const json& leaf, const std::string& path) {
  const json& col = member(leaf, "col");
  const ColumnChoice* choice = col.is_string() ? tree.column(col.get<std::string>()) : nullptr;
  if (!choice) unsupported(path + ": この要素で使えない列 " + literal(col));
  const json& cmp = member(leaf, "cmp");
  const auto allowed = builder_core::allowed_cmps(choice->col_type);
  if (!cmp.is_string() || std::find(allowed.begin(), allowed.end(), cmp.get<std::string>()) == allowed.end()) {
    unsupported(path + ": " + choice->col_type + "に使えない比較 " + literal(cmp));
  }
  const std::string c = cmp.get<std::string>();
  // Each comparison admits only its own operand keys, so an eq leaf that also carries lo is
  // refused and not read with lo dropped.
  if (c == "between") {
    only_keys(leaf, {"col", "cmp", "transform", "lo", "hi"}, path);
  } else if (c == "eq") {
    only_keys(leaf, {"col", "cmp", "transform", "value"}, path);
  } else {
    only_keys(leaf, {"col", "cmp", "transform", "values"}, path);
  }
  const std::string nid = tree.add_condition(parent, choice->name, c);
  std::optional<ColumnChoice> shown = *choice;
  if (leaf.contains("transform")) {
    const json transform = read_transform(leaf["transform"], path + ".transform");
    tree.set_transform(nid, transform);
    shown = builder_core::choice_for_bands(choice, transform);
  }
  if (c == "in") {
    tree.set_text(nid, "values", checked_list_text(member(leaf, "values"), *shown, path + ".values"));
    return;
  }
  for (const auto& [cmp_name, field] : VALUE_FIELDS) {
    if (c != cmp_name) continue;
    // A missing key is refused, but a null one passes and becomes an empty field.
    if (!leaf.contains(field)) unsupported(path + ": " + field + " がありません");
    tree.set_text(nid, field, field_text(leaf[field], *shown, path + "." + field));
  }
}

// Adds the items depth first in stored order. An item with an op is a group and recurses; any
// other object is read as a condition. The prefix grows with the depth, so the first item inside
// the second item of the filter is filter.items[1].items[0].
void fill_group(ConditionTree& tree, const std::string& gid, const json& items, const std::string& prefix) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string path = prefix + ".items[" + std::to_string(i) + "]";
    const json& item = items[i];
    if (!item.is_object()) unsupported(path + ": 条件ノードがオブジェクトではありません");
    if (item.contains("op")) {
      const auto [op, children] = read_group(item, path);
      const std::string child = tree.add_group(gid, op);
      fill_group(tree, child, *children, path);
    } else {
      read_condition(tree, gid, item, path);
    }
  }
}

// --- Score tables ------------------------------------------------------------------------

TableModel read_interval_table(const ColumnChoice& choice, const json& table, const json& transform,
                               std::string else_text, bool missing, const std::string& path) {
  // The table's scale comes from the transform, and the row texts below are made through
  // choice_for_bands with the same transform. The two have to agree, or a bound shown on one scale
  // would be read on another.
  BandTable model(choice.name, choice.col_type, std::move(else_text), missing,
                  builder_core::transform_unit_scale(transform, choice.unit_scale), transform);
  const auto shown = builder_core::choice_for_bands(&choice, transform);
  const json& bands = table["bands"];
  for (std::size_t j = 0; j < bands.size(); ++j) {
    const std::string bpath = path + ".bands[" + std::to_string(j) + "]";
    const json& band = record_at(bands[j], bpath);
    only_keys(band, {"lo", "hi", "points"}, bpath);
    // A missing bound counts as null here and gives the empty field, unlike lo and hi of a
    // condition, which must be present.
    std::string lo = field_text(member(band, "lo"), *shown, bpath + ".lo");
    std::string hi = field_text(member(band, "hi"), *shown, bpath + ".hi");
    model.add_row(std::move(lo), std::move(hi), integer_text(member(band, "points"), bpath + ".points"));
  }
  return model;
}

// Reads a table whose bands list values. A bool table already has its rows when the model is made,
// and its bands fill them by position; for other types each band adds a row. There is no round
// trip through display text, since strings are kept as they are and booleans map to fixed words.
TableModel read_set_table(const ColumnChoice& choice, const json& table, std::string else_text, bool missing,
                          const std::string& path) {
  if (table.contains("transform")) unsupported(path + ": 集合帯（" + choice.col_type + "列）に変換は付きません");
  SetBandTable model(choice.name, choice.col_type, std::move(else_text), missing);
  const bool is_bool = choice.col_type == "bool";
  const json& bands = table["bands"];
  // This count also guards model.order()[j] below, which is indexed by band number.
  if (is_bool && bands.size() != BOOL_VALUES.size()) {
    unsupported(path + ": bool列の帯が" + std::to_string(bands.size()) + "本（固定" +
                std::to_string(BOOL_VALUES.size()) + "本）");
  }
  for (std::size_t j = 0; j < bands.size(); ++j) {
    const std::string bpath = path + ".bands[" + std::to_string(j) + "]";
    const json& band = record_at(bands[j], bpath);
    only_keys(band, {"values", "points"}, bpath);
    const json& values = member(band, "values");
    if (!values.is_array()) unsupported(bpath + ".values: valuesが配列ではありません");
    std::vector<std::string> texts;
    for (const json& v : values) {
      if (is_bool && !v.is_boolean()) unsupported(bpath + ".values: bool帯にbool以外の値 " + literal(v));
      if (!is_bool && !v.is_string()) unsupported(bpath + ".values: 集合帯に文字列以外の値 " + literal(v));
      texts.push_back(is_bool ? std::string(BOOL_TEXT[v.get<bool>()]) : v.get<std::string>());
    }
    std::string points = integer_text(member(band, "points"), bpath + ".points");
    if (is_bool) {
      const std::string rid = model.order()[j];
      model.set_values(rid, std::move(texts));
      model.set_points(rid, std::move(points));
    } else {
      model.add_row(std::move(texts), std::move(points));
    }
  }
  return model;
}

TableModel read_table(const json& value, const std::vector<ColumnChoice>& columns, const std::string& path) {
  const json& table = record_at(value, path);
  only_keys(table, {"col", "bands", "else_points", "missing_as_zero", "transform"}, path);
  const json& col = member(table, "col");
  const auto it = std::find_if(columns.begin(), columns.end(),
                               [&](const ColumnChoice& c) { return col.is_string() && c.name == col.get<std::string>(); });
  if (it == columns.end()) unsupported(path + ": ③得点で使えない列 " + literal(col));
  if (!member(table, "bands").is_array()) unsupported(path + ": bandsが配列ではありません");
  std::string else_text = integer_text(member(table, "else_points"), path + ".else_points");
  const bool missing = engine::truthy(member(table, "missing_as_zero"));
  // Null stands for no transform from here on. A transform key that is present but null is refused
  // by read_transform.
  const json transform = table.contains("transform") ? read_transform(table["transform"], path + ".transform") : json(nullptr);
  const json& bands = table["bands"];
  // One band with values makes the whole table a set table. In a mix such as [{lo, hi}, {values}]
  // the set reader then refuses bands[0] for its lo and hi keys, so no band is read in the wrong
  // shape.
  const bool set_shape = std::any_of(bands.begin(), bands.end(), [](const json& b) { return b.is_object() && b.contains("values"); });
  // Without bands there is nothing to judge the shape by, so the kind of editor for the column
  // type decides.
  const bool interval = bands.empty() ? editor_kind(it->col_type) == "range" : !set_shape;
  if (interval) return read_interval_table(*it, table, transform, std::move(else_text), missing, path);
  return read_set_table(*it, table, std::move(else_text), missing, path);
}

// --- Ranking, construction, allocation ---------------------------------------------------

struct KeyRead {
  std::string kind;
  std::string col;
  bool invert = false;
  std::string direction;
};

KeyRead read_key(const json& value, const std::string& path) {
  const json& key = record_at(value, path);
  const json& kind = member(key, "kind");
  if (kind == "score") {
    // A score key stands alone: even an invert of false beside it is refused.
    only_keys(key, {"kind"}, path);
    return {"score", "", false, ""};
  }
  if (kind == "column") {
    only_keys(key, {"kind", "col", "invert", "direction"}, path);
    KeyRead out{"column", word_text(member(key, "col"), path + ".col"), engine::truthy(member(key, "invert")), ""};
    const json& d = member(key, "direction");
    if (!d.is_null()) {
      if (d != "larger_better" && d != "smaller_better") {
        unsupported(path + ".direction が未知: " + literal(d) + "（" + std::string(KEY_DIRECTION_WORDS) + "）");
      }
      out.direction = d.get<std::string>();
    }
    return out;
  }
  unsupported(path + ": 未知のkind " + literal(kind));
}

// A missing element reads as an empty record.
const json& element_record(const json& elements, const char* name) {
  static const json empty = json::object();
  const json& value = member(elements, name);
  if (value.is_null()) return empty;
  return record_at(value, name);
}

}  // namespace

// Both element kinds share this tree format; the kind selects the columns a condition may name and
// the start of its paths. A null node gives an empty and-group.
ConditionTree tree_from_element(std::string_view element_kind, const json& node, const engine::ColumnMeta* meta) {
  if (element_kind != "race_cond" && element_kind != "filter") {
    unsupported("未知の要素種別: " + engine::literal_text(element_kind));
  }
  const std::string kind(element_kind);
  // Held in a local because `items` points into it until fill_group is done.
  const json root = node.is_null() ? json{{"op", "and"}, {"items", json::array()}} : node;
  const auto [op, items] = read_group(root, std::string(ROOT_PATH));
  ConditionTree tree(kind, builder_core::available_columns(kind, meta), op);
  fill_group(tree, tree.root_id(), *items, kind);
  return tree;
}

ScoreModel score_from_element(const json& score, const engine::ColumnMeta* meta) {
  const json& record = score.is_null() ? json::object() : record_at(score, "score");
  only_keys(record, {"tables", "threshold"}, "score");
  const auto columns = builder_core::available_columns("score", meta);
  ScoreModel model;
  const json& tables = member(record, "tables");
  if (!tables.is_null() && !tables.is_array()) unsupported("score.tables: 配列ではありません");
  if (tables.is_array()) {
    for (std::size_t i = 0; i < tables.size(); ++i) {
      model.adopt_table(read_table(tables[i], columns, "score.tables[" + std::to_string(i) + "]"));
    }
  }
  model.threshold_text = integer_text(member(record, "threshold"), "score.threshold");
  return model;
}

// Flattens rank, construction, allocation, asof and oos into named fields, collected first and
// passed to one PriorityModel at the end. An optional value the rule does not have, such as
// t_asof, adds no field, which leaves it to the model itself.
PriorityModel priority_from_elements(const json& elements) {
  std::vector<std::pair<std::string, PriorityValue>> fields;
  const auto text = [&](const char* name, std::string value) { fields.emplace_back(name, std::move(value)); };
  const auto flag = [&](const char* name, bool value) { fields.emplace_back(name, value); };

  const json& rank = element_record(elements, "rank");
  only_keys(rank, {"form", "key", "tiebreak_key", "n_top", "m_partners"}, "rank");
  const json& form = member(rank, "form");
  if (form != "top_n" && form != "axis_partners") unsupported("rank.form が未知: " + literal(form));
  text("form", form.get<std::string>());
  // One field n serves both forms: {form: top_n, n_top: 3} gives 3 from n_top, and axis_partners
  // takes it from m_partners.
  text("n", integer_text(member(rank, form == "top_n" ? "n_top" : "m_partners"), "rank.n"));
  const KeyRead key = read_key(member(rank, "key"), "rank.key");
  text("key_kind", key.kind);
  text("key_col", key.col);
  flag("key_invert", key.invert);
  text("key_direction", key.direction);
  const json& tb = member(rank, "tiebreak_key");
  const KeyRead tiebreak = tb.is_null() ? KeyRead{std::string(TIEBREAK_NONE), "", false, ""} : read_key(tb, "rank.tiebreak_key");
  text("tiebreak_kind", tiebreak.kind);
  text("tiebreak_col", tiebreak.col);
  flag("tiebreak_invert", tiebreak.invert);
  text("tiebreak_direction", tiebreak.direction);

  const json& construction = element_record(elements, "construction");
  only_keys(construction, {"bet_type", "construction", "U"}, "construction");
  text("bet_type", word_text(member(construction, "bet_type"), "construction.bet_type"));
  text("construction", word_text(member(construction, "construction"), "construction.construction"));
  text("U", integer_text(member(construction, "U"), "construction.U"));

  const json& allocation = element_record(elements, "allocation");
  only_keys(allocation, {"mode", "B", "fixed", "direction", "payout"}, "allocation");
  const json& mode = member(allocation, "mode");
  if (mode != "equal" && mode != "equal_payout" && mode != "fixed_amount") {
    unsupported("allocation.mode が未知: " + literal(mode));
  }
  const std::string m = mode.get<std::string>();
  text("mode", m);
  const json& payout = member(allocation, "payout");
  // One amount is recorded: fixed for fixed_amount, payout when the rule gives one, otherwise B.
  if (m == "fixed_amount") {
    text("fixed", integer_text(member(allocation, "fixed"), "allocation.fixed"));
  } else if (!payout.is_null()) {
    if (m != ALLOC_DIRECTION_MODE) {
      unsupported("allocation.payout は" + std::string(ALLOC_DIRECTION_MODE) + "専用です（mode=" + literal(mode) + "）");
    }
    text("payout", integer_text(payout, "allocation.payout"));
  } else {
    text("B", integer_text(member(allocation, "B"), "allocation.B"));
  }
  // False only in the mode ALLOC_DIRECTION_MODE without a payout, where B was read above. In the
  // other modes it is true even though no payout was recorded.
  flag("payout_on", !(m == ALLOC_DIRECTION_MODE && payout.is_null()));
  // contains is used so that a null direction is refused below, while a missing one adds no field.
  if (allocation.contains("direction")) {
    const json& d = allocation["direction"];
    if (m != ALLOC_DIRECTION_MODE) {
      unsupported("allocation.direction は" + std::string(ALLOC_DIRECTION_MODE) + "専用です（mode=" + literal(mode) + "）");
    }
    if (d != ALLOC_DIRECTION_INVERSE && d != ALLOC_DIRECTION_PROPORTIONAL) {
      unsupported("allocation.direction が未知: " + literal(d) + "（" + std::string(ALLOC_DIRECTION_INVERSE) + "／" +
                  std::string(ALLOC_DIRECTION_PROPORTIONAL) + "）");
    }
    text("alloc_direction", d.get<std::string>());
  }

  const json& asof = element_record(elements, "asof");
  only_keys(asof, {"t_asof"}, "asof");
  if (const json& t = member(asof, "t_asof"); !t.is_null()) text("t_asof", integer_text(t, "asof.t_asof"));
  const json& oos = element_record(elements, "oos");
  only_keys(oos, {"holdout_pct", "exclude"}, "oos");
  if (const json& h = member(oos, "holdout_pct"); !h.is_null()) text("holdout", integer_text(h, "oos.holdout_pct"));
  if (const json& x = member(oos, "exclude"); !x.is_null()) text("oos_exclude", engine::plain(x));
  return PriorityModel(fields);
}

// The sections are read from the canonical form, not from the argument. A rejection by the engine
// is turned into the UI's own refusal with its identifier and detail kept in the text, so callers
// meet one kind of exception for a rule that cannot be opened.
RuleModels from_elements(const json& elements, const engine::ColumnMeta* meta) {
  json canonical;
  try {
    canonical = engine::canonicalize_elements(elements);
  } catch (const engine::RuleReject& e) {
    unsupported("正準化できないelements: " + e.identifier() + ": " + e.detail());
  }
  // Indexing this non-const value by a missing key gives null: here that refuses the rule, while a
  // null race_cond, filter or score reads as an empty one.
  const json& origin = canonical["origin"];
  if (origin != "manual") unsupported("未対応のorigin: " + literal(origin) + "（初版は'manual'のみ）");
  ConditionTree race = tree_from_element("race_cond", canonical["race_cond"], meta);
  ConditionTree filter = tree_from_element("filter", canonical["filter"], meta);
  ScoreModel score = score_from_element(canonical["score"], meta);
  PriorityModel priority = priority_from_elements(canonical);
  return RuleModels{std::move(race), std::move(filter), std::move(score), std::move(priority)};
}

// Runs the models' own conversions and leaves the final shape to builder_core::assemble_elements,
// which also fills in a default for an empty tree or part. to_score has to return both tables and
// threshold, since the const result is indexed without a check.
json assemble_from_models(const RuleModels& models) {
  const json score = models.score.to_score();
  const PriorityParts parts = models.priority.to_parts();
  // Designated initialisers must follow the order in which ElementParts declares its members.
  return builder_core::assemble_elements({
      .race_tree = models.race_tree.to_tree(),
      .filter_tree = models.filter_tree.to_tree(),
      .tables = score["tables"],
      .threshold = score["threshold"],
      .rank = parts.rank,
      .construction = parts.construction,
      .allocation = parts.allocation,
      .t_asof = parts.t_asof,
      .holdout_pct = parts.holdout_pct,
      .oos_exclude = parts.oos_exclude,
  });
}

}  // namespace trv::screens::rule_models
