#pragma once
// Where the fetch children lie and how they start: the three outside
// programs (the JV-Link helper, the master fetch, the race-day fetch), only
// ever the executables in the bin folder beside the application, each
// started suspended, placed in a job of its own (platform/job_child.hpp) and
// then resumed. A program that is missing or not executable is refused
// before anything starts, never replaced by another.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "platform/job_child.hpp"

namespace trv::bridge {

enum class ChildKind { Helper32, MasterFetch, RacedayFetch };

inline constexpr std::string_view FROZEN_HELPER_SUBDIR = "bin";
inline constexpr std::string_view UI_FROZEN_HELPER_MISSING = "UI_FROZEN_HELPER_MISSING";

// A child's executable is missing. Its message is the identifier, ":" and
// the executable's name, without a blank.
class FrozenHelperMissing : public common::Error {
 public:
  explicit FrozenHelperMissing(std::string exe_name)
      : Error(std::string(UI_FROZEN_HELPER_MISSING) + ":" + exe_name), exe_name_(std::move(exe_name)) {}
  const char* kind() const noexcept override { return "FrozenHelperMissing"; }
  const std::string& identifier() const noexcept {
    static const std::string id(UI_FROZEN_HELPER_MISSING);
    return id;
  }
  const std::string& exe_name() const noexcept { return exe_name_; }

 private:
  std::string exe_name_;
};

// The executable's name of a child kind.
std::string_view exe_name_for(ChildKind child);
// The bin folder beside this process's executable.
std::filesystem::path default_bin_dir();
// The executable in `bin_dir` when it is a regular file this process may
// execute; none otherwise.
std::optional<std::filesystem::path> frozen_helper_for(ChildKind child, const std::filesystem::path& bin_dir);
bool script_available(ChildKind child, const std::filesystem::path& bin_dir);
// The executable's path followed by `args`; FrozenHelperMissing when it is missing.
std::vector<std::string> child_argv(ChildKind child, const std::filesystem::path& bin_dir,
                                    const std::vector<std::string>& args);

// Starts a fetch child: suspended, in a job, then resumed. A failed job
// attachment is recorded in the crash log under `attach_kind` and the child
// runs unjobbed. JobApiError when it could not be started (nothing is left).
std::shared_ptr<platform::JobChild> start_child(const std::vector<std::string>& argv,
                                                const std::filesystem::path& workdir,
                                                const std::map<std::string, std::optional<std::string>>& env,
                                                std::string_view attach_kind);

}  // namespace trv::bridge
