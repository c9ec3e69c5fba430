#pragma once
// The window's data folder over the ten-year race database of
// scripts/sample-db --bench (TRV_BENCH_DB): its master database a link to
// that database, the typical rule in its rules folder, and TRV_GUI_WORKDIR
// naming it while the object lives (no crash dialog, no operation guide). The folder, its caches included, is
// removed at the end.

#include <filesystem>
#include <optional>
#include <string>

#include "bench/typical_run.hpp"
#include "common/json.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::bench {

class WindowFolder {
 public:
  explicit WindowFolder(const std::filesystem::path& db)
      : env_({{"TRV_GUI_WORKDIR", dir_.path().string()}, {"TRV_NO_CRASH_DIALOG", "1"}, {"TRV_NO_GUIDE", "1"}}) {
    testing::link_master_db(dir_.path(), db);
    std::filesystem::create_directories(dir_ / "rules");
    std::filesystem::copy_file(TYPICAL_RULE, rule());
  }
  std::filesystem::path path() const { return dir_.path(); }
  std::filesystem::path rule() const { return dir_ / "rules" / TYPICAL_RULE.filename(); }

  // The run settings the page sends for the typical run over the last
  // `years` years: the run settings view's own with the period typed in.
  static common::json settings(const common::json& view, int years) {
    common::json s = view.at("settings");
    const std::string period = period_of(years);
    s["period_start"] = period.substr(0, 10);
    s["period_end"] = period.substr(11);
    return s;
  }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

}  // namespace trv::bench
