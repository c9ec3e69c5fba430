#pragma once
// A stored rule's elements to the four editing models and back. Opening a
// rule the editor wrote and assembling it again without edits gives the
// same canonical elements, so the same rule hash: the reader never repairs,
// completes or approximates. A shape it cannot represent, or a value whose
// display text would not read back as the same value of the same type,
// refuses the whole rule (UI_ELEMENTS_UNSUPPORTED, the detail beginning with
// the path of the problem).

#include <string_view>

#include "common/json.hpp"
#include "screens/editor/priority_model.hpp"
#include "screens/editor/score_model.hpp"
#include "screens/shared/condition_tree.hpp"

namespace trv::engine {
class ColumnMeta;
}

namespace trv::screens::rule_models {

using builder_core::ConditionTree;

// The editing models of one rule.
struct RuleModels {
  ConditionTree race_tree;
  ConditionTree filter_tree;
  ScoreModel score;
  PriorityModel priority;
};

// `meta` is the catalogue to offer columns from (the editing session's, with
// the registered indexes); without it the catalogue without extra rows.
RuleModels from_elements(const json& elements, const engine::ColumnMeta* meta = nullptr);
ConditionTree tree_from_element(std::string_view element_kind, const json& node,
                                const engine::ColumnMeta* meta = nullptr);
ScoreModel score_from_element(const json& score, const engine::ColumnMeta* meta = nullptr);
PriorityModel priority_from_elements(const json& elements);

// The elements of the models, each value from the models' own output.
json assemble_from_models(const RuleModels& models);

}  // namespace trv::screens::rule_models
