#pragma once
// Helpers of the fetch controller's tests: bin folders whose programs are
// the stand-in (tests/bridge/probe/fetch_stand_in_main.cpp) in one of its
// behaviours, or the real fetch programs; the events a controller pushes.

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/master_control.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_label.hpp"

namespace trv::testing {

// A bin folder named after the stand-in's behaviour, its programs linked to it.
inline std::filesystem::path stand_in_bin(const std::filesystem::path& root, const std::string& behaviour) {
  const std::filesystem::path bin = root / behaviour;
  std::filesystem::create_directories(bin);
  for (const char* name : {"trv_jv_master_fetch", "trv_jv_raceday_fetch", "trv_jv_helper"})
    if (!std::filesystem::exists(bin / name)) std::filesystem::create_symlink(TRV_FETCH_STAND_IN, bin / name);
  return bin;
}

// The real fetch programs: those of the Release build that scripts/test
// names in TRV_RELEASE_TOOLS when it has them (a sanitized load of the
// simulated world takes minutes), else this build's.
inline std::filesystem::path release_tool(const std::string& relative, const std::filesystem::path& own) {
  if (const char* release = std::getenv("TRV_RELEASE_TOOLS")) {
    const std::filesystem::path p = std::filesystem::path(release) / relative;
    if (std::filesystem::exists(p)) return p;
  }
  return own;
}
inline std::filesystem::path real_bin() {
  return release_tool("app/bin/trv_jv_master_fetch", TRV_MASTER_FETCH).parent_path();
}
inline std::filesystem::path jvtool_program() { return release_tool("jvlink/trv_jvtool", TRV_JVTOOL); }

// Every event a controller pushes, in order.
class EventLog {
 public:
  bridge::HomePush push() {
    return [this](const common::ordered_json& event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
      }
      wake_.notify_all();
      return true;
    };
  }
  // Waits for an event of `type` (the n-th, from 1); fails the test after `limit`.
  common::ordered_json wait_for(const std::string& type, int nth = 1,
                                std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    std::unique_lock lock(mutex_);
    common::ordered_json found;
    const bool got = wake_.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const auto& e : events_)
        if (e["type"] == type && ++seen == nth) {
          found = e;
          return true;
        }
      return false;
    });
    if (!got) ADD_FAILURE() << "no " << type << " event within the limit";
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<std::string> types() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["type"].get<std::string>());
    return out;
  }
  std::vector<common::ordered_json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<common::ordered_json> events_;
};

// A controller over `bin`, writing `db`, its events in `log`.
inline bridge::MasterConfig fetch_config(const std::filesystem::path& bin, const std::filesystem::path& db,
                                         EventLog& log) {
  refuse_in_unit_test("starts the fetch programs");
  bridge::MasterConfig c;
  c.jobs = bridge::JobLock::make();
  c.bin_dir = bin;
  c.db_path = db;
  c.push = log.push();
  c.heartbeat = std::chrono::milliseconds(200);
  c.view = [](bool fresh, const std::string& mode) {
    return common::ordered_json{{"ok", true}, {"fresh", fresh}, {"mode", mode}};
  };
  return c;
}

}  // namespace trv::testing
