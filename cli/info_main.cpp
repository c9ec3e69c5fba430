// Prints the product version, the SQLite in use and what the build offers.
#include <cstdio>

#include "common/build_info.hpp"
#include "common/sqlite.hpp"

int main() {
  std::printf("Travanta %s\n", trv::common::kProductVersion);
  std::printf("SQLite %s\n", trv::common::sqlite::library_version().c_str());
  std::printf("Back-tests of betting rules over a local race database (trv_backtest),\n"
              "race databases from JV-Data records (trv_jvtool), rule files (trv_rulectl).\n");
  return 0;
}
