/*
 * Takes the application from the crash hooks to its exit code: lock, runtime check, window, event
 * loop, shutdown. build_window connects page messages to the Api and binds the Api's shutdown to
 * the closed event, which runs it on its own thread. After the loop, shutdown_api collects that
 * thread through g_closed and runs the shutdown again on the calling thread. With --smoke a
 * further thread polls the page, stores the exit code and destroys the window. Failures of the
 * loop are held back until the shutdown has run.
 */
#include "app/start/start.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "app/shell_env.hpp"
#include "app/shell_texts.hpp"
#include "bridge/crash_hooks.hpp"
#include "common/errors.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/threads.hpp"
#include "platform/webview/web_window.hpp"
#include "screens/shared/crash.hpp"

namespace trv::app {

namespace {

using namespace std::chrono;

// The thread that runs the shutdown of the closed event, per window.
struct ClosedShutdown {
  // Guards `thread`, which the closed callback sets and shutdown_api joins.
  std::mutex mutex;
  std::thread thread;
};
std::mutex g_closed_mutex;
// The state of the window bound last, guarded by g_closed_mutex. shutdown_api takes it out, so a
// second call finds nothing to join.
std::shared_ptr<ClosedShutdown> g_closed;

// Cuts off to whole milliseconds: 0.2 gives 200, 0.0004 gives 0. In this namespace the name hides
// std::chrono::seconds.
milliseconds seconds(double s) { return milliseconds(static_cast<long>(s * 1000)); }

// The home state of the page: its text, or the marker of a failed evaluation.
struct HomeState {
  // True only when the page answered with a JSON string; otherwise `value` is a description for
  // the log.
  bool text = false;
  std::string value = "None";
};

// Sorts the answer of the page: the JSON string "S1" gives text S1, null (no element or no
// attribute) gives None, 42 gives its dump, and an answer that does not parse is passed on raw.
// Only the first can count as ready.
HomeState poll_home(platform::Window& window) {
  const platform::EvalResult out = window.evaluate(
      "(function(){var e=document.getElementById('home');return e?e.getAttribute('data-state'):null;})()",
      seconds(5));
  if (!out.ok) return {false, "<EvalError: " + out.error + ">"};
  try {
    const common::json value = common::json::parse(out.value_json);
    if (value.is_string()) return {true, value.get<std::string>()};
    return {false, value.is_null() ? std::string("None") : value.dump()};
  } catch (...) {
    return {false, out.value_json};
  }
}

// Waits for the page, then polls the home state; destroys the window in every case.
void smoke_routine(std::shared_ptr<platform::Window> window, std::atomic<int>& result) {
  // The outcome of the wait is not looked at: polling follows in either case, and its own time
  // limit starts only now.
  window->wait_loaded(seconds(seconds_from_env("TRV_SMOKE_LOAD_TIMEOUT_S", SMOKE_LOAD_TIMEOUT_S)));
  const auto until = steady_clock::now() + seconds(seconds_from_env("TRV_SMOKE_READY_TIMEOUT_S", SMOKE_READY_TIMEOUT_S));
  std::string last = "None";
  bool ready = false;
  for (;;) {
    const HomeState state = poll_home(*window);
    // The quotes tell a page state that reads 'None' from the None of a missing one.
    last = state.text ? "'" + state.value + "'" : state.value;
    if (state.text && state.value.starts_with(SMOKE_READY_PREFIX)) {
      out_line("[SMOKE] home_state=" + state.value);
      // start_main sets the result to 1 for a smoke run, and this is the only place that clears
      // it, so every other way out of the loop ends in failure.
      result = 0;
      ready = true;
      break;
    }
    // Tested after the poll, so the page is asked at least once even with a limit of 0.
    if (steady_clock::now() >= until || window->is_closed()) break;
    std::this_thread::sleep_for(seconds(SMOKE_POLL_S));
  }
  if (!ready) {
    std::fflush(stdout);
    std::fputs(("[SMOKE] home_state 未取得（最後に見えた値: " + last + "）\n").c_str(), stderr);
    std::fflush(stderr);
  }
  window->destroy();
}

}  // namespace

AppWindow build_window(bool hidden, bool jv_autodetect, bridge::ApiParts parts) {
  AppWindow out;
  // Set here whatever the caller passed in `parts`.
  parts.master_sources = true;
  out.api = std::make_shared<bridge::Api>(std::move(parts));
  platform::WebWindowOptions options;
  options.title = std::string(WINDOW_TITLE);
  options.app_dir = app_dir();
  options.page = std::string(INDEX_HTML);
  options.width = WINDOW_W;
  options.height = WINDOW_H;
  options.min_width = MIN_W;
  options.min_height = MIN_H;
  options.hidden = hidden;
  options.icon = app_dir() / APP_ICON;
  // The handler given to the view holds the Api weakly, so it does not prolong the Api's life; a
  // message that arrives later gets the "Closed" answer.
  std::weak_ptr<bridge::Api> api = out.api;
  out.view = platform::create_web_window(options, [api](std::string_view message) -> std::string {
    const std::shared_ptr<bridge::Api> held = api.lock();
    if (!held) return R"({"ok":false,"kind":"Closed","detail":"the window is closed"})";
    return bridge::handle_page_message(*held, message);
  });
  // The Api receives a bare pointer, so the view has to outlive its use. AppWindow declares `view`
  // before `api` and therefore releases `api` first.
  bridge::ApiAccess::set_window(*out.api, out.view.get());
  bridge::ApiAccess::set_autodetect(*out.api, jv_autodetect);
  // The answer can be ignored: a failed binding has written its line, and shutdown_api runs the
  // shutdown after the loop anyway.
  bind_shutdown(out);
  return out;
}

bool bind_shutdown(AppWindow& window) {
  bool bound = false;
  if (window.view && window.api) {
    auto closed = std::make_shared<ClosedShutdown>();
    std::weak_ptr<bridge::Api> api = window.api;
    bound = window.view->on_closed([closed, api] {
      std::lock_guard lock(closed->mutex);
      // A repeated closed event finds the thread already there and starts no second shutdown.
      if (closed->thread.joinable()) return;
      // A thread of its own lets the event callback return without waiting for the shutdown.
      closed->thread = platform::start_named_thread("trv-closed", [api] {
        if (const auto held = api.lock()) bridge::ApiAccess::shutdown(*held);
      });
    });
    // Published only once bound, so shutdown_api never looks for a thread that no event could
    // start.
    if (bound) {
      std::lock_guard lock(g_closed_mutex);
      g_closed = closed;
    }
  }
  if (!bound) identifier_line(UI_SHUTDOWN_UNBOUND, UI_SHUTDOWN_UNBOUND_TEXT);
  return bound;
}

bool shutdown_api(AppWindow& window, bridge::ShutdownSummary* summary_out) {
  if (!window.api) return false;
  std::shared_ptr<ClosedShutdown> closed;
  {
    std::lock_guard lock(g_closed_mutex);
    // Taken out under the lock, which is released before the join, so the global mutex is not held
    // during the wait.
    closed = std::exchange(g_closed, nullptr);
  }
  if (closed) {
    // The closed event's shutdown is bounded itself; it ends before this one starts.
    std::lock_guard lock(closed->mutex);
    // Joining with this mutex held cannot deadlock on it, because the shutdown thread uses only
    // the Api reference.
    if (closed->thread.joinable()) closed->thread.join();
  }
  const bridge::ShutdownSummary summary = bridge::ApiAccess::shutdown(*window.api);
  if (summary_out != nullptr) *summary_out = summary;
  if (summary.ok) return true;
  identifier_line(UI_SHUTDOWN_UNBOUND, UI_SHUTDOWN_UNBOUND_TEXT);
  return false;
}

bool run_until_closed(AppWindow& window, const std::function<void()>& loop) {
  // Keeps the exception so that the shutdown and the wait below run on the failure path too; it is
  // thrown again after them.
  std::exception_ptr failure;
  try {
    loop();
  } catch (...) {
    failure = std::current_exception();
  }
  shutdown_api(window);
  const bool still_running = window.api && bridge::ApiAccess::wait_unfinished(*window.api) != 0;
  if (failure) std::rethrow_exception(failure);
  return still_running;
}

bool jv_autodetect_wanted(const std::vector<std::string>& args) {
  return !has_option(args, SMOKE_ARG) && !unattended() && !has_option(args, NO_JV_AUTODETECT_ARG);
}

int start_main(const std::vector<std::string>& args) {
  screens::crash::install_excepthook();
  // A failure that ends a thread of ours is recorded in the crash log too.
  bridge::install_threading_excepthook();
  const bool smoke = has_option(args, SMOKE_ARG);
  // The result is acted on only after the lock and runtime checks, so those two causes are
  // reported first.
  const bool display = platform::install_dialogs();

  // Stays a local of start_main so that the handle lives until the start returns.
  const platform::SingleInstance instance = acquire_single_instance(SINGLE_INSTANCE_MUTEX_NAME);
  if (smoke) {
    out_line("[SMOKE] single_instance=" + std::string(instance.state) +
             " held=" + (instance.handle ? "True" : "False") + " mutex=" + std::string(SINGLE_INSTANCE_MUTEX_NAME));
  }
  if (instance.state == platform::INSTANCE_ALREADY_RUNNING) {
    identifier_line(UI_ALREADY_RUNNING, UI_ALREADY_RUNNING_TEXT);
    last_resort_box(UI_ALREADY_RUNNING_TEXT);
    return 1;
  }
  if (instance.state == platform::INSTANCE_UNAVAILABLE) {
    identifier_line(UI_SINGLE_INSTANCE_UNAVAILABLE, UI_SINGLE_INSTANCE_UNAVAILABLE_TEXT);
  }

  const std::optional<std::string> version = webview2_runtime_version();
  if (smoke) out_line("[SMOKE] webview2_pv=" + (version ? *version : std::string("None")));
  if (!version) {
    identifier_line(UI_WEBVIEW2_RUNTIME_MISSING, UI_WEBVIEW2_RUNTIME_MISSING_TEXT);
    last_resort_box(UI_WEBVIEW2_RUNTIME_MISSING_TEXT);
    return 1;
  }
  if (!display) throw common::Error("no display: the window cannot be opened");

  // A smoke run gets a hidden window and no detection.
  AppWindow window = build_window(smoke, jv_autodetect_wanted(args));
  // Shared with the smoke thread, which a failure of the loop leaves running.
  const auto result = std::make_shared<std::atomic<int>>(smoke ? 1 : 0);
  std::thread smoke_thread;
  if (smoke) {
    // The thread holds its own references to the view and the result, so both remain valid if it
    // is detached.
    smoke_thread = platform::start_named_thread("trv-smoke", [view = window.view, result] { smoke_routine(view, *result); });
  }
  bool still_running = false;
  try {
    still_running = run_until_closed(window, [&] {
      platform::run_main_loop();
      // Joined before the shutdown begins, so the smoke thread has written its result and no
      // longer evaluates the page.
      if (smoke_thread.joinable()) smoke_thread.join();
    });
  } catch (...) {
    // The failure goes on to the crash hook, which ends the process.
    if (smoke_thread.joinable()) smoke_thread.detach();
    // Unwinding past a joinable std::thread would call std::terminate, hence the detach first.
    throw;
  }
  // A window that could not show its page ends the start as its failure.
  if (const std::optional<std::string> failure = window.view->page_failure()) throw PageLoadError(*failure);
  // What the shutdown gave up and still runs after the wait does not hold the process.
  if (still_running) {
    // _Exit skips static destructors and the flushing of stdio, so the output has to be written
    // out here.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result->load());
  }
  return result->load();
}

}  // namespace trv::app
