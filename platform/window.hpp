#pragma once
// The window as the layers above the window kit see it: no GTK or WebKit
// type appears here. Every member may be called from any thread; the kit
// carries the work over to the GTK main thread itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trv::platform {

struct FileType {
  std::string label;
  std::vector<std::string> patterns;  // for example "*.csv"
};

struct FileDialogRequest {
  bool save = false;               // false: an open dialog
  std::string title;               // empty: the kit's own
  std::vector<FileType> file_types;
  std::string save_filename;       // proposed name (save dialogs)
  std::string directory;           // initial folder; empty: the system's default
};

struct EvalResult {
  bool ok = false;
  std::string value_json;  // the script's value as JSON ("null" for undefined)
  std::string error;       // when not ok: the class and message of the failure
};

class Window {
 public:
  virtual ~Window() = default;

  // Evaluates `script` in the page on the GTK main thread and returns at
  // once; dropped once the window is closed.
  virtual void push_script(std::string script) = 0;
  // Evaluates `script` and waits at most `timeout` for its value.
  virtual EvalResult evaluate(std::string script, std::chrono::milliseconds timeout) = 0;
  // A native open or save dialog; none when cancelled or the window is gone.
  virtual std::optional<std::filesystem::path> file_dialog(const FileDialogRequest& request) = 0;
  // Waits at most `timeout` for the page's loaded event (less when the
  // window closes first); answers whether it came.
  virtual bool wait_loaded(std::chrono::milliseconds timeout) = 0;
  // Adds a handler of the closed event; answers whether it could be added.
  virtual bool on_closed(std::function<void()> handler) = 0;
  // Adds a handler asked, on the GTK main thread, when the person closes the
  // window (its close button, the window manager): the window closes only
  // when every handler lets it, and a handler that keeps it open never waits
  // there (it asks in the page). Answers whether it could be added.
  virtual bool on_close_request(std::function<bool()>) { return false; }
  // Asks to close the window as its close button does; the handlers decide.
  virtual void request_close() {}
  // Destroys the window, which ends the event loop.
  virtual void destroy() = 0;
  // Writes the visible part of the page as PNG.
  virtual bool screenshot(const std::filesystem::path& png, std::chrono::milliseconds timeout) = 0;
  // Whether the window is gone.
  virtual bool is_closed() const { return false; }
  // Why the page could not be loaded (the window then closes by itself), or
  // none while it was.
  virtual std::optional<std::string> page_failure() const { return std::nullopt; }
};

}  // namespace trv::platform
