#pragma once
// Between the editing screens and the back-test runner: the assembly of the
// rule elements from the stages' parts, the run settings with their early
// checks, the runner's argument list and the one progress line the page
// shows. The runner's own parser stays the final judge of the argument list;
// the checks here only show problems before a run starts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::builder_core {

using common::json;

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

// The run settings the settings screen fills; empty texts and false flags
// stand for absent keys.
struct RunSettings {
  std::string period_start;
  std::string period_end;
  std::string odds;
  bool no_warmup = false;
  std::string gate_sample;  // empty for the runner's default
  std::string mode;         // the rule's allocation mode, declared as it stands
  bool axes_votes = false;
  std::string oos;  // "in" or "out" for a hold-out segment; anything else is none
  std::string index_csv;
  std::string index_registry;
  std::string master_db;
  std::string identity_cache_dir;
  std::string derived_cache_dir;
  std::string training_hanro;  // "DAYS,SEC"
  std::string training_wood;
};

RunSettings default_run_settings(std::string mode = "equal");

// Findings keyed by field, in a fixed order, all errors.
std::vector<Issue> validate_run_settings(const RunSettings& settings);

// The runner's argument list, never joined into a command line.
std::vector<std::string> build_run_argv(const RunSettings& settings, const std::string& rule_path,
                                        const std::string& out_path);

// Phase key to progress text.
inline constexpr auto RUN_STATUS_WORDING = labels({
    {"rule_load", "ルールを読み込んでいます…"},
    {"compile", "ルールを読み込んでいます…"},
    {"open_db", "データベースを開いています…"},
    {"views", "データベースを開いています…"},
    {"identity_master", "マスターDBの同一性検査中…"},
    {"identity_ts", "時系列オッズDBの同一性検査中…"},
    {"population", "対象レースを選定しています…"},
    {"prev_resolution", "前走情報を解決しています…"},
    {"validate_derivations", "派生列を検査しています…"},
    {"gate", "データの欠けを調べています…"},
    {"run_backtest", "検証を開始しました（レース進捗をお待ちください）"},
    {"write", "結果を書き出しています…"},
    {"digest", "検証ダイジェストを計算しています…"},
});

// The progress line of a runner phase, with the bytes done of a detail
// that carries done_bytes and total_bytes. Never fails.
std::string format_run_status(const std::optional<std::string>& phase_key, const json& detail = nullptr);

}  // namespace trv::screens::builder_core
