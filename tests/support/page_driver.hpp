#pragma once
// Drives the real page in its window as a person does, from a thread beside
// the GTK main loop: evaluates script and awaits its promise, waits for a
// selector, clicks and types with real pointer and key events (xdotool on the
// test display), and takes screenshots. An input call returns once the page
// has seen the input, so its handlers have run.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/window.hpp"
#include "tests/support/child.hpp"
#include "tests/support/page_script.hpp"

namespace trv::testing {

// The system theme that the windows made after this call see (the page's
// prefers-color-scheme). On the GTK main thread, after install_dialogs.
inline void set_dark_theme(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

class PageDriver {
 public:
  using json = common::json;

  explicit PageDriver(platform::Window& window, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : window_(window), script_(window, limit), limit_(limit) {}

  // A text as a script literal.
  static std::string literal(const std::string& text) { return PageScript::literal(text); }

  // The value of a script expression.
  json eval(const std::string& expression) {
    const PageScript::Answer out = script_.eval(expression);
    EXPECT_TRUE(out.ok) << expression << ": " << out.error;
    return out.value;
  }

  // Runs `body` as the body of an async function and answers what it
  // returns once its promise settles (null when it throws or times out).
  json run(const std::string& body) {
    const PageScript::Answer out = script_.run(body);
    EXPECT_TRUE(out.ok) << body << "\n" << out.error;
    return out.value;
  }

  // Polls `expression` until it answers something other than null or false;
  // that answer, or null at the time limit.
  json until(const std::string& expression) { return script_.until(expression); }
  json until(const std::string& expression, std::chrono::milliseconds limit) { return script_.until(expression, limit); }

  bool wait_for(const std::string& selector) {
    return until("document.querySelector(" + literal(selector) + ")!==null||null") == true;
  }

  // A real click at the centre of the element, scrolled into view; fails
  // when something else (an overlay) lies at that point.
  void click(const std::string& selector) {
    const json at = eval("(function(){var e=document.querySelector(" + literal(selector) +
                         ");if(!e)return 'missing';e.scrollIntoView({block:'center',inline:'center'});"
                         "var r=e.getBoundingClientRect(),x=r.left+r.width/2,y=r.top+r.height/2,"
                         "h=document.elementFromPoint(x,y);if(!h||!e.contains(h))return 'covered by '+(h?h.outerHTML"
                         ".slice(0,80):'nothing');var d=window.devicePixelRatio||1;"
                         "return [Math.round(x*d),Math.round(y*d)];})()");
    if (!at.is_array()) {
      ADD_FAILURE() << "cannot click " << selector << ": " << at;
      return;
    }
    int x = at[0].get<int>();
    const int y = at[1].get<int>();
    // A move to where the pointer already is sends no motion, and
    // xdotool's --sync then waits for one until its own time limit.
    if (x == last_x_ && y == last_y_) x += 1;
    last_x_ = x;
    last_y_ = y;
    input("mouseup", 1, {"mousemove", "--window", xwindow(), "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  }

  // Keys as xdotool names them, blank-separated: "Tab", "shift+Tab", "Return".
  void key(const std::string& keys) {
    int strokes = 0;
    std::vector<std::string> args{"key", "--delay", "20"};
    for (std::size_t at = 0; at < keys.size();) {
      const std::size_t end = std::min(keys.find(' ', at), keys.size());
      if (end > at) {
        args.push_back(keys.substr(at, end - at));
        ++strokes;
      }
      at = end + 1;
    }
    focus();
    input("keyup", strokes, args);
  }

  // Clicks the element, then types `text` (ASCII) on the keyboard.
  void type(const std::string& selector, const std::string& text) {
    click(selector);
    focus();
    input("keyup", static_cast<int>(text.size()), {"type", "--delay", "20", "--", text});
  }

  bool screenshot(const std::filesystem::path& png) {
    std::filesystem::create_directories(png.parent_path());
    return window_.screenshot(png, limit_);
  }

 private:
  // The X window of this process's visible window (the one the test drives).
  std::string xwindow() {
    if (xwindow_.empty()) {
      const ChildResult found =
          xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(::getpid())});
      xwindow_ = found.out.substr(0, found.out.find('\n'));
    }
    return xwindow_;
  }

  void focus() {
    if (!focused_) focused_ = xdotool({"windowfocus", "--sync", xwindow()}).exit_code == 0;
  }

  // Sends input and waits until the page counted `count` more events of
  // `kind` (modifier keys are not counted).
  void input(const std::string& kind, int count, const std::vector<std::string>& args) {
    const json before = eval(
        "(function(){var c=window.__trvInput;if(!c){c=window.__trvInput={mouseup:0,keyup:0};"
        "addEventListener('mouseup',function(){c.mouseup++;},true);addEventListener('keyup',function(e){"
        "if(['Shift','Control','Alt','Meta'].indexOf(e.key)<0)c.keyup++;},true);}return c." +
        kind + ";})()");
    xdotool(args);
    const json seen =
        until("window.__trvInput." + kind + ">=" + std::to_string(before.get<int>() + count) + "||null");
    EXPECT_EQ(seen, true) << "the page did not see the input: xdotool " << testing_join(args);
  }

  ChildResult xdotool(const std::vector<std::string>& args) {
    const ChildResult out = run_child("xdotool", args);
    EXPECT_EQ(out.exit_code, 0) << "xdotool " << testing_join(args) << ": " << out.err
                             << " (scripts/setup.sh installs xdotool)";
    return out;
  }

  static std::string testing_join(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    return line;
  }

  platform::Window& window_;
  PageScript script_;
  std::chrono::milliseconds limit_;
  int last_x_ = -1;
  int last_y_ = -1;
  std::string xwindow_;
  bool focused_ = false;
};

}  // namespace trv::testing
