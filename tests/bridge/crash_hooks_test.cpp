// The crash routes: page reports and page-call failures land whole under
// their kind, a worker thread's failure is recorded once the hook is in, a
// stop request is no incident, and an unwritable log leaves last_failure.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "bridge/crash_hooks.hpp"
#include "platform/threads.hpp"
#include "common/errors.hpp"
#include "tests/bridge/support.hpp"

namespace bridge = trv::bridge;
using trv::testing::CrashLogFolder;

TEST(CrashHooks, RecordsTextAndExceptionsUnderTheirKind) {
  CrashLogFolder log;
  EXPECT_TRUE(bridge::record_text("js_error", "js_error: boom\n  (stack unavailable)\n").written);
  // make_exception_ptr wraps the error without a throw, so the record has to get the type name and
  // message from the pointer alone; the log must then hold "KeyError: nid".
  const auto rec = bridge::record_exception("js_api", std::make_exception_ptr(trv::common::KeyError("nid")));
  EXPECT_TRUE(rec.written);
  ASSERT_TRUE(rec.path.has_value());
  EXPECT_EQ(rec.path->filename(), "crash.log");
  // A null pointer still makes an entry, with a fixed line in place of the error; hence js_api
  // stands twice in the kinds below.
  EXPECT_TRUE(bridge::record_exception("js_api", nullptr).written);
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"js_error", "js_api", "js_api"}));
  EXPECT_NE(log.text().find("KeyError: nid\n"), std::string::npos);
  EXPECT_NE(log.text().find("（例外オブジェクトが渡されませんでした）"), std::string::npos);
  EXPECT_EQ(bridge::last_failure(), std::nullopt);
}

TEST(CrashHooks, ConcurrentPageReportsLandWhole) {
  CrashLogFolder log;
  std::vector<std::thread> threads;
  // Shared by reference with the threads, so it must outlive them; the joins below see to that.
  const std::string body(2000, 'x');
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { bridge::record_text("js_rejection", "js_rejection: " + body + "\n"); });
  }
  for (auto& t : threads) t.join();
  // Eight headings alone would not show that the bodies stayed apart, so each body is compared as
  // well.
  EXPECT_EQ(log.kinds().size(), 8u);
  const std::string all = log.text();
  std::size_t whole = 0;
  for (std::size_t at = all.find("js_rejection: "); at != std::string::npos; at = all.find("js_rejection: ", at + 1)) {
    // The marker "js_rejection: " is 14 characters long, so the compare starts right behind it and
    // covers 2001: the 2000 x and the newline. Text from another thread in between would leave the
    // entry uncounted.
    whole += all.compare(at + 14, body.size() + 1, body + "\n") == 0;
  }
  EXPECT_EQ(whole, 8u);
}

TEST(CrashHooks, ThreadFailuresAfterInstallAndStopRequests) {
  CrashLogFolder log;
  bridge::install_threading_excepthook();
  bridge::install_threading_excepthook();  // a second call installs nothing more
  testing::internal::CaptureStderr();
  // Each join comes before the capture ends and the log is read, so what the thread reported is
  // complete by then.
  trv::platform::start_named_thread("trv-test-worker", [] { throw trv::common::ValueError("worker broke"); }).join();
  trv::platform::start_named_thread("trv-test-stop", [] { throw bridge::ThreadStop{}; }).join();
  const std::string err = testing::internal::GetCapturedStderr();
  // One entry from two throwing threads: the ThreadStop left none.
  EXPECT_EQ(log.kinds(), std::vector<std::string>{"thread"});
  EXPECT_NE(log.text().find("ValueError: worker broke"), std::string::npos);
  EXPECT_NE(err.find("trv-test-worker"), std::string::npos);
}

TEST(CrashHooks, AnUnwritableLogLeavesLastFailureAndTheCallerGoesOn) {
  CrashLogFolder log;
  // A folder in place of the log file: the append cannot open it.
  std::filesystem::create_directory(log.path() / "crash.log");
  const auto rec = bridge::record_exception("js_api", std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_FALSE(rec.written);
  ASSERT_TRUE(bridge::last_failure().has_value());
  EXPECT_NE(bridge::last_failure()->find("crash.logへ書けませんでした（"), std::string::npos);
  // The path is set even when written is false, and the failure text names it.
  EXPECT_NE(bridge::last_failure()->find(rec.path->string()), std::string::npos);
  EXPECT_FALSE(bridge::record_text("js_error", "t\n").written);
}
