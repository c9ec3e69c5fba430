/*
 * Decides from a column's catalogue row which form of the statistics popup it may have, if either,
 * and puts category codes in display order. Both target checks pass through one gate, catalogued
 * and not race scope, and then part by column type, so no column passes both.
 */
#include "screens/popup/factor_columns.hpp"

#include <algorithm>
#include <set>

#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_elements.hpp"

namespace trv::screens::factor {

namespace {

constexpr std::string_view TRAINING_PREFIX = "training_";
constexpr std::string_view TRESEN_SUFFIX = "_tresen";

bool horse_catalogue_row(const engine::ColumnMetaRow& row) {
  return row.catalog == "yes" && !engine::is_race_scope(row);
}

}  // namespace

bool target_ok(const engine::ColumnMetaRow* row) {
  return row && horse_catalogue_row(*row) && (row->col_type == "numeric" || row->col_type == "option_numeric") &&
         row->logical_name != PLACE_ODDS_COLUMN;
}

bool cat_target_ok(const engine::ColumnMetaRow* row) {
  if (!row || !horse_catalogue_row(*row)) return false;
  if (std::find(CAT_TYPES.begin(), CAT_TYPES.end(), row->col_type) == CAT_TYPES.end()) return false;
  const std::string_view name = row->logical_name;
  if (engine::is_index_column(name)) return false;
  // "training_x_tresen" passes and "training_x" does not; a name without the prefix needs no
  // suffix.
  return !name.starts_with(TRAINING_PREFIX) || name.ends_with(TRESEN_SUFFIX);
}

std::vector<std::string> cat_cmps(const engine::ColumnMetaRow* row) {
  if (!row || std::find(CAT_TYPES.begin(), CAT_TYPES.end(), row->col_type) == CAT_TYPES.end()) return {};
  // at() throws for a type without an entry, so a type added to CAT_TYPES needs one in CMP_BY_TYPE
  // too.
  return engine::CMP_BY_TYPE.at(row->col_type);
}

std::vector<std::string> cat_order(const std::vector<std::optional<std::string>>& codes,
                                   const std::vector<std::string>& candidates) {
  std::set<std::string> rest;
  for (const auto& code : codes) {
    if (code) rest.insert(*code);
  }
  std::vector<std::string> out;
  for (const std::string& cand : candidates) {
    // erase succeeds once per code, so a repeated candidate is listed once: codes c, a, z with
    // candidates z, a give z, a, c.
    if (rest.erase(cand)) out.push_back(cand);
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace trv::screens::factor
