#pragma once
// The runner's console entry: parse, run, print, and the exit code (2 for a
// refused argument list, 1 for a failed run, 0 for a written document).

#include <string>
#include <vector>

namespace trv::cli {

int main(const std::vector<std::string>& argv);

}  // namespace trv::cli
