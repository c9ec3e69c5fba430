#pragma once
// The rule editor screen as a person works in it, for page tests: the screen
// opened, clicks, choices and typing that each make one edit, waited for by
// the editor's own count of answered edits (#editor data-edits).

#include <string>

#include "common/json.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/page_look.hpp"

namespace trv::testing {

class EditorPage : public PageLook {
 public:
  using PageLook::PageLook;

  // The editor screen, drawn from the host's snapshot.
  void open_screen() {
    page_.click("nav.screens button[data-screen=editor]");
    EXPECT_EQ(page_.until("document.querySelector('#stage-filter .tree')!==null||null"), true);
    settle();
  }

  // The person's edits answered so far ("edits"), or the preset and count
  // answers passed back ("answers").
  int edits(const std::string& counter = "edits") {
    const common::json n = page_.eval("Number(document.getElementById('editor').dataset." + counter + "||0)");
    return n.is_number() ? n.get<int>() : 0;
  }
  // Waits until the page handled `count` more of them than `before`.
  void wait_edits(int before, int count = 1, const std::string& counter = "edits") {
    EXPECT_EQ(page_.until("Number(document.getElementById('editor').dataset." + counter + ")>=" +
                          std::to_string(before + count) + "||null"),
              true)
        << "no " << counter << " after " << before;
  }

  // The control of `key` within `scope`.
  static std::string at(const std::string& scope, const std::string& key) {
    return scope + " [data-key=\"" + key + "\"]";
  }

  // The nid of the last condition row of `scope`.
  std::string last_row(const std::string& scope) {
    const common::json nid = page_.eval("(function(){var r=[...document.querySelectorAll(" +
                                        PageDriver::literal(scope + " .cond-row") +
                                        ")].pop();return r?r.dataset.nid:null;})()");
    return nid.is_string() ? nid.get<std::string>() : "";
  }

  // A click on a control that makes one edit, and its answer.
  void press(const std::string& selector) {
    const int before = edits();
    page_.click(selector);
    wait_edits(before);
  }
  // A choice in a <select> that makes one edit, and its answer.
  void pick(const std::string& selector, const std::string& value) {
    const int before = edits();
    choose(selector, PageDriver::literal(value));
    wait_edits(before);
  }
  // Types `text` over what a field held, then leaves it with Tab; the field
  // makes one edit unless `edit` is false.
  void type(const std::string& selector, const std::string& text, bool edit = true) {
    const int before = edits();
    type_over(selector, text, " Tab");
    if (edit) wait_edits(before);
  }

  // The host's snapshot as the page would read it now (no edit).
  common::json snapshot() {
    return page_.run("return (await window.trvEvents.post('edit_snapshot', {}, 10000)).snapshot;");
  }

  // Answers the page's open question with Enter, after a screenshot of it.
  void confirm(const std::string& shot_name) {
    ASSERT_TRUE(page_.wait_for("dialog[open]"));
    shot(shot_name);
    page_.key("Return");
    EXPECT_EQ(page_.until("document.querySelector('dialog[open]')===null||null"), true);
  }

  // Saves the rule from the save controls under `name`; true when the page
  // says it was saved.
  bool save_named(const std::string& name) {
    type("#save-name", name, false);
    page_.click("#save-button");
    const bool saved = page_.until("document.querySelector('#save-note[data-ok]')!==null||null") == true;
    return saved && page_.eval("document.getElementById('save-note').dataset.ok") == "true";
  }
};

}  // namespace trv::testing
