#pragma once
// What a test may use under its ctest label. tests/CMakeLists.txt names the
// kind in TRV_TEST_KIND: "unit", "scenario", "results" (a scenario test
// that reads the sample results documents, after their fixture) or
// "window". A test that uses more than its kind allows fails and says where
// to name it, so that the quick loop stays quick and the fixture runs
// before its readers as tests are added. Run by hand (no kind), a test may
// use everything.

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace trv::testing {

inline std::string_view test_kind() {
  const char* kind = std::getenv("TRV_TEST_KIND");
  return kind != nullptr ? std::string_view(kind) : std::string_view();
}

// Fails a unit test: `what` (starting a program, reading the sample
// database, opening a window) is for the other labels.
inline void refuse_in_unit_test(const std::string& what) {
  if (test_kind() == "unit") {
    ADD_FAILURE() << "a unit test " << what << ": name it in the SCENARIO or WINDOW list of its program in "
                  << "tests/CMakeLists.txt";
  }
}

// Fails a test that reads the sample results documents without waiting for
// the fixture that writes them.
inline void refuse_without_sample_results() {
  if (!test_kind().empty() && test_kind() != "results") {
    ADD_FAILURE() << "this test reads the sample results documents: name it in the RESULTS list of its program "
                  << "in tests/CMakeLists.txt, which makes it wait for the fixture SampleResults";
  }
}

}  // namespace trv::testing
