// The page API's refusal: every form it takes, written as the page receives
// it (one line, keys in written order).

#include "screens/shared/refusal.hpp"

#include <gtest/gtest.h>

#include "screens/shared/builder_core.hpp"

using trv::common::ordered_json;
using trv::screens::Refusal;

namespace {

std::string written(const ordered_json& answer) {
  trv::common::WriteOptions options;
  options.sort_keys = false;
  return trv::common::write_json(answer, options);
}

}  // namespace

TEST(Refusal, EachFormKeepsItsMembersInOrder) {
  const std::string hint = trv::screens::builder_core::explain_identifier("CLI_FILE_NOT_FOUND");
  ASSERT_FALSE(hint.empty());
  const struct {
    const char* name;
    ordered_json answer;
    std::string want;
  } cases[] = {
      {"identifier only", Refusal("BRIDGE_OP_BAD_ARGS"), R"({"ok":false,"identifier":"BRIDGE_OP_BAD_ARGS"})"},
      {"empty message", Refusal("X", ""), R"({"ok":false,"identifier":"X","message":""})"},
      {"hint of the lookup", Refusal("CLI_FILE_NOT_FOUND", "m").with_hint(),
       R"({"ok":false,"identifier":"CLI_FILE_NOT_FOUND","message":"m","hint":")" + hint + R"("})"},
      {"no hint known", Refusal("BRIDGE_OP_UNKNOWN", "m").with_hint(),
       R"({"ok":false,"identifier":"BRIDGE_OP_UNKNOWN","message":"m","hint":""})"},
      {"stage first, text last", Refusal("X", "m").with_text("t").at_stage("compile"),
       R"({"ok":false,"stage":"compile","identifier":"X","message":"m","text":"t"})"},
      {"every member, extras in the order added",
       Refusal("BRIDGE_OP_UNKNOWN", "m").with("lines", {3, 7}).with_text("t").with("detail", "d").with_hint().at_stage("s"),
       R"({"ok":false,"stage":"s","identifier":"BRIDGE_OP_UNKNOWN","message":"m","hint":"","text":"t",)"
       R"("lines":[3,7],"detail":"d"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.answer), c.want) << c.name;
}
