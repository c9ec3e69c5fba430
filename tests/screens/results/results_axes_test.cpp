// Analysis by one axis, cross tables, population composition and the
// disclosure texts over small hand-built documents: band edges, category
// labels and positions, the track-and-going key, material reasons, cross
// refusals and the none cell, composition shares and fixed grids, and the
// values the disclosure inserts.

#include <gtest/gtest.h>

#include "common/errors.hpp"

#include <functional>

#include "screens/results/composition.hpp"
#include "screens/results/disclosure.hpp"
#include "screens/results/results_axes.hpp"
#include "screens/results/results_cross.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/screens/results/results_fixture.hpp"

namespace model = trv::screens::results_model;
namespace rd = trv::screens::results_doc;
using namespace trv::testing::results;
using trv::common::json;
using trv::screens::UIReject;

namespace {

json axes(json class_code, json baba, json headcount, json distance, json track) {
  return {{"class_code", class_code}, {"baba_code", baba}, {"headcount", headcount}, {"distance", distance},
          {"track_kind", track}};
}

// Four races of two courses with one decided win bet each, their axes,
// votes and final odds; race 4 has no going and no distance.
json sample_doc() {
  const std::string r1 = "2023010506010101", r2 = "2024010506010102", r3 = "2024020803010101",
                    r4 = "2024020803010102";
  json d = doc(json::array({
      race(r1, json::array({settle("hit", 100, 350, "01")}), {}, json::array({bet("01", 100)})),
      race(r2, json::array({settle("miss", 200, 0, "02")}), {}, json::array({bet("02", 200)})),
      race(r3, json::array({settle("miss", 300, 0, "03"), settle("hit", 100, 1200, "04")}), {},
           json::array({bet("03", 300), bet("04", 100)})),
      race(r4, json::array({settle("refunded", 100, 100, "05"), settle("miss", 100, 0, "06")}), {},
           json::array({bet("05", 100), bet("06", 100)})),
  }));
  d["race_axes"] = {{r1, axes("005", "1", 16, 1400, "shiba")},
                    {r2, axes("005", "01", 4, 1401, "dirt")},
                    {r3, axes("123", "2", 18, 2201, "shiba")},
                    {r4, axes("701", "", 12, nullptr, "shiba")}};
  d["votes"] = {{r1, {{"1", {{"01", {{"popularity", 0}}}}}}},
                {r2, {{"1", {{"02", {{"popularity", 10}}}}}}},
                {r3, {{"1", {{"03", {{"popularity", 5}}}, {"04", {{"popularity", nullptr}}}}}}}};
  d["odds_final_ref"] = {{r1, {{"01", {{"final_x10", 199}}}}},
                         {r2, {{"02", {{"final_x10", 200}}}}},
                         {r3, {{"03", {{"final_x10", 99}}}, {"04", {{"final_x10", 5}}}}},
                         {r4, {{"06", {{"final_x10", nullptr}}}}}};
  return d;
}

std::vector<std::string> keys_of(const model::AxisTable& t) {
  std::vector<std::string> out;
  for (const auto& c : t.cells) out.push_back(c.bucket.key);
  return out;
}

TEST(ResultsAxes, BandEdges) {
  struct Case {
    std::function<model::Bucket()> band;
    std::string key, label;
  };
  const auto count = [](std::int64_t n) {
    rd::AxisValue v;
    v.state = rd::AxisState::value;
    v.number = n;
    return v;
  };
  const std::vector<Case> cases = {
      {[] { return model::detail::odds_band(5); }, "10-20", "1.0〜1.9倍"},
      {[] { return model::detail::odds_band(99); }, "50-100", "5.0〜9.9倍"},
      {[] { return model::detail::odds_band(199); }, "100-200", "10.0〜19.9倍"},
      {[] { return model::detail::odds_band(200); }, "200-500", "20.0〜49.9倍"},
      {[] { return model::detail::odds_band(500); }, "500-", "50.0倍以上"},
      {[] { return model::detail::ninki_band(0); }, "1-1", "1番人気"},
      {[] { return model::detail::ninki_band(4); }, "4-6", "4〜6番人気"},
      {[] { return model::detail::ninki_band(9); }, "7-9", "7〜9番人気"},
      {[] { return model::detail::ninki_band(10); }, "10-", "10番人気以下"},
      {[] { return model::detail::ninki_band(18); }, "10-", "10番人気以下"},
      {[&] { return model::detail::headcount_cell(count(4)); }, "none", "値なし"},
      {[&] { return model::detail::headcount_cell(count(5)); }, "5", "5頭"},
      {[&] { return model::detail::headcount_cell(count(18)); }, "18", "18頭"},
      {[&] { return model::detail::headcount_cell(count(19)); }, "none", "値なし"},
      {[] { return model::detail::headcount_cell(rd::AxisValue{}); }, "none", "値なし"},
      {[] { return model::detail::dist_band(1400); }, "-1400", "〜1400m"},
      {[] { return model::detail::dist_band(1401); }, "1401-1800", "1401〜1800m"},
      {[] { return model::detail::dist_band(2200); }, "1801-2200", "1801〜2200m"},
      {[] { return model::detail::dist_band(2201); }, "2201-", "2201m〜"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const model::Bucket b = cases[i].band();
    EXPECT_EQ(b.key, cases[i].key) << "case " << i;
    EXPECT_EQ(b.label, cases[i].label) << "case " << i;
  }
  EXPECT_EQ(model::detail::headcount_cell(count(19)).pos, model::SortPos{std::int64_t{19}});
}

TEST(ResultsAxes, CategoryLabelsAndPositions) {
  const auto& course = model::detail::category_labels("course");
  const auto& klass = model::detail::category_labels("class");
  EXPECT_EQ(model::detail::code_label("03", course), "福島");
  EXPECT_EQ(model::detail::code_label("005", klass), "1勝クラス");
  EXPECT_EQ(model::detail::code_label("123", klass), "123");
  EXPECT_EQ(model::detail::category_rank("999", klass), 5);
  EXPECT_EQ(model::detail::category_rank("123", klass), 6) << "an unknown class comes after オープン";
  EXPECT_TRUE(model::detail::category_labels("year").empty());
}

TEST(ResultsAxes, TrackAndGoingKey) {
  const rd::ResultsDoc d = parsed(sample_doc());
  struct Case {
    std::size_t race;
    std::string key, label;
    bool mute;
    std::int64_t hue, step;
  };
  const std::vector<Case> cases = {
      {0, "shiba|1", "芝・良", false, 1, 1},
      {1, "dirt|1", "ダート・良", false, 2, 1},  // 01 takes the table's 1
      {3, "shiba|none", "芝・値なし", true, 1, 0},
  };
  for (const Case& c : cases) {
    const model::Bucket b = model::detail::composition_cross_key(d, "track_baba", d.axes_of(d.races[c.race]));
    EXPECT_EQ(b.key, c.key);
    EXPECT_EQ(b.label, c.label);
    EXPECT_EQ(b.mute, c.mute);
    EXPECT_EQ(b.hue, c.hue);
    EXPECT_EQ(b.step, c.step);
  }
  EXPECT_EQ(refused_with([&] { model::detail::composition_cross_key(d, "baba", nullptr); }),
            "UI_COMPOSITION_AXIS_UNKNOWN");
  EXPECT_EQ(refused_with([&] { model::detail::composition_key(d, "ninki", nullptr); }), "UI_COMPOSITION_AXIS_UNKNOWN");
}

TEST(ResultsAxes, CellsOfEveryAxisAddUpAndOrder) {
  const rd::ResultsDoc d = parsed(sample_doc());
  for (std::string_view axis : model::AXES) {
    const model::AxisTable t = model::axes_table(d, axis, "equal");
    ASSERT_TRUE(t.available) << axis;
    std::int64_t bets = 0, stake = 0, ret = 0;
    for (const auto& c : t.cells) {
      bets += c.sums.n_bets;
      stake += c.sums.sum_stake;
      ret += c.sums.sum_return;
    }
    EXPECT_EQ(bets, 5) << axis;
    EXPECT_EQ(stake, 800) << axis;
    EXPECT_EQ(ret, 1550) << axis;
  }
  EXPECT_EQ(keys_of(model::axes_table(d, "year", "equal")), (std::vector<std::string>{"2023", "2024"}));
  EXPECT_EQ(keys_of(model::axes_table(d, "course", "equal")), (std::vector<std::string>{"03", "06"}));
  EXPECT_EQ(keys_of(model::axes_table(d, "class", "equal")), (std::vector<std::string>{"701", "005", "123"}));
  EXPECT_EQ(keys_of(model::axes_table(d, "baba", "equal")),
            (std::vector<std::string>{"shiba|1", "shiba|2", "dirt|1", "shiba|none"}));
  EXPECT_EQ(keys_of(model::axes_table(d, "class_distance", "equal")),
            (std::vector<std::string>{"005|-1400", "005|1401-1800", "123|2201-", "none"}));

  const model::AxisTable odds = model::axes_table(d, "odds", "equal");
  ASSERT_EQ(odds.cells.size(), 8u) << "seven bands and the none cell";
  EXPECT_EQ(odds.cells[0].bucket.key, "10-20");
  EXPECT_EQ(odds.cells[0].sums.n_bets, 1);
  EXPECT_EQ(odds.cells[3].sums.n_bets, 1) << "9.9 in 50-100";
  EXPECT_EQ(odds.cells[4].sums.n_bets, 1) << "19.9 in 100-200";
  EXPECT_EQ(odds.cells[5].sums.n_bets, 1) << "20.0 in 200-500";
  EXPECT_EQ(odds.cells[7].bucket.key, "none");
  EXPECT_EQ(odds.cells[6].sums.recovery(), "—");

  const json ninki = json::parse(model::axes_table(d, "ninki", "equal").to_json().dump());
  ASSERT_EQ(ninki["cells"].size(), 7u);
  EXPECT_EQ(ninki["cells"][0]["n_bets"], 1) << "popularity 0 counts in 1-1";
  EXPECT_EQ(ninki["cells"][5]["key"], "10-");
  EXPECT_EQ(ninki["cells"][6]["key"], "none");
  EXPECT_EQ(ninki["cells"][6]["n_bets"], 2);
  const json cell = ninki["cells"][0];
  EXPECT_EQ(cell, json::parse(R"({"key":"1-1","label":"1番人気","n_races":1,"n_bets":1,"n_hit":1,"sum_stake":100,
      "sum_return":350,"race_ids":["2023010506010101"],"recovery":"350.00%"})"));

  const model::AxisTable head = model::axes_table(d, "headcount", "equal");
  ASSERT_EQ(head.cells.size(), 15u);
  EXPECT_EQ(head.cells.back().bucket.key, "none") << "head count 4 after 18頭";
  EXPECT_EQ(head.cells.back().sums.race_ids, (std::vector<std::string_view>{"2024010506010102"}));
  const auto& cls = model::axes_table(d, "class", "equal").cells;
  EXPECT_EQ(cls[2].bucket.label, "123");
  EXPECT_EQ(cls[1].sums.race_ids.size(), 2u);
  EXPECT_EQ(refused_with([&] { model::axes_table(d, "jockey", "equal"); }), "UI_AXIS_UNKNOWN");
  EXPECT_EQ(refused_with([&] { model::axes_table(d, "year", ""); }), "UI_MODE_REQUIRED");
}

TEST(ResultsAxes, EmptyResultShowsTheGrids) {
  json d = sample_doc();
  for (json& r : d["races"]) r["settlements"] = json::array();
  const rd::ResultsDoc p = parsed(d);
  for (std::string_view axis : model::AXES) {
    const model::AxisTable t = model::axes_table(p, axis, "equal");
    ASSERT_TRUE(t.available) << axis;
    const std::size_t expected = axis == "odds" ? 7 : axis == "ninki" ? 6 : axis == "headcount" ? 14 : 0;
    EXPECT_EQ(t.cells.size(), expected) << axis;
    for (const auto& c : t.cells) EXPECT_EQ(c.sums.recovery(), "—");
  }
}

TEST(ResultsAxes, MaterialReasons) {
  struct Case {
    std::string what;
    std::function<void(json&)> change;
    std::string axis;
    std::optional<std::string> reason;
  };
  const auto provenance = [](const std::string& p, json used) {
    return [p, used](json& d) {
      for (json& r : d["races"]) {
        for (json& b : r["bets"]) {
          b["odds_provenance"] = p;
          b["odds_used_x10"] = used;
        }
      }
    };
  };
  const auto without = [](const std::string& key) { return [key](json& d) { d.erase(key); }; };
  const std::vector<Case> cases = {
      {"no race_axes", without("race_axes"), "class", "no_race_axes"},
      {"no race_axes", without("race_axes"), "year", std::nullopt},
      {"empty race_axes", [](json& d) { d["race_axes"] = json::object(); }, "headcount", "no_axis_material"},
      {"an entry lacks distance", [](json& d) { d["race_axes"]["2024020803010102"].erase("distance"); },
       "class_distance", "no_axis_material"},
      {"an entry lacks distance", [](json& d) { d["race_axes"]["2024020803010102"].erase("distance"); }, "class",
       std::nullopt},
      {"an entry of another race lacks the going", [](json& d) { d["race_axes"]["x"] = {{"track_kind", "shiba"}}; },
       "baba", "no_axis_material"},
      {"no votes", without("votes"), "ninki", "no_votes"},
      {"empty votes", [](json& d) { d["votes"] = json::object(); }, "ninki", "no_votes"},
      {"final_ref without the side key", without("odds_final_ref"), "odds", "no_final_odds"},
      {"odds unused, side key present", provenance("none", nullptr), "odds", std::nullopt},
      {"odds unused, no side key",
       [&](json& d) {
         provenance("none", nullptr)(d);
         d.erase("odds_final_ref");
       },
       "odds", "odds_unused"},
      {"odds unused, empty side key",
       [&](json& d) {
         provenance("none", nullptr)(d);
         d["odds_final_ref"] = json::object();
       },
       "odds", "odds_unused"},
      {"time-series odds without odds_gap", provenance("ts+final_ref", nullptr), "odds", "no_axis_material"},
      {"rows carry their odds",
       [&](json& d) {
         provenance("final", 55)(d);
         d.erase("odds_final_ref");
       },
       "odds", std::nullopt},
  };
  for (const Case& c : cases) {
    json d = sample_doc();
    c.change(d);
    const model::AxisTable t = model::axes_table(parsed(d), c.axis, "equal");
    EXPECT_EQ(t.available, !c.reason.has_value()) << c.what;
    EXPECT_EQ(t.reason, c.reason) << c.what;
    if (c.reason) {
      EXPECT_TRUE(t.cells.empty()) << c.what;
    }
  }
}

TEST(ResultsAxes, OddsComeFromTheRowTheGapOrTheFinalReference) {
  json d = sample_doc();
  for (json& r : d["races"]) {
    for (json& b : r["bets"]) b["odds_provenance"] = "ts";
  }
  d["odds_gap"] = {{"2023010506010101", {{"01", {{"final_x10", 600}}}}}};
  const auto cells = model::axes_table(parsed(d), "odds", "equal").cells;
  EXPECT_EQ(cells[6].sums.n_bets, 1) << "the gap's final odds for a time-series bet";
  EXPECT_EQ(cells[4].sums.n_bets, 0) << "not the reference";
  EXPECT_EQ(cells[5].sums.n_bets, 1) << "no gap entry: the final reference";
}

TEST(ResultsCross, RefusalsComeFirst) {
  const rd::ResultsDoc d = parsed(sample_doc());
  struct Case {
    std::string v, h, identifier;
  };
  const std::vector<Case> cases = {{"year", "year", "UI_CROSS_AXIS_SAME"},
                                   {"distance", "distance", "UI_CROSS_AXIS_SAME"},
                                   {"class_distance", "year", "UI_CROSS_AXIS_UNKNOWN"},
                                   {"year", "foo", "UI_CROSS_AXIS_UNKNOWN"},
                                   {"foo", "foo", "UI_CROSS_AXIS_UNKNOWN"}};
  for (const Case& c : cases) {
    EXPECT_EQ(refused_with([&] { model::axes_cross_table(d, c.v, c.h, ""); }), c.identifier) << c.v << "×" << c.h;
  }
  try {
    model::axes_cross_table(d, "foo", "year", "equal");
  } catch (const UIReject& e) {
    EXPECT_EQ(e.detail(),
              "未知の見方: 'foo'（値域=('year', 'course', 'odds', 'ninki', 'class', 'baba', 'headcount', 'distance')）");
  }
}

TEST(ResultsCross, DefaultPairMatchesTheClassDistanceCard) {
  const rd::ResultsDoc d = parsed(sample_doc());
  const model::CrossTable t = model::axes_cross_table(d, "class", "distance", "equal");
  const model::AxisTable card = model::axes_table(d, "class_distance", "equal");
  ASSERT_TRUE(t.available);
  ASSERT_EQ(t.cells.size(), card.cells.size());
  for (std::size_t i = 0; i < t.cells.size(); ++i) {
    EXPECT_EQ(json::parse(t.cells[i].cell.to_json().dump()), json::parse(card.cells[i].to_json().dump()));
  }
  EXPECT_EQ(t.cells[0].v_key, "005");
  EXPECT_EQ(t.cells[0].h_key, "-1400");
  EXPECT_EQ(t.cells[0].recovery_short(), "350");
  EXPECT_EQ(t.cells.back().cell.bucket.key, "none");
  // Class 701 occurs only without a distance: no row of its own.
  EXPECT_EQ(t.rows.keys, (std::vector<std::string>{"005", "123", "none"}));
  EXPECT_EQ(t.cols.keys, (std::vector<std::string>{"-1400", "1401-1800", "2201-", "none"}));
}

TEST(ResultsCross, KeysLabelsAndGates) {
  const rd::ResultsDoc d = parsed(sample_doc());
  const model::CrossTable cy = model::axes_cross_table(d, "course", "year", "equal");
  ASSERT_TRUE(cy.available);
  EXPECT_EQ(cy.cells[0].cell.bucket.key, "03|2024");
  EXPECT_EQ(cy.cells[0].cell.bucket.label, "福島×2024");
  EXPECT_EQ(cy.rows.keys, (std::vector<std::string>{"03", "06"}));
  const model::CrossTable by = model::axes_cross_table(d, "baba", "year", "equal");
  EXPECT_EQ(by.cells[0].cell.bucket.key, "shiba|1|2023");
  EXPECT_EQ(by.cells[0].v_key, "shiba|1");
  EXPECT_EQ(by.cells[0].h_key, "2023");
  std::int64_t bets = 0;
  for (const auto& c : model::axes_cross_table(d, "odds", "ninki", "equal").cells) bets += c.cell.sums.n_bets;
  EXPECT_EQ(bets, 5);

  json no_votes = sample_doc();
  no_votes.erase("votes");
  const model::CrossTable t = model::axes_cross_table(parsed(no_votes), "odds", "ninki", "equal");
  EXPECT_FALSE(t.available);
  EXPECT_EQ(t.reason, "no_votes");
  json no_axes = sample_doc();
  no_axes.erase("race_axes");
  EXPECT_EQ(model::axes_cross_table(parsed(no_axes), "year", "distance", "equal").reason, "no_race_axes");
  json lacking = sample_doc();
  lacking["race_axes"]["2024020803010101"].erase("distance");
  EXPECT_EQ(model::axes_cross_table(parsed(lacking), "distance", "year", "equal").reason, "no_axis_material");
}

TEST(Composition, CountsSharesAndGrids) {
  const rd::ResultsDoc d = parsed(sample_doc());
  const model::Composition klass = model::population_composition(d, "class");
  ASSERT_TRUE(klass.available);
  EXPECT_EQ(klass.basis, "population");
  EXPECT_EQ(klass.n_total, 4);
  ASSERT_EQ(klass.buckets.size(), 3u);
  EXPECT_EQ(klass.buckets[0].bucket.key, "701");
  EXPECT_EQ(klass.buckets[1].n, 2);
  EXPECT_EQ(klass.buckets[1].share_bp, 5000);
  EXPECT_EQ(klass.buckets[2].bucket.key, "123");
  EXPECT_TRUE(klass.buckets[2].bucket.mute);

  const model::Composition baba = model::population_composition(d, "baba");
  ASSERT_EQ(baba.buckets.size(), 3u);
  EXPECT_EQ(baba.buckets[0].bucket.key, "1") << "01 and 1 are one going";
  EXPECT_EQ(baba.buckets[0].n, 2);
  EXPECT_EQ(baba.buckets[2].bucket.key, "none");

  const model::Composition track = model::population_composition(d, "track");
  EXPECT_EQ(json::parse(track.to_json().dump())["buckets"][0],
            json::parse(R"({"key":"shiba","label":"芝","n":3,"share_bp":7500,"mute":false,"hue":1})"));

  const model::Composition pair = model::population_composition(d, "track_baba");
  ASSERT_EQ(pair.buckets.size(), 13u) << "every track with every going, then shiba|none";
  std::int64_t shiba = 0;
  for (const auto& b : pair.buckets) shiba += b.bucket.key.rfind("shiba|", 0) == 0 ? b.n : 0;
  EXPECT_EQ(shiba, 3);
  EXPECT_EQ(pair.buckets[4].bucket.key, "dirt|1");
  EXPECT_EQ(pair.buckets[4].bucket.step, 1);
  EXPECT_EQ(pair.buckets[8].bucket.key, "shogai|1");
  EXPECT_EQ(pair.buckets[8].n, 0);
  EXPECT_EQ(pair.buckets.back().bucket.key, "shiba|none");

  const model::Composition ninki = model::population_composition(d, "ninki");
  EXPECT_EQ(ninki.basis, "bet_points");
  EXPECT_EQ(ninki.n_total, 5);
  ASSERT_EQ(ninki.buckets.size(), 7u);
  EXPECT_TRUE(ninki.buckets.back().bucket.mute);
  EXPECT_FALSE(ninki.buckets[1].bucket.mute);
  EXPECT_EQ(ninki.buckets.back().share_bp, 4000);
  EXPECT_EQ(refused_with([&] { model::population_composition(d, "year"); }), "UI_COMPOSITION_AXIS_UNKNOWN");
}

TEST(Composition, SharesAndReasons) {
  EXPECT_EQ(model::share_bp(1, 3), 3333);
  EXPECT_EQ(model::share_bp(2, 3), 6667);
  EXPECT_EQ(model::share_bp(1, 20000), 1) << "half a basis point rounds up";
  EXPECT_EQ(model::share_bp(1, -3), -3333);
  EXPECT_EQ(model::share_bp(-1, -3), 3333);
  EXPECT_EQ(model::share_bp(1, -20000), -1) << "ties away from zero";
  EXPECT_THROW(model::share_bp(1, 0), trv::common::ValueError);

  struct Case {
    std::string what;
    std::function<void(json&)> change;
    std::string axis, reason;
    std::int64_t n_total;
  };
  const std::vector<Case> cases = {
      {"no races", [](json& d) { d["races"] = json::array(); d.erase("race_axes"); }, "class", "empty_population", 0},
      {"no race_axes", [](json& d) { d.erase("race_axes"); }, "class", "no_race_axes", 4},
      {"a present entry lacks class_code", [](json& d) { d["race_axes"]["2024010506010102"].erase("class_code"); },
       "class", "no_axis_material", 4},
      {"lacking the going", [](json& d) { d["race_axes"]["2024010506010102"].erase("baba_code"); }, "track_baba",
       "no_axis_material", 4},
      {"all skipped", [](json& d) { for (json& r : d["races"]) r["settlements"] = json::array(); }, "ninki",
       "empty_bets", 0},
      {"no votes", [](json& d) { d.erase("votes"); }, "ninki", "no_votes", 5},
  };
  for (const Case& c : cases) {
    json d = sample_doc();
    c.change(d);
    const model::Composition comp = model::population_composition(parsed(d), c.axis);
    EXPECT_FALSE(comp.available) << c.what;
    EXPECT_EQ(comp.reason, c.reason) << c.what;
    EXPECT_EQ(comp.n_total, c.n_total) << c.what;
    EXPECT_TRUE(comp.buckets.empty()) << c.what;
  }
}

TEST(Disclosure, ValuesOfTheResultAndTheGenericForm) {
  json d = sample_doc();
  d["confidence"] = {{"B", 10000}, {"alpha_x1000", 50}};
  d["header"]["t_asof"] = 5;
  const auto items = model::disclosure_texts(parsed(d), std::nullopt);
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0].number, 1);
  EXPECT_EQ(items[7].heading, "免責・年齢");
  EXPECT_NE(items[0].text.find("B=10000回・95%両側"), std::string::npos);
  EXPECT_EQ(items[3].text.rfind("本ソフトの検証は確定オッズで計算しています（購入時点のオッズは使っていません）。", 0), 0u);
  EXPECT_NE(items[3].text.find("発走5分前"), std::string::npos);
  EXPECT_NE(items[5].text.find("累計未記録回"), std::string::npos);
  EXPECT_NE(items[7].text.find(trv::screens::app_settings::AGE_NOTE), std::string::npos);
  EXPECT_NE(model::disclosure_texts(parsed(d), 7)[5].text.find("累計7回"), std::string::npos);

  d["confidence"].erase("alpha_x1000");
  d["races"][0]["ledger"]["degrade_flags"] = "optimistic_final_odds";
  const auto layer1 = model::disclosure_texts(parsed(d), 0);
  EXPECT_NE(layer1[0].text.find("・—両側"), std::string::npos);
  EXPECT_EQ(layer1[3].text.rfind("確定オッズで代用した検証（該当1件）", 0), 0u);

  const auto generic = model::disclosure_texts_generic();
  ASSERT_EQ(generic.size(), 8u);
  EXPECT_NE(generic[0].text.find("B=—回・—両側"), std::string::npos);
  EXPECT_EQ(generic[3].text.rfind("確定オッズで代用した検証（該当—件）", 0), 0u);
  EXPECT_NE(generic[3].text.find("発走—分前"), std::string::npos);
  EXPECT_NE(generic[5].text.find("累計—回"), std::string::npos);
  for (std::size_t i : {1u, 2u, 4u, 6u, 7u}) EXPECT_EQ(generic[i], items[i]) << "fixed item " << i + 1;

  d["header"].erase("mode");
  EXPECT_EQ(refused_with([&] { model::disclosure_texts(parsed(d), 1); }), "UI_MODE_REQUIRED");
}

}  // namespace
