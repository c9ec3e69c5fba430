// Per-value popup material without numbers: the other-conditions view by
// state, reason and the end of an application, the title with a transform,
// and the unavailable form (key order, words without rate words, filter
// lines with the further-conditions line, `others` only when given).

#include "screens/popup/factor_popup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace fs = trv::screens::factor;
using trv::common::json;
using trv::common::ordered_json;
using trv::common::parse_json;

namespace {

// An ordered_json lists its keys in insertion order, so comparing this vector pins the order as
// well as the names.
std::vector<std::string> keys_of(const ordered_json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

}  // namespace

// Compares the dumped text, so the order of the keys counts along with their values. When an
// outcome is given, it overrides the judged state while the count n is kept.
TEST(FactorPopup, OthersView) {
  struct Case {
    std::string name;
    fs::OthersJudged others;
    std::optional<fs::ApplyOutcome> outcome;
    std::string want;  // state, can_apply, n, reason, text in this order
  };
  // Shared by the cases with an outcome: they start from the same applied state, so their
  // differences come from the outcome alone.
  const fs::OthersJudged applied{"applied", 3, "", true};
  // A cancelled application leaves can_apply true, while a stopped one or a refused index check
  // turns it off. Only the stopped text shows the identifier. A state that is not recognised falls
  // back to none and loses can_apply although the input had it set, but its count of 4 remains.
  const std::vector<Case> cases = {
      {"no judgement", {}, std::nullopt,
       R"({"state":"none","can_apply":false,"n":0,"reason":"","text":"②にほかの条件はありません"})"},
      {"applied", applied, std::nullopt,
       R"({"state":"applied","can_apply":true,"n":3,"reason":"","text":"②のほかの条件3件を掛けています"})"},
      {"not applied", {"not_applied", 2, "", true}, std::nullopt,
       R"({"state":"not_applied","can_apply":true,"n":2,"reason":"","text":"②のほかの条件は掛けていません"})"},
      {"inside an OR group", {"unavailable", 2, "or", false}, std::nullopt,
       R"({"state":"unavailable","can_apply":false,"n":2,"reason":"or","text":"「または」の枠の中の行は、②のほかの条件を掛けられません"})"},
      {"unusable index", {"unavailable", 1, "index", false}, std::nullopt,
       R"({"state":"unavailable","can_apply":false,"n":1,"reason":"index","text":"②のほかの条件の外部指数のファイルを読めないため、掛けられません"})"},
      {"incomplete", {"unavailable", 1, "incomplete", false}, std::nullopt,
       R"({"state":"unavailable","can_apply":false,"n":1,"reason":"incomplete","text":"②のほかの条件を組み立てられる状態で掛けられます"})"},
      {"cancelled keeps can_apply", applied, fs::ApplyOutcome{fs::ApplyEnd::cancelled, ""},
       R"({"state":"cancelled","can_apply":true,"n":3,"reason":"","text":"中断しました（②のほかの条件は掛けていません）"})"},
      {"stopped names the identifier", applied, fs::ApplyOutcome{fs::ApplyEnd::stopped, "ASSERT_MIN_HEADS"},
       R"({"state":"unavailable","can_apply":false,"n":3,"reason":"stopped","text":"②のほかの条件を当てる途中で止まりました（ASSERT_MIN_HEADS）"})"},
      {"index check refused", applied, fs::ApplyOutcome{fs::ApplyEnd::index, "INDEX_NO_ROWS"},
       R"({"state":"unavailable","can_apply":false,"n":3,"reason":"index","text":"②のほかの条件の外部指数のファイルを読めないため、掛けられません"})"},
      {"unknown state", {"odd", 4, "", true}, std::nullopt,
       R"({"state":"none","can_apply":false,"n":4,"reason":"","text":"②にほかの条件はありません"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs::others_view(c.others, c.outcome).dump(), c.want) << c.name;
  }
}

// Only the kinds rank and zscore add a suffix to the label. The order of a rank is not shown, and
// a null transform or another kind leaves the plain title.
TEST(FactorPopup, Title) {
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "上がり3Fの値ごとの成績"},
      {{{"kind", "rank"}, {"order", "asc"}}, "上がり3F（レース内順位）の値ごとの成績"},
      {{{"kind", "zscore"}}, "上がり3F（レース内偏差値）の値ごとの成績"},
      {{{"kind", "other"}}, "上がり3Fの値ごとの成績"},
  };
  for (const auto& [transform, want] : cases) EXPECT_EQ(fs::title("上がり3F", transform), want) << transform;
}

TEST(FactorPopup, UnavailablePayload) {
  // The count of 2 under other is what produces the additional text line expected in the filters
  // below; the empty lists are kept as they are.
  const json filters = parse_json(R"({"track":["芝"],"distance":["1200〜1600"],"course":[],"class":[],"other":2})");
  // No others view is passed, so the payload has no such key and ends with the disclosure.
  const ordered_json p = fs::unavailable_payload(7, "n3", "agari_3f_x10", "上がり3F", "ルールの①を直すと使えます",
                                                 filters, "", std::nullopt, {{"kind", "zscore"}});
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"type", "token", "nid", "col", "title", "filters", "text", "reason",
                                                  "words", "disclosure"}));
  EXPECT_EQ(p["type"], "factor_unavailable");
  EXPECT_EQ(p["token"], 7);
  EXPECT_EQ(p["title"], "上がり3F（レース内偏差値）の値ごとの成績");
  EXPECT_EQ(p["filters"].dump(), R"({"track":["芝"],"distance":["1200〜1600"],"course":[],"class":[],"other":2,)"
                                 R"("other_text":"①のほかの条件2件も掛けています"})");
  EXPECT_EQ(p["text"], "ルールの①を直すと使えます");
  // An empty reason is still written as a key and not dropped.
  EXPECT_EQ(p["reason"], "");

  // The unavailable form shows no numbers: no rate words, no remain label,
  // no category words and no step note.
  const ordered_json& words = p["words"];
  for (const char* absent : {"rate", "remain", "cat"}) EXPECT_FALSE(words.contains(absent)) << absent;
  EXPECT_FALSE(words["note"].contains("fine"));
  EXPECT_EQ(words["computing"], "計算中…");
  EXPECT_EQ(words["reason"]["error"], "材料を作れませんでした");
  EXPECT_EQ(words["preview_cols"].dump(), R"(["項目","この条件","全体の平均"])");

  const ordered_json& basis = p["disclosure"];
  // The empty period passed in is handed on unchanged.
  EXPECT_EQ(basis["period"], "");
  // With no others view, the sentence leaves out the part about the other conditions that the
  // numeric form has.
  EXPECT_EQ(basis["population"], "①と分析期間に当たるレースの出走馬（確定の単勝オッズがある馬・返還を除く・値なしを含む）");
  EXPECT_EQ(basis["disclaimer"], "過去の検証結果であり将来の的中・回収を保証しません。");

  // Without filter lines the record keeps its shape; no further conditions
  // means no further-conditions line. A given others view rides along as is.
  const ordered_json others = fs::others_view({"applied", 1, "", true});
  // The token is a text here and a number above; both are accepted. The transform is left out,
  // which gives the title without a suffix.
  const ordered_json computing =
      fs::unavailable_payload("t-1", "n3", "agari_3f_x10", "上がり3F", "計算中…", nullptr, "", others);
  // A null filter record becomes empty lists and a count of 0, and that 0 brings no text line with
  // it.
  EXPECT_EQ(computing["filters"].dump(), R"({"track":[],"distance":[],"course":[],"class":[],"other":0})");
  EXPECT_EQ(computing["title"], "上がり3Fの値ごとの成績");
  // The view is placed after all the other keys, so adding it does not move them.
  EXPECT_EQ(keys_of(computing).back(), "others");
  EXPECT_EQ(computing["others"], others);
}
