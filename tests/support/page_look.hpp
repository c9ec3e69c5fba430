#pragma once
// What a person sees of the page in a page test: texts, choices made as the
// toolkit's menu makes them, screenshots, and nothing sticking out sideways.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "tests/support/page_driver.hpp"

namespace trv::testing {

inline std::filesystem::path page_shots() { return std::filesystem::path(TRV_BINARY_DIR) / "screenshots"; }

class PageLook {
 public:
  explicit PageLook(PageDriver& page) : page_(page) {}

  std::string text(const std::string& selector) {
    const common::json out = page_.eval("(function(){var e=document.querySelector(" + PageDriver::literal(selector) +
                                        ");return e?e.textContent:null;})()");
    return out.is_string() ? out.get<std::string>() : "<missing " + selector + ">";
  }

  // Waits until every drawing the page started has ended.
  void settle() { page_.run("await new Promise(function(r){requestAnimationFrame(function(){setTimeout(r,150);});});"); }

  // Sets a <select> to the value of `expression` as its menu would: the
  // list of a <select> opens as a menu of the toolkit, outside the page.
  void choose(const std::string& selector, const std::string& expression) {
    const common::json done =
        page_.eval("(function(){var s=document.querySelector(" + PageDriver::literal(selector) +
                   ");if(!s)return false;s.focus();s.value=" + expression +
                   ";s.dispatchEvent(new Event('change',{bubbles:true}));return true;})()");
    EXPECT_EQ(done, true) << "no select " << selector;
  }

  // Types `text` over what the field `selector` holds, key by key, then the
  // keys `after` (" Tab" leaves the field).
  void type_over(const std::string& selector, const std::string& text, const std::string& after = "") {
    page_.click(selector);
    std::string keys = "ctrl+a BackSpace";
    for (char c : text) {
      keys += c == '.' ? std::string(" period") : c == '-' ? std::string(" minus") : std::string(" ") + c;
    }
    page_.key(keys + after);
    EXPECT_EQ(page_.eval("document.querySelector(" + PageDriver::literal(selector) + ").value"), text) << selector;
  }

  // The page and its <main>, which scrolls the screens, back at their tops.
  void scroll_to_top() {
    page_.eval("(function(){window.scrollTo(0,0);document.querySelector('main').scrollTop=0;return true;})()");
  }

  void shot(const std::string& name) {
    settle();
    EXPECT_TRUE(page_.screenshot(page_shots() / (name + ".png"))) << name;
  }
  void shot_scrolled(const std::string& name, const std::string& selector) {
    page_.eval("document.querySelector(" + PageDriver::literal(selector) + ").scrollIntoView({block:'start'})");
    shot(name);
  }

  // Nothing sticks out sideways: not the page, not one of the boxes that
  // `boxes` selects (panels and cards unless named).
  void expect_no_overflow(const std::string& where,
                          const std::string& boxes = ".panel,.card,.block,.axis-card,.ring-card,.tab-panel") {
    EXPECT_EQ(page_.eval("document.documentElement.scrollWidth<=innerWidth"), true) << where;
    EXPECT_EQ(page_.eval("[...document.querySelectorAll(" + PageDriver::literal(boxes) + ")]"
                         ".filter(function(e){return e.getClientRects().length&&e.scrollWidth>e.clientWidth+1;})"
                         ".map(function(e){return (e.id||e.className)+':'+e.scrollWidth+'>'+e.clientWidth;})"),
              common::json::array())
        << where;
  }

 protected:
  PageDriver& page_;
};

}  // namespace trv::testing
