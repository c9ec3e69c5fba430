/*
 * Turns catalogue rows into the columns the editor offers, and puts a column into the units of a
 * rank or z-score transform. A row is first probed against the rule compiler, then given its unit,
 * scale, label and suggested codes; a transform later replaces unit and scale on a copy.
 * Transforms arrive as loose JSON, so the code first asks whether there is one and only then
 * normalizes it: an empty record counts as no transform in the first step but is refused in the
 * second. Suggestions come from one table shared by the whole process.
 */
#include "screens/shared/column_choice.hpp"

#include <algorithm>
#include <set>

#include "engine/base/value_text.hpp"
#include "engine/catalog/category_labels.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_elements.hpp"

namespace trv::screens::builder_core {

namespace {

constexpr std::string_view DIRECTION_WORDS = "larger_better／smaller_better";

[[noreturn]] void bad_field(const std::string& detail) { throw UIReject("UI_BAD_FIELD", detail); }

// The result is sorted so that a refusal names the keys in the same order however the record
// iterates.
std::vector<std::string> unknown_keys(const json& record, std::initializer_list<std::string_view> allowed) {
  std::vector<std::string> out;
  for (const auto& [key, value] : record.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_transform_direction(const json& d) {
  return d.is_string() && std::find(engine::TRANSFORM_DIRECTIONS.begin(), engine::TRANSFORM_DIRECTIONS.end(),
                                    d.get_ref<const std::string&>()) != engine::TRANSFORM_DIRECTIONS.end();
}

ValueSuggestMap build_value_suggest() {
  ValueSuggestMap out;
  for (const auto& [col, labels] : engine::load_labels().columns) {
    // Indexing creates the entry, so a column with an empty label list still gets an empty
    // suggestion list, and find returns a pointer to it rather than nullptr.
    std::vector<std::string>& codes = out[col];
    for (const engine::CodeLabel& l : labels) codes.push_back(l.code_value);
  }
  // Assigned after the loop, so these two values replace whatever codes the label table gave for
  // this column.
  out["is_stable_change_first"] = {"true", "false"};
  return out;
}

}  // namespace

const ValueSuggestMap& value_suggest() {
  // A function-local static is initialised once even with several threads; if loading throws, the
  // next call tries again.
  static const ValueSuggestMap table = build_value_suggest();
  return table;
}

const std::vector<std::string>* ValueSuggest::find(std::string_view col) const {
  const auto& all = value_suggest();
  const auto it = all.find(col);
  // The pointer leads into the static table, so callers may keep it without copying the list.
  return it == all.end() ? nullptr : &it->second;
}

json normalize_transform(const json& transform) {
  if (transform.is_null()) return nullptr;
  if (!transform.is_object()) bad_field("変換の指定が辞書ではありません: " + engine::literal(transform));
  // A missing kind is read as null and falls through to the last refusal, the one for unknown
  // transforms.
  const json kind = transform.contains("kind") ? transform["kind"] : json(nullptr);
  if (kind == TRANSFORM_RANK) {
    const json order = transform.contains("order") ? transform["order"] : json(nullptr);
    if (order != ORDER_DESC && order != ORDER_ASC) {
      bad_field("順位変換の向きが未知です: " + engine::literal(order) + "（desc／asc）");
    }
    if (const auto extra = unknown_keys(transform, {"kind", "order"}); !extra.empty()) {
      bad_field("変換に未知のキー: " + engine::literal_list(extra));
    }
    return json{{"kind", TRANSFORM_RANK}, {"order", order}};
  }
  if (kind == TRANSFORM_ZSCORE) {
    if (const auto extra = unknown_keys(transform, {"kind", "direction"}); !extra.empty()) {
      bad_field("偏差値変換に未知のキー: " + engine::literal_list(extra) +
                "（偏差値変換に置けるのは向き＝direction だけです）");
    }
    json out{{"kind", TRANSFORM_ZSCORE}};
    // An absent direction stays absent in the result, while a direction given as null is refused
    // because it is not a string.
    if (transform.contains("direction")) {
      const json& d = transform["direction"];
      if (!is_transform_direction(d)) {
        bad_field("偏差値変換の向きが未知です: " + engine::literal(d) + "（" + std::string(DIRECTION_WORDS) + "）");
      }
      out["direction"] = d;
    }
    return out;
  }
  bad_field("未知の変換: " + engine::literal(kind));
}

std::optional<std::string> transform_kind(const json& transform) {
  if (transform.is_null() || (transform.is_object() && transform.empty())) return std::nullopt;
  // A non-object, or a non-empty record without a kind, yields the text of null instead of
  // nullopt, so choice_for_bands passes it on to be refused rather than showing raw values.
  if (!transform.is_object() || !transform.contains("kind")) return engine::plain(json(nullptr));
  return engine::plain(transform["kind"]);
}

std::int64_t transform_unit_scale(const json& transform, std::optional<std::int64_t> column_scale) {
  const auto kind = transform_kind(transform);
  // A zero scale is treated like a missing one. With a column scale of 100 the function gives 100
  // for a null transform, 1 for rank and 10 for zscore.
  if (!kind) return column_scale && *column_scale != 0 ? *column_scale : 1;
  if (const auto scale = TRANSFORM_UNIT_SCALE.find(*kind)) return *scale;
  bad_field("未知の変換: " + engine::literal_text(*kind));
}

std::string ColumnChoice::hint() const {
  if (!unit.empty()) return unit;
  if (decimals > 0) return "小数" + std::to_string(decimals) + "桁";
  return "";
}

std::string ColumnChoice::example() const { return display_example(unit_scale, unit); }

ColumnChoice make_column_choice(const engine::ColumnMetaRow& row) {
  ColumnChoice c;
  c.name = row.logical_name;
  c.col_type = row.col_type;
  c.asof_class = row.asof_class;
  c.unit_scale = unit_scale_of(&row);
  // The unit must be known before the label is finished, since the label carries it in
  // parentheses; a column without a unit entry gets an empty unit and a bare label.
  c.unit = std::string(DISPLAY_UNIT_JA.find(c.name).value_or(""));
  c.decimals = decimals_for_scale(c.unit_scale);
  c.label = column_label(c.name);
  if (!c.unit.empty()) c.label += "（" + c.unit + "）";
  c.needs_index_meta = engine::is_index_column(c.name);
  if (const auto* s = VALUE_SUGGEST.find(c.name)) c.suggest = *s;
  return c;
}

std::vector<ColumnChoice> available_columns(std::string_view element, const engine::ColumnMeta* meta) {
  // Declared outside the branch so that a catalogue loaded here outlives the loop, which works on
  // pointers to its rows.
  std::optional<engine::ColumnMeta> loaded;
  if (!meta) meta = &loaded.emplace(engine::load());
  // Builds the suggestion table up front, so a failure to load the labels surfaces here even when
  // no column gets through the filters.
  value_suggest();
  std::vector<ColumnChoice> out;
  for (const engine::ColumnMetaRow* row : meta->catalog_rows()) {
    if (!engine::CMP_BY_TYPE.contains(row->col_type)) continue;
    try {
      // Used as a probe: the result is dropped, and a RuleReject only means the column is not
      // offered for this element. Other exceptions still reach the caller.
      meta->resolve(row->logical_name, element);
    } catch (const engine::RuleReject&) {
      continue;
    }
    if (element == "race_cond" && !engine::is_race_scope(*row)) continue;
    out.push_back(make_column_choice(*row));
  }
  return out;
}

// Copies the column's choice and then overwrites transform, scale, unit and decimals; name, label,
// type and suggestions stay those of the column. The parameter hides the member of the same name,
// hence the explicit this.
TransformedChoice::TransformedChoice(const ColumnChoice& choice, const json& transform) : ColumnChoice(choice) {
  if (!transform_kind(transform)) bad_field("変換なしの列に擬似列は要りません");
  this->transform = normalize_transform(transform);
  const std::string kind = this->transform["kind"];
  // Normalizing has already limited kind to rank or zscore, and both tables hold these two, so
  // neither lookup can miss.
  unit_scale = *TRANSFORM_UNIT_SCALE.find(kind);
  unit = std::string(TRANSFORM_UNIT_HINT.at(kind));
  decimals = decimals_for_scale(unit_scale);
}

std::optional<ColumnChoice> choice_for_bands(const ColumnChoice* choice, const json& transform) {
  if (!choice) return std::nullopt;
  if (!transform_kind(transform)) return *choice;
  // Returning the base type slices the object, which loses nothing because TransformedChoice adds
  // no fields of its own.
  return TransformedChoice(*choice, transform);
}

}  // namespace trv::screens::builder_core
