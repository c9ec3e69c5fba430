// The page's edit-operation table over a real session: its rows in the
// page's order, lookups by operation and by method, the answers for
// operations that are unknown or whose session method is not there, and
// arguments reaching the session methods by position.

#include "screens/editor/edit_ops.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_ops {
namespace {

TEST(EditOps, TheTableInThePagesOrder) {
  std::vector<std::string> ops;
  for (const EditOp& row : edit_ops()) ops.emplace_back(row.op);
  EXPECT_EQ(ops, (std::vector<std::string>{
                     "add_condition", "add_group", "remove", "set_column", "set_cmp", "set_text", "ungroup",
                     "set_transform", "set_range", "score_add_table", "score_remove_table", "score_switch_column",
                     "score_set_transform", "score_set_order", "score_band_add", "score_band_remove",
                     "score_band_move", "score_band_set_text", "score_set_values", "score_set_else",
                     "score_set_missing_zero", "score_set_threshold", "score_apply_preset", "race_remain",
                     "race_apply_remain", "priority_set"}));
  for (const EditOp& row : edit_ops()) {
    EXPECT_EQ(find_op(json(std::string(row.op))), &row);
    EXPECT_EQ(find_method(row.method), &row);
  }
  EXPECT_EQ(find_op(json(7)), nullptr);
  EXPECT_EQ(find_op(json("p_set")), nullptr);  // a method name is no page name
  EXPECT_EQ(find_method("priority_set"), nullptr);
  EXPECT_EQ(find_op(json("set_range"))->keys, (std::vector<std::string_view>{"nid", "cmp", "lo", "hi", "element"}));
}

TEST(EditOps, UnknownAndUnavailableOperationsAreRefused) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  edit_session::EditSession session;
  const ordered_json before = session.snapshot();
  for (const json& op : {json("no_such_op"), json(nullptr), json(3)}) {
    const ordered_json out = edit_op(session, op, json::object());
    EXPECT_EQ(out.dump(), ordered_json({{"ok", false},
                                        {"identifier", "BRIDGE_OP_UNKNOWN"},
                                        {"message", "BRIDGE_OP_UNKNOWN: " + quoted_literal(op)},
                                        {"hint", ""}})
                              .dump());
  }
  for (const EditOp& row : edit_ops()) {
    if (row.call != nullptr) continue;
    EXPECT_EQ(edit_op(session, json(std::string(row.op)), json::object())["identifier"], "BRIDGE_OP_UNKNOWN") << row.op;
  }
  EXPECT_EQ(session.snapshot(), before);
}

TEST(EditOps, ArgumentsReachTheSessionByPosition) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  edit_session::EditSession session;
  ASSERT_EQ(edit_op(session, "add_condition", json::object())["ok"], true);
  ASSERT_EQ(edit_op(session, "add_condition", {{"parent_id", nullptr}, {"element", "race_cond"}})["ok"], true);
  EXPECT_EQ(edit_op(session, "set_text", {{"nid", "c2"}, {"text", "3"}})["message"],
            "BRIDGE_OP_BAD_ARGS: 'set_text' に ('field') がありません");
  ordered_json out = edit_op(session, "set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "3"}});
  EXPECT_EQ(out["snapshot"]["nodes"][0]["texts"]["lo"], "3");
  EXPECT_EQ(out["snapshot"]["race"]["nodes"][0]["texts"]["lo"], "");
  out = edit_op(session, "set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "4"}, {"element", "race_cond"}});
  EXPECT_EQ(out["snapshot"]["race"]["nodes"][0]["texts"]["lo"], "4");
  out = edit_op(session, "set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "5"}, {"element", nullptr}});
  EXPECT_EQ(out["identifier"], "UI_BAD_ELEMENT");
  // A required argument left out fails inside the method: the caller folds it.
  EXPECT_THROW(edit_op(session, "remove", json::object()), common::ValueError);
  EXPECT_THROW(edit_op(session, "score_band_move", {{"tid", "t1"}, {"rid", "b1"}, {"delta", "up"}}), common::ValueError);
}

}  // namespace
}  // namespace trv::screens::edit_ops
