#pragma once
// The flow diagram of a saved result: the population card, the five stage
// nodes with the races each kept, a connector before each node with the
// races it dropped, and the terminal card with the result. Every number is a
// count of the document's race ledgers or a figure of the results overview;
// a diagram whose counts do not add up is refused, never drawn.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "screens/results/results_doc.hpp"

namespace trv::screens::flow_model {

// A refused diagram: "FLOW_...: detail".
TRV_IDENTIFIER_ERROR(FlowError)

inline constexpr std::string_view FLOW_COUNTS_MISMATCH = "FLOW_COUNTS_MISMATCH";
inline constexpr std::string_view FLOW_STAGE_MISSING = "FLOW_STAGE_MISSING";
inline constexpr std::string_view FLOW_RESULT_UNKNOWN = "FLOW_RESULT_UNKNOWN";

inline constexpr std::string_view RESULT_BETS = "bets";
inline constexpr std::string_view NO_DROP_LABEL = "絞らない";

struct Drop {
  std::string_view result;
  std::string_view label;
  std::string_view stage;  // "" for none
};

struct Stage {
  int no;
  std::string_view name;
  std::string_view desc;
  std::string_view kind;
  std::string_view element;  // "" for a node edited elsewhere
  std::string_view between;
  std::array<Drop, 3> drops;
  int n_drops;
};

inline constexpr std::array<Stage, 5> STAGE_MAP{{
    {1, "レース条件", "どのレースを対象にするか", "tree", "race_cond", "population-s1",
     {{{"not_target_race", "対象外", ""}}}, 1},
    {2, "出走馬の絞り込み", "どの馬を候補に残すか", "tree", "", "s1-s2", {{{"no_candidates", "候補なし", "filter"}}}, 1},
    {3, "得点", "候補の馬に得点を付ける", "score", "", "s2-s3", {{{"no_candidates", "候補なし", "score"}}}, 1},
    {4, "券種・資金", "券種と資金の配り方", "bets", "", "s3-s4", {}, 0},
    {5, "優先順位", "どの馬から買うかを決める", "rank", "", "s4-s5",
     {{{"no_candidates", "候補なし", "rank"},
       {"insufficient_partners", "相手不足", ""},
       {"insufficient_picks_for_box", "点数不足", ""}}},
     3},
}};

// The ledger results of the domain, "bets" first and the drops in table order.
inline constexpr std::array<std::string_view, 5> RESULT_DOMAIN{
    "bets", "not_target_race", "no_candidates", "insufficient_partners", "insufficient_picks_for_box"};

// (result, stage key), "" for none.
using CountKey = std::pair<std::string, std::string>;
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> COUNT_KEYS{{
    {"bets", ""},
    {"not_target_race", ""},
    {"no_candidates", "filter"},
    {"no_candidates", "score"},
    {"no_candidates", "rank"},
    {"insufficient_partners", ""},
    {"insufficient_picks_for_box", ""},
}};

// Every count key with its count (0 when no race has it). Raises
// FLOW_STAGE_MISSING, else FLOW_RESULT_UNKNOWN.
std::map<CountKey, std::int64_t> count_results(const results_doc::ResultsDoc& doc);

// The diagram of a saved result; `rule_doc` passes to the overview only.
common::ordered_json flow_view(const results_doc::ResultsDoc& doc, const common::json& rule_doc = nullptr,
                               bool mask = false);
// The same structure before any run, every number null.
common::ordered_json pending_flow_view();
common::ordered_json flow_labels();

}  // namespace trv::screens::flow_model
