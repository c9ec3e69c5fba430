// A tiny program the crash tests start as a child process.
//
//   crash_probe uncaught   installs the main-thread hook and fails uncaught
//   crash_probe nested     the same with a nested cause
//   crash_probe twice      reports two incidents; a message-box hook prints
//                          every dialog it is asked to show to stdout

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/message_box.hpp"
#include "screens/shared/crash.hpp"

namespace crash = trv::screens::crash;

namespace {

[[noreturn]] void fail_nested() {
  try {
    throw std::runtime_error("disk full");
  } catch (...) {
    std::throw_with_nested(std::logic_error("cannot save"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  trv::platform::set_message_box_hook([](std::string_view title, std::string_view text, unsigned style) {
    std::cout << "BOX " << style << " " << title << "\n" << text << "\nEND\n" << std::flush;
    return true;
  });
  if (mode == "uncaught") {
    crash::install_excepthook();
    throw std::runtime_error("probe failure");
  }
  if (mode == "nested") {
    crash::install_excepthook();
    fail_nested();
  }
  if (mode == "twice") {
    for (int i = 0; i < 2; ++i) {
      const auto report = crash::report_crash(
          "thread", std::make_exception_ptr(std::invalid_argument("incident " + std::to_string(i + 1))),
          "outcome");
      std::cout << "REPORT written=" << report.written << " shown=" << report.shown << "\n" << std::flush;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
