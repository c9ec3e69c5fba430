// The rule compiler: each refusal with its text, the fixed order of checks,
// accepted edges, index metas and digests, race scope, index values.
#include "engine/rules/rule_compiler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"

namespace trv::engine {

using common::json;

namespace {

using common::parse_json;
using Ptr = json::json_pointer;

// A rule that compiles, parsed anew on each call so that one case cannot spoil the next. It holds
// one race condition, one filter condition and one score table; the tests of limits count on these
// numbers.
json base_rule() {
  return parse_json(R"({"rule_format": 1, "name": "ignored", "elements": {
    "race_cond": {"op": "and", "items": [{"col": "distance", "cmp": "between", "lo": 1200, "hi": 2400}]},
    "filter": {"op": "and", "items": [{"col": "prev_finish_pos", "cmp": "between", "lo": 1, "hi": 5}]},
    "score": {"tables": [{"col": "prev_finish_pos", "else_points": 0, "bands": [{"lo": 1, "hi": 4, "points": 2}]}],
              "threshold": 1},
    "rank": {"form": "top_n", "n_top": 3, "key": {"kind": "score"}},
    "construction": {"bet_type": "tansho", "construction": "point", "U": 5},
    "allocation": {"mode": "equal", "B": 1000},
    "asof": {"t_asof": 10}, "oos": {"holdout_pct": 20}, "origin": "manual"}})");
}

const ColumnMeta& meta() {
  // Loaded on the first call and shared from then on, as the tests only read it.
  static const ColumnMeta m = load();
  return m;
}

// Turns the outcome into text: the refusal, or ok when the rule compiles. Other exceptions are not
// caught and fail the test. The default context carries no index metas, and m chooses the
// catalogue of columns.
std::string compile_failure(const json& rule, const CompileContext& context = {}, const ColumnMeta* m = &meta()) {
  try {
    compile_rule(rule, context, m);
  } catch (const RuleReject& e) {
    return e.what();
  }
  return "ok";
}

// One fault: the part of the rule it touches, how, and the refusal it must give.
struct Fault {
  // Faults with the same slot write to the same part of the rule, or are checked together, and are
  // not combined with each other.
  std::string slot;
  std::function<void(json&)> apply;
  // Compared as a whole, so a change in wording or in how a value is printed fails the test.
  std::string message;
};

std::function<void(json&)> set(const std::string& pointer, const json& value) {
  // Pointer and value are captured by copy, because the function is called long after the
  // arguments are gone. Indexing with a JSON pointer creates a missing member, which is how
  // elements.Race and oos.exclude get into the rule.
  return [pointer, value](json& rule) { rule[Ptr(pointer)] = value; };
}
std::function<void(json&)> set_json(const std::string& pointer, const char* text) {
  // The text is parsed while the list of faults is being built, not when the fault is applied, so
  // the pointer passed in need not stay valid.
  return set(pointer, parse_json(text));
}
// Replaces the whole race condition with an AND of this single leaf, so the rule still has two
// conditions in all and the limit on their number is not touched.
std::function<void(json&)> race_leaf(const char* leaf) {
  return set_json("/elements/race_cond", (std::string(R"({"op":"and","items":[)") + leaf + "]}").c_str());
}
std::function<void(json&)> filter_leaf(const char* leaf) {
  return set_json("/elements/filter", (std::string(R"({"op":"and","items":[)") + leaf + "]}").c_str());
}
// Replaces the list of score tables with this one; the threshold of the base rule stays.
std::function<void(json&)> table(const char* text) {
  return set_json("/elements/score/tables", (std::string("[") + text + "]").c_str());
}

json repeated(const json& item, std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(item);
  return out;
}

// The numbers 1 to n are all different, so a set of 51 really exceeds the limit of 50, which
// counts distinct values.
json numbers(int n) {
  json out = json::array();
  for (int i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// Every compile refusal, in the compiler's order of checks.
std::vector<Fault> faults() {
  // Repeated 50 times in the race condition, it gives 51 conditions together with the one in the
  // base filter, one more than allowed.
  const json leaf = parse_json(R"({"col":"distance","cmp":"eq","value":1200})");
  const json band_table = parse_json(R"({"col":"prev_finish_pos","else_points":0,"bands":[{"lo":1,"hi":4,"points":2}]})");
  // Eleven tables on eleven different columns: with a repeated column, the refusal could be about
  // the duplicate and not about the number of tables.
  json eleven_tables = json::array();
  for (const char* col : {"prev_finish_pos", "prev_popularity", "prev_distance", "age", "waku", "umaban",
                          "horse_weight", "prev_gap_days", "prev_n5_starts", "prev_career_starts", "weight_carried_x10"}) {
    json t = band_table;
    t["col"] = col;
    eleven_tables.push_back(t);
  }
  json twenty_one = json::array();
  // The bands are [0,1), [2,3) and so on up to [40,41). None is empty and none overlaps another,
  // so their number is the one thing wrong.
  for (int i = 0; i < 21; ++i) twenty_one.push_back({{"lo", 2 * i}, {"hi", 2 * i + 1}, {"points", 1}});
  // The position in this list is part of the test: of two faults in different slots, the earlier
  // entry must be the one refused. A new fault therefore goes where the compiler checks it, not at
  // the end. Index metas show why: a rank key or a rank transform on an index is checked with its
  // own part, while plain use of an index without a meta comes last of all. Messages print values
  // as True, None and quoted strings, and the list of wrong values in a numeric set stops after
  // three.
  return {
      {"rule_format", set("/rule_format", 2), "REJECT_RULE_FORMAT: rule_format=2（対応=1）"},
      {"elements.key", set("/elements/Race", json::object()), "REJECT_SCHEMA: elementsに未知キー: ['Race']（タイポの疑い）"},
      {"oos.holdout_pct", set("/elements/oos/holdout_pct", 20.0),
       "REJECT_FLOAT_IN_RULE: float値: elements.oos.holdout_pct=20.0"},
      {"score.tables", table(R"({"col":"index_9","else_points":0,"bands":[{"lo":1,"hi":2,"points":1}]})"),
       "INDEX_NOT_REGISTERED: このルールが使う指数が登録されていません（名称＝index_9）"},
      {"construction.bet_type", set_json("/elements/construction/bet_type", R"(["tansho","fukusho"])"),
       "REJECT_MULTI_BETTYPE: 1ルール=1券種（['tansho', 'fukusho']）"},
      {"construction.bet_type", set("/elements/construction/bet_type", "sanrentan"),
       "REJECT_SCHEMA: 未知の券種 'sanrentan'"},
      {"construction.construction", set("/elements/construction/construction", "formation"),
       "REJECT_SCHEMA: 未知の構成 'formation'"},
      {"construction.bet_type", set("/elements/construction/bet_type", "umaren"),
       "REJECT_BETTYPE_CONSTRUCTION: umaren×pointは不許可"},
      {"construction.U", set("/elements/construction/U", 0), "REJECT_PARAM_RANGE: U（点数上限）=0 が値域(1, 100)外"},
      {"construction.U", set("/elements/construction/U", 101), "REJECT_PARAM_RANGE: U（点数上限）=101 が値域(1, 100)外"},
      {"construction.U", set("/elements/construction/U", true), "REJECT_PARAM_RANGE: U（点数上限）が整数でない: True"},
      {"construction.U", set("/elements/construction/U", common::make_big_integer("1000000000000000000000000000000")),
       "REJECT_PARAM_RANGE: U（点数上限）=1000000000000000000000000000000 が値域(1, 100)外"},
      {"rank.form", set("/elements/rank/form", "top"), "REJECT_SCHEMA: 未知の④形式 'top'"},
      {"rank.form", set("/elements/rank/form", "axis_partners"), "REJECT_FORM_MATRIX: axis_partners×pointは不許可"},
      {"rank.n_top", set("/elements/rank/n_top", 19), "REJECT_PARAM_RANGE: N_top=19 が値域(1, 18)外"},
      {"rank.key", set_json("/elements/rank/key", R"({"kind":"odds"})"), "REJECT_SCHEMA: 未知の④キー種 'odds'"},
      {"rank.key", set_json("/elements/rank/key", R"({"kind":"column","col":"prev_finish_pos","direction":"up"})"),
       "REJECT_RANK_DIRECTION: rank.key.direction: 未知の向き 'up'（['larger_better', 'smaller_better']）"},
      {"rank.key", set_json("/elements/rank/key", R"({"kind":"column","col":"prev_finish_pos"})"),
       "REJECT_DIRECTION_UNREGISTERED: ④キーに向きの明示焼き込みが無い: 'prev_finish_pos'（向き定義表='smaller_better'・06_§11.16.4＝rank.key.directionが必要）"},
      {"rank.key", set_json("/elements/rank/key", R"({"kind":"column","col":"index_x1000","direction":"smaller_better"})"),
       "REJECT_RANK_DIRECTION: rank.key.direction: 外部指数の向きは取込時宣言が解決先（03_§2.4＝ルールへ焼き込んでも効かない）: 'index_x1000'"},
      {"rank.tiebreak_key", set_json("/elements/rank/tiebreak_key", R"({"kind":"x"})"),
       "REJECT_SCHEMA: 補助キー不正: {'kind': 'x'}"},
      {"rank.tiebreak_key", set_json("/elements/rank/tiebreak_key", R"({"kind":"column","col":"sex","direction":"larger_better"})"),
       "REJECT_DIRECTION_UNREGISTERED: ④キーに使えない列: 'sex'（向き定義表='not_rankable'＝カテゴリ/bool/date列は不可・06_§11.16.4）"},
      {"rank.key", set_json("/elements/rank/key", R"({"kind":"column","col":"index_x1000"})"),
       "REJECT_INDEX_META_MISSING: 指数キー使用に取込メタがない（index_x1000）"},
      {"race_cond", set_json("/elements/race_cond", R"({"op":"xor","items":[]})"), "REJECT_SCHEMA: race_cond: 未知のop 'xor'"},
      {"race_cond", set_json("/elements/race_cond", R"({"op":"and","items":[{"op":"or","items":[]}]})"),
       "REJECT_SCHEMA: race_cond: 空のORノード（恒偽＝意図不能）"},
      {"race_cond",
       set_json("/elements/race_cond",
                R"({"op":"and","items":[{"op":"or","items":[{"op":"and","items":[{"col":"distance","cmp":"eq","value":1}]}]}]})"),
       "REJECT_PARAM_RANGE: race_cond: ネスト3階層（上限2）"},
      {"race_cond", race_leaf(R"({"col":"finish_pos","cmp":"eq","value":1})"),
       "REJECT_POSTRACE_COLUMN: post_race列の名指し: 'finish_pos'"},
      {"race_cond", race_leaf(R"({"col":"umaban","cmp":"eq","value":1})"),
       "REJECT_ELEMENT_SCOPE: ①レース条件に馬単位列: 'umaban'（レース単位列のみ）"},
      {"race_cond", race_leaf(R"({"col":"distance","cmp":"eq","value":1,"transform":{"kind":"zscore"}})"),
       "REJECT_ELEMENT_SCOPE: ①レース条件に変換: 'distance'（変換は②絞り込みのみ）"},
      {"race_cond", race_leaf(R"({"col":"date","cmp":"between","lo":1,"hi":2})"),
       "REJECT_TYPE_OPERATION: race_cond.date: dateのbetweenはISO文字列"},
      {"race_cond", race_leaf(R"({"col":"date","cmp":"between","lo":"2024-12-31","hi":"2024-01-01"})"),
       "REJECT_PARAM_RANGE: race_cond.date: 下限>上限"},
      {"race_cond", race_leaf(R"({"col":"date","cmp":"in","values":["2024-01-01"]})"),
       "REJECT_TYPE_OPERATION: race_cond.date: dateに集合条件"},
      {"filter", filter_leaf(R"({"col":"sex","cmp":"eq","value":"1","transform":{"kind":"zscore"}})"),
       "REJECT_TRANSFORM_COL_TYPE: sex: category列に順位/偏差値変換（対象は['numeric', 'option_numeric']のみ）"},
      {"filter", filter_leaf(R"({"col":"distance","cmp":"eq","value":1,"transform":{"kind":"rank","order":"desc"}})"),
       "REJECT_TRANSFORM_SCOPE: distance: レーススコープ列に変換（全馬同値が構造的に確定＝順位/偏差値が意味を持たない・03_§5d-5）"},
      {"filter", filter_leaf(R"({"col":"index_x1000","cmp":"eq","value":1,"transform":{"kind":"rank","order":"desc"}})"),
       "REJECT_INDEX_META_MISSING: 指数列の順位変換に取込メタがない（index_x1000）"},
      {"filter", filter_leaf(R"({"col":"prev_finish_pos","cmp":"between","lo":"1","hi":3})"),
       "REJECT_PARAM_RANGE: 下限が整数でない: '1'"},
      {"filter", filter_leaf(R"({"col":"prev_finish_pos","cmp":"between","lo":1})"),
       "REJECT_PARAM_RANGE: 上限が整数でない: None"},
      {"filter", filter_leaf(R"({"col":"sex","cmp":"between","lo":"1","hi":"2"})"),
       "REJECT_TYPE_OPERATION: filter.sex: categoryに範囲比較（ordinal_map未登録）"},
      {"filter", filter_leaf(R"({"col":"prev_finish_pos","cmp":"between","lo":5,"hi":1})"),
       "REJECT_PARAM_RANGE: filter.prev_finish_pos: 下限>上限"},
      {"filter", filter_leaf(R"({"col":"is_stable_change_first","cmp":"eq","value":1})"),
       "REJECT_TYPE_OPERATION: filter.is_stable_change_first: boolのeqはtrue/false"},
      {"filter", filter_leaf(R"({"col":"age","cmp":"eq","value":"5"})"), "REJECT_PARAM_RANGE: eq値が整数でない: '5'"},
      {"filter", filter_leaf(R"({"col":"sex","cmp":"eq","value":1})"),
       "REJECT_TYPE_OPERATION: filter.sex: eq値は文字列コード（物理格納の文字列化）"},
      {"filter", set("/elements/filter", json{{"op", "and"}, {"items", {{{"col", "umaban"}, {"cmp", "in"}, {"values", numbers(51)}}}}}),
       "REJECT_PARAM_RANGE: filter.umaban: 集合51要素（上限50）"},
      {"filter", filter_leaf(R"({"col":"umaban","cmp":"in","values":[]})"), "REJECT_PARAM_RANGE: filter.umaban: 空集合"},
      {"filter", filter_leaf(R"({"col":"sex","cmp":"in","values":[1,"2",true]})"),
       "REJECT_TYPE_OPERATION: filter.sex: category集合に不正型の値 [True, 1]"},
      {"filter", filter_leaf(R"({"col":"umaban","cmp":"in","values":["1","2","3","4",5]})"),
       "REJECT_TYPE_OPERATION: filter.umaban: numeric集合に不正型の値 ['1', '2', '3']"},
      {"race_cond", set("/elements/race_cond", json{{"op", "and"}, {"items", repeated(leaf, 50)}}),
       "REJECT_PARAM_RANGE: 条件数51（上限50）"},
      {"score.tables", set("/elements/score/tables", eleven_tables), "REJECT_PARAM_RANGE: 得点表数11（上限10）"},
      {"score.tables", table(R"({"col":"finish_pos","else_points":0,"bands":[{"lo":1,"hi":2,"points":1}]})"),
       "REJECT_POSTRACE_COLUMN: post_race列の名指し: 'finish_pos'"},
      {"score.tables", set("/elements/score/tables", json::array({band_table, band_table})),
       "REJECT_DUP_COLUMN_BANDS: 同一列の帯域表が2つ: prev_finish_pos"},
      {"score.tables", table(R"({"col":"prev_finish_pos","else_points":0,"bands":[]})"),
       "REJECT_PARAM_RANGE: 帯域数0（上限20）"},
      {"score.tables", set("/elements/score/tables", json::array({{{"col", "prev_finish_pos"}, {"else_points", 0}, {"bands", twenty_one}}})),
       "REJECT_PARAM_RANGE: 帯域数21（上限20）"},
      {"score.tables", table(R"({"col":"prev_finish_pos","bands":[{"lo":1,"hi":2,"points":1}]})"),
       "REJECT_ELSE_MISSING: else帯欠落: prev_finish_pos"},
      {"score.tables", table(R"({"col":"prev_finish_pos","else_points":"0","bands":[{"lo":1,"hi":2,"points":1}]})"),
       "REJECT_PARAM_RANGE: else帯の点が整数でない: '0'"},
      {"score.tables", table(R"({"col":"prev_finish_pos","else_points":1001,"bands":[{"lo":1,"hi":2,"points":1}]})"),
       "REJECT_PARAM_RANGE: else点|1001|>1000"},
      {"score.tables", table(R"({"col":"date","else_points":0,"bands":[{"lo":1,"hi":2,"points":1}]})"),
       "REJECT_TYPE_OPERATION: date: date生列に帯域表（日数差のnumeric列で書く）"},
      {"score.tables", table(R"({"col":"sex","else_points":0,"transform":{"kind":"zscore"},"bands":[{"values":["1"],"points":1}]})"),
       "REJECT_TRANSFORM_COL_TYPE: sex: category列に順位/偏差値変換（対象は['numeric', 'option_numeric']のみ）"},
      {"score.tables", table(R"({"col":"distance","else_points":0,"transform":{"kind":"zscore"},"bands":[{"lo":1,"hi":2,"points":1}]})"),
       "REJECT_TRANSFORM_SCOPE: distance: レーススコープ列に変換（全馬同値が構造的に確定＝順位/偏差値が意味を持たない・03_§5c-7）"},
      {"score.tables", table(R"({"col":"prev_finish_pos","else_points":0,"bands":[{"lo":1,"hi":2}]})"),
       "REJECT_PARAM_RANGE: 帯0の点が整数でない: None"},
      {"score.tables", table(R"({"col":"prev_finish_pos","else_points":0,"bands":[{"lo":1,"hi":2,"points":1},{"lo":2,"hi":3,"points":-1001}]})"),
       "REJECT_PARAM_RANGE: 帯1の点|-1001|>1000"},
      {"score.tables", table(R"({"col":"prev_finish_pos","else_points":0,"bands":[{"values":[1],"points":1}]})"),
       "REJECT_TYPE_OPERATION: prev_finish_pos: 数値列に集合帯"},
      {"score.tables", table(R"({"col":"prev_finish_pos","else_points":0,"bands":[{"hi":2,"points":1}]})"),
       "REJECT_PARAM_RANGE: 帯下限が整数でない: None"},
      {"score.tables", table(R"({"col":"prev_finish_pos","else_points":0,"bands":[{"lo":5,"hi":5,"points":1}]})"),
       "REJECT_PARAM_RANGE: prev_finish_pos: 帯[5,5)が下限>=上限"},
      {"score.tables", table(R"({"col":"sex","else_points":0,"bands":[{"lo":1,"hi":2,"points":1}]})"),
       "REJECT_TYPE_OPERATION: sex: カテゴリ/bool列に区間帯"},
      {"score.tables", table(R"({"col":"is_stable_change_first","else_points":0,"bands":[{"values":[1],"points":1}]})"),
       "REJECT_TYPE_OPERATION: is_stable_change_first: bool帯は{true}/{false}のみ"},
      {"score.tables", set("/elements/score/tables", json::array({{{"col", "sex"}, {"else_points", 0},
                                                                   {"bands", {{{"values", numbers(51)}, {"points", 1}}}}}})),
       "REJECT_PARAM_RANGE: sex: 集合帯51要素"},
      {"score.tables", table(R"({"col":"prev_finish_pos","else_points":0,"bands":[{"lo":9,"hi":20,"points":1},{"lo":0,"hi":10,"points":1}]})"),
       "REJECT_BAND_OVERLAP: prev_finish_pos: 帯[0,10)と[9,20)が交差"},
      {"score.tables", table(R"({"col":"sex","else_points":0,"bands":[{"values":["1"],"points":1},{"values":["2","1"],"points":1}]})"),
       "REJECT_BAND_OVERLAP: sex: 集合帯の交差 value='1'"},
      // A later band's own fault comes before an overlap of earlier bands.
      {"score.tables", table(R"({"col":"sex","else_points":0,"bands":[{"values":["1"],"points":1},{"values":["1"],"points":1},{"values":["2"],"points":5000}]})"),
       "REJECT_PARAM_RANGE: 帯2の点|5000|>1000"},
      {"score.tables", table(R"({"col":"sex","else_points":0,"bands":[{"values":["1"],"points":1},{"values":["1"],"points":1},{"lo":1,"hi":2,"points":1}]})"),
       "REJECT_TYPE_OPERATION: sex: カテゴリ/bool列に区間帯"},
      {"score.threshold", set("/elements/score/threshold", 100001), "REJECT_PARAM_RANGE: |threshold|=100001>100000"},
      {"score.threshold", set("/elements/score/threshold", "1"), "REJECT_PARAM_RANGE: thresholdが整数でない: '1'"},
      {"allocation", set_json("/elements/allocation", R"({"mode":"kelly"})"), "REJECT_SCHEMA: 未知のmode 'kelly'"},
      {"allocation", set_json("/elements/allocation", R"({"mode":"equal","B":150})"),
       "REJECT_PARAM_RANGE: B=150（B%100==0∧B>=100）"},
      {"allocation", set_json("/elements/allocation", R"({"mode":"equal"})"), "REJECT_PARAM_RANGE: Bが整数でない: None"},
      {"allocation", set_json("/elements/allocation", R"({"mode":"equal_payout","payout":50})"),
       "REJECT_PARAM_RANGE: payout=50（payout%100==0∧payout>=100）"},
      {"allocation", set_json("/elements/allocation", R"({"mode":"equal_payout","payout":false})"),
       "REJECT_PARAM_RANGE: P（設定払戻額）が整数でない: False"},
      {"allocation", set_json("/elements/allocation", R"({"mode":"fixed_amount","fixed":"100"})"),
       "REJECT_PARAM_RANGE: fixedが整数でない: '100'"},
      {"allocation", set_json("/elements/allocation", R"({"mode":"fixed_amount","fixed":-100})"),
       "REJECT_PARAM_RANGE: fixed=-100（fixed%100==0∧fixed>=100）"},
      {"asof", set("/elements/asof/t_asof", 61), "REJECT_PARAM_RANGE: T_asof=61 が値域(1, 60)外"},
      {"oos.holdout_pct", set("/elements/oos/holdout_pct", 51),
       "REJECT_PARAM_RANGE: OOS holdout_pct=51（0..50・0=OOS無効の明示）"},
      {"oos.holdout_pct", set("/elements/oos/holdout_pct", true), "REJECT_PARAM_RANGE: OOS holdout_pctが整数でない: True"},
      {"oos.exclude", set("/elements/oos/exclude", "two_years"),
       "REJECT_PARAM_RANGE: oos exclude='two_years'（half_year／one_year）"},
      {"oos.exclude", set("/elements/oos/exclude", nullptr), "REJECT_PARAM_RANGE: oos exclude=None（half_year／one_year）"},
      {"origin", set("/elements/origin", "import"), "REJECT_SCHEMA: origin='import'（初版は手動のみ＝03_§5由来3段階）"},
      {"filter", filter_leaf(R"({"col":"index_x1000","cmp":"eq","value":1})"),
       "REJECT_INDEX_META_MISSING: 指数使用に取込メタがない（index_x1000）"},
  };
}

TEST(RuleCompiler, BaseRuleCompiles) {
  const CompiledRule compiled = compile_rule(base_rule(), {}, &meta());
  // The hash can be recomputed from the canonical elements alone, so the name of the rule, which
  // stands outside them, has no part in it.
  EXPECT_EQ(compiled.rule_hash, rule_hash_of(compiled.canonical_elements));
  EXPECT_EQ(compiled.column_meta_version, meta().version());
  EXPECT_EQ(compiled.t_asof, 10);
  // Columns are reported by the part of the rule that names them. The rank key is the score and
  // names no column, so its list is empty.
  EXPECT_EQ(compiled.referenced_columns.race_cond, std::vector<std::string>{"distance"});
  EXPECT_EQ(compiled.referenced_columns.score, std::vector<std::string>{"prev_finish_pos"});
  EXPECT_TRUE(compiled.referenced_columns.rank_key.empty());
  // The digest is present only when a rule uses an index, and this one does not.
  EXPECT_FALSE(compiled.index_meta_digest);
  // Without a catalogue the compiled-in one is loaded.
  EXPECT_EQ(compile_rule(base_rule()).rule_hash, compiled.rule_hash);
}

TEST(RuleCompiler, EachFaultGivesItsRefusal) {
  for (const auto& fault : faults()) {
    // A new rule for each fault, so that the refusal can come from that fault alone.
    json rule = base_rule();
    fault.apply(rule);
    EXPECT_EQ(compile_failure(rule), fault.message);
  }
}

// With two faults in different parts of a rule, the one checked first always
// decides, whatever else is wrong.
TEST(RuleCompiler, FirstRefusalFollowsTheFixedOrder) {
  const auto all = faults();
  int pairs = 0;
  // Takes each pair once with i before j, so all[i] is the fault the compiler must report.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      // Two faults of one slot would mostly overwrite each other, and the rule would then hold a
      // single fault.
      if (all[i].slot == all[j].slot) continue;
      json rule = base_rule();
      all[j].apply(rule);
      all[i].apply(rule);
      EXPECT_EQ(compile_failure(rule), all[i].message) << "with the fault of " << all[j].message;
      ++pairs;
    }
  }
  // A lower bound on the pairs tried. If slots were renamed so that most of them matched, the loop
  // would skip nearly everything and still pass.
  EXPECT_GT(pairs, 2500);
}

TEST(RuleCompiler, AcceptedEdges) {
  // Values that lie just inside a limit or look like a refused case. A condition may have lo equal
  // to hi, since both ends are included, while a band excludes its upper end: [0,10) and [10,20)
  // touch without overlapping, and [5,5) is refused as empty. An empty AND is accepted although an
  // empty OR is not, and an empty set is accepted in a band although not in a condition.
  const std::vector<std::function<void(json&)>> accepted = {
      race_leaf(R"({"col":"headcount_at_sale","cmp":"between","lo":8,"hi":18})"),
      filter_leaf(R"({"col":"prev_finish_pos","cmp":"eq","value":1,"transform":{"kind":"rank","order":"asc"}})"),
      filter_leaf(R"({"col":"tansho_odds_x10","cmp":"between","lo":10,"hi":10,"transform":{"kind":"zscore"}})"),
      set("/elements/filter", json{{"op", "and"}, {"items", {{{"col", "umaban"}, {"cmp", "in"}, {"values", numbers(50)}}}}}),
      [](json& r) {
        // The list has 51 entries but 50 different values, which is just within the limit.
        json values = numbers(50);
        values.push_back(7);  // repeats count once
        r["elements"]["filter"] = {{"op", "and"}, {"items", {{{"col", "umaban"}, {"cmp", "in"}, {"values", values}}}}};
      },
      table(R"({"col":"prev_finish_pos","else_points":0,"bands":[{"lo":0,"hi":10,"points":1},{"lo":10,"hi":20,"points":2}]})"),
      table(R"({"col":"sex","else_points":0,"bands":[{"values":[],"points":1},{"values":["1"],"points":1}]})"),
      table(R"({"col":"is_stable_change_first","else_points":0,"bands":[{"values":[true],"points":1},{"values":[false],"points":-1}]})"),
      set_json("/elements/allocation", R"({"mode":"equal","B":100})"),
      set_json("/elements/allocation", R"({"mode":"equal_payout","payout":1000})"),
      set_json("/elements/rank/key", R"({"kind":"column","col":"tansho_odds_x10"})"),
      set_json("/elements/rank/tiebreak_key", R"({"kind":"column","col":"distance","direction":"larger_better","invert":true})"),
      set("/elements/oos/holdout_pct", 0),
      set("/elements/oos/exclude", "half_year"),
      set_json("/elements/race_cond", R"j({"op":"or","items":[{"op":"and","items":[]},{"col":"grade","cmp":"in","values":["A","(none)"]}]})j"),
      [](json& r) {
        // Construction and rank are changed together because they depend on each other:
        // axis_partners is refused with point, and umaren is refused with point as well.
        r["elements"]["construction"] = {{"bet_type", "umaren"}, {"construction", "nagashi"}, {"U", 10}};
        r["elements"]["rank"] = {{"form", "axis_partners"}, {"m_partners", 17}, {"key", {{"kind", "score"}}}};
      },
      [](json& r) { r["elements"]["construction"] = {{"bet_type", "wide"}, {"construction", "box"}, {"U", 100}}; },
  };
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    json rule = base_rule();
    accepted[i](rule);
    // The case number counts from zero in the order of the list above.
    EXPECT_EQ(compile_failure(rule), "ok") << "case " << i;
  }
}

TEST(RuleCompiler, FormatIsCheckedBeforeTheElements) {
  // The elements are a plain number here, which would be refused too, so the message proves that
  // the format is looked at first.
  EXPECT_EQ(compile_failure(json{{"rule_format", 2}, {"elements", 5}}), "REJECT_RULE_FORMAT: rule_format=2（対応=1）");
  // true is not accepted as 1, and the message shows it as True.
  EXPECT_EQ(compile_failure(json{{"rule_format", true}, {"elements", json::object()}}),
            "REJECT_RULE_FORMAT: rule_format=True（対応=1）");
  // A missing format is treated as a wrong one and printed as None.
  EXPECT_EQ(compile_failure(json{{"elements", json::object()}}), "REJECT_RULE_FORMAT: rule_format=None（対応=1）");
  EXPECT_EQ(compile_failure(json{{"rule_format", 1}}), "REJECT_SCHEMA: elementsがオブジェクトでない");
}

TEST(RuleCompiler, FirstFloatInWalkOrder) {
  json rule = base_rule();
  rule["elements"]["oos"]["holdout_pct"] = 20.5;
  // A whole number written with a decimal point is still a float and would be refused by itself.
  rule["elements"]["rank"]["n_top"] = 3.0;
  rule["elements"]["score"]["tables"][0]["bands"][0]["hi"] = 4.5;
  EXPECT_EQ(compile_failure(rule), "REJECT_FLOAT_IN_RULE: float値: elements.score.tables[0].bands[0].hi=4.5");
  // Earlier floats stay in the rule while new ones are put in front of them, so the answer moves
  // forward each time. This one also fixes how a large float is printed, 1e+16.
  rule["elements"]["score"]["tables"][0]["else_points"] = 1e16;
  EXPECT_EQ(compile_failure(rule), "REJECT_FLOAT_IN_RULE: float値: elements.score.tables[0].else_points=1e+16");
  rule["elements"]["filter"]["items"][0]["lo"] = 0.5;
  EXPECT_EQ(compile_failure(rule), "REJECT_FLOAT_IN_RULE: float値: elements.filter.items[0].lo=0.5");
}

TEST(RuleCompiler, IndexColumnsAndTheirMetas) {
  // The file holds the metas, a digest for each meta id and one digest for the pair used below, so
  // a change in how digests are formed shows up against stored values.
  const json vec = parse_json(common::read_file(std::string(TRV_TEST_DATA) + "/rule_index_digest.json"));
  std::vector<IndexMeta> metas;
  for (const auto& m : vec["metas"]) {
    // A null direction in the file becomes nullopt, meaning that none was declared at import. That
    // differs from having no meta, and the compiler refuses the two with different codes.
    const auto dir = m["direction"].is_null() ? std::nullopt : std::optional<std::string>(m["direction"]);
    metas.emplace_back(m["name"].get<std::string>(), m["id"].get<std::string>(), dir, m["sentinel_values"]);
    EXPECT_EQ(metas.back().digest(), vec["digests"][m["id"].get<std::string>()].get<std::string>());
  }
  // The catalogue row that registers index_12. It gives no direction of its own and leaves that to
  // the meta.
  ColumnMetaMapping row12 = {
      {"source_kind", "external"}, {"table", "external"}, {"column", "index_12"}, {"logical_name", "index_12"},
      {"col_type", "numeric"}, {"unit_scale", "x1000整数"}, {"asof_class", "external_index"}, {"asof_note", ""},
      {"direction", "user_declared_required"}, {"sentinel_values", ""}, {"null_meaning", "missing"},
      {"ordinal_map", ""}, {"catalog", "yes"}, {"note", ""}};
  ColumnMetaMapping row3 = row12;
  // Both names are changed, as rules refer to a column by its logical name; otherwise the two rows
  // would clash on it.
  row3["column"] = row3["logical_name"] = "index_3";
  // The rows are added to the compiled-in columns and do not replace them: rules compiled against
  // this catalogue still use distance and prev_finish_pos.
  const ColumnMeta with_index = load({row12, row3});

  json rule = base_rule();
  // The rule uses two indexes in two parts, one as rank key and one in the filter, so the digest
  // has to cover both. The key has no direction, because an index takes it from its meta.
  rule["elements"]["rank"]["key"] = {{"kind", "column"}, {"col", "index_x1000"}};
  rule["elements"]["filter"]["items"].push_back(parse_json(R"({"col":"index_12","cmp":"between","lo":0,"hi":5000})"));
  // The index is not registered in the compiled-in catalogue: that comes before every other check.
  json also_bad_bet = rule;
  // An unknown bet type is a second fault, added to show that the unregistered index is still the
  // one reported.
  also_bad_bet["elements"]["construction"]["bet_type"] = "sanrentan";
  EXPECT_EQ(compile_failure(also_bad_bet, CompileContext(metas)),
            "INDEX_NOT_REGISTERED: このルールが使う指数が登録されていません（名称＝index_12）");

  // Compiles the same rule with a different way of passing the metas and returns the digest, or
  // none when the result has no digest.
  const auto digest = [&](const CompileContext& context) {
    return compile_rule(rule, context, &with_index).index_meta_digest.value_or("none");
  };
  const std::string expected = vec["index_meta_digest"].get<std::string>();
  // The map ties each meta to its column explicitly; with a list, the compiler has to match them
  // itself.
  std::map<std::string, IndexMeta> by_column = {{"index_x1000", metas[0]}, {"index_12", metas[1]}};
  // The list, the reversed list and the map carry the same two metas and must give the same
  // digest, so it cannot depend on the order in which they are passed.
  EXPECT_EQ(digest(CompileContext(metas)), expected);
  EXPECT_EQ(digest(CompileContext(std::vector<IndexMeta>{metas[1], metas[0]})), expected);
  EXPECT_EQ(digest(CompileContext(by_column)), expected);

  // One meta alone: the rank key passes, the filter's index has none.
  EXPECT_EQ(compile_failure(rule, CompileContext(metas[0]), &with_index),
            "REJECT_INDEX_META_MISSING: 指数使用に取込メタがない（index_12）");
  // A rank key on an index whose direction was never declared.
  json undeclared = base_rule();
  // All metas are passed, so this refusal is about the undeclared direction and not about a
  // missing meta.
  undeclared["elements"]["rank"]["key"] = {{"kind", "column"}, {"col", "index_3"}};
  EXPECT_EQ(compile_failure(undeclared, CompileContext(metas), &with_index),
            "REJECT_DIRECTION_UNREGISTERED: 指数の向き宣言なし（index_3=取込時ユーザー宣言必須）");
  json ranked = base_rule();
  // A rank transform has to know which end of the scale is better, so it needs the declared
  // direction just as a rank key does. The new leaf goes behind the one of the base filter, at
  // position 1.
  ranked["elements"]["filter"]["items"].push_back(
      parse_json(R"({"col":"index_3","cmp":"eq","value":1,"transform":{"kind":"rank","order":"desc"}})"));
  EXPECT_EQ(compile_failure(ranked, CompileContext(metas), &with_index),
            "REJECT_DIRECTION_UNREGISTERED: 指数の向き宣言なし（index_3=取込時ユーザー宣言必須）");
  // A z-score does not need to know which end is better, so the same undeclared index is accepted.
  // The order member belongs to the rank transform and is removed with it.
  ranked["elements"]["filter"]["items"][1]["transform"]["kind"] = "zscore";
  ranked["elements"]["filter"]["items"][1]["transform"].erase("order");
  EXPECT_EQ(compile_failure(ranked, CompileContext(metas), &with_index), "ok");
}

TEST(RuleCompiler, RankTransformNeedsADirection) {
  // A non-index column outside the direction table cannot get a rank transform.
  ColumnMetaMapping speed = {
      {"source_kind", "external"}, {"table", "external"}, {"column", "speed"}, {"logical_name", "speed"},
      {"col_type", "numeric"}, {"unit_scale", "x1000整数"}, {"asof_class", "external_index"}, {"asof_note", ""},
      {"direction", ""}, {"sentinel_values", ""}, {"null_meaning", "missing"}, {"ordinal_map", ""},
      {"catalog", "yes"}, {"note", ""}};
  // speed is numeric and registered, which leaves the empty direction as the reason for refusal.
  const ColumnMeta with_speed = load({speed});
  json rule = base_rule();
  // Takes the place of the base filter's condition. The explicit order asc does not make up for
  // the missing direction.
  rule["elements"]["filter"]["items"][0] =
      parse_json(R"({"col":"speed","cmp":"eq","value":1,"transform":{"kind":"rank","order":"asc"}})");
  EXPECT_EQ(compile_failure(rule, {}, &with_speed),
            "REJECT_DIRECTION_UNREGISTERED: ②の順位変換に使えない列: 'speed'（向き定義表で向きが決まらない・03_§5d-5）");
}

// A race column has one value for all horses of a race. The refusals above rest on this split:
// race conditions take race columns only, and transforms refuse them.
TEST(RuleCompiler, RaceScope) {
  EXPECT_TRUE(is_race_scope(*meta().by_logical("distance")));
  EXPECT_TRUE(is_race_scope(*meta().by_logical("headcount_at_sale")));
  EXPECT_TRUE(is_race_scope(*meta().by_logical("track_kind")));
  // The distance of the previous race belongs to the horse, so it differs within one race although
  // distance itself does not.
  EXPECT_FALSE(is_race_scope(*meta().by_logical("prev_distance")));
  EXPECT_FALSE(is_race_scope(*meta().by_logical("tansho_odds_x10")));
}

TEST(RuleCompiler, ParseIndexValue) {
  struct Case {
    // nullopt stands for no text at all, which gives the same result as an empty text.
    std::optional<std::string> text;
    std::optional<std::string> thousandths;
  };
  // Blanks around a number are dropped, including the wide space U+3000. An empty text, a lone
  // minus sign and spellings such as NaN, null and None mean a missing value. The last case has 30
  // digits before the point: it would not fit in 64 bits and would lose digits as a double, so it
  // shows that the arithmetic is exact. Its 0.4 thousandths round down.
  const Case cases[] = {
      {"1.2345", "1235"}, {"-1.2345", "-1235"}, {"0.0005", "1"}, {"-0.0005", "-1"}, {"2", "2000"},
      {" 12.5\u3000", "12500"}, {"", std::nullopt}, {"NaN", std::nullopt}, {"null", std::nullopt},
      {"None", std::nullopt}, {"-", std::nullopt}, {std::nullopt, std::nullopt}, {"-nan", std::nullopt},
      {"123456789012345678901234567890.0004", "123456789012345678901234567890000"},
  };
  for (const auto& c : cases) {
    const auto v = parse_index_value(c.text);
    // Compared as text, since the largest value does not fit in a built-in integer type.
    EXPECT_EQ(v ? std::optional<std::string>(v->get_str()) : std::nullopt, c.thousandths) << c.text.value_or("(none)");
  }
  try {
    // Text that is neither a number nor one of the missing spellings throws, so a broken value is
    // not mistaken for a missing one.
    parse_index_value("1.2.3");
    FAIL();
  } catch (const common::ValueError& e) {
    EXPECT_STREQ(e.what(), "指数値が10進として読めない: '1.2.3'");
  }
}

}  // namespace
}  // namespace trv::engine
