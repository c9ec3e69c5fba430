#pragma once
// The two other allocation modes of a result's rule: the allocation each
// would have (amounts derived from the rule's own), and the figures of the
// newest saved result of each such variant, accepted only when it was run
// under the same conditions. Never runs anything; opens at most one saved
// result per variant.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"

namespace trv::screens::results_model {

// Header keys that must be present and equal in a result and its variant.
inline constexpr std::array<std::string_view, 7> VARIANT_IDENTITY_KEYS{
    "period", "master_db", "ts_source", "column_meta_version", "engine_version", "t_asof", "bet_type"};
// A derived amount: one tenth of B (or ten times fixed), in steps of 100 yen, at least 100.
inline constexpr std::int64_t VARIANT_RATIO = 10;
inline constexpr std::int64_t VARIANT_STEP_YEN = 100;

// {equal, equal_payout, fixed_amount}, each an allocation element.
// UIReject UI_ALLOCATION_MISSING when the rule has neither B, fixed nor payout.
common::ordered_json variant_allocations(const common::json& elements);
// The three modes, each a copy of the elements with only `allocation`
// replaced; the given elements are not changed.
common::ordered_json variant_elements(const common::json& elements);

struct VariantValue {
  std::string recovery;
  std::int64_t n_decided = 0;
  std::int64_t profit_yen = 0;
  std::string source;  // the saved result's file stem
};
struct VariantValues {
  std::optional<VariantValue> equal, equal_payout, fixed_amount;
  const std::optional<VariantValue>& of(std::string_view mode) const;
};
// The figures of each other mode's newest saved result, when it matches;
// the result's own mode and every mode without a usable result stay null.
// `results_dir` absent: the saved-results folder.
VariantValues variant_results(const results_doc::ResultsDoc& out, const common::json& elements,
                              const std::optional<std::filesystem::path>& results_dir = std::nullopt);

namespace detail {
bool identity_matches(const common::json& header, const common::json& other);
}  // namespace detail

}  // namespace trv::screens::results_model
