#pragma once
// The settings and help screen: its whole payload (`settings_view`) with the
// folders in use, the versions, the eight disclosure items, the age note, the
// help and privacy notes and the workout-parameter box, and the check of the
// workout-parameter form before it is saved (`training_form_check`).
//
// Nothing is cached: every call reads the settings file, resolves the data
// folder and reads the rule file behind the shown result afresh. Opens no
// database and never raises for a missing or refused rule file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "engine/source/training_params.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::app_settings {

// The screen's own frame words.
inline constexpr std::string_view S6_TITLE = "設定・ヘルプ（S6）";
inline constexpr std::string_view TAB_SETTINGS = "設定";
inline constexpr std::string_view TAB_DISCLOSURE = "開示・限界";
inline constexpr std::string_view CLOSE_BUTTON = "閉じる";
inline constexpr std::string_view INDEX_HEADING = "外部指数取込";
inline constexpr std::string_view PATHS_HEADING = "保存先（変更できません）";
inline constexpr std::string_view RULES_FMT = "ルール： {path}";
inline constexpr std::string_view RESULTS_FMT = "成績： {path}";
inline constexpr std::string_view WORKDIR_LABEL = "データの置き場";
inline constexpr std::string_view WORKDIR_STAGE_LABEL = "置き場の決まり方";
inline constexpr std::string_view CRASH_LOG_LABEL = "不具合の記録";
inline constexpr std::string_view VERSION_HEADING = "バージョン情報";
inline constexpr std::string_view VERSION_FMT = "バージョン： {app} ／ engine_version： {engine}";
inline constexpr std::string_view ENGINE_UNKNOWN = "不明";
inline constexpr std::string_view DISCLOSURE_FAIL_FMT = "開示を組み立てられません（{identifier}）： {detail}";
inline constexpr std::string_view HELP_HEADING = "ヘルプ";
inline constexpr std::string_view HELP_MANUAL_BUTTON = "使い方マニュアルを開く";
inline constexpr std::string_view HELP_CONTACT_BUTTON = "お問い合わせ";
namespace detail {
inline constexpr std::string_view CONTACT_HEAD = "お問い合わせは、公式サイトのお問い合わせフォーム（";
inline constexpr std::string_view CONTACT_TAIL = "）からお願いします。";
}  // namespace detail
inline constexpr std::string_view HELP_CONTACT_NOTE =
    wording::join_v<detail::CONTACT_HEAD, wording::TRV_SUPPORT_URL, detail::CONTACT_TAIL>;

// The engine version as text; ENGINE_UNKNOWN when it cannot be obtained.
std::string engine_version();

// The data folder, the stage that chose it and the crash log, each after its
// label and one blank.
std::vector<std::string> workdir_lines();

// The workout-parameter box with the effective values of the settings file
// (the defaults when it is unreadable); every number as text.
common::ordered_json training_view();

// The number of "run" records in the trial ledger of the rule behind `out`;
// null without a document, rule hash or rule file, for a rule file that is
// refused or cannot be read, and for a ledger that is not a list. Never 0 in
// place of null.
std::optional<std::int64_t> trial_count_for(const results_doc::ResultsDoc* out,
                                            const std::filesystem::path& rules_dir);

// {items, generic, note}: the general items with the dash when `last_out` is
// null; else the items of that result, or no items and the failure note when
// the result cannot be summarised.
common::ordered_json disclosure_view(const results_doc::ResultsDoc* last_out,
                                     std::optional<std::int64_t> trial_count);

// The whole payload; the same keys in every state. `jvlink` is copied as
// given (null when there is no box).
common::ordered_json settings_view(const results_doc::ResultsDoc* last_out, const std::filesystem::path& rules_dir,
                                   const common::ordered_json& jvlink = nullptr);

// The answer to a workout-parameter form: the parameters with an empty
// identifier and message, or no form, TRAINING_DAYS_RANGE or
// TRAINING_TENTHS_RANGE and the line naming the course and field.
struct TrainingFormCheck {
  std::optional<engine::TrainingParams> form;
  std::string identifier;
  std::string message;
};
// `form`: {"training_hanro": {days, sec}, "training_wood": {days, sec}}, the
// values as typed (texts or numbers). Every unreadable field (slope days,
// slope seconds, woodchip days, woodchip seconds) is reported before any value
// out of range (same order); the first failure is the one answered.
TrainingFormCheck training_form_check(const common::json& form);

}  // namespace trv::screens::app_settings
