// Score presets: the fixed rank, z-score and popularity bands, quantile
// presets (coarsest step with five bands, merged ties, a tenths column, the
// maximum inside the last band), the refusals of unsound statistics, and
// the flat category rows and else points.

#include "screens/editor/score_presets.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace ps = trv::screens::presets;
using trv::common::json;
using trv::common::parse_json;

namespace {

// Builds a statistics record: n values, their range and the four cut points that split them into
// five groups. Numbers are in the column's stored units, so a tenths column passes 4520 for 452.0.
json stats(std::int64_t n, std::int64_t min, std::int64_t max, std::array<std::int64_t, 4> q) {
  return json{{"n", n}, {"min", min}, {"max", max}, {"q1", q[0]}, {"q2", q[1]}, {"q3", q[2]}, {"q4", q[3]}};
}

}  // namespace

TEST(ScorePresets, FixedBands) {
  // Each upper bound is the next lower bound and belongs to the next band: ranks 1 to 3 earn 5
  // points, rank 4 earns 4. The last band covers 13 to 18.
  const ps::Bands rank = {{"1", "4", "5"}, {"4", "7", "4"}, {"7", "10", "3"}, {"10", "13", "2"}, {"13", "19", "1"}};
  EXPECT_EQ(ps::rank_bands(), rank);
  EXPECT_EQ(ps::popularity_bands(), rank);
  // Here more is better, so points rise with the value, the reverse of the rank bands. Bounds
  // carry one decimal because z-score tables are read in tenths.
  EXPECT_EQ(ps::zscore_bands(), (ps::Bands{{"0.0", "35.0", "1"},
                                           {"35.0", "45.0", "2"},
                                           {"45.0", "55.0", "3"},
                                           {"55.0", "65.0", "4"},
                                           {"65.0", "100.0", "5"}}));
  // Comparing the dumped text also fixes the key order, which a comparison of JSON objects with
  // sorted keys would not show.
  EXPECT_EQ(rank[0].to_json().dump(), R"({"lo":"1","hi":"4","points":"5"})");
}

TEST(ScorePresets, QuantileBands) {
  struct Case {
    std::string name;
    json stats;
    // larger_better makes points rise from 1 to 5 and smaller_better makes them fall. Neutral or
    // no direction gives each band 3 points, so the bands exist but favour no value.
    std::optional<std::string_view> direction;
    // Divides stored units for display only. In the tenths case the cuts 4520, 4640, 4740 and 4860
    // round to 4500, 4600, 4700 and 4900 and are then written as 450.0, 460.0, 470.0 and 490.0.
    std::int64_t scale;
    // The last upper bound must lie above the maximum, because an upper bound is outside its band.
    // A maximum of 480 at step 20 ends at 500; a maximum of 500 at step 50 ends at 550.
    ps::Bands want;
  };
  // Cuts go to the nearest step: at step 20, 96 becomes 100 and 288 becomes 280. At step 2, -15 is
  // -7.5 steps and becomes -16, while 15 becomes 16. Cuts that coincide leave no empty band, but
  // the points keep their place in the scale: with cuts 3, 3, 4, 5 the second band disappears and
  // 4 points with it, leaving 5, 3, 2, 1.
  const std::vector<Case> cases = {
      {"step 20 gives five bands", stats(1000, 0, 480, {96, 192, 288, 384}), "larger_better", 1,
       {{"0", "100", "1"}, {"100", "200", "2"}, {"200", "280", "3"}, {"280", "380", "4"}, {"380", "500", "5"}}},
      {"the maximum on a step stays inside", stats(1000, 0, 500, {96, 192, 288, 384}), "smaller_better", 1,
       {{"0", "100", "5"}, {"100", "200", "4"}, {"200", "300", "3"}, {"300", "400", "2"}, {"400", "550", "1"}}},
      {"ties merge bands", stats(5000, 2, 9, {3, 3, 4, 5}), "smaller_better", 1,
       {{"2", "3", "5"}, {"3", "4", "3"}, {"4", "5", "2"}, {"5", "10", "1"}}},
      {"tenths column, neutral is flat", stats(5000, 4100, 5600, {4520, 4640, 4740, 4860}), "neutral", 10,
       {{"410.0", "450.0", "3"}, {"450.0", "460.0", "3"}, {"460.0", "470.0", "3"}, {"470.0", "490.0", "3"},
        {"490.0", "570.0", "3"}}},
      {"scale 0 counts as 1, no direction is flat", stats(200, 0, 9, {0, 0, 0, 9}), std::nullopt, 0,
       {{"0", "9", "3"}, {"9", "10", "3"}}},
      {"halves round away from zero", stats(300, -20, 20, {-15, -5, 5, 15}), "larger_better", 1,
       {{"-20", "-16", "1"}, {"-16", "-6", "2"}, {"-6", "6", "3"}, {"6", "16", "4"}, {"16", "22", "5"}}},
  };
  for (const Case& c : cases) {
    const auto got = ps::raw_bands(c.stats, c.direction, c.scale);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ScorePresets, UnsoundStatisticsGiveNothing) {
  json boolean = stats(1000, 0, 480, {96, 192, 288, 384});
  // A JSON true could be converted to 1 without complaint, so the type has to be checked and not
  // just the conversion.
  boolean["q2"] = true;
  json fraction = stats(1000, 0, 480, {96, 192, 288, 384});
  // Even a whole-valued 480.0 is refused, since it is stored as a floating-point number and not as
  // an integer.
  fraction["max"] = 480.0;
  json missing = stats(1000, 0, 480, {96, 192, 288, 384});
  missing.erase("q4");
  const std::vector<std::pair<std::string, json>> cases = {
      {"199 values", stats(199, 0, 480, {96, 192, 288, 384})},
      {"no spread", stats(1000, 7, 7, {7, 7, 7, 7})},
      {"quantile below min", stats(1000, 10, 480, {5, 192, 288, 384})},
      {"quantile above max", stats(1000, 0, 480, {96, 192, 288, 481})},
      {"quantiles out of order", stats(1000, 0, 480, {96, 288, 192, 384})},
      {"truth value", boolean},
      {"fraction", fraction},
      {"missing key", missing},
      {"not a record", json::array({1000, 0, 480})},
  };
  // Bad statistics give an empty result and no exception, even when the input is an array instead
  // of an object.
  for (const auto& [name, s] : cases) EXPECT_FALSE(ps::raw_bands(s, "larger_better")) << name;
  // The same numbers with n = 200 are accepted, which puts the minimum at exactly 200 values.
  EXPECT_TRUE(ps::raw_bands(stats(200, 0, 480, {96, 192, 288, 384}), "larger_better"));
}

TEST(ScorePresets, CategoryRowsAndElsePoints) {
  std::vector<std::string> codes;
  // 25 codes are more than the 20 rows a preset will make. The first 20 are kept in their given
  // order, one code per row, and the rest are left to the else points.
  for (int i = 1; i <= 25; ++i) codes.push_back(std::to_string(i));
  const auto rows = ps::category_rows(codes);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front(), (ps::CategoryRow{{"1"}, "3"}));
  EXPECT_EQ(rows.back(), (ps::CategoryRow{{"20"}, "3"}));
  EXPECT_TRUE(ps::category_rows({}).empty());

  // With a direction, a value outside the bands earns nothing. Without one it earns 3, the same as
  // the flat bands, so being unlisted is no disadvantage.
  EXPECT_EQ(ps::else_points_for("smaller_better"), "0");
  EXPECT_EQ(ps::else_points_for("larger_better"), "0");
  EXPECT_EQ(ps::else_points_for("neutral"), "3");
  EXPECT_EQ(ps::else_points_for(std::nullopt), "3");
  // A direction that can't be ranked becomes nullopt, which leads to the flat points above.
  EXPECT_EQ(ps::normalize_direction("not_rankable"), std::nullopt);
  EXPECT_EQ(ps::normalize_direction("smaller_better"), "smaller_better");
}
