// Rule elements: canonical text and rule hash against python3, refusals,
// deep nesting, referenced columns and canonical sentinels.
#include "engine/rules/rule_elements.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"

namespace trv::engine {

using common::json;
using common::canonical_json;

namespace {

using common::parse_json;

// The build supplies TRV_TEST_DATA. Both fixture sets sit under it: rule_canon.jsonl with the
// expected results, and rules/ with the input documents.
const std::filesystem::path kData = TRV_TEST_DATA;

// Parses one JSON value per line and keeps file order. The tests read the fields name, canonical
// and hash from each value.
std::vector<json> canon_vectors() {
  std::vector<json> out;
  const std::string text = common::read_file(kData / "rule_canon.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // The count end - start leaves the newline out of the parsed text, and the next record starts
    // one past it: for "{}\n{}\n" the cuts are [0,2) and [3,5).
    out.push_back(parse_json(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// The name is the full file name, variant and extension included, such as "full.compact.json".
json read_rule(const std::string& name) { return parse_json(common::read_file(kData / "rules" / name)); }

// Turns the outcome into one comparable string: the full message of a RuleReject, or "ok" when the
// elements are accepted. Other exception types are not caught, so they fail the calling test
// instead of passing for a refusal.
std::string refusal(const json& elements) {
  try {
    canonicalize_elements(elements);
  } catch (const RuleReject& e) {
    return e.what();
  }
  return "ok";
}

// Each fixture name stands for three input files that must all reduce to the same canonical text
// and the same hash, so differences between the variants may not leak into either.
TEST(RuleElements, CanonicalTextAndHashMatchPythonForEveryVariant) {
  const auto vectors = canon_vectors();
  // Stops the test when the vector file is short; with no vectors the loop below would pass
  // without checking anything.
  ASSERT_GE(vectors.size(), 19u);
  for (const auto& v : vectors) {
    const std::string name = v["name"].get<std::string>();
    for (const char* variant : {"compact", "blanks", "nfd"}) {
      const json canonical = canonicalize_elements(read_rule(name + "." + variant + ".json"));
      // Compares text rather than json values, because json equality counts 1 and 1.0 as equal
      // while their canonical texts differ.
      EXPECT_EQ(canonical_json(canonical), v["canonical"].get<std::string>()) << name << " " << variant;
      EXPECT_EQ(rule_hash_of(canonical), v["hash"].get<std::string>()) << name << " " << variant;
      // The canonical form is a fixed point.
      EXPECT_EQ(canonical_json(canonicalize_elements(canonical)), canonical_json(canonical)) << name;
    }
  }
}

TEST(RuleElements, DefaultEditorRuleHashesThisText) {
  const json canonical = canonicalize_elements(read_rule("default_editor.compact.json"));
  // The elements are wrapped together with the format number. The literal names rule_format first,
  // yet the expected text starts with elements: canonical_json writes keys in sorted order,
  // capitals before small letters, as in "U" before "bet_type".
  const json hashed = {{"rule_format", 1}, {"elements", canonical}};
  EXPECT_EQ(canonical_json(hashed),
            R"({"elements":{"allocation":{"B":1000,"mode":"equal"},"asof":{"t_asof":10},"construction":{"U":5,"bet_type":"tansho","construction":"point"},"filter":{"items":[],"op":"and"},"oos":{"holdout_pct":20},"origin":"manual","race_cond":{"items":[],"op":"and"},"rank":{"form":"top_n","key":{"kind":"score"},"n_top":3,"tiebreak_key":null},"score":{"tables":[],"threshold":null}},"rule_format":1})");
  // Checks only the length; hash values are compared with the fixtures in the vector test above.
  EXPECT_EQ(rule_hash_of(canonical).size(), 64u);
}

// Every scalar of a canonical form, changed in turn, changes the hash.
void for_each_scalar(json& node, const std::function<void(json&)>& f) {
  // Arrays and objects are only walked through, so an empty container yields no call and object
  // keys are never passed to f.
  if (node.is_structured()) {
    for (auto& child : node) for_each_scalar(child, f);
  } else {
    // f gets a reference into the tree, so a callback that assigns to it edits the document in
    // place.
    f(node);
  }
}

TEST(RuleElements, AnyChangedValueChangesTheHash) {
  const json canonical = canonicalize_elements(read_rule("full.compact.json"));
  const std::string hash = rule_hash_of(canonical);
  // Each slot below refers into this copy, so rehashing probe inside the callback sees the
  // document with exactly one scalar changed.
  json probe = canonical;
  int changed = 0;
  for_each_scalar(probe, [&](json& slot) {
    const json saved = slot;
    if (slot.is_boolean()) {
      // Booleans, integers and strings keep their type when changed, so that a type check alone
      // does not refuse the edit: true becomes false, 10 becomes 11, "a" becomes "ax".
      slot = !slot.get<bool>();
    } else if (slot.is_number_integer()) {
      slot = slot.get<std::int64_t>() + 1;
    } else if (slot.is_string()) {
      slot = slot.get<std::string>() + "x";
    } else {
      // Takes what is left, such as null or a float. A float 0.0 changes too, since integer 0 has
      // a different canonical text.
      slot = 0;
    }
    try {
      EXPECT_NE(rule_hash_of(canonicalize_elements(probe)), hash) << canonical_json(probe);
      // Reached only when canonicalize_elements accepted the edit, so refused edits are not
      // counted.
      ++changed;
    } catch (const RuleReject&) {
      // a change the canonical form refuses (an unknown comparison, say)
    }
    // Runs after accepted and refused edits alike; without it changes would pile up and a later
    // hash could differ because of an earlier slot.
    slot = saved;
  });
  // Guards against a run in which nearly every edit is refused and the comparison above is hardly
  // made.
  EXPECT_GT(changed, 60);
  // Score tables and bands keep their order: swapping them changes the hash.
  json swapped = canonical;
  // The fixture must hold at least two tables that differ; swapping equal ones would leave the
  // hash as it was. The same goes for the two bands below.
  std::swap(swapped["score"]["tables"][0], swapped["score"]["tables"][1]);
  EXPECT_NE(rule_hash_of(canonicalize_elements(swapped)), hash);
  json bands = canonical;
  std::swap(bands["score"]["tables"][0]["bands"][0], bands["score"]["tables"][0]["bands"][1]);
  EXPECT_NE(rule_hash_of(canonicalize_elements(bands)), hash);
}

TEST(RuleElements, IntegersBooleansAndFloatsStayDistinct) {
  // Returns the canonical text of the values list of the first filter condition.
  auto values_of = [](const char* text) {
    const json el = parse_json(text);
    return canonical_json(canonicalize_elements(el)["filter"]["items"][0]["values"]);
  };
  // All six values survive, none merged as equal. They come out grouped by type: booleans, then
  // the float, the integers and the string.
  EXPECT_EQ(values_of(R"({"filter":{"op":"and","items":[{"col":"c","cmp":"in","values":[1,true,1.0,"1",false,0]}]}})"),
            R"([false,true,1.0,0,1,"1"])");
  // Within a type the order follows the text, not the size: "10" sorts before "2", and "2" before
  // "9".
  EXPECT_EQ(values_of(R"({"filter":{"op":"and","items":[{"col":"c","cmp":"in","values":[9,10,2]}]}})"), "[10,2,9]");
  // Past 64 bits an integer stays an exact integer.
  const json big = canonicalize_elements(parse_json(R"({"asof":{"t_asof":100000000000000000000000}})"));
  EXPECT_EQ(canonical_json(big["asof"]), R"({"t_asof":100000000000000000000000})");
  EXPECT_TRUE(common::is_big_integer(big["asof"]["t_asof"]));
}

// Each row pairs an elements document with the exact refusal text, so a reworded message or a
// changed path such as filter.items[0].items[0] fails here.
TEST(RuleElements, Refusals) {
  struct Case {
    const char* elements;
    const char* message;
  };
  // Some rows pin finer rules. Unknown keys are listed sorted, 'Filter' before 'racecond',
  // whatever their input order. An explicit null counts as present: "direction":null is refused
  // for rank, and a band with "values":null is refused where the band before it, with no values
  // key, passes.
  const Case cases[] = {
      {"[]", "REJECT_SCHEMA: elementsがオブジェクトでない"},
      {R"({"racecond":{},"Filter":1})", "REJECT_SCHEMA: elementsに未知キー: ['Filter', 'racecond']（タイポの疑い）"},
      {R"({"race_cond":[1]})", "REJECT_SCHEMA: race_cond: 条件ノードがオブジェクトでない"},
      {R"({"filter":{"op":"and","items":[{"op":"or","items":[3]}]}})",
       "REJECT_SCHEMA: filter.items[0].items[0]: 条件ノードがオブジェクトでない"},
      {R"({"filter":{"op":"and","items":{}}})", "REJECT_SCHEMA: filter: op節にitemsがない"},
      {R"({"filter":{"op":"and","items":[{"col":"a","cmp":"in","values":"x"}]}})",
       "REJECT_SCHEMA: filter.items[0]: in条件にvaluesがない"},
      {R"({"filter":{"op":"and","items":[{"col":"a","cmp":"ge","value":1}]}})",
       "REJECT_SCHEMA: filter.items[0]: 未知のcmp 'ge'"},
      {R"({"filter":{"op":"and","items":[{"col":"a","value":1}]}})", "REJECT_SCHEMA: filter.items[0]: 未知のcmp None"},
      {R"({"filter":{"op":"and","items":[{"col":"a","cmp":"eq","value":1,"values":[1]}]}})",
       "REJECT_SCHEMA: filter.items[0]に未知キー: ['values']（タイポの疑い）"},
      {R"({"filter":{"op":"and","items":[{"col":"a","cmp":"in","values":[[1]]}]}})",
       "REJECT_SCHEMA: filter.items[0]: valuesに配列・オブジェクトは書けない（値 [1]）"},
      {R"({"filter":{"op":"and","items":[{"col":"a","cmp":"eq","value":1,"transform":"rank"}]}})",
       "REJECT_TRANSFORM_FORMAT: filter.items[0].transform: オブジェクトでない: 'rank'"},
      {R"({"filter":{"op":"and","items":[{"col":"a","cmp":"eq","value":1,"transform":{"kind":"rank","dir":1}}]}})",
       "REJECT_TRANSFORM_FORMAT: filter.items[0].transform: 未知キー ['dir']（kind/order/directionのみ）"},
      {R"({"filter":{"op":"and","items":[{"col":"a","cmp":"eq","value":1,"transform":{"kind":"log"}}]}})",
       "REJECT_TRANSFORM_FORMAT: filter.items[0].transform: 未知のkind 'log'（['rank', 'zscore']）"},
      {R"({"filter":{"op":"and","items":[{"col":"a","cmp":"eq","value":1,"transform":{"kind":"rank","order":"asc","direction":null}}]}})",
       "REJECT_TRANSFORM_FORMAT: filter.items[0].transform: rankにdirectionは存在禁止（順位の向きはorderで表す＝06_§11.16.4 KU-1）"},
      {R"({"filter":{"op":"and","items":[{"col":"a","cmp":"eq","value":1,"transform":{"kind":"rank"}}]}})",
       "REJECT_TRANSFORM_FORMAT: filter.items[0].transform: rankのorderがNone（必須・['desc', 'asc']）"},
      {R"({"score":{"tables":[{"col":"a","bands":[],"transform":{"kind":"zscore","order":null}}]}})",
       "REJECT_TRANSFORM_FORMAT: score.tables[0].transform: zscoreにorderは存在禁止（向きを持たない）"},
      {R"({"score":{"tables":[{"col":"a","bands":[],"transform":{"kind":"zscore","direction":"up"}}]}})",
       "REJECT_TRANSFORM_FORMAT: score.tables[0].transform: 未知のdirection 'up'（['larger_better', 'smaller_better']）"},
      {R"({"score":{"tables":[7]}})", "REJECT_SCHEMA: score.tables[0]: 帯域表がオブジェクトでない"},
      {R"({"score":{"tables":[{"col":"a","band":[]}]}})", "REJECT_SCHEMA: score.tables[0]に未知キー: ['band']（タイポの疑い）"},
      {R"({"score":{"tables":[{"col":"a"}]}})", "REJECT_SCHEMA: score.tables[0]: bandsがない"},
      {R"({"score":{"tables":[{"col":"a","bands":[1]}]}})", "REJECT_SCHEMA: score.tables[0].bands[0]: 帯がオブジェクトでない"},
      {R"({"score":{"tables":[{"col":"a","bands":[{"points":1},{"values":null}]}]}})",
       "REJECT_SCHEMA: score.tables[0].bands[1]: valuesが配列でない"},
      {R"({"score":"x"})", "REJECT_SCHEMA: scoreがオブジェクトでない: 'x'"},
      {R"({"score":{"tables":{}}})", "REJECT_SCHEMA: score.tablesが配列でない: {}"},
      {R"({"rank":[1]})", "REJECT_SCHEMA: rankがオブジェクトでない: [1]"},
      {R"({"rank":{"n":1}})", "REJECT_SCHEMA: rankに未知キー: ['n']（タイポの疑い）"},
      {R"({"rank":{"key":"score"}})", "REJECT_SCHEMA: rank.keyがオブジェクトでない: 'score'"},
      {R"({"rank":{"key":{"kind":"score","col":"a"}}})", "REJECT_SCHEMA: rank.keyに未知キー: ['col']（タイポの疑い）"},
      {R"({"rank":{"tiebreak_key":{"kind":"column","col":"a","order":"asc"}}})",
       "REJECT_SCHEMA: rank.tiebreak_keyに未知キー: ['order']（タイポの疑い）"},
      {R"({"construction":5})", "REJECT_SCHEMA: constructionがオブジェクトでない: 5"},
      {R"({"allocation":"equal"})", "REJECT_SCHEMA: allocationがオブジェクトでない: 'equal'"},
      {R"({"allocation":{"mode":"equal","b":1}})", "REJECT_SCHEMA: allocationに未知キー: ['b']（タイポの疑い）"},
      {R"({"allocation":{"mode":"equal","payout":1000}})",
       "REJECT_ALLOC_PAYOUT: allocation.payoutはequal_payout専用（mode='equal'）"},
      {R"({"allocation":{"mode":"equal_payout","payout":1000,"B":100}})",
       "REJECT_ALLOC_PAYOUT: allocation.payoutとBは排他（総額の意味が2通りになる）"},
      {R"({"allocation":{"mode":"fixed_amount","fixed":100,"direction":"inverse"}})",
       "REJECT_ALLOC_DIRECTION: allocation.directionはequal_payout専用（mode='fixed_amount'）"},
      {R"({"allocation":{"mode":"equal_payout","B":100,"direction":"flat"}})",
       "REJECT_ALLOC_DIRECTION: 未知のdirection 'flat'（['inverse', 'proportional']）"},
      {R"({"allocation":{"mode":"equal_payout","payout":100,"direction":"proportional"}})",
       "REJECT_ALLOC_PAYOUT: payout（設定払戻額）とdirection=proportionalは同時指定不可（払戻を揃える／揃えないの同時要求＝意図不能）"},
      {R"({"asof":[10]})", "REJECT_SCHEMA: asofがオブジェクトでない: [10]"},
      {R"({"oos":20})", "REJECT_SCHEMA: oosがオブジェクトでない: 20"},
      {R"({"oos":{"holdout":20}})", "REJECT_SCHEMA: oosに未知キー: ['holdout']（タイポの疑い）"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(parse_json(c.elements)), c.message) << c.elements;
  // An unknown key in a group is dropped, not refused.
  EXPECT_EQ(refusal(parse_json(R"({"race_cond":{"op":"and","items":[],"note":"x"}})")), "ok");
}

TEST(RuleElements, DeepNestingIsRefusedWithoutWalking) {
  // Built inside out so that no recursion is needed to make it.
  json tree = {{"col", "distance"}, {"cmp", "eq"}, {"value", 1}};
  for (int i = 0; i < 200000; ++i) {
    json group = json::object();
    group["op"] = "and";
    group["items"] = json::array();
    // Moving hands over the subtree without copying it. A copy would descend through all the
    // levels built so far, on each of the 200000 rounds.
    group["items"].push_back(std::move(tree));
    tree = std::move(group);
  }
  json elements = json::object();
  elements["race_cond"] = std::move(tree);
  // The depth has to be found without recursion into the tree, or the stack could run out before
  // the refusal is thrown.
  EXPECT_EQ(refusal(elements), "REJECT_SCHEMA: elementsの入れ子が深すぎる（上限64階層）");

  // Nesting the compiler refuses with its own identifier still canonicalises.
  json shallow = {{"col", "distance"}, {"cmp", "eq"}, {"value", 1}};
  // Ten groups add ten objects and ten arrays, well under the limit of 64. Copying shallow each
  // round is fine at this depth.
  for (int i = 0; i < 10; ++i) shallow = json{{"op", "and"}, {"items", json::array({shallow})}};
  EXPECT_EQ(refusal(json{{"race_cond", shallow}}), "ok");
}

TEST(RuleElements, ReferencedColumnsAndCounts) {
  const json canonical = canonicalize_elements(read_rule("full.compact.json"));
  const json refs = referenced_columns(canonical);
  // Array equality depends on order, so this pins the sequence of the columns as well as the set;
  // the expected lists are not alphabetical.
  EXPECT_EQ(refs["race_cond"], json({"baba_code", "track_kind", "distance", "course_code"}));
  EXPECT_EQ(refs["score"], json({"prev_finish_pos", "sex", "prev_career_win_rate_bp"}));
  EXPECT_EQ(refs["rank_key"], json({"prev_finish_pos", "tansho_odds_x10"}));
  EXPECT_EQ(refs["filter"].size(), 5u);
  EXPECT_EQ(count_conditions(canonical), 9u);
  // An empty object is accepted as elements and holds no conditions.
  EXPECT_EQ(count_conditions(canonicalize_elements(json::object())), 0u);
  EXPECT_TRUE(is_index_column("index_x1000"));
  // The bare prefix "index_" is enough. A value that is not a string gives false instead of an
  // error, and "index" elsewhere in the name does not count.
  EXPECT_TRUE(is_index_column(json("index_")));
  EXPECT_FALSE(is_index_column(json(5)));
  EXPECT_FALSE(is_index_column("prev_index"));
}

TEST(RuleElements, CanonicalSentinels) {
  // Null means no sentinels, not an error.
  EXPECT_TRUE(canonical_sentinels(nullptr).empty());
  // Five inputs give four strings: the number 0 and the text "0" merge, true takes Python's
  // spelling "True", and the result is sorted as text.
  EXPECT_EQ(canonical_sentinels(parse_json(R"([99, "0", 0, "-1", true])")),
            (std::vector<std::string>{"-1", "0", "99", "True"}));
  try {
    // A plain string is refused, not split at the semicolon.
    canonical_sentinels("0;99");
    // Reached only if nothing was thrown; without it a call that accepted the string would pass
    // unnoticed.
    FAIL();
  } catch (const common::ValueError& e) {
    EXPECT_STREQ(e.what(), "sentinel_valuesが配列でない: '0;99'");
  }
}

}  // namespace
}  // namespace trv::engine
