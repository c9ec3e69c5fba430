// A rule built stage by stage through the page's edit-operation dispatcher
// (race conditions, a filter group with a z-score on a smaller-better column,
// a rank table with its preset bands, a bool table, a category switch that
// needs confirmation, a quinella with its derived fields), compiled, saved,
// and reopened after a new rule with the same hash and the same editor
// record (the rows of the OR group in their canonical order).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "screens/editor/edit_ops.hpp"
#include "screens/editor/edit_session.hpp"
#include "tests/screens/editor/rule_scenario.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_session {
namespace {

// The answer of one item: the session's own calls directly, page operations
// through the dispatcher.
json answer(EditSession& session, const json& item) {
  const std::string op = item.at("op");
  const json args = item.value("args", json::object());
  ordered_json out;
  if (op == "new") {
    session.new_rule();
    out = {{"ok", true}};
  } else if (op == "compile") {
    out = session.compile_check();
  } else if (op == "save") {
    out = session.save(args.at("name").get<std::string>());
  } else {
    return json::parse(edit_ops::edit_op(session, op, args).dump());
  }
  out["snapshot"] = session.snapshot();
  return json::parse(out.dump());
}

TEST(RuleScenario, BuiltThroughTheDispatcherSavedAndReopened) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  EditSession session;
  json saved;
  for (const json& item : testing::rule_scenario()) {
    const json out = answer(session, item);
    testing::expect_scenario_answer(item, out);
    if (item["op"] == "save") saved = out;
  }
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string hash = saved["rule_hash16"];
  EXPECT_EQ(saved["snapshot"]["rule_hash16"], hash);

  session.new_rule();
  EXPECT_EQ(session.snapshot()["rule_hash16"], nullptr);
  session.open_path(saved["path"].get<std::string>());
  EXPECT_EQ(session.compile_check()["rule_hash16"], hash);
  // The same editor record, but for the canonical order of the rows inside the OR group.
  const json reopened = json::parse(session.snapshot().dump());
  for (const char* section : {"race", "score", "priority", "summary", "rule_name", "dirty"}) {
    EXPECT_EQ(reopened[section], saved["snapshot"][section]) << section;
  }
  const auto rows = [](json nodes) {
    for (json& n : nodes) n.erase("nid");
    std::sort(nodes.begin(), nodes.end());
    return nodes;
  };
  EXPECT_EQ(rows(reopened["nodes"]), rows(saved["snapshot"]["nodes"]));
}

}  // namespace
}  // namespace trv::screens::edit_session
