// The per-value popup's editing-layer helpers: the bins and display scale
// of a row by transform, external index and plain column, and the neutral
// judgement rule, which the compiler accepts.

#include "screens/editor/factor_rule.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "engine/rules/rule_compiler.hpp"

namespace pf = trv::screens::factor;
namespace gf = trv::screens::factor;
using trv::common::json;
using trv::common::parse_json;

// Runs the row helper over a table of columns, transforms and index bins, then passes two
// condition groups through the rule builder and on to the engine. Bins are compared by address, so
// a case passes when the helper hands back the very table that bins_for or the caller holds, not
// an equal copy. The second test needs the compiler to accept the built elements as they are,
// since a refusal would end it with an exception.
TEST(FactorRule, BinsAndScaleByRow) {
  // One bin from -5 to 5 with no inner cuts. The cases keep its address, so it has to outlive
  // them.
  const gf::Bins index_bins{.col = "index_7", .cuts = {}, .write_lo = -5, .write_hi = 5, .lowers = {-5},
                            .uppers = {5}, .n = 1};
  struct Case {
    std::string name;
    std::string col;
    json transform;
    const gf::Bins* index_bins;
    const gf::Bins* bins;
    std::int64_t scale;
  };
  // The transform decides before the column: tansho_odds_x10 has scale 10 by itself but 1 once
  // ranked. An unknown kind gets no bins rather than those of the column, and a column can have a
  // scale without having bins.
  const std::vector<Case> cases = {
      {"rank", "tansho_odds_x10", parse_json(R"({"kind":"rank","order":"asc"})"), nullptr,
       gf::bins_for("transform:rank"), 1},
      {"zscore", "horse_weight", parse_json(R"({"kind":"zscore"})"), nullptr, gf::bins_for("transform:zscore"), 10},
      {"zscore of a workout column", "training_wood_lap1_x10", parse_json(R"({"kind":"zscore"})"), nullptr,
       gf::bins_for("transform:zscore"), 10},
      {"unknown kind", "age", parse_json(R"({"kind":"log"})"), nullptr, nullptr, 1},
      {"empty transform is none", "age", json::object(), nullptr, gf::bins_for("age"), 1},
      {"tenths column", "tansho_odds_x10", nullptr, nullptr, gf::bins_for("tansho_odds_x10"), 10},
      {"rate column", "prev_n5_win_rate_bp", nullptr, nullptr, gf::bins_for("prev_n5_win_rate_bp"), 1},
      {"plain column", "age", nullptr, nullptr, gf::bins_for("age"), 1},
      {"column without bins", "fukusho_odds_low_x10", nullptr, nullptr, nullptr, 10},
      {"unknown column", "no_such", nullptr, nullptr, nullptr, 1},
      {"external index", "index_7", nullptr, &index_bins, &index_bins, pf::INDEX_SCALE},
      {"external index without bins", "index_x1000", nullptr, nullptr, nullptr, pf::INDEX_SCALE},
  };
  for (const Case& c : cases) {
    const auto [bins, scale] = pf::bins_scale_for(c.col, c.transform, c.index_bins);
    EXPECT_EQ(bins, c.bins) << c.name;
    EXPECT_EQ(scale, c.scale) << c.name;
  }
}

TEST(FactorRule, JudgementRuleIsNeutralAndCompiles) {
  const json race = parse_json(R"({"op":"and","items":[{"col":"distance","cmp":"between","lo":1200,"hi":1600}]})");
  const json filter = parse_json(R"({"op":"or","items":[{"col":"age","cmp":"eq","value":3}]})");
  const json e = pf::judge_elements(race, filter);
  // The whole object is compared, so an added key fails here as surely as a changed one.
  EXPECT_EQ(e, json({{"race_cond", race},
                     {"filter", filter},
                     {"score", {{"tables", json::array()}, {"threshold", nullptr}}},
                     {"rank", {{"form", "top_n"}, {"n_top", 18}, {"key", {{"kind", "score"}}}}},
                     {"construction", {{"bet_type", "tansho"}, {"construction", "point"}, {"U", 18}}},
                     {"allocation", {{"mode", "fixed_amount"}, {"fixed", 100}}}}));
  const auto compiled = trv::engine::compile_rule(json{{"rule_format", 1}, {"elements", e}});
  // The elements name no purchase time, so the compiler fills in its default.
  EXPECT_EQ(compiled.t_asof, trv::engine::DEFAULT_T_ASOF);
  // A null condition becomes an empty and group, not a null element.
  EXPECT_EQ(pf::judge_elements(nullptr, nullptr)["filter"], parse_json(R"({"op":"and","items":[]})"));
}
