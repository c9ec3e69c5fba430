#pragma once
// Which catalogue columns may get the per-value statistics popup, in its
// numeric form (bins and a threshold) or its category form (a pick of
// categories), and the order in which chosen categories are listed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trv::engine {
struct ColumnMetaRow;
}

namespace trv::screens::factor {

// The payload's `form` of a category popup.
inline constexpr std::string_view FORM_CATEGORY = "category";
inline const std::vector<std::string> CAT_TYPES = {"category", "bool"};
// The place odds: numeric, but never given the popup.
inline constexpr std::string_view PLACE_ODDS_COLUMN = "fukusho_odds_low_x10";

// A catalogue column of type numeric or option_numeric, not race scope and
// not the place odds (whether the bins table has a row is the caller's
// question). False for a null row.
bool target_ok(const engine::ColumnMetaRow* row);
// A catalogue column of type category or bool, not race scope, no external
// index, and of the workout columns only the training centres.
bool cat_target_ok(const engine::ColumnMetaRow* row);
// The comparisons a category popup may open with: the rule language's for
// the row's type (category: eq, in; bool: eq); none for another type or a
// null row.
std::vector<std::string> cat_cmps(const engine::ColumnMetaRow* row);
// Chosen codes in display order: those among the candidates in candidate
// order, then the others in code-point order; repeats and null codes dropped.
std::vector<std::string> cat_order(const std::vector<std::optional<std::string>>& codes,
                                   const std::vector<std::string>& candidates);

}  // namespace trv::screens::factor
