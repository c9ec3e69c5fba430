#pragma once
// The sample results documents that the ctest fixture SampleResults
// (tests/support/sample_results.sh) writes into this build's folder from
// the sample rules over the sample race database, by name.

#include <filesystem>
#include <string>

#include "tests/support/sample_db.hpp"

namespace trv::testing {

inline std::filesystem::path sample_results_path(const std::string& name) {
  return std::filesystem::path(TRV_BINARY_DIR) / "sample_results" / "docs" / (name + ".json");
}

}  // namespace trv::testing

// Declares `var`, the path of the sample results document `name`, or ends
// the test as TRV_SAMPLE_DB_OR_SKIP does; a document missing beside a
// sample database fails the test.
#define TRV_SAMPLE_RESULTS_OR_SKIP(var, name)                                                       \
  ::trv::testing::refuse_without_sample_results();                                                  \
  TRV_SAMPLE_DB_OR_SKIP(var##_db_);                                                                 \
  const std::filesystem::path var = ::trv::testing::sample_results_path(name);                      \
  if (!std::filesystem::is_regular_file(var)) {                                                     \
    FAIL() << "no sample results document " << var << ": the ctest fixture SampleResults writes it " \
           << "(ctest -R SampleResults)";                                                           \
  }
