#include "screens/editor/factor_rule.hpp"

#include <optional>
#include <string>

#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/editor/run_settings.hpp"
#include "screens/shared/column_choice.hpp"

namespace trv::screens::factor {

using common::json;

namespace {

const engine::ColumnMeta& builtin_catalogue() {
  static const engine::ColumnMeta meta = engine::load();
  return meta;
}

}  // namespace

std::pair<const Bins*, std::int64_t> bins_scale_for(std::string_view col, const json& transform,
                                                    const Bins* index_bins, const engine::ColumnMeta* meta) {
  if (const std::optional<std::string> kind = builder_core::transform_kind(transform)) {
    const std::optional<std::int64_t> scale = builder_core::TRANSFORM_UNIT_SCALE.find(*kind);
    if (!scale) return {nullptr, 1};
    return {screens::factor::bins_for(std::string(screens::factor::TRANSFORM_ROW_PREFIX) + *kind), *scale};
  }
  if (engine::is_index_column(col)) return {index_bins, INDEX_SCALE};
  const engine::ColumnMeta& catalogue = meta ? *meta : builtin_catalogue();
  return {screens::factor::bins_for(col), builder_core::unit_scale_of(catalogue.by_logical(col))};
}

json judge_elements(const json& race_tree, const json& filter_tree) {
  return builder_core::assemble_elements({
      .race_tree = race_tree,
      .filter_tree = filter_tree,
      .tables = json::array(),
      .threshold = nullptr,
      .rank = {{"form", "top_n"}, {"n_top", 18}, {"key", {{"kind", "score"}}}},
      .construction = {{"bet_type", "tansho"}, {"construction", "point"}, {"U", 18}},
      .allocation = {{"mode", "fixed_amount"}, {"fixed", 100}},
  });
}

}  // namespace trv::screens::factor
