// Band tables of half-open bands: row ids, moves, state codes and table
// findings, and the overlap rule checked against the compiler's own refusal.

#include "screens/shared/band_table.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "tests/screens/editor/refusal.hpp"

namespace bc = trv::screens::builder_core;
using trv::common::json;
using trv::common::parse_json;

using trv::testing::refusal;

namespace {

// One row as the user would type it. All three are texts, so a case can hold an empty or malformed
// entry.
struct Band {
  std::string lo, hi, points;
};

// Rows get the ids b1, b2 and so on in the order of the given bands, and the expected texts below
// rely on that.
bc::BandTable table_of(const std::vector<Band>& bands, std::string else_points = "0", std::int64_t scale = 1) {
  bc::BandTable t("prev_finish_pos", "numeric", std::move(else_points), false, scale);
  for (const Band& b : bands) t.add_row(b.lo, b.hi, b.points);
  return t;
}

// Writes each row with its codes, as in "b1[BAD_POINTS,EMPTY_RANGE] b2[]", so that one string
// comparison covers row order, ids and codes.
std::string codes_text(const bc::BandTable& t) {
  std::string out;
  for (const auto& [rid, codes] : t.row_codes()) {
    out += (out.empty() ? "" : " ") + rid + "[";
    for (std::size_t i = 0; i < codes.size(); ++i) out += (i ? "," : "") + codes[i];
    out += "]";
  }
  return out;
}

// A finding that concerns the whole table and not one row has no row id and is shown with "-".
std::string issue_codes(const std::vector<bc::Issue>& issues) {
  std::string out;
  for (const auto& i : issues) out += (out.empty() ? "" : " ") + i.nid.value_or("-") + ":" + i.code;
  return out;
}


// Whether the compiler refuses the table's element for overlapping bands.
bool compiler_sees_overlap(const bc::BandTable& t) {
  json rule = parse_json(R"({"rule_format":1,"elements":{
    "rank":{"form":"top_n","n_top":1,"key":{"kind":"score"}},
    "construction":{"bet_type":"tansho","construction":"point","U":1},
    "allocation":{"mode":"equal","B":100}}})");
  // The rest of the rule is fixed and only the table varies, so a difference in the answer comes
  // from the bands. The inner braces make a list holding this one table.
  rule["elements"]["score"] = {{"tables", {t.to_element()}}, {"threshold", nullptr}};
  try {
    trv::engine::compile_rule(rule);
  } catch (const trv::engine::RuleReject& e) {
    // Only the overlap refusal counts. A refusal for another reason also answers false, so the
    // caller must pass tables that are sound apart from overlaps.
    return e.identifier() == "REJECT_BAND_OVERLAP";
  }
  return false;
}

}  // namespace

TEST(BandTable, StateCodesAndOverlapAgreeWithTheCompiler) {
  struct Case {
    std::vector<Band> bands;
    std::string codes;
  };
  // The upper end is exclusive, so 0 to 5 and 5 to 10 touch without overlapping, in either row
  // order. An empty range such as 5 to 5, or 6 to 4, covers nothing and overlaps nothing, even
  // inside another band. In the last case b2 and b3 overlap between 8 and 9.
  const std::vector<Case> cases{
      {{{"1", "3", "1"}, {"2", "5", "1"}}, "b1[OVERLAP] b2[OVERLAP]"},
      {{{"0", "5", "1"}, {"5", "10", "1"}}, "b1[] b2[]"},
      {{{"5", "10", "1"}, {"0", "5", "1"}}, "b1[] b2[]"},
      {{{"0", "10", "1"}, {"2", "3", "1"}, {"20", "30", "1"}}, "b1[OVERLAP] b2[OVERLAP] b3[]"},
      {{{"0", "10", "1"}, {"5", "5", "1"}}, "b1[] b2[EMPTY_RANGE]"},
      {{{"0", "10", "1"}, {"x", "5", "1.5"}}, "b1[] b2[BAD_NUMBER,BAD_POINTS]"},
      {{{"6", "4", ""}, {"1", "9", "2"}, {"8", "12", "2"}}, "b1[BAD_POINTS,EMPTY_RANGE] b2[OVERLAP] b3[OVERLAP]"},
  };
  for (const auto& c : cases) {
    const auto t = table_of(c.bands);
    EXPECT_EQ(codes_text(t), c.codes) << c.codes;
    // Only tables whose rows are otherwise sound reach the compiler's overlap check.
    if (c.codes.find("EMPTY") == std::string::npos && c.codes.find("BAD") == std::string::npos) {
      EXPECT_EQ(t.has_overlap(), compiler_sees_overlap(t)) << c.codes;
    }
  }
  EXPECT_EQ(table_of({{"1", "3", "1"}, {"2", "5", "1"}}).overlap_pairs(), (bc::RowPairs{{"b1", "b2"}}));
}

TEST(BandTable, TableFindingsInTheirOrder) {
  EXPECT_EQ(issue_codes(table_of({}, "").table_issues()), "-:UI_ELSE_MISSING -:UI_NO_BANDS");
  std::vector<Band> many;
  // The 21 bands run from 0 to 1 up to 20 to 21 and only touch, so the row limit is the single
  // finding.
  for (int i = 0; i < 21; ++i) many.push_back({std::to_string(i), std::to_string(i + 1), "1"});
  const auto issues = table_of(many).table_issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "UI_LIMIT_BANDS");
  EXPECT_EQ(issues[0].message, "帯が21行です（上限20）");
  // Points must be whole numbers: "1.5" is refused, and "1.0" for the remaining cases counts as
  // missing. Findings on the table come before those on rows, and bad points do not hide that b1
  // and b2 overlap.
  const auto rows = table_of({{"1", "3", "1.5"}, {"2", "5", "1"}}, "1.0").table_issues();
  EXPECT_EQ(issue_codes(rows), "-:UI_ELSE_MISSING b1:UI_BAND_BAD_POINTS b1:UI_BAND_OVERLAP b2:UI_BAND_OVERLAP");
  EXPECT_EQ(rows[1].message, "点数が数値ではありません");
  EXPECT_EQ(rows[2].message, "ほかの帯と重なっています");
}

TEST(BandTable, RowsIdsAndMoves) {
  bc::BandTable t;
  EXPECT_EQ(t.add_row("1", "2", "3"), "b1");
  EXPECT_EQ(t.add_row(), "b2");
  // Position 0 puts the row at the front, but its id still follows the order of creation.
  EXPECT_EQ(t.add_row("0", "1", "0", 0), "b3");
  EXPECT_EQ(t.order(), (std::vector<std::string>{"b3", "b1", "b2"}));
  t.remove_row("b1");
  // An id that is not in the table is no error here, whereas move_row, row and set_text refuse it.
  EXPECT_TRUE(t.remove_row("b9"));
  // Ids are not reused: b1 is gone, yet the next row is b4. An id held elsewhere can therefore not
  // come to mean another row.
  EXPECT_EQ(t.add_row(), "b4");
  // The order is now b3, b2, b4. A move past either end changes nothing and answers false.
  EXPECT_FALSE(t.move_row("b3", -1));
  EXPECT_FALSE(t.move_row("b4", 1));
  // The move swaps two rows and does not shift those between them: b4 and b3 trade places and b2
  // stays in the middle.
  EXPECT_TRUE(t.move_row("b4", -2));
  EXPECT_EQ(t.order(), (std::vector<std::string>{"b4", "b2", "b3"}));
  EXPECT_EQ(refusal([&] { t.move_row("b1", 1); }), "UI_NO_SUCH_BAND: 帯がありません: 'b1'");
  EXPECT_EQ(refusal([&] { t.row("b1"); }), "UI_NO_SUCH_BAND: 帯がありません: 'b1'");
  // The row is looked up before the field.
  EXPECT_EQ(refusal([&] { t.set_text("b1", "x", "1"); }), "UI_NO_SUCH_BAND: 帯がありません: 'b1'");
  EXPECT_EQ(refusal([&] { t.set_text("b2", "values", "1"); }), "UI_BAD_FIELD: 未知の入力欄: 'values'");
  // The text is stored as typed, blanks included, so the input field shows what the user entered.
  t.set_text("b2", "hi", " 7 ");
  EXPECT_EQ(t.row("b2").hi, " 7 ");
}

TEST(BandTable, ElementReadsTextsInTheTablesScale) {
  // At scale 10 the text "1.5" becomes 15, and "3.05" gives 30.5, which rounds up to 31. An empty
  // upper end and the unreadable points "x" both become null.
  auto t = table_of({{"1.5", "3", "2"}, {"3.05", "", "x"}}, "-1", 10);
  EXPECT_EQ(t.to_element(), parse_json(R"({"col":"prev_finish_pos","missing_as_zero":false,"else_points":-1,
      "bands":[{"lo":15,"hi":30,"points":2},{"lo":31,"hi":null,"points":null}]})"));
  // Four keys mean that no transform key is written until one is set.
  EXPECT_EQ(t.to_element().size(), 4u);
  t.transform = parse_json(R"({"kind":"zscore"})");
  t.missing_as_zero = true;
  EXPECT_EQ(t.to_element()["transform"], parse_json(R"({"kind":"zscore"})"));
  EXPECT_EQ(t.to_element()["missing_as_zero"], true);
  // A scale of 0 or none at all falls back to 1, so texts are read as plain integers.
  EXPECT_EQ(bc::BandTable("x", "numeric", "0", false, 0).unit_scale, 1);
  EXPECT_EQ(bc::BandTable("x", "numeric", "0", false, std::nullopt).unit_scale, 1);
}
