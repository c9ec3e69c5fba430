#pragma once
// The results model: the figures of one parsed results document, counted
// from the decided races and bets (the same filters, in the same order, as
// the settlement summary). Integers only (yen, basis points); pure
// functions: no window, no database, no thread, no clock.
//
// One header per concern, each implemented by the file of its name:
// results_rows (row helpers, decided races and bets), results_series
// (equity curve, losing streak, monthly profit, profit histogram),
// results_detail_rows (detail rows, self-vote measure, paging),
// results_counts (the honest-display counts), results_holdout (the hold-out
// split), results_provenance (flattened header, takeout reference) and
// results_overview_model (the overview record). This header holds what they
// all share.

#include <string_view>

#include "screens/results/results_doc.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_model {

using results_doc::ResultsDoc;
using results_lines::Summary;

inline constexpr std::string_view DASH = wording::DASH;

}  // namespace trv::screens::results_model
