#pragma once
// Between the editing screens and the back-test runner: the assembly of the
// rule elements from the stages' parts, the run settings read once from the
// page into their typed form (with the findings of their fields), the run
// options made from them and the one progress line the page shows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "engine/backtest/runner_options.hpp"
#include "engine/source/training_params.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::builder_core {

using common::json;
using common::ordered_json;

// What the stages give the assembly; null (or an empty value) where a stage
// gives nothing.
struct ElementParts {
  json race_tree = nullptr;
  json filter_tree = nullptr;
  json tables = nullptr;  // the band-table elements in order; null for none
  json threshold = nullptr;
  json rank = nullptr;
  json construction = nullptr;
  json allocation = nullptr;
  std::optional<json> t_asof = std::nullopt;
  std::optional<json> holdout_pct = std::nullopt;
  std::string oos_exclude = "";  // empty for none
};

// The rule elements of the stages: the given parts, neutral defaults for
// those not given; `asof` and `oos` only when their values are given, so
// rules without these choices keep their bytes and their hash.
json assemble_elements(const ElementParts& parts);

// The odds sources a run may declare.
inline const std::vector<std::string> ODDS_KINDS_UI = {"ts", "final"};
// The default back-test period.
inline constexpr std::string_view DEFAULT_PERIOD_START = "2021-08-23";
inline constexpr std::string_view DEFAULT_PERIOD_END = "2026-08-16";

// A period bound of the right form that names no calendar date.
inline constexpr std::string_view PERIOD_NOT_A_DATE = "UI_PERIOD_NOT_A_DATE";

// The side of the rule's hold-out split a run keeps; none for the whole period.
enum class HoldoutSide { none, in, out };

// The run settings, typed. The page gives the first eight (its keys, below);
// the host adds the files and the workout parameters.
struct RunSettings {
  std::string period_start;  // "YYYY-MM-DD" in ASCII digits, a calendar date
  std::string period_end;
  engine::OddsKind odds = engine::OddsKind::ts;
  bool no_warmup = false;
  std::optional<std::int64_t> gate_sample;  // none: the runner's default
  std::string mode;                         // the rule's allocation mode, declared as it stands
  bool axes_votes = false;
  HoldoutSide oos = HoldoutSide::none;
  std::optional<std::filesystem::path> master_db;  // none: the runner's default
  std::optional<std::filesystem::path> index_registry;
  std::optional<std::filesystem::path> identity_cache_dir;
  std::optional<std::filesystem::path> derived_cache_dir;
  engine::TrainingParams training;
};

RunSettings default_run_settings(std::string mode = "equal");

// A key's text as the page's settings are read: the text as it is, another
// value by its JSON text, an absent key or null empty.
std::string field_text(const json& object, const char* key);

// The page's settings read: each key's text (field_text), the flags by
// their truthiness. A field
// that cannot be read is a finding, all errors, in a fixed order (the start,
// the end, their order, the odds, the sample, the mode), and keeps its
// default; the settings hold only without findings. Other keys are ignored.
struct RunSettingsRead {
  RunSettings settings;
  std::vector<Issue> issues;
};
RunSettingsRead read_run_settings(const json& page);

// The page's form of the settings it gives (the keys read_run_settings
// reads, in the page's order).
ordered_json run_settings_form(const RunSettings& settings);

// The options of the run of `rule` into `out` (a name not used yet).
engine::RunOptions run_options(const RunSettings& settings, const std::filesystem::path& rule,
                               const std::filesystem::path& out);

// Phase key to progress text: the runner's phases, each in the words of
// what it does, and the run worker's reading of the written document.
inline constexpr auto RUN_STATUS_WORDING = labels({
    {"rule_load", "ルールを読み込んでいます…"},
    {"index_load", "指数を読み込んでいます…"},
    {"compile", "ルールを読み込んでいます…"},
    {"open_db", "データベースを開いています…"},
    {"views", "データベースを開いています…"},
    {"identity_master", "マスターDBの同一性検査中…"},
    {"identity_ts", "時系列オッズDBの同一性検査中…"},
    {"population", "対象レースを選定しています…"},
    {"prev_resolution", "前走情報を解決しています…"},
    {"validate_derivations", "派生列を検査しています…"},
    {"index_preflight", "指数を接続して確かめています…"},
    {"gate", "データの欠けを調べています…"},
    {"run_backtest", "検証を開始しました（レース進捗をお待ちください）"},
    {"write", "結果を書き出しています…"},
    {"digest", "検証ダイジェストを計算しています…"},
    {"axes_votes", "分析タブの集計をしています…"},
    {"summary", "成績をまとめています…"},
});
// The run worker's phase after the runner: the written document read for
// its summary.
inline constexpr std::string_view RUN_SUMMARY_PHASE = "summary";

// The progress line of a runner phase, with the bytes done of a detail
// that carries done_bytes and total_bytes. Never fails.
std::string format_run_status(const std::optional<std::string>& phase_key, const json& detail = nullptr);

}  // namespace trv::screens::builder_core
