// The shared pieces of the page (web/lib) used as a person uses them, in the
// real page and web engine over a host of fixed answers: buttons with their
// reasons, counts and yen amounts, a labelled field with its issues, the
// pager by pointer and keyboard, the two-step confirmation in its three
// shapes through the dialog (Enter, Escape, Tab, a click), the progress
// bar's cancel, the call time limit and arguments that cannot be sent. The
// pieces are drawn at the window's minimum size in the light and the dark
// theme, without overflow, and written as screenshots.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/shell_texts.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"
#include "tests/app/support.hpp"
#include "tests/support/app_window.hpp"
#include "tests/support/page_driver.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = trv::platform;
using trv::common::json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

const std::string kSwitchQuestion = "この表の帯を破棄します";
const std::string kSwitchMessage = "UI_TYPE_SWITCH_CONFIRM: " + kSwitchQuestion;
const std::string kMetaTitle = "メタファイルの上書き";
const std::string kMetaBody = "/data/idx.meta.json は既にあります。上書きしますか？";
const std::string kDiscard = "保存していない変更があります。開き替えますか？";  // as pieces.js passes it

// A host of fixed answers that keeps every call it gets.
class Host {
 public:
  std::string answer(std::string_view message_json) {
    const json message = json::parse(message_json);
    const std::string op = message.value("op", "");
    const json args = message.value("args", json::object());
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(message);
    }
    json out = {{"ok", false}, {"identifier", "BRIDGE_OP_UNKNOWN"}, {"message", ""}, {"hint", ""}};
    if (op == "edit_op") {
      out = args["args"].contains("confirm") ? json{{"ok", true}, {"snapshot", json::object()}}
                                             : json{{"ok", false},
                                                    {"identifier", "UI_TYPE_SWITCH_CONFIRM"},
                                                    {"message", kSwitchMessage},
                                                    {"hint", ""}};
    } else if (op == "index_inspect") {
      out = args.contains("overwrite") ? json{{"ok", true}, {"identifier", ""}, {"message", "取り込めます"}}
                                       : json{{"ok", false},
                                              {"needs_confirm", true},
                                              {"confirm_title", kMetaTitle},
                                              {"confirm_body", kMetaBody},
                                              {"message", "取り込めます"}};
    } else if (op == "manage_open_result") {
      const bool discard = args.contains("discard_edits");
      out = {{"ok", true}, {"rule_reopened", discard}, {"needs_discard", !discard}};
    } else if (op == "slow") {
      std::this_thread::sleep_for(300ms);
      out = {{"ok", true}};
    } else if (op == "js_crash") {
      out = {{"ok", true}};
    }
    return out.dump();
  }

  // The calls of `op` since the last look, once there are `least` of them
  // (or a few seconds passed).
  std::vector<json> take(const std::string& op, std::size_t least = 0) {
    for (int i = 0; i < 100 && count(op) < least; ++i) std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex_);
    std::vector<json> kept, taken;
    for (json& c : calls_) (c["op"] == op ? taken : kept).push_back(std::move(c));
    calls_ = std::move(kept);
    return taken;
  }

 private:
  std::size_t count(const std::string& op) {
    std::lock_guard lock(mutex_);
    return std::count_if(calls_.begin(), calls_.end(), [&](const json& c) { return c["op"] == op; });
  }

  std::mutex mutex_;
  std::vector<json> calls_;
};

// The real page with the test module of the pieces beside it.
fs::path page_folder(const trv::testing::TempDir& dir) {
  const fs::path app = dir / "app";
  fs::create_directories(app / "web/test");
  fs::copy(fs::path(TRV_APP_FILES) / "web", app / "web", fs::copy_options::recursive);
  fs::copy(fs::path(TRV_APP_FILES) / "assets", app / "assets", fs::copy_options::recursive);
  fs::copy_file(fs::path(TRV_TEST_DATA) / "pieces.js", app / "web/test/pieces.js");
  fs::copy_file(fs::path(TRV_TEST_DATA) / "pieces.css", app / "web/test/pieces.css");
  return app;
}

void mount_pieces(PageDriver& page) {
  // The page's modules have run (this host refuses the home view, so the
  // home screen draws nothing).
  ASSERT_EQ(page.until("document.readyState==='complete'&&document.getElementById('home')!==null||null"), true);
  EXPECT_EQ(page.run("return (await import('./test/pieces.js')).mount();"), true);
  // The charts fitted to their boxes are drawn in the next frame.
  EXPECT_EQ(page.until("document.querySelectorAll('svg.chart').length===4||null"), true);
}

// Nothing sticks out of its box at this size: not the page, not a card.
void expect_no_overflow(PageDriver& page) {
  EXPECT_EQ(page.eval("[innerWidth,innerHeight]"), json::array({trv::app::MIN_W, trv::app::MIN_H}));
  EXPECT_EQ(page.eval("document.documentElement.scrollWidth<=innerWidth"), true);
  EXPECT_EQ(page.eval("[...document.querySelectorAll('.piece-card')].filter(function(c){"
                      "return c.scrollWidth>c.clientWidth;}).map(function(c){return c.querySelector('h2')"
                      ".textContent;})"),
            json::array());
}

void screenshots(PageDriver& page, const std::string& theme) {
  const fs::path dir = fs::path(TRV_BINARY_DIR) / "screenshots";
  page.eval("document.querySelector('main').scrollTop=0");
  EXPECT_TRUE(page.screenshot(dir / ("pieces_" + theme + "_top.png")));
  page.eval("document.querySelector('main').scrollTop=1e6");
  EXPECT_TRUE(page.screenshot(dir / ("pieces_" + theme + "_bottom.png")));
  page.run("window.__pieces.begin('overwrite');");
  EXPECT_TRUE(page.wait_for("dialog[open]"));
  EXPECT_TRUE(page.screenshot(dir / ("pieces_" + theme + "_dialog.png")));
  page.key("Escape");
}

void use_the_pieces(PageDriver& page, Host& host) {
  // Buttons: a disabled one stays reachable and tells why; one note for a
  // reason that two buttons share; its click does nothing.
  EXPECT_EQ(page.eval("(function(){var b=document.querySelector('[data-key=setup_race]');"
                      "var n=document.getElementById(b.getAttribute('aria-describedby'));"
                      "return [b.getAttribute('aria-disabled'),b.title,n.textContent,b.tabIndex,"
                      "document.querySelectorAll('.reason').length];})()"),
            json::parse(R"(["true","手順1の確認が済むと開始できます","手順1の確認が済むと開始できます",0,1])"));
  page.click("[data-key=setup_race]");
  page.click("[data-key=fetch]");
  EXPECT_EQ(page.eval("window.__pieces.seen.pressed"), json::array({"fetch"}));

  // Typing reaches a field.
  page.type("#pieces-note", "2024-01");
  EXPECT_EQ(page.eval("document.getElementById('pieces-note').value"), "2024-01");

  // Counts and yen amounts: the separators after the sign, the dash for a
  // number that is not there, the mask text while masked.
  EXPECT_EQ(page.run("var v=await import('./lib/view.js');return [[0,999,1000,-1234567,null].map(v.countText),"
                     "[0,-1000,1234567,null].map(function(n){return v.yen(n);}),"
                     "v.yen(-5,{mask:true,mask_text:'＊＊＊'})];"),
            json::parse(R"([["0","999","1,000","-1,234,567","—"],["0円","-1,000円","1,234,567円","—"],"＊＊＊"])"));

  // A labelled field: its label names the control, the notes and then the
  // issues follow the body, and the issues describe the control; drawn
  // with the field as a list, or later in its line, hidden while empty.
  EXPECT_EQ(page.run("var f=await import('./lib/field.js');var c=document.createElement('select');"
                     "var body=document.createElement('span');body.append(c);"
                     "var a=f.field('券種',c,{body:body,notes:['注','',null],key:'bet_type',"
                     "issues:[{message:'選んでください',code:'X1'},{message:'参考',severity:'warn'}]});"
                     "var i=document.createElement('input');var b=f.field('期間',i,{issueLine:true});"
                     "var line=[b.issue.hidden];f.showIssues(b.issue,['開始日','終了日']);"
                     "line.push(b.issue.hidden,b.issue.textContent);f.showIssues(b.issue,[]);line.push(b.issue.hidden);"
                     "return [a.label.htmlFor===c.id&&c.id!=='',a.row.dataset.field,"
                     "[...a.row.children].map(function(n){return n.tagName+'.'+n.className;}),"
                     "c.getAttribute('aria-describedby')===a.issue.id,a.issue.hidden,"
                     "[...a.issue.children].map(function(n){return [n.className,n.dataset.code||'',n.textContent];}),"
                     "b.label.htmlFor===i.id,i.getAttribute('aria-describedby')===b.issue.id,line,"
                     "f.field('',document.createElement('input')).issue];"),
            json::parse(R"([true,"bet_type",["LABEL.field-label","SPAN.","P.note","UL.issues"],true,false,
                            [["issue issue-error","X1","選んでください"],["issue issue-warn","","参考"]],
                            true,true,[true,false,"開始日 / 終了日",true],null])"));

  // The pager by keyboard and pointer, 23 rows, 10 a page: Tab reaches it
  // from the field, a disabled button included; Enter turns the page.
  const std::string where = "(function(){var t=document.getElementById('pieces-table');return [t.querySelector"
                            "('.pager-where').textContent,t.querySelectorAll('tbody tr').length,t.querySelector"
                            "('tbody td').textContent,document.activeElement.dataset.key||''];})()";
  page.key("Tab");
  EXPECT_EQ(page.eval(where), json::parse(R"(["1 / 3",10,"2024010601","prev"])"));
  page.key("Return");  // the first page: prev does nothing
  page.key("Tab Return");
  EXPECT_EQ(page.until(where + "[0]==='2 / 3'||null"), true);
  EXPECT_EQ(page.eval(where), json::parse(R"(["2 / 3",10,"2024010611","next"])"));
  page.click("#pieces-table [data-key=next]");
  EXPECT_EQ(page.until(where + "[0]==='3 / 3'||null"), true);
  page.key("Return");  // the last page: next does nothing
  page.key("shift+Tab");
  EXPECT_EQ(page.eval(where), json::parse(R"(["3 / 3",3,"2024010621","prev"])"));
  page.key("Return");
  EXPECT_EQ(page.until(where + "[0]==='2 / 3'||null"), true);

  // The focus across a redraw: the control drawn in place of the focused
  // one, by its data-key or id, takes the focus (with a field's caret), so
  // that Tab goes on from it; a redraw that drops it gives the focus to
  // the control that stands where it stood.
  EXPECT_EQ(page.run("var f=await import('./lib/focus.js');var box=document.createElement('div');"
                     "var draw=function(keys){box.replaceChildren(...keys.map(function(k){var n=document.createElement("
                     "k==='field'?'input':'button');if(k==='field'){n.id='pieces-focus-field';n.value='2024-01';}"
                     "else n.dataset.key='focus-'+k;n.textContent=k;return n;}));};"
                     "draw(['a','b','field','c']);document.querySelector('main').prepend(box);"
                     "box.children[1].focus();var seen=[];"
                     "seen.push(await f.keepFocus(box,async function(){await null;draw(['a','b','field','c']);return 7;}));"
                     "seen.push(document.activeElement.dataset.key);"
                     "box.querySelector('input').focus();box.querySelector('input').setSelectionRange(2,4);"
                     "f.keepFocus(box,function(){draw(['a','b','field','c']);});"
                     "var i=document.activeElement;seen.push(i.id,i.selectionStart,i.selectionEnd);"
                     "box.children[1].focus();f.keepFocus(box,function(){draw(['a','c']);});"
                     "seen.push(document.activeElement.dataset.key);"
                     "draw(['a','b','field','c']);box.children[2].focus();box.id='pieces-focus';return seen;"),
            json::parse(R"([7,"focus-b","pieces-focus-field",2,4,"focus-c"])"));
  // Drawn again after a real key stroke: Tab goes on from the field.
  page.run("var f=await import('./lib/focus.js');var box=document.getElementById('pieces-focus');"
           "f.keepFocus(box,function(){box.replaceChildren(...[...box.children].map(function(n){return n.cloneNode(true);}));});");
  EXPECT_EQ(page.eval("document.activeElement.id"), "pieces-focus-field");
  page.key("Tab");
  EXPECT_EQ(page.eval("document.activeElement.dataset.key"), "focus-c");
  page.eval("document.getElementById('pieces-focus').remove()");

  // The two-step confirmation: the question comes from the first answer (a
  // refusal's text without its identifier); on
  // consent the same call goes again with its flag, else the first answer
  // stands. Focus starts on the confirm button and Tab stays in the dialog.
  struct Case {
    const char* shape;
    const char* op;
    std::string title, body;
    const char* keys;   // pressed in the dialog; empty: the confirm button is clicked
    const char* focus;  // the button focused before the last key
    bool consent;
    const char* flag;
    json first_args, second_args;
  } cases[] = {
      {"confirm", "edit_op", "", kSwitchQuestion, "Return", "ok", true, "confirm",
       json::parse(R"({"op":"score_switch_column","args":{"tid":"t1","col":"prev_course_code"}})"),
       json::parse(R"({"op":"score_switch_column","args":{"tid":"t1","col":"prev_course_code","confirm":true}})")},
      {"overwrite", "index_inspect", kMetaTitle, kMetaBody, "Escape", "ok", false, "overwrite",
       json::parse(R"({"csv_path":"/data/idx.csv"})"), nullptr},
      {"overwrite", "index_inspect", kMetaTitle, kMetaBody, "", "ok", true, "overwrite",
       json::parse(R"({"csv_path":"/data/idx.csv"})"),
       json::parse(R"({"csv_path":"/data/idx.csv","overwrite":true})")},
      {"discard", "manage_open_result", "", kDiscard, "Tab Tab Return", "ok", true, "discard_edits",
       json::parse(R"({"path":"/data/r.json"})"), json::parse(R"({"path":"/data/r.json","discard_edits":true})")},
      {"discard", "manage_open_result", "", kDiscard, "shift+Tab Return", "cancel", false, "discard_edits",
       json::parse(R"({"path":"/data/r.json"})"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + " " + c.keys);
    page.run("window.__pieces.begin('" + std::string(c.shape) + "');");
    ASSERT_TRUE(page.wait_for("dialog[open]"));
    EXPECT_EQ(page.eval("(function(){var d=document.querySelector('dialog[open]'),t=d.querySelector('h2');"
                        "return [t.hidden?'':t.textContent,d.querySelector('p').textContent,"
                        "document.activeElement.value];})()"),
              json::array({c.title, c.body, "ok"}));
    const std::string keys = c.keys;
    if (keys.empty()) {
      page.click("dialog[open] button[value=ok]");
    } else {
      const std::size_t last = keys.rfind(' ');
      if (last != std::string::npos) page.key(keys.substr(0, last));
      EXPECT_EQ(page.eval("document.activeElement.value"), c.focus);
      page.key(keys.substr(last == std::string::npos ? 0 : last + 1));
    }
    // What the last answer still asks: nothing after a consent.
    EXPECT_EQ(page.run("var c=await import('./lib/confirm.js');"
                       "return c.confirmFlag(await window.__pieces.settled());"),
              c.consent ? json() : json(c.flag));
    EXPECT_EQ(page.eval("document.querySelector('dialog[open]')"), nullptr);
    const std::vector<json> calls = host.take(c.op);
    ASSERT_EQ(calls.size(), c.consent ? 2u : 1u);
    EXPECT_EQ(calls[0]["args"], c.first_args);
    if (c.consent) {
      EXPECT_EQ(calls[1]["args"], c.second_args);
    }
  }

  // Progress: the host's percentage as it is, and its cancel button.
  EXPECT_EQ(page.eval("(function(){var p=document.getElementById('pieces-progress');return [p.querySelector"
                      "('progress').value,p.querySelector('.progress-percent').textContent,p.querySelector"
                      "('.progress-phase').textContent];})()"),
            json::parse(R"([42,"42%","レース情報を取り込み中"])"));
  page.click("#pieces-progress [data-key=cancel]");
  EXPECT_EQ(page.eval("window.__pieces.seen.cancelled"), 1);

  // A call without an answer in time ends as a failure of the page's own
  // and is reported.
  EXPECT_EQ(page.run("var b=await import('./lib/bridge.js');var a=await b.call('slow',{},{limitMs:100});"
                     "return [a.ok,a.kind];"),
            json::parse(R"([false,"BridgeCallError"])"));
  const std::vector<json> reports = host.take("js_crash", 1);
  ASSERT_EQ(reports.size(), 1u) << json(reports).dump();
  EXPECT_EQ(reports[0]["args"]["payload"]["kind"], "js_bridge_call");
  EXPECT_NE(reports[0]["args"]["payload"]["message"].get<std::string>().find("slow: "), std::string::npos);

  // Arguments that cannot be sent end the same way at once, with the
  // page's own TypeError, and nothing reaches the host.
  for (const std::string args : {"(function(){var a={};a.self=a;return a;})()", "{f:function(){}}",
                                 "{flag:Symbol('x')}", "{n:10n}"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(page.run("var b=await import('./lib/bridge.js');var a=await b.call('set_mask'," + args +
                       ",{limitMs:8000});return [a.ok,a.kind];"),
              json::parse(R"([false,"BridgeCallError"])"));
    const std::vector<json> failed = host.take("js_crash", 1);
    ASSERT_EQ(failed.size(), 1u) << json(failed).dump();
    EXPECT_EQ(failed[0]["args"]["payload"]["kind"], "js_bridge_call");
    EXPECT_TRUE(failed[0]["args"]["payload"]["message"].get<std::string>().starts_with("set_mask: TypeError: "))
        << failed[0].dump();
  }
  EXPECT_EQ(json(host.take("set_mask")), json::array());
}

}  // namespace

TEST(PagePieces, UsedAsAPersonUsesThemInBothThemes) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  trv::testing::TempDir dir;
  const fs::path app = page_folder(dir);
  ASSERT_TRUE(platform::install_dialogs());
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    trv::testing::set_dark_theme(theme == "dark");
    Host host;
    const auto window = platform::create_web_window(trv::testing::minimum_window("pieces", app),
                                                    [&host](std::string_view message) { return host.answer(message); });
    std::thread driver([&] {
      PageDriver page(*window);
      EXPECT_TRUE(window->wait_loaded(30s));
      mount_pieces(page);
      EXPECT_EQ(page.eval("matchMedia('(prefers-color-scheme: dark)').matches"), theme == "dark");
      expect_no_overflow(page);
      if (theme == "light") use_the_pieces(page, host);
      screenshots(page, theme);
      EXPECT_EQ(json(host.take("js_crash")), json::array()) << "page errors";
      window->destroy();
    });
    platform::run_main_loop();
    driver.join();
  }
}
