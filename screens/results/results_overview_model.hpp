#pragma once
// The overview record of the results model: every number of a result's
// summary tab and flow diagram in one record, built in named steps.

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "screens/results/results_model.hpp"

namespace trv::screens::results_model {

// Every number of a result's overview, keys in the fixed order.
// `prev` is the previous result of the same rule, `rule_doc` the rule
// document (null when absent).
common::ordered_json overview_model(const ResultsDoc& doc, const ResultsDoc* prev = nullptr,
                                    const common::json& rule_doc = nullptr);

namespace detail {

std::string odds_condition_text(const ResultsDoc& doc, std::string_view mode);

}  // namespace detail

}  // namespace trv::screens::results_model
