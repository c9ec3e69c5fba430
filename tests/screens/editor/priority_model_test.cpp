// The priority model: its elements for each form and allocation mode, the
// issues of the fields the mode shows, and the construction helpers.

#include "screens/editor/priority_model.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"
#include "tests/screens/editor/refusal.hpp"

namespace rm = trv::screens::rule_models;
namespace bc = trv::screens::builder_core;
using trv::common::json;
using trv::common::parse_json;
using Fields = std::vector<std::pair<std::string, rm::PriorityValue>>;

using trv::testing::refusal;

namespace {


}  // namespace

// Drives the model the way a form would: a list of field names with text or boolean values is laid
// over the defaults, then read back as JSON parts, as issues or as a warning. The parts are
// written even when a field cannot be read, and the issues tell which field that was, so the tests
// look at both outputs for the same kind of input. The construction helpers take plain texts and
// need no model.
TEST(PriorityModel, DefaultsBetAWinOnTheTopScoredHorse) {
  // The size is asserted first because front and back are undefined on an empty list.
  ASSERT_EQ(rm::PRIORITY_FIELDS.size(), 22u);
  EXPECT_EQ(rm::PRIORITY_FIELDS.front(), "form");
  EXPECT_EQ(rm::PRIORITY_FIELDS.back(), "oos_exclude");
  const rm::PriorityModel m;
  EXPECT_EQ(m.text("form"), "top_n");
  EXPECT_TRUE(m.flag("payout_on"));
  EXPECT_FALSE(m.flag("key_invert"));
  const auto parts = m.to_parts();
  EXPECT_EQ(parts.rank, parse_json(R"({"form":"top_n","key":{"kind":"score"},"tiebreak_key":null,"n_top":1})"));
  EXPECT_EQ(parts.construction, parse_json(R"({"bet_type":"tansho","construction":"point","U":1})"));
  EXPECT_EQ(parts.allocation, parse_json(R"({"mode":"fixed_amount","fixed":200})"));
  EXPECT_EQ(parts.t_asof, json(10));
  EXPECT_EQ(parts.holdout_pct, json(20));
  EXPECT_EQ(parts.oos_exclude, "");
  EXPECT_TRUE(m.issues().empty());
  EXPECT_EQ(refusal([] { rm::PriorityModel({{"nn", std::string("1")}}); }), "UI_BAD_FIELD: 未知の入力欄: 'nn'");
  rm::PriorityModel k;
  // A text in a boolean field is a ValueError, checked with EXPECT_THROW because refusal catches
  // UIReject alone.
  EXPECT_THROW(k.set("payout_on", std::string("yes")), trv::common::ValueError);
  EXPECT_EQ(refusal([&] { k.set("mode2", std::string("x")); }), "UI_BAD_FIELD: 未知の入力欄: 'mode2'");
}

TEST(PriorityModel, RankAndKeys) {
  struct Case {
    Fields fields;
    std::string rank;
  };
  // The form picks the name of the count: n goes to m_partners for axis_partners and to n_top for
  // top_n, and an unreadable n becomes null. The two keys treat an unknown kind differently:
  // key_kind "x" is written as a column key, while tiebreak_kind "whatever" gives a null tie-break
  // even with a column set. A column key states invert even when it is false, but direction only
  // when one was chosen.
  const std::vector<Case> cases{
      {{{"form", std::string("axis_partners")}, {"n", std::string("4")}},
       R"({"form":"axis_partners","key":{"kind":"score"},"tiebreak_key":null,"m_partners":4})"},
      {{{"n", std::string("abc")}}, R"({"form":"top_n","key":{"kind":"score"},"tiebreak_key":null,"n_top":null})"},
      {{{"key_kind", std::string("column")}, {"key_col", std::string("prev_finish_pos")}},
       R"({"form":"top_n","key":{"kind":"column","col":"prev_finish_pos","invert":false},"tiebreak_key":null,"n_top":1})"},
      {{{"key_kind", std::string("x")}, {"key_col", std::string("age")}, {"key_invert", true},
        {"key_direction", std::string("smaller_better")}},
       R"({"form":"top_n","key":{"kind":"column","col":"age","invert":true,"direction":"smaller_better"},
           "tiebreak_key":null,"n_top":1})"},
      {{{"tiebreak_kind", std::string("score")}},
       R"({"form":"top_n","key":{"kind":"score"},"tiebreak_key":{"kind":"score"},"n_top":1})"},
      {{{"tiebreak_kind", std::string("column")}, {"tiebreak_col", std::string("umaban")},
        {"tiebreak_direction", std::string("larger_better")}},
       R"({"form":"top_n","key":{"kind":"score"},"n_top":1,
           "tiebreak_key":{"kind":"column","col":"umaban","invert":false,"direction":"larger_better"}})"},
      {{{"tiebreak_kind", std::string("whatever")}, {"tiebreak_col", std::string("umaban")}},
       R"({"form":"top_n","key":{"kind":"score"},"tiebreak_key":null,"n_top":1})"},
  };
  // The expected text is parsed first, so spacing and line breaks in the table do not matter.
  for (const auto& c : cases) EXPECT_EQ(rm::PriorityModel(c.fields).to_parts().rank, parse_json(c.rank)) << c.rank;
}

TEST(PriorityModel, AllocationByMode) {
  struct Case {
    Fields fields;
    std::string allocation;
  };
  const auto mode = [](const char* m) { return std::pair<std::string, rm::PriorityValue>("mode", std::string(m)); };
  const auto proportional = std::pair<std::string, rm::PriorityValue>("alloc_direction", std::string("proportional"));
  // A mode writes its own amount and no other. The proportional direction is set in several cases
  // to show where it is dropped: it survives only for equal_payout with payout_on false, where the
  // budget B is written in place of payout. "1e3" is not read as an integer, so B becomes null
  // instead of 1000.
  const std::vector<Case> cases{
      {{mode("fixed_amount"), proportional}, R"({"mode":"fixed_amount","fixed":200})"},
      {{mode("equal_payout"), proportional}, R"({"mode":"equal_payout","payout":1000})"},
      {{mode("equal_payout"), {"payout_on", false}}, R"({"mode":"equal_payout","B":1000})"},
      {{mode("equal_payout"), {"payout_on", false}, proportional, {"B", std::string("5000")}},
       R"({"mode":"equal_payout","B":5000,"direction":"proportional"})"},
      {{mode("equal"), proportional}, R"({"mode":"equal","B":1000})"},
      {{mode("kelly"), {"B", std::string("1e3")}}, R"({"mode":"kelly","B":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rm::PriorityModel(c.fields).to_parts().allocation, parse_json(c.allocation)) << c.allocation;
  }
}

TEST(PriorityModel, IssuesOnlyForTheFieldsTheModeShows) {
  struct Case {
    Fields fields;
    std::vector<std::string> ids;
  };
  const auto text = [](const char* f, const char* v) { return std::pair<std::string, rm::PriorityValue>(f, std::string(v)); };
  // One bad value in each number field, the three amounts included, so that what the mode leaves
  // out of the issues can be seen.
  const Fields unreadable = {text("n", "abc"), text("U", ""), text("t_asof", "1.5"), text("holdout", "x"),
                             text("B", "x"), text("fixed", "x"), text("payout", "x")};
  const auto with = [&](Fields more) {
    Fields f = unreadable;
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  // The first four fields are reported in each mode, followed by the single amount in use. For
  // equal_payout that is payout while payout_on has its default of true, and B once it is false.
  // The last case has a bad B under fixed_amount and yields no issue.
  const std::vector<Case> cases{
      {with({text("mode", "fixed_amount")}), {"n", "U", "t_asof", "holdout", "fixed"}},
      {with({text("mode", "equal")}), {"n", "U", "t_asof", "holdout", "B"}},
      {with({text("mode", "equal_payout")}), {"n", "U", "t_asof", "holdout", "payout"}},
      {with({text("mode", "equal_payout"), {"payout_on", false}}), {"n", "U", "t_asof", "holdout", "B"}},
      {{text("mode", "fixed_amount"), text("B", "x")}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& i : rm::PriorityModel(c.fields).issues()) {
      ids.push_back(*i.nid);
      EXPECT_EQ(i.code, "UI_BAD_VALUE");
    }
    // The ids are compared as a list, so their order is part of the contract.
    EXPECT_EQ(ids, c.ids);
  }
  const auto issues = rm::PriorityModel({text("n", "abc")}).issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].message, "頭数 N / Mが読めません（整数）");
  // Unreadable side values are left out, so the canonical defaults apply.
  const auto parts = rm::PriorityModel(unreadable).to_parts();
  EXPECT_FALSE(parts.t_asof);
  EXPECT_FALSE(parts.holdout_pct);
}

// A value that reads but that the compiler would refuse is an issue on the
// field it was typed in, before any save or run: the head count by its
// form, the hidden U through the head count it follows from, the amounts.
TEST(PriorityModel, ValuesOutsideTheCompilersLimitsStandOnTheirField) {
  const auto text = [](const char* f, const char* v) { return std::pair<std::string, rm::PriorityValue>(f, std::string(v)); };
  struct Case {
    Fields fields;
    std::string issues;  // "field:code" of each issue
  };
  // The head count runs from 1 to 18 for top_n and to 17 for axis_partners, where the axis is one
  // more horse. A box of n horses has n*(n-1)/2 points: 14 gives 91 and passes, 15 gives 105 and
  // breaks the limit of 100 although 15 is itself a permitted head count. Amounts must be positive
  // multiples of 100, so 150, 0 and 1050 are refused and 100 passes. A fixed of 1 does not matter
  // under equal.
  const std::vector<Case> cases{
      {{text("n", "-1"), text("U", "-1")}, "n:UI_RANGE"},
      {{text("n", "0"), text("U", "0")}, "n:UI_RANGE"},
      {{text("n", "18"), text("U", "18")}, ""},
      {{text("n", "19"), text("U", "19")}, "n:UI_RANGE"},
      {{text("form", "axis_partners"), text("n", "18"), text("U", "18")}, "n:UI_RANGE"},
      {{text("form", "axis_partners"), text("n", "17"), text("U", "17")}, ""},
      {{text("construction", "box"), text("n", "15"), text("U", "105")}, "n:UI_RANGE"},
      {{text("construction", "box"), text("n", "14"), text("U", "91")}, ""},
      {{text("mode", "fixed_amount"), text("fixed", "150")}, "fixed:UI_RANGE"},
      {{text("mode", "fixed_amount"), text("fixed", "0")}, "fixed:UI_RANGE"},
      {{text("mode", "equal"), text("B", "-1000")}, "B:UI_RANGE"},
      {{text("mode", "equal_payout"), text("payout", "1050")}, "payout:UI_RANGE"},
      {{text("mode", "equal"), text("B", "100"), text("fixed", "1")}, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    // Joining the issues into one text also proves that a bad U adds no second issue beside the
    // one on n.
    for (const auto& i : rm::PriorityModel(c.fields).issues()) got += (got.empty() ? "" : " ") + *i.nid + ":" + i.code;
    EXPECT_EQ(got, c.issues) << rm::PriorityModel(c.fields).text("n");
  }
  const auto n = rm::PriorityModel({text("n", "-1"), text("U", "-1")}).issues();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].message, "頭数 N / Mは1〜18の整数にしてください");
  // Here n is within 1 to 18, so the message explains the derived U and asks for fewer horses.
  const auto u = rm::PriorityModel({text("construction", "box"), text("n", "15"), text("U", "105")}).issues();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].message, "頭数 N / Mから決まる点数上限 U（105点）は1〜100の整数にしてください（頭数を減らしてください）");
}

TEST(PriorityModel, ConstructionHelpersAndWarnings) {
  EXPECT_EQ(rm::constructions_for("wide"), (std::vector<std::string>{"nagashi", "box"}));
  EXPECT_EQ(rm::constructions_for("fukusho"), (std::vector<std::string>{"point"}));
  // A bet type without constructions gives an empty list, while a construction without a form is
  // refused below.
  EXPECT_TRUE(rm::constructions_for("sanrenpuku").empty());
  EXPECT_EQ(rm::form_for("nagashi"), "axis_partners");
  EXPECT_EQ(rm::form_for("box"), "top_n");
  EXPECT_EQ(rm::form_for("point"), "top_n");
  EXPECT_EQ(refusal([] { rm::form_for(""); }),
            "UI_FORM_NOT_DERIVABLE: 買い方 '' に対応する④形式が0件（全単射でない＝03_§6の表を確認）");
  // A box of 4 gives 4*3/2 = 6, and full-width digits are read like plain ones, so 18 gives 153.
  // The other two constructions pass the count through. 200 comes back unchanged because this
  // helper applies no upper limit, and "-" stands for no result.
  const std::vector<std::tuple<std::string, std::string, std::string>> caps{
      {"box", "4", "6"}, {"box", "１８", "153"}, {"nagashi", "4", "4"}, {"point", "", "-"}, {"point", "200", "200"}};
  for (const auto& [construction, n, u] : caps) {
    const auto got = rm::derive_u(construction, n);
    EXPECT_EQ(got ? got->get_str() : "-", u) << construction << " " << n;
  }
  const auto text = [](const char* f, const char* v) { return std::pair<std::string, rm::PriorityValue>(f, std::string(v)); };
  const std::string warning = "主キーと同じ列です＝同点解消になりません";
  EXPECT_EQ(rm::PriorityModel({text("key_kind", "column"), text("key_col", "age"), text("tiebreak_kind", "column"),
                               text("tiebreak_col", "age")})
                .same_col_warning(),
            warning);
  // A column left over from an earlier choice is ignored while the key is the score.
  EXPECT_EQ(rm::PriorityModel({text("key_kind", "score"), text("key_col", "age"), text("tiebreak_kind", "column"),
                               text("tiebreak_col", "age")})
                .same_col_warning(),
            "");
  // With neither column set there is no match to warn about.
  EXPECT_EQ(rm::PriorityModel({text("key_kind", "column"), text("tiebreak_kind", "column")}).same_col_warning(), "");
  EXPECT_EQ(rm::construction_defaults_mismatch(rm::CONSTRUCTION_N_DEFAULT, {"point", "nagashi", "box"}), "");
  // The default table must have exactly the keys of the vocabulary. Missing and extra names are
  // reported separately, the missing ones in sorted order.
  EXPECT_EQ(rm::construction_defaults_mismatch({{"point", "1"}, {"wheel", "4"}}, {"point", "nagashi", "box"}),
            "CONSTRUCTION_N_DEFAULT のキーが構成の語彙と違います: 不足=['box', 'nagashi'] 余分=['wheel']");
  EXPECT_EQ(rm::PRIORITY_NUM_LABEL.at("payout"), "設定払戻額");
}
