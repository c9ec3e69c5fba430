#pragma once
// What the home screen's operations keep in the page API between calls: the
// last measured facts, the last import's summary, the last JV-Link
// detection and its time limit, and the hooks of the per-value cache build
// around an import. The detections under way belong to the helper children
// (bridge/jv_child.hpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json.hpp"

namespace trv::bridge {

inline constexpr std::chrono::seconds JV_DETECT_TIMEOUT_S{60};

struct HomeShared {
  std::mutex lock;  // facts, last_job, jvlink, autodetect_done
  // Replaced whole on every measurement, never changed in place.
  std::shared_ptr<const common::json> facts;
  std::optional<common::json> last_job;
  std::optional<common::json> jvlink;
  bool autodetect_done = false;
  std::chrono::milliseconds detect_timeout{JV_DETECT_TIMEOUT_S};  // set before the first call
  // The per-value cache build: stop a running one (whether one was stopped)
  // before an import, schedule one over the database after it. Empty: none.
  std::function<bool()> stop_factor_build;
  std::function<void(const std::filesystem::path& db)> schedule_factor_build;
};

}  // namespace trv::bridge
