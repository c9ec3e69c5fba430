#pragma once
// A wait with a bound: the work runs on a thread of its own; when it has not
// returned within the budget it is asked to stop, and after the budget once
// more it is given up (left to end with the process).

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace trv::bridge {

struct BoundedOutcome {
  bool finished = false;   // returned or raised within the bound
  long value = 0;          // the work's answer when it returned
  std::exception_ptr failure;  // what it raised
  // Work given up: waits at most the time given for it to end after all;
  // answers whether it did.
  std::function<bool(std::chrono::milliseconds)> wait_more;
};

BoundedOutcome run_bounded(std::string thread_name, std::function<long()> work, std::chrono::milliseconds budget,
                           std::function<void()> interrupt);

}  // namespace trv::bridge
