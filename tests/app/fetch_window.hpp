#pragma once
// The application's window over a page API whose fetch controller runs the
// fetch programs of a bin folder of the test's own, as the home and operate
// page tests drive the fetches. On the GTK main thread, after install_dialogs.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bridge/api.hpp"
#include "bridge/master_control.hpp"
#include "bridge/ops/ops.hpp"
#include "screens/shared/db_facts.hpp"
#include "jvlink/loader.hpp"
#include "tests/support/app_window.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::testing {

// A program of the Release build when scripts/test made one, else this build's.
inline std::filesystem::path built_tool(const std::string& relative) {
  if (const char* release = std::getenv("TRV_RELEASE_TOOLS")) {
    const std::filesystem::path p = std::filesystem::path(release) / relative;
    if (std::filesystem::exists(p)) return p;
  }
  return std::filesystem::path(TRV_BINARY_DIR) / relative;
}

// The bin folder of the fetch programs under `root`: the helper of this
// build, the two fetch programs of the Release build when there is one (a
// sanitized import is slow).
inline std::filesystem::path fetch_bin_folder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::path(TRV_BINARY_DIR) / "app/bin/trv_jv_helper", bin / "trv_jv_helper");
  fs::create_symlink(built_tool("app/bin/trv_jv_master_fetch"), bin / "trv_jv_master_fetch");
  fs::create_symlink(built_tool("app/bin/trv_jv_raceday_fetch"), bin / "trv_jv_raceday_fetch");
  return bin;
}

// The page API's parts with a fetch controller over the programs of `bin`;
// `self` names the API once it is made (the controller is made on first use).
inline bridge::ApiParts fetch_parts(const std::filesystem::path& bin, const std::shared_ptr<bridge::Api*>& self) {
  bridge::ApiParts parts;
  parts.master_sources = true;
  parts.master = [self, bin]() -> std::shared_ptr<bridge::FetchChildren> {
    bridge::Api& owner = **self;
    bridge::MasterConfig config;
    config.jobs = bridge::ApiAccess::jobs(owner);
    config.db_path = screens::db_facts::customer_master_db();
    config.log_dir = config.db_path.parent_path() / "master_logs";
    config.bin_dir = bin;
    config.push = [&owner](const common::ordered_json& event) {
      bridge::ApiAccess::push(owner, bridge::HOME_EVENT_FUNCTION, event);
      return true;
    };
    config.view = [&owner](bool fresh, const std::string& mode) { return bridge::ops::home_push_view(owner, fresh, mode); };
    config.after_ingest = bridge::after_ingest_derived;
    return std::make_shared<bridge::MasterController>(std::move(config));
  };
  return parts;
}

// A temporary root of a fetch test: the bin folder of the fetch programs,
// the data folder (its master loaded from `world` up to `until`, YYYYMMDDhhmmss,
// unless that is empty) and the environment of the simulated service over
// `world`, its clock at `now`, with `fault`.
class FetchFolder {
 public:
  FetchFolder(const std::filesystem::path& world, const std::string& until, const std::string& now, const std::string& fault)
      : bin_(fetch_bin_folder(root_.path())),
        data_(root_.path() / "data"),
        env_({{"TRV_GUI_WORKDIR", data_.string()},
              {"TRV_NO_CRASH_DIALOG", "1"},
              {"TRV_NO_GUIDE", "1"},
              {"TRV_JV_SIM_DIR", world.string()},
              {"TRV_JV_SIM_NOW", now},
              {"TRV_JV_SIM_FAULT", fault}}) {
    if (until.empty()) return;
    jvlink::LoadOptions options;
    options.until = until;
    std::filesystem::create_directories(data_ / "master");
    jvlink::load_source(data_ / "master" / "trv_master.db", world, options);
  }
  const std::filesystem::path& bin() const { return bin_; }
  const std::filesystem::path& data() const { return data_; }

 private:
  TempDir root_;
  std::filesystem::path bin_, data_;
  ScopedEnv env_;
};

struct FetchWindow : AppWindow {
  FetchWindow(const std::string& title, const std::filesystem::path& app_dir, const std::filesystem::path& bin)
      : FetchWindow(title, app_dir, bin, std::make_shared<bridge::Api*>(nullptr)) {}

 private:
  FetchWindow(const std::string& title, const std::filesystem::path& app_dir, const std::filesystem::path& bin,
              const std::shared_ptr<bridge::Api*>& self)
      : AppWindow(title, app_dir, fetch_parts(bin, self)) {
    *self = api.get();
  }
};

}  // namespace trv::testing
