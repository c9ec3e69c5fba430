#pragma once
// The runner's console entry: parse, run, print, and the exit code (2 for a
// refused argument list, 1 for a failed run, 0 for a written document).

#include <iosfwd>
#include <string>
#include <vector>

#include "engine/backtest/runner.hpp"

namespace trv::cli {

// The run's console lines written to `out`, each flushed at once.
engine::ConsoleCallback console_sink(std::ostream& out);

int main(const std::vector<std::string>& argv);

}  // namespace trv::cli
