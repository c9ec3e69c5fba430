#pragma once
// The application start: crash hook, single instance, runtime check, the
// one window with its page API, the event loop, and the smoke check.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/api.hpp"
#include "common/errors.hpp"
#include "platform/window.hpp"

namespace trv::app {

// The page of the window could not be loaded.
class PageLoadError : public common::Error {
 public:
  explicit PageLoadError(std::string message) : Error("the page could not be loaded: " + std::move(message)) {}
  const char* kind() const noexcept override { return "PageLoadError"; }
};

// The window and the page API it was created with.
struct AppWindow {
  std::shared_ptr<platform::Window> view;
  std::shared_ptr<bridge::Api> api;
};

// Creates the window over the page with a new Api made of `parts` (needs the
// display opened by install_dialogs); does not run the event loop.
AppWindow build_window(bool hidden, bool jv_autodetect, bridge::ApiParts parts = {});

// Binds the Api's shutdown to the window's closed event (run on a thread of
// its own, joined by shutdown_api). Writes the UI_SHUTDOWN_UNBOUND line and
// answers false when it cannot.
bool bind_shutdown(AppWindow& window);

// Waits for the closed event's shutdown, then runs the shutdown once more.
// False without a line when the window carries no Api; false with the line
// when the shutdown failed.
// `summary`, when given, receives the shutdown's summary.
bool shutdown_api(AppWindow& window, bridge::ShutdownSummary* summary = nullptr);

// Runs `loop` (the event loop), then shutdown_api, on every way out of the
// loop: a failure of the loop goes on once the shutdown has run. Then waits
// within the exit budget for the work the shutdown gave up (a worker still
// running), which is recorded when it outlasts the wait. Answers whether
// some still runs: the process then ends without waiting for it.
bool run_until_closed(AppWindow& window, const std::function<void()>& loop);

// Whether the start-up JV-Link detection runs: not with --smoke, not in
// unattended mode, not with --no-jv-autodetect.
bool jv_autodetect_wanted(const std::vector<std::string>& args);

// The start: returns the process exit code (0 or 1).
int start_main(const std::vector<std::string>& args);

}  // namespace trv::app
