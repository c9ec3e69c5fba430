#pragma once
// The command line of trv_jv_simgen, read into the generator's options.

#include <string>
#include <vector>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "tools/jvsim/world.hpp"

namespace trv::jvsim {

struct SimgenArgs {
  Options options;
  std::string out;      // the output folder
  std::string archive;  // the time-series odds archive, empty when none
};

// A wrong command line; the message says which argument and why.
class UsageError : public common::ValueError {
 public:
  explicit UsageError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "UsageError"; }
};

// `args` without the program name; the span ends at `default_to` unless
// --to is given. Raises UsageError.
SimgenArgs parse_simgen_args(const std::vector<std::string>& args, common::CivilDate default_to);

}  // namespace trv::jvsim
