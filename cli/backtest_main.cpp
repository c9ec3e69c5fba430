// trv_backtest: the back-test runner from the command line.

#include <string>
#include <vector>

#include "cli/backtest.hpp"

int main(int argc, char** argv) {
  return trv::cli::main(std::vector<std::string>(argv + 1, argv + argc));
}
