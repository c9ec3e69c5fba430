#pragma once
// The summary tab's payload: the figures of the results model selected,
// labelled and masked. Nothing is counted here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_view {

using results_doc::ResultsDoc;

inline constexpr std::array<std::string_view, 3> MODE_ORDER{"equal", "equal_payout", "fixed_amount"};
inline constexpr auto& DIRECTION_LABEL = wording::ALLOC_DIRECTION_LABEL;

inline constexpr std::string_view MONTHLY_TITLE = "月次損益（決着レース単位・全期間を通し）";
inline constexpr std::string_view SOURCE_PREFIX = "出典 ";
inline constexpr std::string_view NOT_RUN = "未実行";
inline constexpr std::string_view VARIANT_CURRENT_FMT = "（この結果は{label}の1本です）";
inline constexpr std::string_view STATE_CURRENT = "current";
inline constexpr std::string_view STATE_VALUE = "value";
inline constexpr std::string_view STATE_NOT_RUN = "not_run";
inline constexpr std::int64_t EQUITY_ENVELOPE_WIDTH = 1520;

// Whether the share mask hides the value of a flattened header key: the
// periods (leaves period, boundary_date, race_date_range), the rule hash,
// and the identity of the data: every master_db. and ts_source. key, the
// database's first date and the warm-up cutoff made from it (leaves
// db_left_edge, warmup_cutoff), the index sources.
bool header_value_masked(std::string_view key);

// The summary tab. The related runs are searched only when `out_path` is given.
common::ordered_json overview_payload(const ResultsDoc* out,
                                      const std::optional<std::filesystem::path>& out_path = std::nullopt,
                                      bool mask = false);

}  // namespace trv::screens::results_view
