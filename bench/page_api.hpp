#pragma once
// The page API in a window that keeps what is pushed to it, over the
// window's data folder with the typical rule open and its run settings for
// the last ten years: runs started as the page starts them, and any other
// operation called as the page calls it.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/window_folder.hpp"
#include "bridge/api.hpp"
#include "common/json.hpp"
#include "tests/bridge/support.hpp"

namespace trv::bench {

class PageApi {
 public:
  explicit PageApi(const WindowFolder& folder) {
    bridge::ApiAccess::set_window(api_, &window_);
    call("edit_open_path", {{"path", folder.rule().string()}});
    settings_ = WindowFolder::settings(call("run_open", common::json::object()), 10);
  }
  ~PageApi() { bridge::ApiAccess::shutdown(api_); }
  PageApi(const PageApi&) = delete;
  PageApi& operator=(const PageApi&) = delete;

  struct Run {
    double seconds = 0;
    std::filesystem::path out;
  };

  // One run from run_start to its done event; then waits, untimed, for the
  // run's lease to be let go.
  Run run() {
    window_.take_events();
    const auto start = std::chrono::steady_clock::now();
    const common::json started = call("run_start", {{"settings", settings_}});
    for (;;) {
      bool done = false;
      for (const common::json& event : window_.take_events()) {
        const std::string type = event.value("type", "");
        if (type == "done") done = true;
        if (type == "error" || type == "cancelled") throw std::runtime_error("the run ended in " + event.dump());
      }
      if (done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    while (bridge::ApiAccess::jobs(api_)->holder()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {seconds, started.at("out_path").get<std::string>()};
  }

  // The answer of `op`, which must be ok.
  common::json call(const char* op, const common::json& args) {
    const common::ordered_json answer = api_.call(op, args);
    if (answer.value("ok", false) != true) throw std::runtime_error(std::string(op) + ": " + answer.dump());
    return common::json::parse(answer.dump());
  }

 private:
  testing::RecordingWindow window_;
  bridge::Api api_;
  common::json settings_;
};

}  // namespace trv::bench
