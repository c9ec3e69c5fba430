#pragma once
// Script in the real page from a thread beside the GTK main loop: evaluate
// an expression, run the body of an async function and await its promise,
// poll an expression until it holds. No test framework: the page tests'
// driver (page_driver.hpp) and the page benchmarks share it.

#include <chrono>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "platform/window.hpp"

namespace trv::testing {

class PageScript {
 public:
  using json = common::json;

  // What a script gave: its value, or why there is none.
  struct Answer {
    bool ok = false;
    json value;
    std::string error;
  };

  explicit PageScript(platform::Window& window, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : window_(window), limit_(limit) {}

  // A text as a script literal.
  static std::string literal(const std::string& text) { return json(text).dump(); }

  // The value of a script expression.
  Answer eval(const std::string& expression) {
    const platform::EvalResult out = window_.evaluate(expression, limit_);
    if (!out.ok) return {false, json(), out.error};
    return {true, json::parse(out.value_json), ""};
  }

  // Runs `body` as the body of an async function and answers what it
  // returns once its promise settles; not ok when it throws or times out.
  Answer run(const std::string& body) {
    const std::string slot = "window.__trvDriver[" + std::to_string(++runs_) + "]";
    const Answer started =
        eval("(function(){window.__trvDriver=window.__trvDriver||{};(async function(){" + body +
             "\n})().then(function(v){" + slot + "={ok:true,value:v===undefined?null:v};},function(e){" + slot +
             "={ok:false,error:String(e&&e.stack||e)};});return 0;})()");
    if (!started.ok) return started;
    const json out = until("(function(){var r=" + slot + ";if(!r)return null;delete " + slot + ";return r;})()");
    if (!out.is_object()) return {false, json(), "no answer in time"};
    if (out.value("ok", false) != true) return {false, json(), out.value("error", "")};
    return {true, out.value("value", json()), ""};
  }

  // Polls `expression` until it answers something other than null or false;
  // that answer, or null at the time limit (the script's own, or `limit` for
  // what takes longer, such as work of the host under load).
  json until(const std::string& expression) { return until(expression, limit_); }
  json until(const std::string& expression, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const platform::EvalResult out = window_.evaluate(expression, limit_);
      if (out.ok && out.value_json != "null" && out.value_json != "false") return json::parse(out.value_json);
      if (std::chrono::steady_clock::now() > end) return json();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  platform::Window& window() { return window_; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  platform::Window& window_;
  std::chrono::milliseconds limit_;
  int runs_ = 0;
};

}  // namespace trv::testing
