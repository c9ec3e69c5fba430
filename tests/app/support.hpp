#pragma once
// Helpers of the application tests: a display to open windows on.

#include <cstdlib>

#include "tests/support/test_label.hpp"

namespace trv::testing {

// Windows need a display; scripts/test runs the tests under xvfb-run.
inline bool have_display() {
  refuse_in_unit_test("opens a window");
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace trv::testing
