// Stored elements to editing models and back: a corpus of small canonical
// rules that must come back byte for byte (same canonical JSON, same rule
// hash), the shapes that open but are written differently, and a refusal
// table of one change each with the path its detail names.

#include "screens/editor/rule_models.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_elements.hpp"
#include "tests/screens/editor/refusal.hpp"

namespace rm = trv::screens::rule_models;
namespace bc = trv::screens::builder_core;
using trv::common::json;
using trv::common::parse_json;
using Ptr = json::json_pointer;
using trv::testing::refusal;

namespace {

// Takes one small valid rule, changes it at chosen paths, opens the result as editing models and
// checks either the models, the elements written back from them, or the refusal. Most tests share
// this base text and the helper that patches it, so a change here shifts the expected values in
// many cases. The round trip goes from elements to models, back to elements, and through the
// engine's canonical form before comparing. The last test skips the common entry and calls the
// readers of single elements directly, to reach checks that the canonical step would otherwise
// answer first.
const char* const BASE = R"({
  "race_cond": {"op": "and", "items": [{"col": "distance", "cmp": "between", "lo": 1200, "hi": 2400}]},
  "filter": {"op": "and", "items": [{"col": "tansho_odds_x10", "cmp": "between", "lo": 15, "hi": 55}]},
  "score": {"tables": [{"col": "prev_finish_pos", "bands": [{"lo": 1, "hi": 4, "points": 2}], "else_points": 0}],
            "threshold": 1},
  "rank": {"form": "top_n", "n_top": 3, "key": {"kind": "score"}},
  "construction": {"bet_type": "tansho", "construction": "point", "U": 3},
  "allocation": {"mode": "equal", "B": 1000}})";

// Parsed anew on each call, so a case can alter its copy without touching the next one.
json base() { return parse_json(BASE); }

// Each change is a JSON pointer and the JSON text to put there, applied in the order given. A
// missing object key is created, so "/oos" adds a stage and "/asof/t_asof" adds the object as
// well. An array index equal to the length appends: the base has one filter item, so
// "/filter/items/1" adds a second and "/filter/items/2" a third. Skipping an index would fill the
// gap with null, which is why the cases number their items without gaps.
json with(std::initializer_list<std::pair<const char*, const char*>> changes) {
  json e = base();
  for (const auto& [pointer, value] : changes) e[Ptr(pointer)] = parse_json(value);
  return e;
}

// The models are written back and then made canonical, so the result can be compared with a
// canonical input. Without a catalogue argument the reader gets a null pointer and knows the
// static columns alone.
json round_trip(const json& canonical, const trv::engine::ColumnMeta* meta = nullptr) {
  return trv::engine::canonicalize_elements(rm::assemble_from_models(rm::from_elements(canonical, meta)));
}

// A dynamic index column registered beside the static catalogue.
trv::engine::ColumnMeta meta_with_index(const std::string& column) {
  // The row gives the index the same attributes that a catalogue column has, with the numeric type
  // and the thousandths scale the reader needs to show its values. The caller chooses the name, so
  // the same column can be tried with and without this catalogue.
  trv::engine::ColumnMetaMapping row{
      {"source_kind", "external"}, {"table", "external"},           {"column", column},
      {"logical_name", column},    {"col_type", "numeric"},         {"unit_scale", "x1000整数"},
      {"asof_class", "external_index"}, {"asof_note", ""},          {"direction", "user_declared_required"},
      {"sentinel_values", ""},     {"null_meaning", "missing"},     {"ordinal_map", ""},
      {"catalog", "yes"},          {"note", "registered index"}};
  return trv::engine::load({row});
}

}  // namespace

// The comparison is with the canonical form of the input, not with the text as typed, because
// canonicalizing may itself reshape a rule before it is opened.
TEST(RuleModels, CanonicalRulesComeBackByteForByte) {
  struct Case {
    std::string name;
    json elements;
  };
  // Each entry holds something a careless round trip could lose. The bool table lists false before
  // true and must keep that order. The category list has "5" twice and "10" after "9", where
  // sorting as text or as numbers would differ. An empty and group, a null threshold and an
  // else_points of -1 must not turn into defaults or vanish. The last entry has no race_cond,
  // filter or score at all, so the models have to open without them.
  const std::vector<Case> corpus{
      {"bounds in tenths", with({{"/filter/items/1", R"({"col":"weight_carried_x10","cmp":"eq","value":555})"},
                                 {"/filter/items/2", R"({"col":"training_wood_lap1_x10","cmp":"in","values":[118,120,125]})"}})},
      {"z-score table",
       with({{"/score/tables/0",
              R"({"col":"tansho_odds_x10","missing_as_zero":true,"else_points":0,
                  "transform":{"kind":"zscore","direction":"smaller_better"},
                  "bands":[{"lo":500,"hi":600,"points":2},{"lo":600,"hi":805,"points":3}]})"},
             {"/score/tables/1",
              R"({"col":"prev_finish_pos","else_points":-1,"transform":{"kind":"rank","order":"asc"},
                  "bands":[{"lo":1,"hi":2,"points":5}]})"}})},
      {"bool table stored false-first",
       with({{"/score/tables/0",
              R"({"col":"is_stable_change_first","else_points":0,
                  "bands":[{"values":[false],"points":1},{"values":[true],"points":-1}]})"}})},
      {"category lists",
       with({{"/race_cond/items/1", R"({"col":"course_code","cmp":"in","values":["9","10","5","5"]})"},
             {"/filter/items/1", R"({"col":"sex","cmp":"in","values":["2","1"]})"},
             {"/filter/items/2", R"({"col":"age","cmp":"in","values":[9,10,2]})"},
             {"/score/tables/1",
              R"({"col":"track_kind","else_points":0,"bands":[{"values":["shiba"],"points":2},
                  {"values":["shogai","dirt"],"points":0}]})"}})},
      {"rank transform in the filter, nested or",
       with({{"/filter/items/1",
              R"({"op":"or","items":[{"col":"prev_finish_pos","cmp":"between","lo":1,"hi":3,
                                      "transform":{"kind":"rank","order":"asc"}},
                                     {"col":"prev_n5_win_rate_bp","cmp":"eq","value":2500,
                                      "transform":{"kind":"zscore"}}]})"}})},
      {"axis and partners",
       with({{"/rank", R"({"form":"axis_partners","m_partners":4,
                          "key":{"kind":"column","col":"prev_finish_pos","invert":false,"direction":"smaller_better"},
                          "tiebreak_key":{"kind":"column","col":"tansho_odds_x10","invert":true}})"},
             {"/construction", R"({"bet_type":"umaren","construction":"nagashi","U":4})"},
             {"/allocation", R"({"mode":"fixed_amount","fixed":300})"}})},
      {"box with a score tie-break",
       with({{"/rank", R"({"form":"top_n","n_top":4,"key":{"kind":"score"},"tiebreak_key":{"kind":"score"}})"},
             {"/construction", R"({"bet_type":"wide","construction":"box","U":6})"}})},
      {"equal payout by payout", with({{"/allocation", R"({"mode":"equal_payout","payout":3000})"}})},
      {"equal payout by budget, proportional",
       with({{"/allocation", R"({"mode":"equal_payout","B":5000,"direction":"proportional"})"}})},
      {"exclusion hold-out", with({{"/oos", R"({"holdout_pct":0,"exclude":"half_year"})"}, {"/asof", R"({"t_asof":30})"}})},
      {"dates, flags and an empty and group",
       with({{"/race_cond/items/1", R"({"col":"date","cmp":"between","lo":"2022-01-01","hi":"2023-12-31"})"},
             {"/filter/items/1", R"({"col":"is_stable_change_first","cmp":"eq","value":true})"},
             {"/filter/items/2", R"({"op":"and","items":[]})"},
             {"/score/threshold", "null"}})},
      {"index column in thousandths", with({{"/filter/items/1", R"({"col":"index_x1000","cmp":"between","lo":1500,"hi":-250})"}})},
      {"empty stages", parse_json(R"({"rank":{"form":"top_n","n_top":1,"key":{"kind":"score"}},
                                      "construction":{"bet_type":"fukusho","construction":"point","U":1},
                                      "allocation":{"mode":"fixed_amount","fixed":100}})")},
  };
  const trv::engine::CompileContext context(trv::engine::IndexMeta("指数A", "index_x1000", "larger_better"));
  for (const auto& c : corpus) {
    const json canonical = trv::engine::canonicalize_elements(c.elements);
    // Real rules: each compiles, except the one whose hi lies below lo on purpose.
    if (c.name != "index column in thousandths") {
      EXPECT_NO_THROW(trv::engine::compile_rule(json{{"rule_format", 1}, {"elements", canonical}}, context)) << c.name;
    }
    json back;
    // A refusal is caught here so that it is reported under the name of its case, and the cases
    // after it still run.
    try {
      back = round_trip(canonical);
    } catch (const bc::UIReject& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    // Equal text shows that nothing in the content moved. The hash is checked too because it is
    // computed by the engine's own function, and an opened and saved rule has to keep its
    // identity.
    EXPECT_EQ(trv::common::canonical_json(back), trv::common::canonical_json(canonical)) << c.name;
    EXPECT_EQ(trv::engine::rule_hash_of(back), trv::engine::rule_hash_of(canonical)) << c.name;
  }
}

// A round trip alone would also pass if the models held the stored integers, so this test looks at
// the texts the fields show.
TEST(RuleModels, OpenedModelsHoldTheDisplayTexts) {
  // Two tables of different kinds, a payout allocation and a null U, to cover scaled, boolean,
  // default and empty fields in one rule.
  const json e = with({{"/score/tables/0",
                        R"({"col":"tansho_odds_x10","else_points":null,"transform":{"kind":"zscore"},
                            "bands":[{"lo":550,"hi":600,"points":null}]})"},
                       {"/score/tables/1",
                        R"({"col":"is_stable_change_first","else_points":0,
                            "bands":[{"values":[false],"points":1},{"values":[true],"points":-1}]})"},
                       {"/allocation", R"({"mode":"equal_payout","payout":3000})"},
                       {"/construction/U", "null"}});
  const auto m = rm::from_elements(e);
  // This is the filter of the base rule: odds stored as 15 and 55 are shown in tenths as 1.5 and
  // 5.5. The get would throw if the first condition were not a plain row.
  const auto& f = std::get<bc::CondRow>(m.filter_tree.node(m.filter_tree.conditions().front()));
  EXPECT_EQ(f.lo, "1.5");
  EXPECT_EQ(f.hi, "5.5");
  // Tables are reached by ids numbered from t1 and their bands by ids from b1, in stored order.
  // The z-score has its own scale of 10, so 550 is shown as 55.0 with the decimal kept. Null
  // points and null else_points open as empty texts.
  const auto& z = std::get<bc::BandTable>(m.score.model_of("t1"));
  EXPECT_EQ(z.unit_scale, 10);
  EXPECT_EQ(z.row("b1").lo, "55.0");
  EXPECT_EQ(z.row("b1").points, "");
  EXPECT_EQ(z.else_points, "");
  // Boolean bands open as a set table with the words false and true as their values. The stored
  // order is kept, so false stands in the first row.
  const auto& b = std::get<rm::SetBandTable>(m.score.model_of("t2"));
  EXPECT_EQ(b.row("s1").values, (std::vector<std::string>{"false"}));
  EXPECT_EQ(b.row("s2").values, (std::vector<std::string>{"true"}));
  // A payout in the stored allocation switches the flag on. B is absent from it, so that field
  // holds its default of 1000 and is ready if the user switches over.
  EXPECT_TRUE(m.priority.flag("payout_on"));
  EXPECT_EQ(m.priority.text("payout"), "3000");
  EXPECT_EQ(m.priority.text("B"), "1000");
  // Null and absent are different here. U is stored as null and opens empty, while the purchase
  // time and the hold-out are not in the rule at all and show their defaults of 10 and 20.
  EXPECT_EQ(m.priority.text("U"), "");
  EXPECT_EQ(m.priority.text("t_asof"), "10");
  EXPECT_EQ(m.priority.text("holdout"), "20");
  // Nulls go back as nulls.
  EXPECT_EQ(trv::common::canonical_json(round_trip(e)),
            trv::common::canonical_json(trv::engine::canonicalize_elements(e)));

  // The other side of the flag: a budget switches it off, and the unused fixed amount falls back
  // to its default of 200.
  const auto p = rm::from_elements(with({{"/allocation", R"({"mode":"equal_payout","B":5000,"direction":"proportional"})"}}));
  EXPECT_FALSE(p.priority.flag("payout_on"));
  EXPECT_EQ(p.priority.text("B"), "5000");
  EXPECT_EQ(p.priority.text("alloc_direction"), "proportional");
  EXPECT_EQ(p.priority.text("fixed"), "200");
}

// The editor writes an empty or unreadable bound or value as null; it opens
// as the empty field and is written back as null.
TEST(RuleModels, NullBoundsOpenAsEmptyFields) {
  // One null in each place a bound or value can be: an interval condition, an equality condition
  // and a score band. The field beside each of them keeps its value.
  const json e = with({{"/filter/items/0/lo", "null"},
                       {"/filter/items/1", R"({"col":"sex","cmp":"eq","value":null})"},
                       {"/score/tables/0/bands/0/hi", "null"}});
  const auto m = rm::from_elements(e);
  const std::vector<std::string> rows = m.filter_tree.conditions();
  // Asserted because both ids are used by index below.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<bc::CondRow>(m.filter_tree.node(rows[0])).lo, "");
  EXPECT_EQ(std::get<bc::CondRow>(m.filter_tree.node(rows[1])).value, "");
  EXPECT_EQ(std::get<bc::BandTable>(m.score.model_of("t1")).row("b1").hi, "");
  // The empty texts must be written as null again. Writing them as 0 or leaving the key out would
  // change the canonical text.
  EXPECT_EQ(trv::common::canonical_json(round_trip(e)), trv::common::canonical_json(trv::engine::canonicalize_elements(e)));
}

TEST(RuleModels, ShapesTheEditorNeverWritesOpenButComeBackCanonical) {
  // An empty exclusion is no exclusion; a null purchase time or hold-out is the default.
  const json opened = round_trip(with({{"/oos", R"({"holdout_pct":null,"exclude":""})"}, {"/asof", R"({"t_asof":null})"}}));
  EXPECT_EQ(opened["oos"], parse_json(R"({"holdout_pct":20})"));
  EXPECT_EQ(opened["asof"], parse_json(R"({"t_asof":10})"));
  // Interval bands on a category column open as an interval table: the kind follows the bands.
  const json intervals = with({{"/score/tables/0", R"({"col":"sex","else_points":0,"bands":[{"lo":"1","hi":"3","points":1}]})"}});
  const auto m = rm::from_elements(intervals);
  EXPECT_TRUE(std::holds_alternative<bc::BandTable>(m.score.model_of("t1")));
  EXPECT_EQ(trv::common::canonical_json(round_trip(intervals)),
            trv::common::canonical_json(trv::engine::canonicalize_elements(intervals)));
  // A table without bands takes its kind from the column type.
  const auto empty = rm::from_elements(with({{"/score/tables/0", R"({"col":"grade","else_points":0,"bands":[]})"}}));
  EXPECT_TRUE(std::holds_alternative<rm::SetBandTable>(empty.score.model_of("t1")));
  // A registered index opens only with the catalogue that holds it.
  const json index = with({{"/filter/items/1", R"({"col":"index_7","cmp":"eq","value":1250})"}});
  // Kept in a variable because the round trip takes the address of the catalogue.
  const auto meta = meta_with_index("index_7");
  EXPECT_EQ(trv::common::canonical_json(round_trip(index, &meta)),
            trv::common::canonical_json(trv::engine::canonicalize_elements(index)));
  // The same elements without the catalogue: index_7 is then an unknown column, and opening is
  // refused instead of guessing its scale.
  EXPECT_THROW(rm::from_elements(index), bc::UIReject);
}

TEST(RuleModels, RefusalsNameThePath) {
  struct Case {
    json elements;
    std::string message;
  };
  // The identifier shared by the cases below, apart from the nesting limit, which has its own.
  const std::string u = "UI_ELEMENTS_UNSUPPORTED: ";
  // Many of these come from one check: a stored value is turned into its display text, read back,
  // and refused if it differs. The text " 5" would come back as "5", and the single list entry
  // "1,2" as two entries, so opening and saving would silently alter the rule. A boolean column
  // holding 1 fails the same way, as it would return as true. Other cases have a value with no
  // display text, such as 1.5 or a list, or a number stored as text. Errors of the canonical step
  // are passed on with its own message inside. Values in the messages are spelled True, None and
  // 'x'.
  const std::vector<Case> cases{
      {with({{"/origin", R"("import")"}}), u + "未対応のorigin: 'import'（初版は'manual'のみ）"},
      {with({{"/colx", "1"}}), u + "正準化できないelements: REJECT_SCHEMA: elementsに未知キー: ['colx']（タイポの疑い）"},
      {with({{"/allocation", R"({"mode":"equal","payout":1000})"}}),
       u + "正準化できないelements: REJECT_ALLOC_PAYOUT: allocation.payoutはequal_payout専用（mode='equal'）"},
      {with({{"/race_cond/items/0", R"({"col":"course_code","cmp":"eq","value":" 5"})"}}),
       u + "race_cond.items[0].value: 表示( 5)の往復で値が変わる ' 5'→'5'"},
      {with({{"/filter/items/0", R"({"col":"sex","cmp":"in","values":["1,2"]})"}}),
       u + "filter.items[0].values: 表示(1,2)の往復で集合が変わる ['1,2']→['1', '2']"},
      {with({{"/filter/items/0/hi", "true"}}), u + "filter.items[0].hi: 表示(true)の往復で値が変わる True→None"},
      {with({{"/filter/items/0/lo", "1.5"}}), u + "filter.items[0].lo: 表示に直せない値 1.5"},
      {with({{"/race_cond/items/0", R"({"col":"date","cmp":"eq","value":"2024/01/01"})"}}),
       u + "race_cond.items[0].value: 表示(2024/01/01)の往復で値が変わる '2024/01/01'→None"},
      {with({{"/filter/items/0", R"({"col":"is_stable_change_first","cmp":"eq","value":1})"}}),
       u + "filter.items[0].value: 表示(1)の往復で値が変わる 1→True"},
      {with({{"/race_cond/items/0", R"({"col":"prev_finish_pos","cmp":"between","lo":1,"hi":2})"}}),
       u + "race_cond.items[0]: この要素で使えない列 'prev_finish_pos'"},
      {with({{"/filter/items/0", R"({"col":"index_7","cmp":"eq","value":1})"}}),
       u + "filter.items[0]: この要素で使えない列 'index_7'"},
      {with({{"/filter/items/0", R"({"col":"sex","cmp":"between","lo":"1","hi":"2"})"}}),
       u + "filter.items[0]: categoryに使えない比較 'between'"},
      {with({{"/filter/items/0", R"({"op":"or","items":[{"op":"and","items":[]}]})"}}),
       "UI_GROUP_NEST_LIMIT: 入れ子は2階層までです（03_ LIMIT_NEST）"},
      {with({{"/score/tables/0/col", R"("headcount_at_sale")"}}), u + "score.tables[0]: ③得点で使えない列 'headcount_at_sale'"},
      {with({{"/score/tables/0", R"({"col":"is_stable_change_first","else_points":0,"bands":[{"values":[true],"points":1}]})"}}),
       u + "score.tables[0]: bool列の帯が1本（固定2本）"},
      {with({{"/score/tables/0", R"({"col":"is_stable_change_first","else_points":0,
                                   "bands":[{"values":["true"],"points":1},{"values":[false],"points":1}]})"}}),
       u + "score.tables[0].bands[0].values: bool帯にbool以外の値 'true'"},
      {with({{"/score/tables/0", R"({"col":"sex","else_points":0,"bands":[{"values":[5],"points":1}]})"}}),
       u + "score.tables[0].bands[0].values: 集合帯に文字列以外の値 5"},
      {with({{"/score/tables/0", R"({"col":"sex","else_points":0,"transform":{"kind":"rank","order":"asc"},
                                   "bands":[{"values":["1"],"points":1}]})"}}),
       u + "score.tables[0]: 集合帯（category列）に変換は付きません"},
      {with({{"/score/tables/0/bands/0/hi", "[3]"}}), u + "score.tables[0].bands[0].hi: 表示に直せない値 [3]"},
      {with({{"/score/tables/0/bands/0/points", R"("2")"}}), u + "score.tables[0].bands[0].points: 整数ではありません '2'"},
      {with({{"/score/tables/0/else_points", "false"}}), u + "score.tables[0].else_points: 整数ではありません False"},
      {with({{"/score/threshold", "true"}}), u + "score.threshold: 整数ではありません True"},
      {with({{"/rank/n_top", R"("3")"}}), u + "rank.n: 整数ではありません '3'"},
      {with({{"/construction/U", R"("3")"}}), u + "construction.U: 整数ではありません '3'"},
      {with({{"/construction/bet_type", "5"}}), u + "construction.bet_type: 文字列ではありません 5"},
      {with({{"/rank/form", R"("best")"}}), u + "rank.form が未知: 'best'"},
      {with({{"/rank/key", R"({"kind":"random"})"}}), u + "rank.key: 未知のkind 'random'"},
      {with({{"/rank/key", R"({"kind":"column","col":"prev_finish_pos","direction":"up"})"}}),
       u + "rank.key.direction が未知: 'up'（larger_better／smaller_better）"},
      {with({{"/rank/tiebreak_key", R"({"kind":"column"})"}}), u + "rank.tiebreak_key.col: 文字列ではありません None"},
      {with({{"/allocation", R"({"mode":"kelly","B":1000})"}}), u + "allocation.mode が未知: 'kelly'"},
      {with({{"/allocation/B", "1000.0"}}), u + "allocation.B: 整数ではありません 1000.0"},
      {with({{"/asof/t_asof", R"("10")"}}), u + "asof.t_asof: 整数ではありません '10'"},
      {with({{"/oos", R"({"holdout_pct":true})"}}), u + "oos.holdout_pct: 整数ではありません True"},
  };
  // If a rule opens by mistake, refusal returns "ok" and the comparison shows it. An exception of
  // another type is not caught there and fails the test as well.
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { rm::from_elements(c.elements); }), c.message);
}

// The full entry makes the elements canonical first, which already refuses some of these shapes. A
// payout under mode equal, for instance, is answered there by REJECT_ALLOC_PAYOUT, while the
// reader called here gives its own message. These checks still count for callers that hand over a
// single element.
TEST(RuleModels, ReadersOfOneElementRefuseWhatTheCanonicalFormWouldHaveShaped) {
  const std::string u = "UI_ELEMENTS_UNSUPPORTED: ";
  // Each entry is a call and the message it must raise. The first shows that the kind of element
  // is checked before the tree, which is null. A fault in the root group is reported under the
  // root itself, while deeper ones carry the full path, as in race_cond.items[0].items[0] for the
  // 1 inside the nested group. Unknown keys are refused at each level, from the root down to a
  // band, because a key that the models cannot hold would be lost on saving.
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[] { rm::tree_from_element("score", nullptr); }, u + "未知の要素種別: 'score'"},
      {[] { rm::tree_from_element("filter", parse_json(R"({"col":"age"})")); }, u + "根: 枠（op/items）ではありません"},
      {[] { rm::tree_from_element("filter", parse_json(R"({"op":"xor","items":[]})")); }, u + "根: 未知のop 'xor'"},
      {[] { rm::tree_from_element("filter", parse_json(R"({"op":"and","items":{}})")); }, u + "根: itemsが配列ではありません"},
      {[] { rm::tree_from_element("filter", parse_json(R"({"op":"and","items":[],"note":1})")); }, u + "根: 未知キー ['note']"},
      {[] { rm::tree_from_element("filter", parse_json(R"({"op":"and","items":[3]})")); },
       u + "filter.items[0]: 条件ノードがオブジェクトではありません"},
      {[] { rm::tree_from_element("race_cond", parse_json(R"({"op":"and","items":[{"op":"or","items":[1]}]})")); },
       u + "race_cond.items[0].items[0]: 条件ノードがオブジェクトではありません"},
      {[] { rm::tree_from_element("filter", parse_json(R"({"op":"and","items":[{"col":"age","cmp":"eq"}]})")); },
       u + "filter.items[0]: value がありません"},
      {[] { rm::tree_from_element("filter", parse_json(R"({"op":"and","items":[{"col":"age","cmp":"eq","value":1,"values":[]}]})")); },
       u + "filter.items[0]: 未知キー ['values']"},
      {[] { rm::tree_from_element("filter", parse_json(R"({"op":"and","items":[{"col":"age","cmp":"in","values":1}]})")); },
       u + "filter.items[0].values: valuesが配列ではありません"},
      {[] {
         rm::tree_from_element("filter",
                               parse_json(R"({"op":"and","items":[{"col":"age","cmp":"eq","value":1,"transform":"rank"}]})"));
       },
       u + "filter.items[0].transform: transformがオブジェクトではありません 'rank'"},
      {[] {
         rm::tree_from_element(
             "filter", parse_json(R"({"op":"and","items":[{"col":"age","cmp":"eq","value":1,"transform":{"kind":"rank"}}]})"));
       },
       u + "filter.items[0].transform: 順位変換のorderが未知 None"},
      {[] {
         rm::tree_from_element("filter", parse_json(R"({"op":"and","items":[{"col":"age","cmp":"eq","value":1,
                                                      "transform":{"kind":"zscore","direction":"up"}}]})"));
       },
       u + "filter.items[0].transform: 偏差値変換のdirectionが未知 'up'（larger_better／smaller_better）"},
      {[] {
         rm::tree_from_element("filter", parse_json(R"({"op":"and","items":[{"col":"age","cmp":"eq","value":1,
                                                      "transform":{"kind":"log"}}]})"));
       },
       u + "filter.items[0].transform: 未知のtransform.kind 'log'"},
      {[] { rm::score_from_element(parse_json(R"({"tables":[],"bonus":1})")); }, u + "score: 未知キー ['bonus']"},
      {[] { rm::score_from_element(parse_json(R"({"tables":[{"col":"age","else_points":0,"bands":{}}]})")); },
       u + "score.tables[0]: bandsが配列ではありません"},
      {[] { rm::score_from_element(parse_json(R"({"tables":[{"col":"age","else_points":0,"bands":[{"lo":1,"hi":2,"points":1,"w":0}]}]})")); },
       u + "score.tables[0].bands[0]: 未知キー ['w']"},
      {[] { rm::priority_from_elements(parse_json(R"({"rank":{"form":"top_n","key":{"kind":"score"}},
                   "construction":{"bet_type":"tansho","construction":"point"},
                   "allocation":{"mode":"equal","payout":1000}})")); },
       u + "allocation.payout はequal_payout専用です（mode='equal'）"},
      {[] { rm::priority_from_elements(parse_json(R"({"rank":{"form":"top_n","key":{"kind":"score"}},
                   "construction":{"bet_type":"tansho","construction":"point"},
                   "allocation":{"mode":"fixed_amount","fixed":100,"direction":"inverse"}})")); },
       u + "allocation.direction はequal_payout専用です（mode='fixed_amount'）"},
      {[] { rm::priority_from_elements(parse_json(R"({"rank":{"form":"top_n","key":{"kind":"score"}},
                   "construction":{"bet_type":"tansho","construction":"point"},
                   "allocation":{"mode":"equal_payout","B":100,"direction":"flat"}})")); },
       u + "allocation.direction が未知: 'flat'（inverse／proportional）"},
  };
  // The calls run here one by one, so each expectation sees the refusal of its own entry.
  for (const auto& [call, message] : cases) EXPECT_EQ(refusal(call), message);
  // A direction given as the default opens and is not written back.
  const auto m = rm::priority_from_elements(parse_json(R"({"rank":{"form":"top_n","n_top":1,"key":{"kind":"score"}},
      "construction":{"bet_type":"tansho","construction":"point","U":1},
      "allocation":{"mode":"equal_payout","B":100,"direction":"inverse"}})"));
  EXPECT_EQ(m.to_parts().allocation, parse_json(R"({"mode":"equal_payout","B":100})"));
}
