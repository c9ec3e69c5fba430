#pragma once
// The rule the editor tests build stage by stage: page operations and the
// session's own calls in tests/screens/editor/data/rule_scenario.json, each item
// with an optional "expect" of JSON pointers into its answer and their values
// (without one the answer must be ok).

#include <gtest/gtest.h>

#include <string>

#include "common/files.hpp"
#include "common/json.hpp"

namespace trv::testing {

inline common::json rule_scenario() {
  return common::parse_json(common::read_file(TRV_SOURCE_DIR "/tests/screens/editor/data/rule_scenario.json"));
}

inline void expect_scenario_answer(const common::json& item, const common::json& answer) {
  SCOPED_TRACE(item.dump());
  const common::json expect = item.value("expect", common::json{{"/ok", true}});
  for (const auto& [pointer, value] : expect.items()) {
    const common::json::json_pointer at(pointer);
    ASSERT_TRUE(answer.contains(at)) << pointer << " in " << answer.dump().substr(0, 2000);
    EXPECT_EQ(answer.at(at), value) << pointer;
  }
}

}  // namespace trv::testing
