#include "bridge/jv_child.hpp"

#include <unistd.h>

#include "bridge/crash_hooks.hpp"

namespace trv::bridge {

std::string_view exe_name_for(ChildKind child) {
  switch (child) {
    case ChildKind::Helper32:
      return "trv_jv_helper";
    case ChildKind::MasterFetch:
      return "trv_jv_master_fetch";
    case ChildKind::RacedayFetch:
      return "trv_jv_raceday_fetch";
  }
  return "";
}

std::filesystem::path default_bin_dir() { return platform::executable_dir() / FROZEN_HELPER_SUBDIR; }

std::optional<std::filesystem::path> frozen_helper_for(ChildKind child, const std::filesystem::path& bin_dir) {
  const std::filesystem::path path = bin_dir / exe_name_for(child);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

bool script_available(ChildKind child, const std::filesystem::path& bin_dir) {
  return frozen_helper_for(child, bin_dir).has_value();
}

std::vector<std::string> child_argv(ChildKind child, const std::filesystem::path& bin_dir,
                                    const std::vector<std::string>& args) {
  const auto path = frozen_helper_for(child, bin_dir);
  if (!path) throw FrozenHelperMissing(std::string(exe_name_for(child)));
  std::vector<std::string> out{std::filesystem::absolute(*path).string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::shared_ptr<platform::JobChild> start_child(const std::vector<std::string>& argv,
                                                const std::filesystem::path& workdir,
                                                const std::map<std::string, std::optional<std::string>>& env,
                                                std::string_view attach_kind) {
  platform::ChildStart start;
  start.argv = argv;
  start.workdir = workdir;
  start.env = env;
  std::shared_ptr<platform::JobChild> child = platform::JobChild::start_suspended(start);
  const platform::AttachResult attached = platform::attach_job(*child);
  if (!attached.error.empty()) record_text(attach_kind, attached.error + "\n");
  return child;
}

}  // namespace trv::bridge
