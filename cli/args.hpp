#pragma once
// The back-test runner's argument list: a hand-written parser whose every
// refusal carries its own identifier (CliError), checked in a fixed order.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "engine/backtest/runner_inputs.hpp"

namespace trv::cli {

using engine::CliError;

inline constexpr std::array<std::string_view, 7> FLAGS = {"--no-warmup", "--bootstrap", "--no-bootstrap",
                                                         "--no-gate",   "--quiet",     "--verify-db",
                                                         "--axes-votes"};
inline constexpr std::array<std::string_view, 17> VALUED = {
    "--rule",    "--period",        "--mode",           "--out",         "--odds",
    "--ts-db",   "--master-db",     "--index-csv",      "--index-meta",  "--index-registry",
    "--races",   "--gate-sample",   "--oos",            "--identity-cache-dir",
    "--derived-cache-dir",          "--training-hanro", "--training-wood"};
inline constexpr std::array<std::string_view, 4> REQUIRED = {"--rule", "--period", "--mode", "--out"};
inline constexpr std::array<std::string_view, 2> ODDS_KINDS = {"final", "ts"};
inline constexpr std::int64_t DEFAULT_GATE_SAMPLE = 1000;

// The options mapping: each given or defaulted option under its own name
// (text values, truth values for flags), plus "period" [start, end],
// "training_params" (normal form or null) and "gate_sample" (integer).
common::json parse_args(const std::vector<std::string>& argv);

// START:END, each "YYYY-MM-DD" in form (no calendar check), start <= end.
std::pair<std::string, std::string> parse_period(const std::string& text);

// Normal form of the two workout options, or null when neither is given.
common::json parse_training_params(const std::optional<std::string>& hanro_text,
                                   const std::optional<std::string>& wood_text);

}  // namespace trv::cli
