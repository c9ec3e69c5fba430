#pragma once
// Column choices of the rule editor: one column the user may pick, with its
// label, unit and display scale, and the same column seen through a rank or
// z-score transform. Every place that shows or reads a value in display
// units takes its scale from here (`choice_for_bands`), so display and
// parsing always agree.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::engine {
class ColumnMeta;
}

namespace trv::screens::builder_core {

using common::json;

// Column to the code values offered as input suggestions: the category-label
// table's codes in its order, and "true", "false" for is_stable_change_first.
using ValueSuggestMap = std::map<std::string, std::vector<std::string>, std::less<>>;
// Built once, on first use (which also loads the label table and the catalogue).
const ValueSuggestMap& value_suggest();
// value_suggest() under a constant-like name.
struct ValueSuggest {
  const ValueSuggestMap& all() const { return value_suggest(); }
  // The suggestions of one column, or nullptr.
  const std::vector<std::string>* find(std::string_view col) const;
};
inline constexpr ValueSuggest VALUE_SUGGEST{};

// --- Transforms ---------------------------------------------------------------

inline constexpr std::string_view TRANSFORM_RANK = "rank";
inline constexpr std::string_view TRANSFORM_ZSCORE = "zscore";
inline constexpr std::string_view ORDER_DESC = "desc";
inline constexpr std::string_view ORDER_ASC = "asc";
// Display scale and unit of a transformed value: ranks are whole, deviation
// scores are held in tenths and shown with one decimal.
struct TransformScale {
  std::string_view kind;
  std::int64_t scale;
};
struct TransformScaleTable {
  TransformScale items[2];
  constexpr std::optional<std::int64_t> find(std::string_view kind) const {
    for (const TransformScale& item : items) {
      if (item.kind == kind) return item.scale;
    }
    return std::nullopt;
  }
};
inline constexpr TransformScaleTable TRANSFORM_UNIT_SCALE{{{TRANSFORM_RANK, 1}, {TRANSFORM_ZSCORE, 10}}};
inline constexpr auto TRANSFORM_UNIT_HINT = labels({{"rank", "位"}, {"zscore", "偏差値pt"}});

// The minimal record of a transform given by the screen; null for null.
// Malformed transforms are refused with UI_BAD_FIELD (an order is never
// defaulted; an explicit larger_better direction is kept).
json normalize_transform(const json& transform);
// The text of a transform's kind; nullopt for null or an empty record.
std::optional<std::string> transform_kind(const json& transform);
// The display scale of a table's values: the column's scale for raw values
// (1 when it has none), 1 for rank, 10 for zscore; UI_BAD_FIELD for another kind.
std::int64_t transform_unit_scale(const json& transform, std::optional<std::int64_t> column_scale);

// --- Column choices -------------------------------------------------------------

struct ColumnChoice {
  std::string name;
  std::string col_type;
  std::string asof_class;
  std::int64_t unit_scale = 1;
  std::string unit;
  int decimals = 0;
  // The column's label, with the unit in full-width parentheses when it has one.
  std::string label;
  bool needs_index_meta = false;
  std::vector<std::string> suggest;
  // null for a column's own choice; the normalized transform of a TransformedChoice.
  json transform = nullptr;

  // The unit, else "小数N桁" when the value has decimals, else "".
  std::string hint() const;
  // display_example of the scale and unit ("5.0倍").
  std::string example() const;
};

// The choice of one catalogue row.
ColumnChoice make_column_choice(const engine::ColumnMetaRow& row);

// The choices of one element ("race_cond", "filter" or "score"): the
// catalogue's columns, in catalogue order, that the compiler accepts there
// (race conditions only race-level ones). Without `meta` the catalogue
// without extra rows is loaded.
std::vector<ColumnChoice> available_columns(std::string_view element, const engine::ColumnMeta* meta = nullptr);

// A column choice in the units of a transform: name, label and type of the
// column, scale and unit of the transform. Refused (UI_BAD_FIELD) for null.
struct TransformedChoice : ColumnChoice {
  TransformedChoice(const ColumnChoice& choice, const json& transform);
};

// The one way to the units of a table's or a condition's values: the choice
// itself without a transform (nullopt without a choice), else its
// TransformedChoice.
std::optional<ColumnChoice> choice_for_bands(const ColumnChoice* choice, const json& transform);

}  // namespace trv::screens::builder_core
