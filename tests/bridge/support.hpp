#pragma once
// Helpers of the bridge tests: a data folder of the test's own and the
// records of its crash log.

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::testing {

// A fresh data folder for one test; its crash log read back by kind.
class CrashLogFolder {
 public:
  CrashLogFolder() : env_({{"TRV_GUI_WORKDIR", dir_.path().string()}, {"TRV_NO_CRASH_DIALOG", "1"}}) {}

  std::string text() const {
    std::ifstream in(dir_.path() / "crash.log", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The kinds of the records, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    const std::string all = text();
    const std::string mark = "経路: ";
    for (std::size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
      const std::size_t from = at + mark.size();
      out.push_back(all.substr(from, all.find("）", from) - from));
    }
    return out;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace trv::testing

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/json.hpp"
#include "platform/window.hpp"

namespace trv::testing {

// A window that keeps the scripts pushed to it; its dialogs answer
// `chosen`.
class RecordingWindow final : public platform::Window {
 public:
  explicit RecordingWindow(std::optional<std::filesystem::path> chosen = std::nullopt) : chosen_(std::move(chosen)) {}
  void push_script(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  platform::EvalResult evaluate(std::string, std::chrono::milliseconds) override { return {}; }
  std::optional<std::filesystem::path> file_dialog(const platform::FileDialogRequest&) override { return chosen_; }
  bool wait_loaded(std::chrono::milliseconds) override { return true; }
  bool on_closed(std::function<void()>) override { return true; }
  void destroy() override {}
  bool screenshot(const std::filesystem::path&, std::chrono::milliseconds) override { return false; }

  std::vector<std::string> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  // The event objects of the scripts pushed since the last call, taken out.
  std::vector<common::json> take_events() {
    std::lock_guard lock(mutex_);
    std::vector<common::json> out;
    for (const std::string& script : scripts_) {
      const std::size_t from = script.find("){f(") + 4, to = script.rfind(");}})();");
      out.push_back(common::json::parse(script.substr(from, to - from)));
    }
    scripts_.clear();
    return out;
  }

 private:
  std::optional<std::filesystem::path> chosen_;
  std::mutex mutex_;
  std::vector<std::string> scripts_;
};

// The events a query source pushes, kept in order; a push is handed over
// unless `refuse` is set.
class PushedEvents {
 public:
  using ordered_json = common::ordered_json;

  std::function<bool(const ordered_json&)> push() {
    return [this](const ordered_json& event) {
      std::lock_guard lock(mutex_);
      ++attempts_;
      if (refuse_) return false;
      events_.push_back(event);
      arrived_.notify_all();
      return true;
    };
  }
  // The events once there are `n` of them (or after a few seconds).
  std::vector<ordered_json> wait(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<ordered_json> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void refuse(bool on) {
    std::lock_guard lock(mutex_);
    refuse_ = on;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ordered_json> events_;
  bool refuse_ = false;
  int attempts_ = 0;
};

// Puts the race database `db` in place as the master database of the data
// folder `workdir`, by a rename over the old one (a new file, as a fetch
// leaves it).
inline std::filesystem::path place_master_db(const std::filesystem::path& workdir, const std::filesystem::path& db) {
  const std::filesystem::path master = workdir / "master" / "trv_master.db";
  std::filesystem::create_directories(master.parent_path());
  const std::filesystem::path next = master.string() + ".next";
  std::filesystem::copy_file(db, next, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(next, master);
  return master;
}

}  // namespace trv::testing
