// Shared screen functions: tables of cases for the display numbers, the
// operands, the identifier hints, and the label tables checked against the
// product wording document's extract.

#include "screens/shared/builder_core.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "engine/catalog/column_meta.hpp"
#include "tests/support/temp_dir.hpp"

namespace bc = trv::screens::builder_core;
using trv::common::json;

namespace {

// The JSON form of an expected operand: null, an integer, a text, a truth value.
std::string shown(const json& v) {
  // Marks integers outside the 64-bit range: 18446744073709551615 still prints plainly, while
  // 99999999999999999999 gets the prefix "big:". The tables below can then tell the two forms
  // apart.
  if (trv::common::is_big_integer(v)) return "big:" + trv::common::big_integer_text(v);
  return v.dump();
}

// Shows a missing value as "null", so that refused inputs fit into the same table of texts.
std::string opt(const std::optional<mpz_class>& v) { return v ? v->get_str() : "null"; }

}  // namespace

TEST(BuilderCore, LabelTablesMatchTheDocument) {
  std::ifstream in(std::string(TRV_SOURCE_DIR) + "/tests/screens/shared/ref/wording_expected.json", std::ios::binary);
  const json entries = json::parse(in)["entries"];
  int checked = 0;
  for (const json& e : entries) {
    // The extract also covers other modules, whose entries are not checked here.
    if (e["module"] != "builder_core") continue;
    const std::string name = e["name"];
    if (name == "DASH") {
      EXPECT_EQ(bc::DASH, e["text"].get<std::string>());
    } else if (name == "RULES_DIRNAME") {
      EXPECT_EQ(bc::RULES_DIRNAME, e["text"].get<std::string>());
    } else {
      const auto find = [&](std::string_view code) -> std::optional<std::string_view> {
        if (name == "CMP_LABEL") return bc::CMP_LABEL.find(code);
        if (name == "COLUMN_LABEL_JA") return bc::COLUMN_LABEL_JA.find(code);
        if (name == "IDENTIFIER_HINT") return bc::IDENTIFIER_HINT.find(code);
        // A label table unknown to this test must fail loudly. The nullopt returned after it then
        // stops the test at the ASSERT below.
        ADD_FAILURE() << "no table named " << name;
        return std::nullopt;
      };
      ASSERT_EQ(e["kind"], "labels") << name;
      for (const json& pair : e["labels"]) {
        const auto text = find(pair[0].get<std::string>());
        ASSERT_TRUE(text) << name << " lacks " << pair[0];
        EXPECT_EQ(*text, pair[1].get<std::string>()) << name << " " << pair[0];
      }
      const std::size_t rows = e["labels"].size();
      // The extract lists 48 column labels while the table holds 64, so for columns this shows
      // only that the listed ones are present and equal.
      EXPECT_EQ(rows, name == "COLUMN_LABEL_JA" ? 48u : name == "IDENTIFIER_HINT" ? 33u : 3u) << name;
    }
    ++checked;
  }
  // Five entries are expected: two plain texts and three label tables. Without the count, an entry
  // missing from the extract would go unnoticed.
  EXPECT_EQ(checked, 5);
  // With 33 rows matched above, the same size here means that no hint exists outside the extract.
  EXPECT_EQ(bc::IDENTIFIER_HINT.size(), 33u);
}

TEST(BuilderCore, EveryCatalogueColumnHasALabelAndTheWorkoutLabelsAreComposed) {
  const auto meta = trv::engine::load();
  std::set<std::string> catalogue;
  for (const auto* row : meta.catalog_rows()) catalogue.insert(row->logical_name);
  std::set<std::string> labelled;
  for (const auto& l : bc::COLUMN_LABEL_JA) labelled.insert(std::string(l.code));
  // Comparing sets finds both a column without a label and a label without a column. Sets hide
  // repeated codes, so the table's size is checked on its own.
  EXPECT_EQ(labelled, catalogue);
  EXPECT_EQ(bc::COLUMN_LABEL_JA.size(), 64u);
  EXPECT_EQ(bc::column_label("training_wood_lap1_x10"), "ウッドラスト1Fラップタイム");
  EXPECT_EQ(bc::column_label("training_hanro_tresen"), "坂路トレセン");
  EXPECT_EQ(bc::column_label("training_hanro_lap4_x10"), "坂路4F-3Fラップタイム");
  // A code without a label is returned as it is, so the screen still has something to show.
  EXPECT_EQ(bc::column_label("index_7"), "index_7");
  // Units: 18 columns, every workout time column in seconds.
  EXPECT_EQ(bc::DISPLAY_UNIT_JA.size(), 18u);
  for (const auto* row : meta.catalog_rows()) {
    const std::string& col = row->logical_name;
    if (col.starts_with("training_") && col.ends_with("_x10")) {
      EXPECT_EQ(bc::DISPLAY_UNIT_JA.find(col), "秒") << col;
    }
  }
  EXPECT_EQ(bc::DISPLAY_UNIT_JA.find("tansho_odds_x10"), "倍");
  // A column with an empty unit is in the table, while distance is not in it at all; the lookup
  // keeps the two apart.
  EXPECT_EQ(bc::DISPLAY_UNIT_JA.find("index_x1000"), "");
  EXPECT_EQ(bc::DISPLAY_UNIT_JA.find("distance"), std::nullopt);
}

TEST(BuilderCore, ParseIntTextTableOfCases) {
  // Digits may come from any script, but the sign has to be ASCII, so "＋5" is refused while "+０"
  // is read. Blanks are stripped at the ends and not allowed inside. There is no upper limit on
  // size. A Roman numeral is not a decimal digit, and the byte FF is not valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"42", "42"},
      {" \t４２\u3000", "42"},
      {"-007", "-7"},
      {"+5", "5"},
      {"\u00a0+０\u00a0", "0"},
      {"١٢٣", "123"},  // Arabic-Indic digits are decimal digits too
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-99999999999999999999", "-99999999999999999999"},
      {"", "null"},
      {"   ", "null"},
      {"+", "null"},
      {"-", "null"},
      {"1_0", "null"},
      {"1 0", "null"},
      {"５．０", "null"},
      {"5.0", "null"},
      {"－5", "null"},
      {"＋5", "null"},
      {"1e3", "null"},
      {"+-5", "null"},
      {"- 5", "null"},
      {"Ⅻ", "null"},
      {"\xFF", "null"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(opt(bc::parse_int_text(text)), want) << "'" << text << "'";
}

TEST(BuilderCore, ParseDisplayNumberTableOfCases) {
  struct Case {
    std::string text;
    std::int64_t scale;
    std::string want;
  };
  // Halves round away from zero: 5.05 at scale 10 is 50.5 and gives 51, and -5.05 gives -51, while
  // -5.049 is -50.49 and gives -50. At scale 1 a decimal point is refused even in "5.0". Scales of
  // 0 or below act as 1. The arithmetic is exact, so long inputs keep every digit.
  const std::vector<Case> cases{
      {"５．５", 10, "55"},
      {"5.05", 10, "51"},
      {"-5.05", 10, "-51"},
      {"5.04", 10, "50"},
      {"-5.049", 10, "-50"},
      {".5", 10, "5"},
      {"5.", 10, "50"},
      {"-.5", 10, "-5"},
      {"+1.25", 10, "13"},
      {"-1.25", 10, "-13"},
      {"\u3000 13.5 \u00a0", 10, "135"},
      {"１３．５", 10, "135"},
      {"0.0005", 1000, "1"},
      {"0.0004", 1000, "0"},
      {"-0.0005", 1000, "-1"},
      {"-0.0004", 1000, "0"},
      {"12345678901234567890.123", 1000, "12345678901234567890123"},
      {"0.05", 1, "null"},
      {"5.0", 1, "null"},
      {"5", 1, "5"},
      {"5", 0, "5"},
      {"-7", -3, "-7"},
      {"1.2.3", 10, "null"},
      {".", 10, "null"},
      {"-", 10, "null"},
      {"", 10, "null"},
      {"5.x", 10, "null"},
      {"5 .0", 10, "null"},
      {"- 5", 10, "null"},
      {"1e3", 10, "null"},
      {"－5", 10, "null"},
      {"5,0", 10, "null"},
      {"0.15", 20, "3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opt(bc::parse_display_number(c.text, c.scale)), c.want) << "'" << c.text << "' at " << c.scale;
  }
}

TEST(BuilderCore, FormatDisplayNumberTableOfCases) {
  struct Case {
    std::optional<mpz_class> value;
    std::int64_t scale;
    std::string want;
  };
  // A power of ten gives a fixed number of decimals, so 5 at 1000 is "0.005". Other scales show
  // whole numbers with halves rounded to even: at scale 20, 50 is 2.5 and shows "2", while 70 is
  // 3.5 and shows "4". The sign is kept, so -10 shows "-0". No value gives empty text.
  const std::vector<Case> cases{
      {57, 10, "5.7"},       {570, 10, "57.0"},   {5, 1000, "0.005"},   {0, 1000, "0.000"},
      {-5, 10, "-0.5"},      {-1234, 100, "-12.34"}, {12, 1, "12"},      {-12, 0, "-12"},
      {std::nullopt, 10, ""}, {25, 10, "2.5"},    {30, 20, "2"},        {10, 20, "0"},
      {50, 20, "2"},         {70, 20, "4"},       {-10, 20, "-0"},
      {mpz_class("123456789012345678901234567890"), 1000, "123456789012345678901234567.890"},
  };
  for (const Case& c : cases) EXPECT_EQ(bc::format_display_number(c.value, c.scale), c.want) << opt(c.value);
  // The round trip holds for every integer at every power-of-ten scale.
  for (std::int64_t scale : {1, 10, 100, 1000, 1000000}) {
    for (const mpz_class& v : {mpz_class(0), mpz_class(1), mpz_class(-1), mpz_class(9), mpz_class(-10),
                               mpz_class(123456), mpz_class(-999999), mpz_class("-98765432109876543210")}) {
      // This holds only for powers of ten. At scale 20 the value 30 is shown as "2", which would
      // read back as 40.
      EXPECT_EQ(opt(bc::parse_display_number(bc::format_display_number(v, scale), scale)), v.get_str())
          << v.get_str() << " at " << scale;
    }
  }
}

TEST(BuilderCore, ScalesAndExamples) {
  // The scale is read from an "x" with digits after it at the start of the text, leading blanks
  // aside. A text that starts with something else, a capital X, a zero or a number too large to
  // hold all give 1.
  const std::vector<std::pair<std::string, std::int64_t>> scales{
      {"x10整数", 10},    {"x1000整数（Decimal ROUND_HALF_UP）", 1000},
      {"  x10（135=13.5秒）", 10}, {"着順x10整数", 1},
      {"x0", 1},          {"x", 1},
      {"", 1},            {"X10", 1},
      {"x007", 7},        {"x99999999999999999999", 1},
  };
  for (const auto& [text, want] : scales) EXPECT_EQ(bc::unit_scale_of(text), want) << text;
  EXPECT_EQ(bc::unit_scale_of(nullptr), 1);
  const auto meta = trv::engine::load();
  EXPECT_EQ(bc::unit_scale_of(meta.by_logical("tansho_odds_x10")), 10);
  EXPECT_EQ(bc::unit_scale_of(meta.by_logical("index_x1000")), 1000);
  // The unit text in the catalogue decides and not the column name, so this column has scale 1
  // although its name ends in _x10.
  EXPECT_EQ(bc::unit_scale_of(meta.by_logical("prev_n3_avg_finish_x10")), 1);

  // The number of places is the number of zeros in a power of ten; anything else, such as 20, 0 or
  // -10, shows none.
  for (const auto& [scale, places] : std::vector<std::pair<std::int64_t, int>>{
           {1, 0}, {10, 1}, {1000, 3}, {20, 0}, {0, 0}, {-10, 0}, {100000, 5}}) {
    EXPECT_EQ(bc::decimals_for_scale(scale), places) << scale;
  }
  // The example is always five display units, written with as many decimals as the scale has
  // places.
  EXPECT_EQ(bc::display_example(10, "倍"), "5.0倍");
  EXPECT_EQ(bc::display_example(1000, ""), "5.000");
  EXPECT_EQ(bc::display_example(1, "kg"), "5kg");
  EXPECT_EQ(bc::to_ascii_digits("０１２"), "012");
  // Empty text converts to empty text, while a character that is no digit refuses the whole input.
  EXPECT_EQ(bc::to_ascii_digits(""), "");
  EXPECT_EQ(bc::to_ascii_digits("1a"), std::nullopt);
}

TEST(BuilderCore, ParseOperandTableOfCases) {
  struct Case {
    std::string type, text, want;
  };
  // Booleans ignore case but accept only ASCII words and 1 or 0. A date is checked for its form
  // alone, and full-width digits are returned as typed, not converted. A category is trimmed and
  // keeps its leading zero, and the types text and id give null.
  const std::vector<Case> cases{
      {"numeric", "３", "3"},
      {"numeric", " -12 ", "-12"},
      {"option_numeric", "5.0", "null"},
      {"numeric", "99999999999999999999", "big:99999999999999999999"},
      {"numeric", "18446744073709551615", "18446744073709551615"},
      {"bool", "  YES ", "true"},
      {"bool", "True", "true"},
      {"bool", "1", "true"},
      {"bool", "no", "false"},
      {"bool", "FALSE", "false"},
      {"bool", "0", "false"},
      {"bool", "ｔｒｕｅ", "null"},
      {"bool", "y", "null"},
      {"date", "2024-01-01", "\"2024-01-01\""},
      {"date", " ２０２４-０１-０１ ", "\"２０２４-０１-０１\""},
      {"date", "2024-1-01", "null"},
      {"date", "2024/01/01", "null"},
      {"date", "2024-01-011", "null"},
      {"category", "  01 ", "\"01\""},
      {"category", " \u3000 ", "null"},
      {"text", "abc", "null"},
      {"id", "1", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(bc::parse_operand(c.type, c.text)), c.want) << c.type << " '" << c.text << "'";
}

TEST(BuilderCore, ParseOperandListTableOfCases) {
  struct Case {
    std::string type, text;
    std::int64_t scale;
    std::string want;
  };
  // Blanks, the ASCII comma and "、" separate items, and runs of them yield no empty items. The
  // full-width comma does not separate, so "1，2" stays one item. An item that cannot be read as a
  // number stays in its place as text, so the caller can show which entry is wrong. Words for
  // booleans stay text in a list.
  const std::vector<Case> cases{
      {"numeric", "1, 2、３ x", 1, R"([1,2,3,"x"])"},
      {"numeric", "1，2", 1, R"(["1，2"])"},
      {"numeric", "", 1, "[]"},
      {"numeric", " ,、 \u3000", 1, "[]"},
      {"category", "01,02\u300003", 1, R"(["01","02","03"])"},
      {"bool", "true false", 1, R"(["true","false"])"},
      {"option_numeric", "5.0 6.5 z", 10, R"([50,65,"z"])"},
      {"option_numeric", "5.05、-1", 10, "[51,-10]"},
      {"numeric", "1 2.5", 1, R"([1,"2.5"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bc::parse_scaled_operand_list(c.type, c.text, c.scale).dump(), c.want) << c.type << " '" << c.text << "'";
  }
  EXPECT_EQ(bc::parse_operand_list("numeric", "1 2").dump(), "[1,2]");
  // A scale above 1 makes the text a display number even for a category: 5.5 at 10 gives 55. At
  // scale 1 the type decides, so "01" stays text and "5.5" is no valid integer.
  EXPECT_EQ(shown(bc::parse_scaled_operand("category", "5.5", 10)), "55");
  EXPECT_EQ(shown(bc::parse_scaled_operand("numeric", "5.5", 1)), "null");
  EXPECT_EQ(shown(bc::parse_scaled_operand("category", "01", 1)), "\"01\"");
}

TEST(BuilderCore, IdentifierHintsTableOfCases) {
  // Limits such as 40 and 50 appear filled in. An unknown identifier, an empty one and none at all
  // give empty text, so the caller can append the hint without a test.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {"INDEX_NAME_INVALID", "名称は40文字までで、改行やタブは使えません"},
      {"INDEX_REGISTRY_FULL", "登録できる指数は50個までです（どれかを削除してから登録してください）"},
      {"INDEX_REGISTRY_OVERFLOW", "登録の記録が50個を超えています（読み込みませんでした＝設定を直してから開いてください）"},
      {"CLI_FILE_NOT_FOUND", "入力ファイルが見つかりません"},
      {"BRIDGE_OP_UNKNOWN", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(bc::explain_identifier(id), want) << id.value_or("null");
  // Every hint fills: no placeholder is left.
  for (const auto& l : bc::IDENTIFIER_HINT) EXPECT_EQ(bc::explain_identifier(l.code).find('{'), std::string::npos);
}

TEST(BuilderCore, RejectAndIssue) {
  const bc::UIReject reject("UI_BAD_OP", "未知の操作です");
  EXPECT_STREQ(reject.what(), "UI_BAD_OP: 未知の操作です");
  EXPECT_EQ(reject.identifier(), "UI_BAD_OP");
  EXPECT_STREQ(reject.kind(), "UIReject");
  // The severity is left out here and defaults to "error".
  const bc::Issue issue{std::nullopt, "UI_PERIOD_INVALID", "開始日が終了日より後です"};
  EXPECT_EQ(issue.severity, "error");
  // Without a node the key nid is still written, as null, so each issue has the same four keys.
  EXPECT_EQ(issue.to_json().dump(), R"({"nid":null,"code":"UI_PERIOD_INVALID","message":"開始日が終了日より後です","severity":"error"})");
  EXPECT_EQ((bc::Issue{"n3", "C", "m", "warn"}).to_json()["nid"], "n3");
}

TEST(BuilderCore, RulesFolderFollowsTheDataFolderAtEveryUse) {
  trv::testing::TempDir tmp;
  const char* old = ::getenv("TRV_GUI_WORKDIR");
  // Copied into a string at once, because the setenv calls below may invalidate the pointer that
  // getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TRV_GUI_WORKDIR", (tmp / "a").c_str(), 1);
  EXPECT_EQ(bc::rules_dir(), tmp / "a" / "rules");
  ::setenv("TRV_GUI_WORKDIR", (tmp / "b").c_str(), 1);
  // RULES_DIR works out its path when it is converted, so it follows the second change of the
  // variable and does not keep the folder that was current earlier.
  const std::filesystem::path now = bc::RULES_DIR;
  EXPECT_EQ(now, tmp / "b" / "rules");
  // Asking for the path must not create the folder.
  EXPECT_FALSE(std::filesystem::exists(now));
  // A variable that was not set before is removed again, since setting it to empty text would not
  // be the same state for later tests.
  if (saved) {
    ::setenv("TRV_GUI_WORKDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TRV_GUI_WORKDIR");
  }
}
