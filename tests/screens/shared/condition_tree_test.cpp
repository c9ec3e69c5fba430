// Column choices, transforms seen in display units, and the condition tree:
// ids, grouping and nesting refusals (each leaving the tree as it was),
// validation findings and the element handed to the compiler.

#include "screens/shared/condition_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "tests/screens/editor/refusal.hpp"

namespace bc = trv::screens::builder_core;
using trv::common::json;
using trv::common::parse_json;

using trv::testing::refusal;

namespace {

// Keeps the order of the choices, so a test can also check which column comes first.
std::vector<std::string> names(const std::vector<bc::ColumnChoice>& choices) {
  std::vector<std::string> out;
  for (const auto& c : choices) out.push_back(c.name);
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }


// Flattens findings into one line that fixes their order, number and severity at once. A warning
// on g2 reads "g2:UI_EMPTY_GROUP(warn)", two findings on one row read "c2:UI_BAD_VALUE
// c2:UI_BAD_VALUE", a finding without a node id starts with "-", and no findings give the empty
// string.
std::string codes(const std::vector<bc::Issue>& issues) {
  std::string out;
  for (const auto& i : issues) {
    out += (out.empty() ? "" : " ") + i.nid.value_or("-") + ":" + i.code + (i.severity == "warn" ? "(warn)" : "");
  }
  return out;
}

}  // namespace

// Neither list contains the other: headcount_at_sale is offered for race conditions but not for
// filters, and tansho_odds_x10 the other way round. A change to one element's columns therefore
// has to be checked against both.
TEST(ColumnChoices, OfferExactlyWhatTheCompilerAcceptsPerElement) {
  const auto meta = trv::engine::load();
  const auto race = names(bc::available_columns("race_cond", &meta));
  const auto filter = names(bc::available_columns("filter", &meta));
  const auto score = names(bc::available_columns("score", &meta));
  EXPECT_FALSE(has(race, "prev_finish_pos"));
  EXPECT_FALSE(has(race, "umaban"));
  EXPECT_FALSE(has(race, "tansho_odds_x10"));
  EXPECT_TRUE(has(race, "distance"));
  EXPECT_TRUE(has(race, "headcount_at_sale"));
  EXPECT_TRUE(has(race, "baba_code"));
  EXPECT_FALSE(has(filter, "headcount_at_sale"));
  EXPECT_TRUE(has(filter, "tansho_odds_x10"));
  EXPECT_TRUE(has(filter, "index_x1000"));
  EXPECT_EQ(filter.front(), "date");  // catalogue order
  // Oracle: every offered race column compiles as a race condition.
  for (const std::string& col : race) {
    // The other elements stay fixed, so the race condition is the only part that differs from one
    // compile to the next.
    const json rule{{"rule_format", 1},
                    {"elements", parse_json(R"({"rank":{"form":"top_n","n_top":1,"key":{"kind":"score"}},
                      "construction":{"bet_type":"tansho","construction":"point","U":1},
                      "allocation":{"mode":"equal","B":100}})")}};
    json r = rule;
    // The extra braces make items an array holding one condition object. The value is null for
    // every column because only the column's admission is under test.
    r["elements"]["race_cond"] = {{"op", "and"}, {"items", {{{"col", col}, {"cmp", "eq"}, {"value", nullptr}}}}};
    try {
      trv::engine::compile_rule(r, {}, &meta);
    } catch (const trv::engine::RuleReject& e) {
      // A rejection for some other reason is tolerated, because a null value need not suit each
      // column. Only these three codes would mean that the column itself should not have been
      // offered.
      EXPECT_NE(e.identifier(), "REJECT_ELEMENT_SCOPE") << col;
      EXPECT_NE(e.identifier(), "REJECT_ASOF_SCOPE") << col;
      EXPECT_NE(e.identifier(), "REJECT_UNREGISTERED_COLUMN") << col;
    }
  }
  // Holds score and filter to the same number of columns; the names are not compared.
  EXPECT_EQ(score.size(), filter.size());
}

TEST(ColumnChoices, LabelsUnitsHintsAndSuggestions) {
  const auto meta = trv::engine::load();
  const auto choices = bc::available_columns("filter", &meta);
  const auto find = [&](const std::string& name) {
    // The iterator is dereferenced without a check for the end, so a name passed here must be
    // among the filter columns. The choice is returned as a copy.
    return *std::find_if(choices.begin(), choices.end(), [&](const auto& c) { return c.name == name; });
  };
  const auto odds = find("tansho_odds_x10");
  EXPECT_EQ(odds.label, "単勝オッズ（倍）");
  // Stored values are whole numbers in tenths: with a scale of 10 and one decimal, 50 in storage
  // is shown as 5.0.
  EXPECT_EQ(odds.unit_scale, 10);
  EXPECT_EQ(odds.decimals, 1);
  EXPECT_EQ(odds.hint(), "倍");
  EXPECT_EQ(odds.example(), "5.0倍");
  const auto index = find("index_x1000");
  EXPECT_EQ(index.label, "外部指数");
  // Without a unit to name, the hint states the number of decimals instead, and the example is
  // written with that many.
  EXPECT_EQ(index.hint(), "小数3桁");
  EXPECT_EQ(index.example(), "5.000");
  EXPECT_TRUE(index.needs_index_meta);
  const auto finish = find("prev_finish_pos");
  // With neither a unit nor decimals there is nothing to hint at, and the example is a bare
  // integer.
  EXPECT_EQ(finish.hint(), "");
  EXPECT_EQ(finish.example(), "5");
  EXPECT_EQ(find("sex").suggest, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(find("is_stable_change_first").suggest, (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(bc::VALUE_SUGGEST.find("class_code")->front(), "701");
  // The lookup returns a pointer, null for a column without suggestions, so callers must test it
  // before reading the list.
  EXPECT_EQ(bc::VALUE_SUGGEST.find("distance"), nullptr);
}

TEST(Transforms, NormalizeTableOfCases) {
  // The second text is either the normalized JSON or the full refusal. The rows also fix the order
  // of checks: a rank with a bad order and an unknown key is refused for the order first. Unknown
  // keys are listed sorted, so x and a come out as ['a', 'x'], and keys in the output are sorted
  // too, which puts direction before kind.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"null", "null"},
      {R"({"kind":"rank","order":"asc"})", R"({"kind":"rank","order":"asc"})"},
      {R"({"kind":"zscore"})", R"({"kind":"zscore"})"},
      {R"({"kind":"zscore","direction":"larger_better"})", R"({"direction":"larger_better","kind":"zscore"})"},
      {R"("rank")", "UI_BAD_FIELD: 変換の指定が辞書ではありません: 'rank'"},
      {R"({"kind":"rank"})", "UI_BAD_FIELD: 順位変換の向きが未知です: None（desc／asc）"},
      {R"({"kind":"rank","order":"up","x":1})", "UI_BAD_FIELD: 順位変換の向きが未知です: 'up'（desc／asc）"},
      {R"({"kind":"rank","order":"desc","x":1,"a":2})", "UI_BAD_FIELD: 変換に未知のキー: ['a', 'x']"},
      {R"({"kind":"zscore","order":"desc"})",
       "UI_BAD_FIELD: 偏差値変換に未知のキー: ['order']（偏差値変換に置けるのは向き＝direction だけです）"},
      {R"({"kind":"zscore","direction":"up"})",
       "UI_BAD_FIELD: 偏差値変換の向きが未知です: 'up'（larger_better／smaller_better）"},
      {R"({"kind":"log"})", "UI_BAD_FIELD: 未知の変換: 'log'"},
  };
  for (const auto& [input, expected] : cases) {
    std::string got;
    try {
      // Result and refusal land in the same string, so a case that is accepted where a refusal was
      // expected, or the reverse, fails with both texts visible.
      got = bc::normalize_transform(parse_json(input)).dump();
    } catch (const bc::UIReject& e) {
      got = e.what();
    }
    EXPECT_EQ(got, expected) << input;
  }
}

TEST(Transforms, ChoiceSeenThroughATransformKeepsNameAndLabel) {
  const auto meta = trv::engine::load();
  const auto odds = bc::make_column_choice(*meta.by_logical("tansho_odds_x10"));
  const auto rank = bc::choice_for_bands(&odds, parse_json(R"({"kind":"rank","order":"asc"})"));
  EXPECT_EQ(rank->label, odds.label);
  // A rank is a whole position, so the column's own scale of 10 gives way to 1 and the example
  // loses its decimal.
  EXPECT_EQ(rank->unit_scale, 1);
  EXPECT_EQ(rank->example(), "5位");
  const auto z = bc::choice_for_bands(&odds, parse_json(R"({"kind":"zscore"})"));
  // The deviation score brings its own scale of 10 and one decimal. This column has the same
  // scale, so the independence shows only in the transform_unit_scale check below, where a column
  // scale of 1 still gives 10.
  EXPECT_EQ(z->unit_scale, 10);
  EXPECT_EQ(z->decimals, 1);
  EXPECT_EQ(z->hint(), "偏差値pt");
  EXPECT_EQ(z->example(), "5.0偏差値pt");
  EXPECT_EQ(z->transform, parse_json(R"({"kind":"zscore"})"));
  // Null and an empty object both count as no transform and leave the column's scale in force.
  EXPECT_EQ(bc::choice_for_bands(&odds, nullptr)->unit_scale, 10);
  EXPECT_EQ(bc::choice_for_bands(&odds, json::object())->unit_scale, 10);
  // Without a column there is nothing to transform, so the result is empty even though the
  // transform is valid.
  EXPECT_FALSE(bc::choice_for_bands(nullptr, parse_json(R"({"kind":"zscore"})")));
  // The constructor insists on a real transform, so code that may hold none has to go through
  // choice_for_bands.
  EXPECT_EQ(refusal([&] { bc::TransformedChoice(odds, nullptr); }), "UI_BAD_FIELD: 変換なしの列に擬似列は要りません");
  EXPECT_EQ(bc::transform_unit_scale(nullptr, 10), 10);
  // With no transform the column's scale passes through, and a missing one counts as 1, which
  // leaves values unscaled.
  EXPECT_EQ(bc::transform_unit_scale(nullptr, std::nullopt), 1);
  EXPECT_EQ(bc::transform_unit_scale(parse_json(R"({"kind":"rank","order":"asc"})"), 10), 1);
  EXPECT_EQ(bc::transform_unit_scale(parse_json(R"({"kind":"zscore"})"), 1), 10);
  EXPECT_EQ(refusal([] { bc::transform_unit_scale(parse_json(R"({"kind":"log"})"), 1); }),
            "UI_BAD_FIELD: 未知の変換: 'log'");
}

TEST(ConditionTree, IdsComeFromOneCounterAndAreNeverReused) {
  bc::ConditionTree t;
  EXPECT_EQ(t.root_id(), "g1");
  // The root has already taken number 1. Rows and groups draw from the same counter, and the
  // letter only tells the kind.
  EXPECT_EQ(t.add_condition(), "c2");
  EXPECT_EQ(t.add_group(), "g3");
  t.remove("c2");
  // Removing c2 does not free its number, so an id held from before a removal can never point at a
  // different node.
  EXPECT_EQ(t.add_condition(), "c4");
  EXPECT_EQ(t.items_of("g1"), (std::vector<std::string>{"g3", "c4"}));
  // Defaults: the preferred column and the type's first comparison; an OR group.
  EXPECT_EQ(std::get<bc::CondRow>(t.node("c4")).col, "prev_finish_pos");
  EXPECT_EQ(std::get<bc::CondRow>(t.node("c4")).cmp, "between");
  EXPECT_EQ(std::get<bc::Group>(t.node("g3")).op, "or");
  bc::ConditionTree race("race_cond");
  EXPECT_EQ(race.default_column(), "distance");
  // A column that is not offered still makes a row, typed numeric; an
  // unknown comparison falls back to the first allowed one.
  const auto c = t.add_condition(std::nullopt, "nope", "in");
  EXPECT_EQ(std::get<bc::CondRow>(t.node(c)).col_type, "numeric");
  EXPECT_EQ(std::get<bc::CondRow>(t.node(c)).cmp, "in");
  const auto d = t.add_condition("g3", "sex", "between", 0);
  // The type of sex does not allow between, so the row gets that type's first comparison instead
  // of being refused.
  EXPECT_EQ(std::get<bc::CondRow>(t.node(d)).cmp, "eq");
  // Depth counts the root as 1, so a row inside a nested group is at 3, the deepest level the
  // nesting limit permits.
  EXPECT_EQ(t.depth(d), 3);
  EXPECT_EQ(t.depth("g3"), 2);
  EXPECT_EQ(t.parent_of(d), "g3");
  EXPECT_EQ(t.parent_of("g1"), std::nullopt);
  // The display order lists a group before its own children and leaves out the root; conditions()
  // is the same walk without the groups.
  EXPECT_EQ(t.flat_order(), (std::vector<std::string>{"g3", d, "c4", c}));
  EXPECT_EQ(t.conditions(), (std::vector<std::string>{d, "c4", c}));
  EXPECT_THROW(t.node("c99"), trv::common::KeyError);
}

TEST(ConditionTree, RefusalsChangeNothing) {
  // Root: a, b, G(x, y).
  bc::ConditionTree t;
  const auto a = t.add_condition();
  const auto b = t.add_condition();
  const auto g = t.add_group();
  const auto x = t.add_condition(g);
  const auto y = t.add_condition(g);
  // The calls are stored and run later against one shared tree, so a refusal that changed anything
  // would also disturb the cases after it.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string expected;
  };
  // Some rows depend on which check comes first. Grouping {a, a, "c99"} drops the repeat and the
  // unknown id, leaving one row, hence the refusal for too few. An unknown operator on a row is
  // reported as a bad operator, not as a wrong node.
  const std::vector<Case> cases{
      {"group inside a nested group", [&] { t.add_group(g); }, "UI_GROUP_NEST_LIMIT: 入れ子は2階層までです（03_ LIMIT_NEST）"},
      {"grouping rows of a nested group", [&] { t.group_nodes({x, y}); }, "UI_GROUP_NEST_LIMIT: 入れ子は2階層までです（03_ LIMIT_NEST）"},
      {"one row", [&] { t.group_nodes({a}); }, "UI_GROUP_NEED_TWO: 2行以上を選んでからまとめてください"},
      {"repeat and unknown ignored", [&] { t.group_nodes({a, a, "c99"}); }, "UI_GROUP_NEED_TWO: 2行以上を選んでからまとめてください"},
      {"a row with a group", [&] { t.group_nodes({a, g}); }, "UI_GROUP_ONLY_ROWS: 枠そのものはまとめられません（条件行だけ）"},
      {"rows of two groups", [&] { t.group_nodes({a, x}); }, "UI_GROUP_NOT_SIBLING: 同じ枠の中にある行だけをまとめられます"},
      {"remove root", [&] { t.remove("g1"); }, "UI_REMOVE_ROOT: いちばん外側の枠は消せません"},
      {"ungroup root", [&] { t.ungroup("g1"); }, "UI_UNGROUP_ROOT: いちばん外側の枠は外せません"},
      {"ungroup a row", [&] { t.ungroup(a); }, "UI_NOT_A_GROUP: グループではないノード: '" + a + "'"},
      {"add under a row", [&] { t.add_condition(a); }, "UI_NOT_A_GROUP: グループではないノード: '" + a + "'"},
      {"add under an unknown parent", [&] { t.add_group("g99"); }, "UI_NOT_A_GROUP: グループではないノード: 'g99'"},
      {"items of a row", [&] { t.items_of(a); }, "UI_NOT_A_GROUP: グループではないノード: '" + a + "'"},
      {"bad op first", [&] { t.set_op(a, "xor"); }, "UI_BAD_OP: 未知の演算子: 'xor'"},
      {"op on a row", [&] { t.set_op(a, "and"); }, "UI_NOT_A_GROUP: グループではないノード: '" + a + "'"},
      {"column not offered", [&] { t.set_column(a, "finish_pos"); }, "UI_UNKNOWN_COLUMN: 選択肢にない列: 'finish_pos'"},
      {"comparison of another type", [&] { t.set_cmp(a, "like"); }, "UI_BAD_CMP: numericに使えない比較: 'like'"},
      {"unknown field", [&] { t.set_text(a, "low", "1"); }, "UI_BAD_FIELD: 未知の入力欄: 'low'"},
  };
  for (const auto& c : cases) {
    const json before = t.to_tree();
    // The exported tree carries no ids, so the display order is compared as well to catch a node
    // that was replaced by an equal one.
    const auto order = t.flat_order();
    EXPECT_EQ(refusal(c.call), c.expected) << c.name;
    EXPECT_EQ(t.to_tree(), before) << c.name;
    EXPECT_EQ(t.flat_order(), order) << c.name;
  }
  // The ids stayed unused: the next node is the sixth.
  EXPECT_EQ(t.add_condition(), "c7");
  (void)b;
}

TEST(ConditionTree, GroupingUngroupingAndMoving) {
  bc::ConditionTree t;
  const auto a = t.add_condition();
  const auto b = t.add_condition();
  const auto c = t.add_condition();
  const auto d = t.add_condition();
  // Given in reverse order, taken in display order.
  const auto g = t.group_nodes({d, b});
  // The group takes the place of its first member in display order: from a, b, c, d, grouping b
  // and d gives a, g, c.
  EXPECT_EQ(t.items_of("g1"), (std::vector<std::string>{a, g, c}));
  EXPECT_EQ(t.items_of(g), (std::vector<std::string>{b, d}));
  EXPECT_EQ(std::get<bc::Group>(t.node(g)).op, "or");
  EXPECT_EQ(t.parent_of(d), g);
  EXPECT_EQ(t.ungroup(g), "g1");
  // Ungrouping puts the children where the group stood, so it does not undo the grouping: d now
  // stays beside b, ahead of c.
  EXPECT_EQ(t.items_of("g1"), (std::vector<std::string>{a, b, d, c}));
  EXPECT_EQ(t.parent_of(d), "g1");
  EXPECT_THROW(t.node(g), trv::common::KeyError);
  // Moving within the parent only.
  EXPECT_FALSE(t.move(a, -1));
  EXPECT_FALSE(t.move(c, +1));
  EXPECT_FALSE(t.move("g1", 1));
  EXPECT_EQ(t.items_of("g1"), (std::vector<std::string>{a, b, d, c}));
  EXPECT_TRUE(t.move(a, 2));
  // A move exchanges the two rows at the old and new positions. From a, b, d, c, moving a by 2
  // swaps it with d and leaves b where it is; shifting the rows between would have given b, d, a,
  // c.
  EXPECT_EQ(t.items_of("g1"), (std::vector<std::string>{d, b, a, c}));
  // Removing a group forgets everything below it.
  const auto g2 = t.group_nodes({a, c});
  t.remove(g2);
  EXPECT_EQ(t.flat_order(), (std::vector<std::string>{d, b}));
  EXPECT_THROW(t.node(a), trv::common::KeyError);
}

TEST(ConditionTree, ColumnSwitchKeepsTextsAndClearsTheTransform) {
  bc::ConditionTree t;
  const auto r = t.add_condition(std::nullopt, "tansho_odds_x10");
  t.set_text(r, "lo", "1.5");
  // Texts are stored as typed, even unreadable ones; they are judged only by validate().
  t.set_text(r, "hi", "x");
  t.set_text(r, "value", "3");
  t.set_text(r, "values", "4 5");
  t.set_transform(r, parse_json(R"({"kind":"zscore"})"));
  EXPECT_EQ(t.scale_of(r), 10);
  EXPECT_EQ(t.choice_of(r)->unit, "偏差値pt");
  t.set_transform(r, parse_json(R"({"kind":"rank","order":"asc"})"));
  EXPECT_EQ(t.scale_of(r), 1);
  t.set_column(r, "sex");
  const auto& row = std::get<bc::CondRow>(t.node(r));
  // The row began with between, which the new column's type does not allow, so the comparison
  // falls back to eq.
  EXPECT_EQ(row.cmp, "eq");
  EXPECT_TRUE(row.transform.is_null());
  EXPECT_EQ(row.col_type, "category");
  // All four texts survive, including those that eq does not read, so nothing typed is lost by
  // trying another column.
  EXPECT_EQ(std::vector<std::string>({row.lo, row.hi, row.value, row.values}),
            (std::vector<std::string>{"1.5", "x", "3", "4 5"}));
  // A kept comparison stays.
  t.set_cmp(r, "in");
  t.set_column(r, "course_code");
  EXPECT_EQ(std::get<bc::CondRow>(t.node(r)).cmp, "in");
  EXPECT_EQ(t.scale_of(r), 1);
}

TEST(ConditionTree, ValidationFindings) {
  struct Case {
    std::string name;
    std::function<void(bc::ConditionTree&)> build;
    std::string codes;
    std::string first_message;
  };
  // Both helpers return a function that captures its texts by value, because the parameters are
  // gone by the time the case is run.
  const auto row = [](std::string col, std::string cmp, std::string field, std::string text) {
    return [=](bc::ConditionTree& t) { t.set_text(t.add_condition(std::nullopt, col, cmp), field, text); };
  };
  const auto between = [](std::string col, std::string lo, std::string hi) {
    return [=](bc::ConditionTree& t) {
      const auto r = t.add_condition(std::nullopt, col, "between");
      t.set_text(r, "lo", lo);
      t.set_text(r, "hi", hi);
    };
  };
  // An empty AND root is no finding, an empty nested AND only a warning, and an empty OR an error
  // even at the root, since it matches nothing. Bounds may be equal. Dates in year-month-day form
  // sort as text in calendar order, so 2024-02-01 is above 2024-01-31. Of the four bad pieces x,
  // y, z, w the message quotes the first three.
  const std::vector<Case> cases{
      {"empty tree", [](bc::ConditionTree&) {}, "", ""},
      {"empty nested and", [](bc::ConditionTree& t) { t.set_op(t.add_group(), "and"); }, "g2:UI_EMPTY_GROUP(warn)",
       "空のAND枠です（条件なしと同じ）"},
      {"empty nested or", [](bc::ConditionTree& t) { t.add_group(); }, "g2:UI_EMPTY_OR",
       "OR枠が空です（何にも当たらない条件になります）"},
      {"empty or root", [](bc::ConditionTree& t) { t.set_op("g1", "or"); }, "g1:UI_EMPTY_OR", ""},
      {"51 rows",
       [](bc::ConditionTree& t) {
         // Each row gets a valid value, so the row limit is the only finding, and it is reported
         // once on the root.
         for (int i = 0; i < 51; ++i) t.set_text(t.add_condition(std::nullopt, "sex", "eq"), "value", "1");
       },
       "g1:UI_LIMIT_CONDITIONS", "条件が51個です（上限50）"},
      {"odds lo unreadable", row("tansho_odds_x10", "between", "lo", "abc"), "c2:UI_BAD_VALUE c2:UI_BAD_VALUE",
       "下限が読めません（例: 5.0倍）"},
      {"no column", [](bc::ConditionTree& t) { t.add_condition(std::nullopt, "going"); }, "c2:UI_NO_COLUMN",
       "列が選ばれていません"},
      {"eq unreadable", row("age", "eq", "value", "4.5"), "c2:UI_BAD_VALUE", "値が読めません"},
      {"eq on zscore row shows the transform's example",
       [](bc::ConditionTree& t) {
         const auto r = t.add_condition(std::nullopt, "age", "eq");
         t.set_transform(r, parse_json(R"({"kind":"zscore"})"));
         t.set_text(r, "value", "x");
       },
       "c2:UI_BAD_VALUE", "値が読めません（例: 5.0偏差値pt）"},
      {"empty in", row("sex", "in", "values", " 、 "), "c2:UI_BAD_VALUE", "値が空です"},
      {"in with pieces that are not integers", row("age", "in", "values", "1, x, y, z, w"), "c2:UI_BAD_VALUE",
       "数値でない値: ['x', 'y', 'z']"},
      {"category in takes any text", row("sex", "in", "values", "x y"), "", ""},
      {"lo above hi", between("age", "5", "4"), "c2:UI_RANGE", "下限が上限より大きいです"},
      {"lo equal to hi", between("date", "2024-01-01", "2024-01-01"), "", ""},
      {"dates compared as text", between("date", "2024-02-01", "2024-01-31"), "c2:UI_RANGE", ""},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case makes the first added node number 2, which the expected codes
    // rely on.
    bc::ConditionTree t;
    c.build(t);
    const auto issues = t.validate();
    EXPECT_EQ(codes(issues), c.codes) << c.name;
    // An empty expected message means the text is not checked. The second test keeps front() from
    // being called on an empty list when the codes have already failed to match.
    if (!c.first_message.empty() && !issues.empty()) {
      EXPECT_EQ(issues.front().message, c.first_message) << c.name;
    }
  }
}

TEST(ConditionTree, ToTreeGivesTheCompilersElement) {
  bc::ConditionTree t;
  const auto odds = t.add_condition(std::nullopt, "tansho_odds_x10", "between");
  // At scale 10 the text 5.5 becomes 55, and the upper bound left blank is exported as null, an
  // open end.
  t.set_text(odds, "lo", "5.5");
  const auto g = t.add_group();
  const auto in = t.add_condition(g, "age", "in");
  // Commas of the Japanese kind and spaces both separate values, and a full-width digit is read as
  // a number. A piece that is not an integer stays as text, giving [3, 4, "x"].
  t.set_text(in, "values", "3、４ x");
  const auto z = t.add_condition(g, "prev_finish_pos", "eq");
  // The text is entered before the transform is set, yet it is exported at the transform's scale:
  // 55.0 becomes 550. Conversion happens in to_tree(), so the order of the two setters does not
  // matter.
  t.set_text(z, "value", "55.0");
  t.set_transform(z, parse_json(R"({"kind":"zscore"})"));
  const auto flag = t.add_condition(std::nullopt, "is_stable_change_first");
  // Surrounding blanks are ignored and yes is exported as the boolean true.
  t.set_text(flag, "value", " yes ");
  EXPECT_EQ(t.to_tree(), parse_json(R"({"op":"and","items":[
      {"col":"tansho_odds_x10","cmp":"between","lo":55,"hi":null},
      {"op":"or","items":[{"col":"age","cmp":"in","values":[3,4,"x"]},
                          {"col":"prev_finish_pos","cmp":"eq","value":550,"transform":{"kind":"zscore"}}]},
      {"col":"is_stable_change_first","cmp":"eq","value":true}]})"));
  // A row without a transform carries no such key.
  EXPECT_FALSE(t.to_tree()["items"][0].contains("transform"));
}
