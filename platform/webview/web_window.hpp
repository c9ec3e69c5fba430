#pragma once
// The window kit: one GTK window holding a WebKit view of our own page.
//
// The page and its files come from the application folder through the URI
// scheme "trv" (trv://app/<path>), with a Content-Security-Policy of
// `default-src 'self'` on every response; no file: page, no network, and any
// navigation away from trv://app/ is refused. A page call is one script
// message with a reply, handled on a thread of its own; pushes, evaluation,
// dialogs and screenshots are carried to the GTK main thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/window.hpp"

namespace trv::platform {

inline constexpr std::string_view PAGE_SCHEME = "trv";
inline constexpr std::string_view PAGE_ORIGIN = "trv://app/";
inline constexpr std::string_view PAGE_CSP = "default-src 'self'";
// The page posts {op, args} as JSON text to window.webkit.messageHandlers.<name>
// and is answered with the answer's JSON text.
inline constexpr std::string_view PAGE_HANDLER = "trv";

struct WebWindowOptions {
  std::string title;
  std::filesystem::path app_dir;   // the folder the page's files are served from
  std::string page;                // relative to app_dir, for example "web/index.html"
  int width = 1280;
  int height = 920;
  int min_width = 1000;
  int min_height = 740;
  bool hidden = false;
  std::filesystem::path icon;      // empty: none
};

// A page call: the message's JSON text in (a message that is no text comes
// as "null"), the answer's JSON text out. Runs on a thread of its own
// (trv-call, through the thread wrapper); should it throw, the page's call is
// rejected and the failure goes to the thread-failure hook.
using PageCallHandler = std::function<std::string(std::string_view message_json)>;

// The trv:// path of a file below the application folder, or empty when the
// path leaves it, names a hidden or missing file, or is not a regular file.
std::filesystem::path page_file(const std::filesystem::path& app_dir, std::string_view uri_path);

// The MIME type served for a file name.
std::string_view page_mime_type(const std::filesystem::path& file);

// Creates the window (on the GTK main thread, after install_dialogs). The
// handler is held until the window is destroyed.
std::shared_ptr<Window> create_web_window(const WebWindowOptions& options, PageCallHandler handler);

// Runs the GTK main loop until the window is destroyed.
void run_main_loop();

// Waits up to `limit` until no page call of any window is still being
// handled (they run on threads of their own); true when none is.
bool wait_page_calls(std::chrono::milliseconds limit);

}  // namespace trv::platform
