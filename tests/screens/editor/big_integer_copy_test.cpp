// A rule id that is an integer past 64 bits comes back from a save as the
// same integer (a copy through dump() and parse() turned it into an object).

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/editor/edit_session.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_session {
namespace {

namespace fs = std::filesystem;

TEST(BigIntegers, SavedRuleIdIsTheSameInteger) {
  for (const char* value : {"123456789012345678901234567890", "-123456789012345678901234567890",
                            R"([{"n":[1,123456789012345678901234567890]}])"}) {
    SCOPED_TRACE(value);
    testing::TempDir dir;
    testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
    EditSession s;
    const ordered_json first = s.save("n");
    ASSERT_TRUE(first["ok"]) << common::canonical_json(first);
    const fs::path path = first["path"].get<std::string>();
    json doc = engine::load_rule(path);
    fs::remove(path);
    doc["rule_id"] = common::parse_json(value);
    ASSERT_TRUE(s.open_document(doc));
    const ordered_json answer = s.save();
    ASSERT_TRUE(answer["ok"]) << common::canonical_json(answer);
    EXPECT_EQ(common::canonical_json(answer["rule_id"]), value);
  }
}

}  // namespace
}  // namespace trv::screens::edit_session
