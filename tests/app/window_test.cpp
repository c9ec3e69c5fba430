// The real window over the real page: calls round-trip through the bridge
// in the answer shapes with their keys in the host's order, a pushed event
// reaches its global function, a page error and a module that cannot be
// loaded reach the crash log, inline script and navigation away are refused,
// and a screenshot is written. Also which paths the page's files may be
// served from.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/start/start.hpp"
#include "bridge/api.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/webview/web_window.hpp"
#include "screens/editor/edit_ops.hpp"
#include "screens/editor/edit_session.hpp"
#include "tests/app/support.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/page_driver.hpp"

namespace app = trv::app;
namespace platform = trv::platform;
using trv::common::json;
using trv::testing::PageDriver;
using namespace std::chrono_literals;

namespace {

// One page call through the page's own bridge; its answer.
json call(PageDriver& page, const std::string& op, const json& args) {
  return page.run("return await (await import('./lib/bridge.js')).call(" + PageDriver::literal(op) + "," +
                  args.dump() + ");");
}

// The answer's text as the page holds it (JSON.stringify keeps the order of
// its keys), to compare with the host's own text.
std::string page_text(PageDriver& page, const std::string& op, const json& args) {
  const json text = page.run("return JSON.stringify(await (await import('./lib/bridge.js')).call(" +
                             PageDriver::literal(op) + "," + args.dump() + "));");
  return text.is_string() ? text.get<std::string>() : std::string();
}

// The real editing session, offering every operation of the table; the
// group operation fails as a session fault would.
class FailingSessionPort final : public trv::bridge::EditPort {
 public:
  trv::common::ordered_json snapshot(bool mask) override { return session_.snapshot(mask); }
  void new_rule() override { session_.new_rule(); }
  void edit(const trv::screens::edit_ops::EditOp& row, const trv::screens::edit_ops::Args& args) override {
    if (row.name == "add_group") throw trv::common::LookupError("no group node 'g9'");
    row.handler(session_, args);
  }
  trv::screens::edit_session::EditSession* session() override { return &session_; }

 private:
  trv::screens::edit_session::EditSession session_;
};

}  // namespace

TEST(PageFiles, OnlyFilesBelowTheApplicationFolder) {
  trv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "app/web/screens");
  std::ofstream(dir / "app/web/index.html") << "x";
  std::ofstream(dir / "app/web/screens/home.js") << "x";
  std::ofstream(dir / "app/web/.hidden") << "x";
  std::ofstream(dir / "secret.txt") << "x";
  std::filesystem::create_symlink(dir / "secret.txt", dir / "app/web/link.txt");
  const std::filesystem::path app = dir / "app";
  struct Case {
    const char* path;
    bool served;
  } cases[] = {
      {"/web/index.html", true},      {"/web//screens/home.js", true}, {"/web/../../secret.txt", false},
      {"/web/%2e%2e/secret.txt", false}, {"/web/.hidden", false},       {"/web/link.txt", false},
      {"/web", false},                {"/", false},                    {"/web/missing.js", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!platform::page_file(app, c.path).empty(), c.served) << c.path;
  }
  EXPECT_EQ(platform::page_mime_type("a/app.js"), "text/javascript");
  EXPECT_EQ(platform::page_mime_type("index.html"), "text/html");
}

TEST(Window, ThePageAndTheBridge) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  trv::testing::CrashLogFolder log;
  trv::testing::ScopedEnv env({{"TRV_APP_DIR", std::string(TRV_APP_FILES)}});
  ASSERT_TRUE(platform::install_dialogs());
  trv::testing::set_dark_theme(false);
  trv::bridge::ApiParts parts;
  parts.session = [] { return std::make_unique<FailingSessionPort>(); };
  app::AppWindow window = app::build_window(false, false, std::move(parts));
  const std::filesystem::path shot = std::filesystem::path(TRV_BINARY_DIR) / "screenshots" / "window_home.png";

  std::thread driver([&] {
    PageDriver page(*window.view);
    EXPECT_TRUE(window.view->wait_loaded(30s));
    EXPECT_EQ(page.until("document.querySelector('#home[data-state] .breadcrumb')&&"
                         "document.querySelector('#home .breadcrumb').textContent.startsWith('ホーム')"),
              true);
    EXPECT_EQ(page.eval("['__trvRunEvent','__trvScoreEvent','__trvRemainEvent','__trvFactorEvent','__trvHomeEvent']"
                        ".every(function(n){return typeof window[n]==='function';})"),
              true);

    // Answers reach the page with their keys in the host's order, nested
    // ones included: the page's text of each answer is the host's own.
    for (const json& message : {json{{"op", "edit_snapshot"}, {"args", json::object()}},
                                json{{"op", "set_mask"}, {"args", {{"flag", 0}}}},
                                json{{"op", "edit_op"}, {"args", {{"op", "no_such_op"}}}},
                                json{{"op", "edit_op"}, {"args", {{"op", "set_cmp"}, {"args", {{"cmp", "eq"}}}}}}}) {
      const std::string host = trv::bridge::handle_page_message(*window.api, message.dump());
      EXPECT_EQ(page_text(page, message["op"], message["args"]), host) << message.dump();
    }

    const json snap = call(page, "edit_snapshot", json::object());
    EXPECT_EQ(snap["ok"], true);
    EXPECT_TRUE(snap["snapshot"].is_object() && !snap["snapshot"].empty()) << snap.dump();
    EXPECT_EQ(call(page, "set_mask", {{"flag", 1}}), json::parse(R"({"ok":true,"mask":true,"mask_text":"＊＊＊"})"));
    EXPECT_EQ(call(page, "edit_op", {{"op", "no_such_op"}})["identifier"], "BRIDGE_OP_UNKNOWN");
    EXPECT_EQ(call(page, "edit_op", {{"op", "set_text"}, {"args", {{"nid", "n1"}, {"text", "3"}}}}),
              json::parse(R"({"ok":false,"identifier":"BRIDGE_OP_BAD_ARGS",)"
                          R"("message":"BRIDGE_OP_BAD_ARGS: 'set_text' に ['field'] がありません","hint":""})"));
    const json failed = call(page, "edit_op", {{"op", "add_group"}, {"args", {{"parent_id", "g9"}, {"element", "filter"}}}});
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["kind"], "LookupError");
    EXPECT_EQ(call(page, "_shutdown", json::object())["identifier"], "BRIDGE_OP_UNKNOWN");

    // A pushed event reaches its function, text that could end a script included.
    page.eval("window.trvEvents.listen('run',function(e){window.__got=e;});0");
    window.view->push_script(trv::bridge::event_script(
        "__trvRunEvent", trv::common::ordered_json{{"type", "status"}, {"text", "</script>\u2028終"}}));
    EXPECT_EQ(page.until("window.__got||null"), json::parse(R"({"type":"status","text":"</script>\u2028終"})"));

    // A page error is reported by the page itself.
    page.eval("setTimeout(function(){throw new Error('page boom');},0);0");
    for (int i = 0; i < 100 && log.text().find("page boom") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);

    // The policy allows no inline script; the page cannot leave its origin.
    page.eval("(function(){var s=document.createElement('script');s.textContent='window.__inline=1';"
              "document.head.appendChild(s);return 0;})()");
    EXPECT_EQ(page.eval("typeof window.__inline"), "undefined");
    page.eval("location.href='https://example.com/';0");
    std::this_thread::sleep_for(300ms);
    page.eval("location.href='file:///etc/passwd';0");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page.eval("location.href"), "trv://app/web/index.html");
    EXPECT_EQ(page.eval("typeof window.__got"), "object");  // the same document, not reloaded

    EXPECT_TRUE(page.screenshot(shot));
    // Each screen of the frame, reached through its navigation button.
    for (const std::string name : {"editor", "results", "operate", "settings"}) {
      page.click("nav button[data-screen=\"" + name + "\"]");
      EXPECT_EQ(page.until("!document.querySelector('section.screen[data-screen=\"" + name + "\"]').hidden||null"),
                true)
          << name;
      EXPECT_TRUE(page.screenshot(shot.parent_path() / ("window_" + name + ".png"))) << name;
    }
    window.view->destroy();
  });
  platform::run_main_loop();
  driver.join();
  EXPECT_TRUE(app::shutdown_api(window));

  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  const std::vector<std::string> kinds = log.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "js_api"), 1) << log.text();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "js_error"), 1) << log.text();
  EXPECT_NE(log.text().find("Error: page boom"), std::string::npos) << log.text();
}

TEST(Window, AModuleThatCannotBeLoadedIsReported) {
  if (!trv::testing::have_display()) GTEST_SKIP() << "needs a display (scripts/test runs xvfb-run)";
  trv::testing::CrashLogFolder log;
  // The real page with one of its screens missing: app.js cannot load.
  trv::testing::TempDir dir;
  const std::filesystem::path app_files = dir / "app";
  std::filesystem::create_directories(app_files);
  for (const char* part : {"web", "assets"}) {
    std::filesystem::copy(std::filesystem::path(TRV_APP_FILES) / part, app_files / part,
                          std::filesystem::copy_options::recursive);
  }
  std::filesystem::remove(app_files / "web/screens/operate.js");
  trv::testing::ScopedEnv env({{"TRV_APP_DIR", app_files.string()}});
  ASSERT_TRUE(platform::install_dialogs());
  app::AppWindow window = app::build_window(true, false);
  std::thread driver([&] {
    EXPECT_TRUE(window.view->wait_loaded(30s));
    for (int i = 0; i < 200 && log.kinds().empty(); ++i) std::this_thread::sleep_for(50ms);
    window.view->destroy();
  });
  platform::run_main_loop();
  driver.join();
  EXPECT_TRUE(app::shutdown_api(window));
  EXPECT_EQ(log.kinds(), std::vector<std::string>{"js_error"}) << log.text();
  EXPECT_NE(log.text().find("trv://app/web/app.js"), std::string::npos) << log.text();
}
