#pragma once
// The run and results screens in a page test: what trv_resultsctl prints for
// a document, amounts as the page writes them, and the screen driven as a
// person does (open it, pick a rule, type a period, toggle the mask).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "tests/support/child.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_look.hpp"

namespace trv::testing {

// What trv_resultsctl prints for a view of a document.
inline common::json resultsctl(const std::string& view, const std::filesystem::path& doc,
                               const std::vector<std::string>& args = {}, bool mask = false) {
  std::vector<std::string> argv{view, doc.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (mask) argv.push_back("--mask");
  const ChildResult out = run_child(TRV_RESULTSCTL, argv);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.exit_code == 0 ? common::json::parse(out.out) : common::json();
}

// A raw yen amount as the page writes it.
inline std::string yen(const common::json& amount) {
  if (amount.is_null()) return "—";
  const std::int64_t v = amount.get<std::int64_t>();
  std::string digits = std::to_string(v < 0 ? -v : v);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return (v < 0 ? "-" : "") + digits + "円";
}

inline std::string count(const common::json& n) { return yen(n).substr(0, yen(n).size() - 3); }

class ResultsPage : public PageLook {
 public:
  using PageLook::PageLook;

  std::string state() {
    const common::json out = page_.eval("document.getElementById('run-panel').dataset.state");
    return out.is_string() ? out.get<std::string>() : "";
  }

  bool wait_state(const std::string& wanted, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (page_.eval("document.getElementById('run-panel').dataset.state") == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the run panel never reached " << wanted << " (" << state() << ": " << text("#run-line") << ")";
    return false;
  }

  // The results screen, with its run settings drawn.
  void open_screen() {
    const int before = draws();
    page_.click("nav.screens button[data-screen=results]");
    EXPECT_TRUE(redrawn(before));
    EXPECT_EQ(page_.until("document.getElementById('run-rule').options.length>0||null"), true);
    settle();
  }

  // Picks a rule of the picker by its name. The list of a <select> opens
  // as a menu of the toolkit, outside the page: the choice is made as that
  // menu makes it, by setting the value and sending the change.
  void pick_rule(const std::string& name) {
    choose("#run-rule", "[...document.getElementById('run-rule').options].find(function(o){"
                        "return o.textContent.indexOf(" + PageDriver::literal(name) + ")===0;}).value");
    EXPECT_EQ(page_.until("document.querySelector('#run-rule option:checked') &&"
                          "document.querySelector('#run-rule option:checked').textContent.indexOf(" +
                          PageDriver::literal(name) + ")===0 && !document.getElementById('run-panel')"
                          ".dataset.switching && !document.getElementById('run-start')"
                          ".hasAttribute('aria-disabled')||null"),
              true);
    settle();
  }

  // Types a date into each period field over what it held, key by key
  // (xdotool's own typing waits for a keymap change at every character here).
  void type_period(const std::string& start, const std::string& end) {
    for (const auto& [id, value] : {std::pair{"#run-period-start", start}, std::pair{"#run-period-end", end}}) {
      page_.click(id);
      std::string keys = "ctrl+a BackSpace";
      for (char c : value) keys += c == '-' ? std::string(" minus") : std::string(" ") + c;
      page_.key(keys);
      EXPECT_EQ(page_.eval("document.querySelector(" + PageDriver::literal(id) + ").value"), value) << id;
    }
  }

  // The number of whole redraws of the results screen so far.
  int draws() {
    const common::json n = page_.eval("(function(){var r=document.getElementById('results');"
                                      "return r?Number(r.dataset.draws||0):0;})()");
    return n.is_number() ? n.get<int>() : 0;
  }
  // Waits for a redraw after the `before`-th.
  bool redrawn(int before) {
    return page_.until("(function(){var r=document.getElementById('results');"
                       "return r&&Number(r.dataset.draws||0)>" + std::to_string(before) + "||null;})()") == true;
  }
  // Toggles the share mask with a click and waits for the redraw.
  void toggle_mask() {
    const int before = draws();
    page_.click("#mask-toggle");
    EXPECT_TRUE(redrawn(before));
    settle();
  }

  PageDriver& driver() { return page_; }
};

}  // namespace trv::testing
