#pragma once
// What the rule editor's per-value statistics popup needs from the editing
// layer: the bins and display scale of a popup row (one function for the
// query worker and the typed bounds, so both always agree) and the neutral
// judgement rule that tells which horses pass the other filter conditions.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "screens/popup/factor_bins.hpp"

namespace trv::engine {
class ColumnMeta;
}

namespace trv::screens::factor {

using screens::factor::Bins;

// External index values are in thousandths.
inline constexpr std::int64_t INDEX_SCALE = 1000;

// (bins or null, display scale): with a rank or zscore transform the bins
// of its transform row and the transform's scale (null and 1 for another
// kind); for an external-index column the given bins and INDEX_SCALE;
// otherwise the column's bins and its catalogue display scale (1 without a
// row). `meta` is the catalogue to read scales from, the built-in one when
// null. Fails as the bins table's loading.
std::pair<const Bins*, std::int64_t> bins_scale_for(std::string_view col, const common::json& transform = nullptr,
                                                    const Bins* index_bins = nullptr,
                                                    const engine::ColumnMeta* meta = nullptr);

// The rule elements of the popup's judgement rule: the given race and
// filter trees with neutral stages (no score tables, no threshold, the top
// 18 by total score, win bets on each of at most 18 picks, 100 yen each);
// purchase time and hold-out left to their defaults. Bet determination
// stopped after the filter then tells which horses pass it.
common::json judge_elements(const common::json& race_tree, const common::json& filter_tree);

}  // namespace trv::screens::factor
