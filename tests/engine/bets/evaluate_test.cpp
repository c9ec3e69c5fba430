// Condition evaluation and scoring: leaf comparisons, three-valued logic,
// odds columns, stops, rank and z-score transforms, exact square roots.
#include "engine/bets/evaluate.hpp"

#include <gtest/gtest.h>

#include "engine/base/fail_loud.hpp"
#include "tests/common/vectors.hpp"
#include "tests/engine/fakes.hpp"

namespace trv::engine {
namespace {

using namespace trv::engine::testing;
using common::parse_json;

// The race that the boards of the fixture are read for; board keys have to use the same id.
const std::string R = "2020010106010101";

// Tells the three states apart: an empty optional is "null", and the value is looked at after that
// check, so false is not taken for unknown.
std::string truth_text(const Truth& t) { return !t ? "null" : (*t ? "true" : "false"); }

// Fixture for evaluating single conditions against one race row. The counters collect over all
// evaluations of a test, so expected counts are sums over its calls.
class EvalTest : public ::testing::Test {
 protected:
  ColumnMeta meta = load();
  FakeOddsProvider odds;
  // Declared after odds, which it is built from. Boards are read on first use, so a test can still
  // fill them in after the fixture is made.
  LazyBoards boards{odds, R};
  EvalCounters counters;
  // grade is present but null, which is different from a missing column. The headcount is stored
  // under a key with a leading underscore, while conditions name it without one.
  RaceRow race{{"course_code", std::int64_t{5}},
               {"grade", null_value()},
               {"distance", std::int64_t{1600}},
               {"date", std::string("2020-01-01")},
               {"_headcount_at_sale", std::int64_t{12}}};

  // Parses the tree and evaluates it. Without a horse, h is null and the tree may use race columns
  // alone.
  Truth eval(const std::string& tree, const HorseRow* h = nullptr) {
    return tree_eval(cond_tree_of(parse_json(tree), meta), race, h, boards, counters);
  }
};

TEST_F(EvalTest, LeafComparisons) {
  HorseRow h = horse(3, {{"waku", std::int64_t{2}}, {"sex", std::int64_t{1}}});
  // A finish position of 0 is stored but stands for no value, so a range of 0 to 18 must not
  // accept it.
  h.prev = Row{{"prev_finish_pos", std::int64_t{0}}, {"is_stable_change_first", std::int64_t{1}}};
  race["class_code"] = std::string("005");
  struct Case {
    const char* leaf;
    const char* want;
  };
  const std::vector<Case> cases = {
      // A category stored as an integer matches its text and the integer alike.
      {R"({"col":"course_code","cmp":"eq","value":"5"})", "true"},
      {R"({"col":"course_code","cmp":"eq","value":5})", "true"},
      {R"({"col":"course_code","cmp":"in","values":["4","5"]})", "true"},
      // A stored text keeps its leading zeros.
      {R"({"col":"class_code","cmp":"eq","value":"005"})", "true"},
      {R"({"col":"class_code","cmp":"eq","value":"5"})", "false"},
      // A boolean compares the truth of the value.
      {R"({"col":"is_stable_change_first","cmp":"eq","value":true})", "true"},
      {R"({"col":"is_stable_change_first","cmp":"eq","value":false})", "false"},
      // A null with a meaning of its own is the token "(none)".
      {R"j({"col":"grade","cmp":"in","values":["(none)","A"]})j", "true"},
      {R"({"col":"grade","cmp":"eq","value":"A"})", "false"},
      // between includes both ends, numbers and dates.
      {R"({"col":"distance","cmp":"between","lo":1600,"hi":2000})", "true"},
      {R"({"col":"distance","cmp":"between","lo":1000,"hi":1600})", "true"},
      {R"({"col":"distance","cmp":"between","lo":1601,"hi":2000})", "false"},
      {R"({"col":"date","cmp":"between","lo":"2019-12-31","hi":"2020-01-01"})", "true"},
      {R"({"col":"headcount_at_sale","cmp":"between","lo":10,"hi":12})", "true"},
      {R"({"col":"waku","cmp":"in","values":[1,2]})", "true"},
      // A sentinel is no value.
      {R"({"col":"prev_finish_pos","cmp":"between","lo":0,"hi":18})", "null"},
      // Workouts not attached: missing.
      {R"({"col":"training_hanro_lap1_x10","cmp":"between","lo":0,"hi":999})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    EXPECT_EQ(truth_text(eval(c.leaf, &h)), c.want);
  }
  // Each of the two null leaves was counted once. The null grade is not among them, because it has
  // a meaning of its own.
  EXPECT_EQ(counters.missing, (std::map<std::string, std::int64_t>{{"prev_finish_pos", 1},
                                                                   {"training_hanro_lap1_x10", 1}}));
}

TEST_F(EvalTest, ThreeValuedLogicCountsEveryChild) {
  HorseRow h = horse(3);
  h.prev.reset();  // no previous race: every previous-race column is missing
  // The three leaves are false, true and unknown on this race: the distance is 1600 and there is
  // no previous race.
  const std::string f = R"({"col":"distance","cmp":"eq","value":1000})";
  const std::string t = R"({"col":"distance","cmp":"eq","value":1600})";
  const std::string u = R"({"col":"prev_finish_pos","cmp":"eq","value":1})";
  struct Case {
    std::string op;
    std::vector<std::string> items;
    const char* want;
  };
  // False decides an "and" and true decides an "or", even beside an unknown, in either order;
  // otherwise the unknown wins. Empty lists give true for "and" and false for "or".
  const std::vector<Case> cases = {
      {"and", {f, u}, "false"}, {"and", {u, f}, "false"}, {"and", {t, u}, "null"}, {"and", {t, t}, "true"},
      {"or", {t, u}, "true"},   {"or", {u, t}, "true"},   {"or", {f, u}, "null"},  {"or", {f, f}, "false"},
      {"and", {}, "true"},      {"or", {}, "false"},
  };
  std::int64_t unknowns = 0;
  for (const auto& c : cases) {
    std::string tree = R"({"op":")" + c.op + R"(","items":[)";
    for (std::size_t i = 0; i < c.items.size(); ++i) tree += (i ? "," : "") + c.items[i];
    tree += "]}";
    SCOPED_TRACE(tree);
    EXPECT_EQ(truth_text(eval(tree, &h)), c.want);
    // Counts the unknown leaves by comparing their text, which gives 6 over all the cases, to be
    // checked against the counter.
    unknowns += std::count(c.items.begin(), c.items.end(), u);
  }
  // No short cut: each unknown child was evaluated and counted.
  EXPECT_EQ(counters.missing["prev_finish_pos"], unknowns);
  // A deferred column is true without a look at its value.
  const auto deferred = tree_eval(cond_tree_of(parse_json("{\"op\":\"and\",\"items\":[" + u + "]}"), meta), race, &h,
                                  boards, counters, {"prev_finish_pos"});
  EXPECT_EQ(truth_text(deferred), "true");
  // The count has not moved, which shows that the deferred leaf was not evaluated.
  EXPECT_EQ(counters.missing["prev_finish_pos"], unknowns);
}

TEST_F(EvalTest, OddsColumnsReadTheBoards) {
  // Horse 1 has odds of 35 and popularity 1. Horse 2 has a cell with a status but no odds, and no
  // popularity.
  odds.boards[{R, 1}] = BoardSpec{{{"01", {35, "ok"}}, {"02", {std::nullopt, "no_vote"}}}, "final_ref", {}, "point",
                                  {}, {{"01", 1}}};
  const HorseRow h1 = horse(1), h2 = horse(2);
  EXPECT_EQ(truth_text(eval(R"({"col":"tansho_odds_x10","cmp":"between","lo":30,"hi":40})", &h1)), "true");
  EXPECT_EQ(truth_text(eval(R"({"col":"tansho_odds_x10","cmp":"between","lo":30,"hi":40})", &h2)), "null");
  EXPECT_EQ(truth_text(eval(R"({"col":"popularity_at_sale","cmp":"eq","value":1})", &h1)), "true");
  EXPECT_EQ(truth_text(eval(R"({"col":"popularity_at_sale","cmp":"eq","value":1})", &h2)), "null");
  // Four conditions read odds or popularity for two horses, and both columns come from the same
  // board.
  EXPECT_EQ(odds.asked.size(), 1u);  // the win board, once
  // Kept as a set of horse and status, so reading the same cell again does not add to it.
  EXPECT_EQ(counters.odds_status_keys, (std::set<std::pair<std::string, std::string>>{{"02", "no_vote"}}));
  EXPECT_EQ(counters.missing["tansho_odds_x10"], 1);
  EXPECT_EQ(counters.missing["popularity_at_sale"], 1);
  // The raw value keeps the reason for the gap: the cell's status behind the prefix "odds:".
  const RawValue raw = raw_value(*meta.by_logical("tansho_odds_x10"), race, &h2, boards, counters);
  EXPECT_EQ(raw.status, "odds:no_vote");
}

TEST_F(EvalTest, Stops) {
  const HorseRow h = horse(1);
  try {
    eval(R"({"col":"index_x1000","cmp":"between","lo":0,"hi":10})", &h);
    FAIL();
  } catch (const FailLoud& e) {
    EXPECT_STREQ(e.what(), "INDEX_PROVIDER_MISSING: 指数取込が接続されていない（index_x1000・02_§9-4）");
  }
  // The key is there with a null value: the index is attached but has nothing for this horse. That
  // is an unknown, not a stop.
  HorseRow with_index = horse(1, {{"_index_x1000", null_value()}});
  EXPECT_EQ(truth_text(eval(R"({"col":"index_x1000","cmp":"between","lo":0,"hi":10})", &with_index)), "null");
  // A comparison the typed form does not know stops its conversion.
  try {
    eval(R"({"col":"distance","cmp":"gt","value":1})", &h);
    FAIL();
  } catch (const FailLoud& e) {
    EXPECT_EQ(e.identifier(), "EVAL_UNKNOWN_CMP");
    // The detail repeats the leaf in Python's dict style with its keys in alphabetical order, not
    // in the order they were written.
    EXPECT_EQ(e.detail(), "{'cmp': 'gt', 'col': 'distance', 'value': 1}");
  }
}

TEST_F(EvalTest, Transforms) {
  // The weights are 9, 7, 7, 5, then 0, which counts as no value, and a horse without the column.
  std::vector<HorseRow> hs = {horse(1, {{"horse_weight", std::int64_t{9}}}), horse(2, {{"horse_weight", std::int64_t{7}}}),
                              horse(3, {{"horse_weight", std::int64_t{7}}}), horse(4, {{"horse_weight", std::int64_t{5}}}),
                              horse(5, {{"horse_weight", std::int64_t{0}}}), horse(6)};
  // These point into hs, so they have to be collected again after hs gets new contents.
  std::vector<const HorseRow*> ptrs;
  for (const auto& h : hs) ptrs.push_back(&h);
  const ColumnMetaRow& weight = *meta.by_logical("horse_weight");
  auto run = [&](const Transform& tr) { return transform_map(weight, tr, race, ptrs, boards, counters); };
  // The two switches are ascending order, which matters for ranks, and smaller is better, which
  // matters for z-scores.
  const Transform desc{TransformKind::rank, false, false}, asc{TransformKind::rank, true, false};
  const Transform zscore{TransformKind::zscore, false, false}, zscore_smaller{TransformKind::zscore, false, true};
  const std::optional<std::int64_t> none;
  // Tied horses share the better rank and the next rank is skipped: 9 is first, both 7s are
  // second, 5 is fourth. Horses without a value keep an entry with no rank.
  EXPECT_EQ(run(desc), (TransformMap{{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, none}, {6, none}}));
  EXPECT_EQ(run(asc), (TransformMap{{1, 4}, {2, 2}, {3, 2}, {4, 1}, {5, none}, {6, none}}));
  // Missing values are counted where a transformed value is used, not here.
  EXPECT_TRUE(counters.missing.empty());

  hs = {horse(1, {{"horse_weight", std::int64_t{1}}}), horse(2, {{"horse_weight", std::int64_t{2}}}),
        horse(3, {{"horse_weight", std::int64_t{3}}})};
  ptrs = {&hs[0], &hs[1], &hs[2]};
  // The result is a deviation score times ten, 500 + 100z, with the spread taken over the whole
  // field. For 1, 2, 3 the mean is 2 and the deviation about 0.816, so weight 1 has z = -1.2247
  // and gives 377.5, rounded to 378. Dividing by n - 1 would give 400.
  EXPECT_EQ(run(zscore), (TransformMap{{1, 378}, {2, 500}, {3, 622}}));
  // Smaller is better mirrors the scores around 500.
  EXPECT_EQ(run(zscore_smaller), (TransformMap{{1, 622}, {2, 500}, {3, 378}}));
  ptrs = {&hs[0]};
  // A single value has no spread, so there is no score.
  EXPECT_EQ(run(zscore), (TransformMap{{1, none}}));
}

TEST(Zscore, MatchesExactFractions) {
  // Splits at commas; an empty text gives an empty list, which lets a row without values be
  // tested.
  auto ints = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size() && !s.empty()) {
      const auto comma = s.find(',', start);
      out.push_back(s.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  };
  for (const auto& row : trv::test::read_vectors("zscore.tsv")) {
    // For "smaller_better" the values are negated before they go in, since zscore_of takes larger
    // values as better.
    const std::int64_t sign = row[0] == "smaller_better" ? -1 : 1;
    std::vector<std::pair<int, std::int64_t>> values;
    int h = 1;
    // Horses are numbered from 1 in the order of the column, which is also the order in which the
    // map is read back.
    for (const auto& x : ints(row[1])) values.emplace_back(h++, sign * std::stoll(x));
    const TransformMap got = zscore_of(values);
    std::string text;
    // Builds the text of the expected column, with "-" for a horse without a score.
    for (const auto& [k, z] : got) text += (text.empty() ? "" : ",") + (z ? std::to_string(*z) : std::string("-"));
    EXPECT_EQ(text, row[2]) << row[0] << " " << row[1];
  }
}

TEST(Isqrt, MatchesPython) {
  for (const auto& row : trv::test::read_vectors("isqrt.tsv")) {
    // The number goes in and comes out as decimal text, so a row is not limited to what 64 bits
    // can hold.
    EXPECT_EQ(isqrt(mpz_class(row[0])).get_str(), row[1]) << row[0];
  }
}

TEST_F(EvalTest, FilterTransformLeaves) {
  // Weights 480 and 500 have mean 490 and deviation 10, so the scores are 400 and 600. Horse 3 has
  // no weight.
  std::vector<HorseRow> hs = {horse(1, {{"horse_weight", std::int64_t{480}}}), horse(2, {{"horse_weight", std::int64_t{500}}}),
                              horse(3)};
  std::vector<const HorseRow*> ptrs = {&hs[0], &hs[1], &hs[2]};
  // The same column and transform twice gives one map.
  const CondNode filter = cond_tree_of(parse_json(
      R"({"op":"and","items":[{"col":"horse_weight","cmp":"eq","value":1,"transform":{"kind":"rank","order":"desc"}},)"
      R"({"col":"horse_weight","cmp":"in","values":[1],"transform":{"kind":"rank","order":"desc"}},)"
      R"({"col":"horse_weight","cmp":"between","lo":0,"hi":500,"transform":{"kind":"zscore"}}]})"), meta);
  const auto maps = build_transform_maps(transform_keys(filter), race, ptrs, boards, counters);
  // Has to be an ASSERT: the lines below read through maps, so the test must not go on without it.
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->size(), 2u);
  std::vector<std::string> got;
  // The maps are built once for the whole field and handed to each horse's evaluation. Horse 2
  // passes both rank leaves but its 600 is over the limit of 500; horse 1 is within the limit but
  // ranks second.
  for (const auto* h : ptrs) got.push_back(truth_text(tree_eval(filter, race, h, boards, counters, {}, &*maps)));
  // Horse 2 ranks first with deviation 600; horse 1 ranks second; horse 3 has no value.
  EXPECT_EQ(got, (std::vector<std::string>{"false", "false", "null"}));
  // Horse 3 misses its value in three leaves. Building the maps added nothing to this count.
  EXPECT_EQ(counters.missing["horse_weight"], 3);
  const CondNode plain = cond_tree_of(parse_json(R"({"op":"and","items":[{"col":"horse_weight","cmp":"eq","value":480}]})"), meta);
  // Without a transform in the tree there is no result at all, rather than an empty map.
  EXPECT_FALSE(build_transform_maps(transform_keys(plain), race, ptrs, boards, counters));
}

TEST_F(EvalTest, Scores) {
  // Four tables, one for each way to score: number bands, a missing value taken as zero, a boolean
  // and a category. The two distance bands meet at 1600 to show which one takes the shared end.
  const ScoreSpec score = score_spec_of(parse_json(R"({"threshold":null,"tables":[
      {"col":"distance","missing_as_zero":false,"else_points":-1,"bands":[{"lo":1000,"hi":1600,"points":5},{"lo":1600,"hi":2000,"points":7}]},
      {"col":"prev_finish_pos","missing_as_zero":true,"else_points":3,"bands":[{"lo":1,"hi":4,"points":10}]},
      {"col":"is_stable_change_first","missing_as_zero":false,"else_points":0,"bands":[{"values":[true],"points":2}]},
      {"col":"sex","missing_as_zero":false,"else_points":0,"bands":[{"values":["1","2"],"points":4}]}]})"), meta);
  HorseRow h = horse(1, {{"sex", std::int64_t{2}}});
  h.prev = Row{{"prev_finish_pos", std::int64_t{2}}, {"is_stable_change_first", std::int64_t{1}}};
  // The distance of 1600 falls in the second band and earns 7; the finish of 2 earns 10, the
  // stable change 2, and the stored integer 2 matches the text "2" for 4.
  EXPECT_EQ(score_of(score, race, h, boards, counters), 7 + 10 + 2 + 4);
  // A missing value with missing_as_zero adds nothing (not the else points).
  h.prev = Row{{"is_stable_change_first", std::int64_t{0}}};
  // The else points for the finish are 3, so the 0 here shows that a missing value does not take
  // them. The stable change is now false and earns its else points, 0.
  EXPECT_EQ(score_of(score, race, h, boards, counters), 7 + 0 + 0 + 4);
  EXPECT_EQ(counters.zero_filled, 1);
  // The upper end of a band is outside it: 2000 is in no band.
  race["distance"] = std::int64_t{2000};
  // The distance now earns its else points, -1.
  EXPECT_EQ(score_of(score, race, h, boards, counters), -1 + 0 + 0 + 4);
  // Without missing_as_zero the first missing value makes the score null.
  h.values.erase("sex");
  // sex is the last table, so the points already added by the others are thrown away rather than
  // returned as a partial score.
  EXPECT_EQ(score_of(score, race, h, boards, counters), std::nullopt);
  EXPECT_EQ(counters.missing["sex"], 1);
}

}  // namespace
}  // namespace trv::engine
