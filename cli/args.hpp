#pragma once
// The back-test runner's argument list: a hand-written parser whose every
// refusal carries its own identifier (CliError), checked in a fixed order.
// It reads back the lists that engine::argument_list writes; the faults that
// the run finds in the options it builds are worded by engine::option_words.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/backtest/runner_options.hpp"

namespace trv::cli {

// "IDENT: detail": a refused argument list (the CLI_ family).
TRV_IDENTIFIER_ERROR(CliError)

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
inline constexpr std::int64_t DEFAULT_GATE_SAMPLE = engine::DEFAULT_SAMPLE_LIMIT;

// What an argument list asks for: the options of the run (the list itself
// among them, for the run record, and the words below for its faults) and
// whether the run's console lines are left out.
struct Arguments {
  engine::RunOptions run;
  bool quiet = false;
};

// The parsed list, or the first refusal. Nothing but the guessed meta
// file's existence is looked at: the run checks the files.
Arguments parse_args(const std::vector<std::string>& argv);

// START:END, each "YYYY-MM-DD" in form (no calendar check), start <= end.
std::pair<std::string, std::string> parse_period(const std::string& text);

// The two workout options ("DAYS,SEC"), the defaults for a course not given.
engine::TrainingParams parse_training_params(const std::optional<std::string>& hanro_text,
                                             const std::optional<std::string>& wood_text);

}  // namespace trv::cli
