// Prints the product version and what this build can do so far.
#include <cstdio>

#include "common/build_info.hpp"
#include "common/sqlite.hpp"

int main() {
  std::printf("Travanta %s\n", trv::common::kProductVersion);
  std::printf("SQLite %s\n", trv::common::sqlite::library_version().c_str());
  std::printf("Built so far: the shared facilities (strict JSON, canonical writers, Unicode text,\n"
              "exact arithmetic, digests, SQLite wrapper, atomic files, dates).\n");
  return 0;
}
