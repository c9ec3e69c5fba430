// The page's edit-operation table over a real session: one row per name,
// each with its call; the one argument reader under both rules of the
// page's tables; the answers for unknown operations and for arguments left
// out or of the wrong shape; and arguments reaching the session methods by
// key.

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
using op_table::Shape;

// Drives the editor's operations as named calls with JSON arguments, first the table and the Args
// reader by themselves, then edit_op over a real EditSession. Args sorts a call's keys into
// missing and malformed ones, and its values are read only when both lists are empty. A refused
// call comes back as an answer with ok false, an identifier and a message, not as an exception.
// Tests with a session point TRV_GUI_WORKDIR at a temporary folder before they construct it, and
// compare snapshots to show that a refusal changed nothing.
TEST(EditOps, OneRowPerNameEachWithItsCall) {
  std::set<std::string_view> names;
  for (const EditOp& row : edit_table().rows) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_NE(row.handler, nullptr) << row.name;
    // The lookup must give the address of this very row, so edit_table() has to hand out the same
    // table on every call.
    EXPECT_EQ(find_op(json(std::string(row.name))), &row);
  }
  EXPECT_EQ(edit_table().gaps, Gaps::positional);
  // An operation that is no string finds no row; it does not throw.
  EXPECT_EQ(find_op(json(7)), nullptr);
  EXPECT_EQ(find_op(json("f_set_text")), nullptr);  // a method name is no page name
}

// The same keys read under each rule: what is missing, what is of the wrong
// shape, and what each key reads.
TEST(EditOps, TheArgumentReaderUnderEachRule) {
  // Four kinds of key: required text, required of whatever shape, and two with a default, "t0" and
  // "filter".
  const std::vector<Key> keys = {{"nid", Shape::text}, "field", {"text", "t0"}, {"element", "filter"}};
  struct Case {
    // Under positional, a default holds only behind the last key given. With nid, field and
    // element given, text is reported missing in spite of its "t0"; under fill the same object
    // reads "t0" for it.
    Gaps gaps;
    const char* given;
    const char* missing;
    // A null counts as given: for nid it is malformed, not missing, while for field, which has no
    // shape set, it is read as null.
    const char* malformed;
    const char* values;  // per key
  } cases[] = {
      {Gaps::positional, R"({})", R"(["nid","field"])", "[]", ""},
      {Gaps::positional, R"({"nid":"n1","field":"lo"})", "[]", "[]", R"(["n1","lo","t0","filter"])"},
      {Gaps::positional, R"({"nid":"n1","text":"3"})", R"(["field"])", "[]", ""},
      {Gaps::positional, R"({"nid":"n1","field":"lo","element":"race_cond"})", R"(["text"])", "[]", ""},
      {Gaps::positional, R"({"element":null})", R"(["nid","field","text"])", "[]", ""},
      {Gaps::positional, R"({"nid":"n1","field":null})", "[]", "[]", R"(["n1",null,"t0","filter"])"},
      {Gaps::positional, R"({"nid":null,"field":"lo"})", "[]", R"(["nid"])", ""},
      {Gaps::positional, R"({"nid":["n1"],"field":"lo"})", "[]", R"(["nid"])", ""},
      {Gaps::positional, R"({"nid":"n1","other":1})", R"(["field"])", "[]", ""},
      {Gaps::positional, R"("not an object")", R"(["nid","field"])", "[]", ""},
      {Gaps::fill, R"({})", R"(["nid","field"])", "[]", ""},
      {Gaps::fill, R"({"field":"lo","element":null})", R"(["nid"])", "[]", ""},
      {Gaps::fill, R"({"nid":7,"field":"lo"})", "[]", R"(["nid"])", ""},
      {Gaps::fill, R"({"nid":"n1","field":"lo","element":"race_cond"})", "[]", "[]", R"(["n1","lo","t0","race_cond"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const json given = json::parse(c.given);
    const Args args = Args(keys, given, c.gaps).named("f_set_text");
    EXPECT_EQ(json(args.missing()), json::parse(c.missing));
    EXPECT_EQ(json(args.malformed()), json::parse(c.malformed));
    // Rows that expect a refusal have an empty values column, which json::parse below would throw
    // on.
    if (!args.missing().empty() || !args.malformed().empty()) continue;
    json values = json::array();
    for (const Key& key : keys) values.push_back(args.value(key.name));
    EXPECT_EQ(values, json::parse(c.values));
  }
}

// What each shape takes; a key's default is not checked.
TEST(EditOps, ShapesOfArguments) {
  // An integer must fit a signed 64-bit number: 9223372036854775807 is the largest taken, while
  // 18446744073709551615, which JSON can hold as unsigned, is refused. Neither true nor 1.5 passes
  // as an integer.
  struct Case {
    Shape shape;
    const char* takes;
    const char* refuses;
  } cases[] = {
      {Shape::any, R"([null, true, 1, "a", [], {}])", "[]"},
      {Shape::text, R"(["", "a"])", R"([null, true, 1, 1.5, ["a"], {}])"},
      {Shape::text_or_null, R"([null, "a"])", R"([false, 0, [], {"a": 1}])"},
      {Shape::integer, R"([0, -3, 9223372036854775807])", R"([null, true, 1.5, "1", 18446744073709551615, []])"},
      {Shape::list, R"([[], ["a", 1]])", R"([null, "a", {}, 3])"},
  };
  // Each value is given alone under "k", so a refusal must name exactly that key. The empty
  // refuses list of Shape::any simply gives no rounds.
  for (const Case& c : cases) {
    const std::vector<Key> keys = {{"k", c.shape}};
    for (const json& value : json::parse(c.takes)) {
      EXPECT_TRUE(Args(keys, {{"k", value}}, Gaps::fill).malformed().empty()) << value.dump();
    }
    for (const json& value : json::parse(c.refuses)) {
      EXPECT_EQ(Args(keys, {{"k", value}}, Gaps::fill).malformed(), std::vector<std::string>{"k"}) << value.dump();
    }
  }
  // The default is a JSON null, which would be refused as text if a caller gave it.
  const std::vector<Key> defaulted = {{"k", Shape::text, nullptr}};
  EXPECT_TRUE(Args(defaulted, json::object(), Gaps::fill).malformed().empty());
  EXPECT_TRUE(Args(defaulted, json::object(), Gaps::fill).value("k").is_null());
}

TEST(EditOps, UnknownOperationsAreRefused) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  edit_session::EditSession session;
  const ordered_json before = session.snapshot();
  for (const json& op : {json("no_such_op"), json(nullptr), json(3)}) {
    const ordered_json out = edit_op(session, op, json::object());
    // Comparing the dumps fixes the order of the keys as well as their values.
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
  // The two trees number their nodes separately: the first condition is "c2" in both, so only
  // element tells which one a call means.
  ASSERT_EQ(edit_op(session, "add_condition", {{"parent_id", nullptr}, {"element", "race_cond"}})["ok"], true);
  EXPECT_EQ(edit_op(session, "set_text", {{"nid", "c2"}, {"text", "3"}})["message"],
            "BRIDGE_OP_BAD_ARGS: 'set_text' に ['field'] がありません");
  ordered_json out = edit_op(session, "set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "3"}});
  EXPECT_EQ(out["snapshot"]["nodes"][0]["texts"]["lo"], "3");
  // Without element the call went to the filter tree, and the race tree's own "c2" is untouched.
  EXPECT_EQ(out["snapshot"]["race"]["nodes"][0]["texts"]["lo"], "");
  out = edit_op(session, "set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "4"}, {"element", "race_cond"}});
  EXPECT_EQ(out["snapshot"]["race"]["nodes"][0]["texts"]["lo"], "4");
  // A null given for element is not replaced by the default "filter". It passes the argument check
  // and is refused by the session itself, hence the UI_ identifier.
  out = edit_op(session, "set_text", {{"nid", "c2"}, {"field", "lo"}, {"text", "5"}, {"element", nullptr}});
  EXPECT_EQ(out["identifier"], "UI_BAD_ELEMENT");
}

// Arguments left out or of the wrong shape are refused before the session
// is called, naming the keys; the session is unchanged.
TEST(EditOps, MalformedArgumentsAreRefusedWithTheirKeys) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  edit_session::EditSession session;
  // The session gets a condition and a score table first, so that an operation wrongly let through
  // would have something to change.
  ASSERT_EQ(edit_op(session, "add_condition", json::object())["ok"], true);
  ASSERT_EQ(edit_op(session, "score_add_table", {{"col", "tansho_odds_x10"}})["ok"], true);
  const ordered_json before = session.snapshot();
  const std::string head = "BRIDGE_OP_BAD_ARGS: ";
  struct Case {
    const char* op;
    json args;
    std::string message;
  };
  // The first three rows leave a key out, and the message lists the missing names. The others give
  // a value of the wrong shape, and the message adds the shape wanted for each bad key: rid 1 and
  // delta "up" are both named in one answer.
  const std::vector<Case> cases = {
      {"move", {{"nid", "c2"}}, head + "'move' に ['delta'] がありません"},
      {"remove", json::object(), head + "'remove' に ['nid'] がありません"},
      {"score_band_move", {{"tid", "t1"}, {"rid", "b1"}}, head + "'score_band_move' に ['delta'] がありません"},
      {"set_text", {{"nid", json::array({"c2"})}, {"field", "lo"}, {"text", "1"}},
       head + "'set_text' の ['nid'] の形が違います（nid＝テキスト）"},
      {"remove", {{"nid", nullptr}}, head + "'remove' の ['nid'] の形が違います（nid＝テキスト）"},
      {"score_set_values", {{"tid", "t1"}, {"rid", "s1"}, {"values", "abc"}},
       head + "'score_set_values' の ['values'] の形が違います（values＝リスト）"},
      {"score_band_move", {{"tid", "t1"}, {"rid", 1}, {"delta", "up"}},
       head + "'score_band_move' の ['rid', 'delta'] の形が違います（rid＝テキスト、delta＝整数）"},
      {"add_condition", {{"parent_id", json::array()}}, head + "'add_condition' の ['parent_id'] の形が違います（parent_id＝テキストかnull）"},
  };
  for (const Case& c : cases) {
    const ordered_json out = edit_op(session, c.op, c.args);
    EXPECT_EQ(out.dump(), ordered_json({{"ok", false}, {"identifier", "BRIDGE_OP_BAD_ARGS"}, {"message", c.message}, {"hint", ""}})
                              .dump())
        << c.op << " " << c.args.dump();
  }
  EXPECT_EQ(session.snapshot(), before);
}

}  // namespace
}  // namespace trv::screens::edit_ops
