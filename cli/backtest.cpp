#include "cli/backtest.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "cli/args.hpp"
#include "common/errors.hpp"
#include "engine/backtest/runner.hpp"

namespace trv::cli {

using common::json;

int main(const std::vector<std::string>& argv) {
  json opts;
  try {
    opts = parse_args(argv);
  } catch (const CliError& e) {
    std::cerr << "[CLI-REJECT] " << e.message() << std::endl;
    return 2;
  }
  opts["_argv"] = argv;
  const auto start = std::chrono::steady_clock::now();
  try {
    engine::run(opts);
  } catch (const common::IdentifierError& e) {
    std::cerr << "[CLI-FAIL] " << e.identifier() << ": " << e.message() << std::endl;
    return 1;
  } catch (const common::Error& e) {
    std::cerr << "[CLI-FAIL] " << e.kind() << ": " << e.message() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "[CLI-FAIL] " << "Error" << ": " << e.what() << std::endl;
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  std::cout << "[DONE] total=" << buf << "s" << std::endl;
  return 0;
}

}  // namespace trv::cli
