/*
 * Runs one back-test from an argument list and reports it on two streams: progress and the closing
 * time on standard output, refusals and failures on standard error. Texts from arguments and
 * errors are escaped before printing. The closing line appears even with --quiet, which only
 * leaves the console callback unset.
 */
#include "cli/backtest.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "cli/args.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace trv::cli {

engine::ConsoleCallback console_sink(std::ostream& out) {
  // Holds the stream by reference, so `out` must outlive the returned callback.
  return [&out](const std::string& line) { out << common::escape_text(line) << std::endl; };
}

int main(const std::vector<std::string>& argv) {
  Arguments args;
  try {
    args = parse_args(argv);
  } catch (const CliError& e) {
    std::cerr << "[CLI-REJECT] " << common::escape_text(e.message()) << std::endl;
    return 2;
  }
  engine::RunCallbacks callbacks;
  if (!args.quiet) callbacks.console = console_sink(std::cout);
  // Started after parsing, so the total covers the run alone; a steady clock ignores changes to
  // the system time.
  const auto start = std::chrono::steady_clock::now();
  try {
    engine::run(args.run, callbacks);
  } catch (const common::IdentifierError& e) {
    // Handlers are tried in order, so the one that can print an identifier stands before the
    // broader ones.
    std::cerr << "[CLI-FAIL] " << e.identifier() << ": " << common::escape_text(e.message()) << std::endl;
    return 1;
  } catch (const common::Error& e) {
    std::cerr << "[CLI-FAIL] " << e.kind() << ": " << common::escape_text(e.message()) << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "[CLI-FAIL] " << "Error" << ": " << common::escape_text(e.what()) << std::endl;
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  std::cout << "[DONE] total=" << buf << "s" << std::endl;
  return 0;
}

}  // namespace trv::cli
