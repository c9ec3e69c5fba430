#pragma once
// Opening the results screen: one payload with the three tab names, the
// summary tab, the frame of the analysis tab (axis list, card layout, the
// default cross pair), the profit histogram, the run's gate disclosure and
// the population composition section. Analysis cells and detail rows come
// with their own calls. Every text is final: counts with thousands
// separators, shares with one decimal, legend lines and detail rows.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_view {

inline constexpr std::array<std::string_view, 3> TAB_TEXTS{"概要", "分析", "明細"};
inline constexpr auto GATE_COLUMNS =
    wording::labels({{"code", "警告コード"}, {"target", "対象"}, {"count", "件数"}, {"detail", "詳細"}});
inline constexpr std::string_view GATE_SUMMARY_FMT = "警告 {n}件（対象レース {n_races}／サンプル {sample_races}）";
inline constexpr std::array<std::string_view, 6> COMPOSITION_CARD_AXES{"class",    "track", "baba",
                                                                      "distance", "ninki", "track_baba"};
inline constexpr std::string_view COMPOSITION_SLOT_SINGLE_AXIS = "ninki";
inline constexpr std::string_view COMPOSITION_SLOT_SPLIT_AXIS = "track";
inline constexpr std::string_view COMPOSITION_SLOT_SPLIT_TOGGLE_AXIS = "baba";
inline constexpr std::array<std::string_view, 2> COMPOSITION_SWITCH_AXES{"distance", "class"};

// A count with thousands separators ("1,200").
std::string count_text(std::int64_t n);
// A share in basis points as a percent with one decimal, rounded half up
// ("68.7%").
std::string share_text(std::int64_t share_bp);

common::ordered_json disclosure_payload(const results_doc::ResultsDoc* out, bool mask = false);
common::ordered_json composition_payload(const results_doc::ResultsDoc* out, bool mask = false);
// All or nothing: every refusal of a part reaches the caller.
common::ordered_json results_payload(const results_doc::ResultsDoc* out,
                                     const std::optional<std::filesystem::path>& out_path = std::nullopt,
                                     bool mask = false);

}  // namespace trv::screens::results_view
