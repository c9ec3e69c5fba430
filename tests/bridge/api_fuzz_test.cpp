// Damaged page messages through the page API's reader into a real editing
// session, one after another as the page sends them: every message answers
// with one JSON object, a result ({ok true}) or a refusal ({ok false,
// identifier, message}), arguments left out or of the wrong shape included;
// the one failure that is no refusal is a node id that the session's trees
// do not hold, folded and recorded in the crash log. None crashes, hangs or
// trips a sanitizer.
//
// Seeds: the editing scenario of the editor tests as page messages, and the
// messages of the other page operations.

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/api.hpp"
#include "common/files.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/fuzz.hpp"

namespace bridge = trv::bridge;
namespace fuzz = trv::testing::fuzz;
using trv::common::json;

namespace {

std::vector<json> seeds() {
  std::vector<json> out = {
      {{"op", "edit_snapshot"}},
      {{"op", "edit_new"}, {"args", json::object()}},
      {{"op", "set_mask"}, {"args", {{"flag", true}}}},
      {{"op", "set_mask"}, {"args", {{"flag", 0}}}},
      {{"op", "js_crash"}, {"args", {{"payload", {{"kind", "js_error"}, {"message", "x"}, {"source", "app.js"},
                                                  {"lineno", 3}, {"colno", 7}, {"stack", "at f"}}}}}},
  };
  const json scenario = trv::common::parse_json(
      trv::common::read_file(TRV_SOURCE_DIR "/tests/screens/editor/data/rule_scenario.json"));
  for (const json& item : scenario) {
    if (item["op"] == "new") {
      out.push_back({{"op", "edit_new"}});
    } else {
      out.push_back({{"op", "edit_op"}, {"args", {{"op", item["op"]}, {"args", item.value("args", json::object())}}}});
    }
  }
  return out;
}

TEST(PageMessageFuzz, DamagedMessagesAnswerWithAResultOrARefusal) {
  const trv::testing::CrashLogFolder log;
  bridge::Api api;
  const std::vector<json> messages = seeds();
  fuzz::Mutator m;
  fuzz::Tally tally;
  std::size_t refused = 0, results = 0, folded = 0;
  // Each answer carries a fresh snapshot of the session: fifteen hundred.
  for (std::size_t n = 0; n < 1500; ++n) {
    // Now and then the scenario's own message, so that the session reaches
    // the states that the damaged ones then meet.
    const json& a = messages[n % 4 ? m.below(messages.size()) : n / 4 % messages.size()];
    const json& b = m.pick(messages);
    const std::string text = n % 4 == 0 ? fuzz::write(a) : n % 4 == 1 ? m.bytes(fuzz::write(a), fuzz::write(b))
                                                                      : m.json_text(a, b);
    fuzz::run_case<>(tally, text, [&] {
      const std::string answer_text = bridge::handle_page_message(api, text);
      ASSERT_TRUE(json::accept(answer_text)) << answer_text;
      // A result carries the whole snapshot: its head is enough.
      if (answer_text.size() > 4096) {
        ASSERT_TRUE(answer_text.starts_with(R"({"ok":true,)")) << answer_text.substr(0, 200);
        ++results;
        return;
      }
      const json answer = trv::common::parse_json(answer_text);
      ASSERT_TRUE(answer.is_object()) << answer_text;
      const json& ok = trv::common::member(answer, "ok");
      ASSERT_TRUE(ok.is_boolean()) << answer_text;
      // The failure that is no refusal, folded and recorded as the page API
      // promises: a node id that no tree holds.
      if (answer.contains("kind")) {
        const std::string detail = trv::common::member(answer, "detail").get<std::string>();
        ASSERT_TRUE(trv::common::member(answer, "kind") == "KeyError" && detail.starts_with("condition tree: "))
            << answer_text << "\nmessage: " << fuzz::shown(text);
        ++folded;
        return;
      }
      if (ok == false) {
        ASSERT_TRUE(trv::common::member(answer, "identifier").is_string()) << answer_text;
        ASSERT_TRUE(trv::common::member(answer, "message").is_string()) << answer_text;
        ++refused;
      } else {
        ++results;
      }
    });
  }
  EXPECT_GT(refused, 300u);
  EXPECT_GT(results, 300u);
  const std::vector<std::string> kinds = log.kinds();
  EXPECT_EQ(static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "js_api")), folded);
}

}  // namespace
