// The page's edit-operation table over a real session: one row per name,
// each with its call; the one argument reader under both rules of the
// page's tables; the answers for unknown operations; and arguments reaching
// the session methods by key.

#include "screens/editor/edit_ops.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/errors.hpp"

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::screens::edit_ops {
namespace {

using op_table::Gaps;
using op_table::Key;

TEST(EditOps, OneRowPerNameEachWithItsCall) {
  std::set<std::string_view> names;
  for (const EditOp& row : edit_table().rows) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_NE(row.handler, nullptr) << row.name;
    EXPECT_EQ(find_op(json(std::string(row.name))), &row);
  }
  EXPECT_EQ(edit_table().gaps, Gaps::positional);
  EXPECT_EQ(find_op(json(7)), nullptr);
  EXPECT_EQ(find_op(json("f_set_text")), nullptr);  // a method name is no page name
}

// The same keys read under each rule: what is missing, and what each key reads.
TEST(EditOps, TheArgumentReaderUnderEachRule) {
  const std::vector<Key> keys = {"nid", "field", {"text", "t0"}, {"element", "filter"}};
  struct Case {
    Gaps gaps;
    const char* given;
    const char* missing;
    const char* values;  // per key, "!" where the read fails
  } cases[] = {
      {Gaps::positional, R"({})", "[]", R"(["!","!","t0","filter"])"},
      {Gaps::positional, R"({"nid":"n1","field":"lo"})", "[]", R"(["n1","lo","t0","filter"])"},
      {Gaps::positional, R"({"nid":"n1","text":"3"})", R"(["field"])", ""},
      {Gaps::positional, R"({"nid":"n1","field":"lo","element":"race_cond"})", R"(["text"])", ""},
      {Gaps::positional, R"({"element":null})", R"(["nid","field","text"])", ""},
      {Gaps::positional, R"({"nid":null,"field":null})", "[]", R"([null,null,"t0","filter"])"},
      {Gaps::positional, R"({"nid":"n1","other":1})", "[]", R"(["n1","!","t0","filter"])"},
      {Gaps::positional, R"("not an object")", "[]", R"(["!","!","t0","filter"])"},
      {Gaps::fill, R"({})", R"(["nid","field"])", ""},
      {Gaps::fill, R"({"field":"lo","element":null})", R"(["nid"])", ""},
      {Gaps::fill, R"({"nid":"n1","field":"lo","element":"race_cond"})", "[]", R"(["n1","lo","t0","race_cond"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const json given = json::parse(c.given);
    const Args args = Args(keys, given, c.gaps).named("f_set_text");
    EXPECT_EQ(json(args.missing()), json::parse(c.missing));
    if (!args.missing().empty()) continue;
    json values = json::array();
    for (const Key& key : keys) {
      try {
        values.push_back(args.value(key.name));
      } catch (const common::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "f_set_text: missing argument " + std::string(key.name));
        values.push_back("!");
      }
    }
    EXPECT_EQ(values, json::parse(c.values));
  }
}

TEST(EditOps, UnknownOperationsAreRefused) {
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
  EXPECT_EQ(session.snapshot(), before);
}

TEST(EditOps, ArgumentsReachTheSessionByKey) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  edit_session::EditSession session;
  ASSERT_EQ(edit_op(session, "add_condition", json::object())["ok"], true);
  ASSERT_EQ(edit_op(session, "add_condition", {{"parent_id", nullptr}, {"element", "race_cond"}})["ok"], true);
  EXPECT_EQ(edit_op(session, "set_text", {{"nid", "c2"}, {"text", "3"}})["message"],
            "BRIDGE_OP_BAD_ARGS: 'set_text' に ['field'] がありません");
  ordered_json out = edit_op(session, "set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "3"}});
  EXPECT_EQ(out["snapshot"]["nodes"][0]["texts"]["lo"], "3");
  EXPECT_EQ(out["snapshot"]["race"]["nodes"][0]["texts"]["lo"], "");
  out = edit_op(session, "set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "4"}, {"element", "race_cond"}});
  EXPECT_EQ(out["snapshot"]["race"]["nodes"][0]["texts"]["lo"], "4");
  out = edit_op(session, "set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "5"}, {"element", nullptr}});
  EXPECT_EQ(out["identifier"], "UI_BAD_ELEMENT");
  // A required argument left out fails inside the method: the caller folds it.
  const auto failure = [&](const char* op, const json& args) {
    try {
      edit_op(session, op, args);
    } catch (const common::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure("remove", json::object()), "f_remove: missing argument nid");
  EXPECT_EQ(failure("score_band_move", {{"tid", "t1"}, {"rid", "b1"}, {"delta", "up"}}),
            R"(s_band_move: delta is no integer: "up")");
}

}  // namespace
}  // namespace trv::screens::edit_ops
