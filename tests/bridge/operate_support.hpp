#pragma once
// Helpers of the operate view's bridge tests: a master database with one
// race day to operate on, and the window's parts over stand-in fetch programs.

#include <filesystem>
#include <memory>
#include <string>

#include "bridge/api.hpp"
#include "bridge/master_control.hpp"
#include "bridge/operate_worker.hpp"
#include "screens/shared/db_facts.hpp"
#include "tests/support/race_db.hpp"

namespace trv::testing {

// The day to operate on: its card is in the master, its results are not.
inline const std::string OPERATE_DAY = "2024-03-16";

// The customer master database: a day with results, then OPERATE_DAY.
inline void write_operate_master() {
  engine::testing::RaceDb db;
  db.race("2024030906010101");
  db.race("2024031606010101", {}, false);
  for (int h = 1; h <= 6; ++h) {
    const std::string horse = "201910000" + std::to_string(h);
    db.entry("2024030906010101", horse, h);
    db.entry("2024031606010101", horse, h);
  }
  const std::filesystem::path master = screens::db_facts::customer_master_db();
  std::filesystem::create_directories(master.parent_path());
  std::filesystem::copy_file(db.path(), master);
}

// The window's operate worker and a fetch controller over the programs of
// `bin`; `window` names the API once it is made (the controller is made on first use).
inline bridge::ApiParts operate_parts(bridge::Api*& window, const std::filesystem::path& bin) {
  bridge::ApiParts parts;
  parts.operate_pool = [] { return std::make_shared<bridge::OperateWorker>(); };
  parts.master = [&window, bin]() -> std::shared_ptr<bridge::FetchChildren> {
    bridge::MasterConfig config;
    config.jobs = bridge::ApiAccess::jobs(*window);
    config.bin_dir = bin;
    config.db_path = screens::db_facts::customer_master_db();
    return std::make_shared<bridge::MasterController>(std::move(config));
  };
  return parts;
}

}  // namespace trv::testing
