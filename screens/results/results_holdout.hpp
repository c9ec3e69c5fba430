#pragma once
// The hold-out split of the results model: the divergence judgement of an
// analysis period against a simulation period, and the split of one
// document at its boundary date.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_model.hpp"

namespace trv::screens::results_model {

inline constexpr std::int64_t OOS_MIN_OUT_DECIDED = 50;
inline constexpr std::int64_t OOS_DIVERGENCE_PT_BP = 2000;

struct Divergence {
  std::string code;  // insufficient, divergence, consistent
  std::string message;
  std::vector<std::string> mask_values;
  common::ordered_json to_json() const;
};
// Two results of the split form, each summarised under its own header's mode.
Divergence divergence_judgment(const ResultsDoc& in_doc, const ResultsDoc& out_doc);

bool is_sim_period_note(const common::json& oos);
std::pair<Summary, Summary> sim_period_split(const ResultsDoc& doc, std::string_view mode,
                                             std::string_view boundary_date);
struct SimPeriod {
  std::int64_t boundary_index = 0;
  std::string boundary_date;
  common::json exclude;
  std::pair<std::string, std::string> recovery_in, recovery_out;
  std::int64_t n_in = 0, n_out = 0;
  common::json in_races, out_races, basis;
  Divergence divergence;
  common::ordered_json to_json() const;
};
SimPeriod sim_period_model(const ResultsDoc& doc, std::string_view mode, const common::json& oos);

namespace detail {

Divergence divergence_from_summaries(const Summary& in, const Summary& out);

}  // namespace detail

}  // namespace trv::screens::results_model
