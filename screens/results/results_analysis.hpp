#pragma once
// The analysis tab's payloads: the profit histogram, one analysis card per
// axis and one cross table of two views, with their titles, columns,
// reasons in words and the share mask. Every cell keeps the race ids behind
// it (the drill into the detail tab). Validation comes before any counting.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_view {

using results_doc::ResultsDoc;

inline constexpr auto AXIS_LABEL = wording::labels({
    {"year", "年別の回収率"},
    {"course", "競馬場別の回収率"},
    {"odds", "オッズ帯別の回収率（確定オッズ）"},
    {"ninki", "人気帯別の回収率（確定人気）"},
    {"class", "クラス別の回収率"},
    {"baba", "馬場状態別の回収率"},
    {"headcount", "頭数別の回収率（発売時）"},
    {"class_distance", "クラス×距離帯別の回収率"}});
namespace detail {
// The short titles of the single axes, also the labels of the cross views.
inline constexpr std::string_view SHORT_YEAR = "年別", SHORT_COURSE = "競馬場", SHORT_ODDS = "オッズ帯",
                                  SHORT_NINKI = "人気帯", SHORT_CLASS = "クラス", SHORT_BABA = "馬場状態",
                                  SHORT_HEADCOUNT = "頭数";
}  // namespace detail
inline constexpr auto AXIS_LABEL_SHORT = wording::labels({
    {"year", detail::SHORT_YEAR},
    {"course", detail::SHORT_COURSE},
    {"odds", detail::SHORT_ODDS},
    {"ninki", detail::SHORT_NINKI},
    {"class", detail::SHORT_CLASS},
    {"baba", detail::SHORT_BABA},
    {"headcount", detail::SHORT_HEADCOUNT},
    {"class_distance", "クラス×距離帯"}});
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> AXES_LAYOUT_ROWS{
    {{"odds", "class_distance"}, {"year", "headcount"}, {"ninki", "class"}, {"baba", "course"}}};
inline constexpr std::string_view CROSS_GATE_AXIS = "class_distance";
inline constexpr auto CROSS_AXIS_LABEL = wording::labels({
    {"year", detail::SHORT_YEAR},
    {"course", detail::SHORT_COURSE},
    {"odds", detail::SHORT_ODDS},
    {"ninki", detail::SHORT_NINKI},
    {"class", detail::SHORT_CLASS},
    {"baba", detail::SHORT_BABA},
    {"headcount", detail::SHORT_HEADCOUNT},
    {"distance", wording::CROSS_DISTANCE_LABEL}});
inline constexpr auto AXES_COLUMNS = wording::labels({
    {"label", "セル"},
    {"n_races", "レース数"},
    {"n_bets", "買い目数"},
    {"n_hit", "的中数"},
    {"sum_stake", "Σ投入"},
    {"sum_return", "Σ払戻"},
    {"recovery", "回収率"}});
inline constexpr std::string_view UNAVAILABLE_FMT = "この見方は出せません： {reason}";
inline constexpr std::string_view CROSS_TITLE_FMT = "{v}×{h}別の回収率";
inline constexpr std::string_view CROSS_SHORT_FMT = "{v}×{h}";
inline constexpr std::size_t CROSS_NARROW_COLS = 9;
inline constexpr std::array<std::string_view, 2> CROSS_BET_LEVEL_AXES{"odds", "ninki"};
inline constexpr std::string_view NUMBERS_LABEL = "詳しい数字";

// CROSS_TITLE_FMT of two view labels; a horizontal label that ends in "別"
// already ("年別") gives it once ("クラス×年別の回収率").
std::string cross_title(std::string_view v_label, std::string_view h_label);
// The words of a model reason: its text, else the reason itself.
std::string axis_reason_text(std::string_view reason);
// UNAVAILABLE_FMT filled with the reason's words.
std::string unavailable_text(std::string_view reason);
// [{key, label}, ...] of a column list.
template <std::size_t N>
common::ordered_json columns_json(const wording::LabelTable<N>& table) {
  common::ordered_json out = common::ordered_json::array();
  for (const wording::Label& item : table) out.push_back({{"key", item.code}, {"label", item.text}});
  return out;
}
// The views offered on one side: every cross view but `other`, as
// [{value, label}, ...].
common::ordered_json cross_options(std::string_view other);

// [{key, label, label_short}, ...] of the eight axes.
common::ordered_json axes_list();
common::ordered_json histogram_payload(const ResultsDoc* out, bool mask = false);
// UI_RESULT_INCOMPLETE, then UI_AXIS_UNKNOWN for an axis outside the eight.
common::ordered_json axes_payload(const ResultsDoc* out, std::string_view axis, bool mask = false);
// UI_RESULT_INCOMPLETE, then UI_CROSS_AXIS_UNKNOWN (vertical first), then
// UI_CROSS_AXIS_SAME.
common::ordered_json axes_cross_payload(const ResultsDoc* out, std::string_view v_axis, std::string_view h_axis,
                                        bool mask = false);

}  // namespace trv::screens::results_view
