// Prints the product version, the SQLite in use and the programs of the
// build, as the README's table lists them.
#include <cstdio>

#include "common/build_info.hpp"
#include "common/sqlite.hpp"

namespace {

// One row of the printed list. Both members are bare pointers that own nothing; the table below
// fills them with string literals, which last as long as the program.
struct Program {
  const char* path;  // below the build folder
  const char* does;
};

// Rows print in the order written here. The table is plain text with no tie to the build itself,
// so a program that is added, moved or renamed needs its row edited by hand.
constexpr Program kPrograms[] = {
    {"cli/trv_backtest", "back-tests one rule file over a period of a race database and writes one results document"},
    {"cli/trv_run_summary", "prints the summary lines of a results document"},
    {"cli/trv_rulectl", "shows a rule file's canonical form, hash or compiled form, or checks it through the rule store"},
    {"jvlink/trv_jvtool", "creates a race database, loads JV-Data delivery units into it, decodes a file of records"},
    {"tools/jvsim/trv_jv_simgen", "the simulated data source: writes JV-Data records of a simulated racing world"},
    {"cli/trv_info", "prints the version, the SQLite in use and these programs"},
    {"cli/resultsctl/trv_resultsctl", "prints one payload of the results screens for a results document"},
    {"cli/editctl/trv_editctl", "feeds the rule editor's session a list of page operations and prints each answer"},
    {"cli/operatectl/trv_operatectl", "applies a saved rule to one race day of a data folder and prints the application"},
};

}  // namespace

int main() {
  std::printf("Travanta %s\n", trv::common::kProductVersion);
  // The returned version text is a temporary that lives until the end of this statement, long
  // enough for printf to read it.
  std::printf("SQLite %s\n", trv::common::sqlite::library_version().c_str());
  std::printf("Programs, below the build folder:\n");
  // Walks the whole array, so a new row needs no count changed.
  for (const Program& p : kPrograms) std::printf("  %s  %s\n", p.path, p.does);
  return 0;
}
