// Index files: each refusal of a meta or a CSV with its detail, error
// collection, canonical values and sentinels, meta digests and meta files.
#include "engine/index/index_files.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"

namespace trv::engine {
namespace {

using common::json;

// A meta that passes validation. meta_with and meta_without change a copy, so one case cannot
// affect the next.
const json kMeta = {{"id", "index_x1000"}, {"name", "レーティング"}, {"direction", "larger_better"}};

// A fresh folder per test (ctest runs the tests as parallel processes).
std::filesystem::path test_dir() {
  // Call this once per test: a second call would delete what the first folder already holds.
  const auto dir = std::filesystem::path(TRV_BINARY_DIR) / "index_files_test" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

json meta_with(const std::string& key, const json& value) {
  json m = kMeta;
  m[key] = value;
  return m;
}

json meta_without(const std::string& key) {
  json m = kMeta;
  m.erase(key);
  return m;
}

// Race 2024-01-06, Nakayama, 1st meeting, day 1, race 1; the last two digits
// are the horse number.
std::string key(int umaban) {
  // key(1) is "202401060601010101", 18 digits. The number is not checked here, so key(0) and
  // key(19) serve as out-of-range cases.
  return "2024010606010101" + std::string(umaban < 10 ? "0" : "") + std::to_string(umaban);
}

// The CSV text is imported under the name ratings.csv, which some details repeat. The detail
// excludes the identifier; what() joins the two with a colon.
struct Refusal {
  const char* name;
  std::string csv;
  json meta;
  std::string identifier;
  std::string detail;
};

const std::string kKeyNote =
    "（18桁のASCII数字＝レースID16桁＋馬番2桁のみ＝表計算・pandas経由の指数表記化〔1.6e+17〕・"
    "桁落ち・全角IDをここで止める）";
const std::string kValueNote =
    "（ASCII 10進 `-?digits[.digits]` のみ＝全角・'1_0.5'・'+1.5'・NBSP・前後空白・指数表記は取込エラー）";

// One fault per fixture, with the identifier and the full detail it gives.
std::vector<Refusal> refusals() {
  const std::string ok = key(1) + ",1.5\n";
  return {
      {"meta_not_mapping", ok, json::array({1}), "INDEX_DIRECTION_UNREGISTERED",
       "取込メタが辞書でない: list（④向き宣言が読めない＝既定なし・03_§2.4）"},
      {"meta_without_direction", ok, meta_without("direction"), "INDEX_DIRECTION_UNREGISTERED",
       "④向き宣言が無い（既定なし＝取込時ユーザー宣言必須・03_§2.4）"},
      {"meta_blank_direction", ok, meta_with("direction", " \u3000"), "INDEX_DIRECTION_UNREGISTERED",
       "④向き宣言が無い（既定なし＝取込時ユーザー宣言必須・03_§2.4）"},
      {"meta_unknown_direction", ok, meta_with("direction", "higher"), "INDEX_DIRECTION_UNREGISTERED",
       "未知の向き 'higher'（larger_better/smaller_better）"},
      {"meta_id_not_index", ok, meta_with("id", "rating"), "INDEX_ID_CONFLICT",
       "指数の列名が規約外: 'rating'（`index_` で始まる名前だけ）"},
      {"meta_id_prefix_in_capitals", ok, meta_with("id", "INDEX_2"), "INDEX_ID_CONFLICT",
       "指数の列名が規約外: 'INDEX_2'（`index_` で始まる名前だけ）"},
      {"meta_id_not_identifier", ok, meta_with("id", "index_2\"; DROP TABLE races; --"),
       "INDEX_ID_CONFLICT",
       "指数の列名が規約外: 'index_2\"; DROP TABLE races; --'（`index_` で始まる名前だけ）"},
      {"meta_id_full_width_digit", ok, meta_with("id", "index_１"), "INDEX_ID_CONFLICT",
       "指数の列名が規約外: 'index_１'（`index_` で始まる名前だけ）"},
      {"meta_name_tab", ok, meta_with("name", "a\tb"), "INDEX_NAME_INVALID",
       "名称に改行・タブ・制御文字が混じっている: 'a\\tb'"},
      {"meta_name_41_chars", ok, meta_with("name", std::string(41, 'x')), "INDEX_NAME_INVALID",
       "名称が40文字を超えている（41文字）"},
      {"meta_sentinels_text", ok, meta_with("sentinel_values", "N/A"), "INDEX_META_SENTINEL_TYPE",
       "sentinel_valuesが配列でない: 'N/A'（配列で与える＝文字列のままだと1文字ずつの宣言に化ける）"},
      {"meta_sentinels_number", ok, meta_with("sentinel_values", -9999), "INDEX_META_SENTINEL_TYPE",
       "sentinel_valuesが配列でない: -9999（配列で与える＝文字列のままだと1文字ずつの宣言に化ける）"},
      {"meta_sentinel_element_bool", ok, meta_with("sentinel_values", json::array({true})),
       "INDEX_META_SENTINEL_TYPE",
       "sentinel_valuesの要素が文字列でも数でもない: True（センチネルは値の文字列で与える）"},
      {"bom", "\xEF\xBB\xBF" + ok, kMeta, "INDEX_CSV_BOM",
       "BOM付きUTF-8（Excel既定）: ratings.csv（BOM無しUTF-8で書き出す＝列数不一致の形で出ると原因が見えない）"},
      {"bom_before_anything_else", "\xEF\xBB\xBF\xFF\xFE", kMeta, "INDEX_CSV_BOM",
       "BOM付きUTF-8（Excel既定）: ratings.csv（BOM無しUTF-8で書き出す＝列数不一致の形で出ると原因が見えない）"},
      {"legacy_three_fields_line_1", "201801010101010101,01,1.5\n", kMeta, "INDEX_CSV_LEGACY_FORMAT",
       "行1: 以前の3列のCSV（見出しなし・2列〔18桁のキー、値〕で書き出してください）: "
       "['201801010101010101', '01', '1.5']"},
      {"trailing_comma_is_three_fields", ok + key(2) + ",2,\n", kMeta, "INDEX_CSV_LEGACY_FORMAT",
       "行2: 以前の3列のCSV（見出しなし・2列〔18桁のキー、値〕で書き出してください）: "
       "['" + key(2) + "', '2', '']"},
      {"legacy_after_collected_value_error",
       ok + key(2) + ",x\n" + key(3) + ",1\n\n\n\n\n\n" + key(4) + ",1,2\n", kMeta,
       "INDEX_CSV_LEGACY_FORMAT",
       "行9: 以前の3列のCSV（見出しなし・2列〔18桁のキー、値〕で書き出してください）: "
       "['" + key(4) + "', '1', '2']"},
      {"one_field", ok + key(2) + "\n", kMeta, "INDEX_CSV_ROW_ARITY",
       "行2: 列数1（規定2）: ['" + key(2) + "']"},
      {"four_fields", key(1) + ",1,2,3\n", kMeta, "INDEX_CSV_ROW_ARITY",
       "行1: 列数4（規定2）: ['" + key(1) + "', '1', '2', '3']"},
      {"line_of_blanks_is_not_empty", ok + "  \n", kMeta, "INDEX_CSV_ROW_ARITY",
       "行2: 列数1（規定2）: ['  ']"},
      {"empty_file", "", kMeta, "INDEX_CSV_HEADER",
       "1行も読めないCSV: ratings.csv（見出しなし・2列〔18桁のキー、値〕）"},
      {"blank_lines_only", "\n\r\n\r\n", kMeta, "INDEX_CSV_HEADER",
       "1行も読めないCSV: ratings.csv（見出しなし・2列〔18桁のキー、値〕）"},
      {"key_lost_leading_digit", "02401060601010101,1\n", kMeta, "INDEX_RACE_ID_FORMAT",
       "行1: キー='02401060601010101'" + kKeyNote},
      {"key_exponent_notation", "2.02401E+17,1\n", kMeta, "INDEX_RACE_ID_FORMAT",
       "行1: キー='2.02401E+17'" + kKeyNote},
      {"key_spreadsheet_float", "1.6e+17,1\n", kMeta, "INDEX_RACE_ID_FORMAT",
       "行1: キー='1.6e+17'" + kKeyNote},
      {"key_full_width_digits", "２０２４０１０６０６０１０１０１０１,1\n", kMeta, "INDEX_RACE_ID_FORMAT",
       "行1: キー='２０２４０１０６０６０１０１０１０１'" + kKeyNote},
      {"key_with_blank", " " + key(1) + ",1\n", kMeta, "INDEX_RACE_ID_FORMAT",
       "行1: キー=' " + key(1) + "'" + kKeyNote},
      {"umaban_00", key(0) + ",1\n", kMeta, "INDEX_UMABAN_RANGE", "行1: 馬番=0（1..18）"},
      {"umaban_19", ok + key(19) + ",1\n", kMeta, "INDEX_UMABAN_RANGE", "行2: 馬番=19（1..18）"},
      {"duplicate_key_names_second_line",
       "\n" + ok + key(2) + ",1\n" + key(3) + ",1\n" + key(4) + ",1\n\n" + key(2) + ",9\n", kMeta,
       "INDEX_DUPLICATE_KEY", "行7: '" + key(2) + "'が重複"},
      {"duplicate_after_bad_value", key(1) + ",x\n" + key(1) + ",1\n", kMeta, "INDEX_VALUE_NOT_DECIMAL",
       "行1: 受理域外: 'x'" + kValueNote + " / 行2: '" + key(1) + "'が重複"},
      {"value_leading_blank", key(1) + ", 1.5\n", kMeta, "INDEX_VALUE_NOT_DECIMAL",
       "行1: 受理域外: ' 1.5'" + kValueNote},
      {"value_trailing_blank", key(1) + ",1.5 \n", kMeta, "INDEX_VALUE_NOT_DECIMAL",
       "行1: 受理域外: '1.5 '" + kValueNote},
      {"value_plus_sign", key(1) + ",+1.5\n", kMeta, "INDEX_VALUE_NOT_DECIMAL",
       "行1: 受理域外: '+1.5'" + kValueNote},
      {"value_quoted_decimal_comma", key(1) + ",\"1,5\"\n", kMeta, "INDEX_VALUE_NOT_DECIMAL",
       "行1: 受理域外: '1,5'" + kValueNote},
      {"value_full_width_digit", key(1) + ",１.５\n", kMeta, "INDEX_VALUE_NOT_DECIMAL",
       "行1: 受理域外: '１.５'" + kValueNote},
      {"value_underscore", key(1) + ",1_0.5\n", kMeta, "INDEX_VALUE_NOT_DECIMAL",
       "行1: 受理域外: '1_0.5'" + kValueNote},
      {"value_exponent", key(1) + ",1e3\n", kMeta, "INDEX_VALUE_NOT_DECIMAL",
       "行1: 受理域外: '1e3'" + kValueNote},
      {"value_bare_point", key(1) + ",1.\n", kMeta, "INDEX_VALUE_NOT_DECIMAL",
       "行1: 受理域外: '1.'" + kValueNote},
      {"value_too_large_for_64_bits", key(1) + ",9223372036854775.808\n", kMeta,
       "INDEX_VALUE_OUT_OF_RANGE",
       "行1: 値が大きすぎる: '9223372036854775.808'（x1000整数が64ビット整数の範囲外）"},
      {"value_rounds_past_64_bits", key(1) + ",9223372036854775.8075\n", kMeta,
       "INDEX_VALUE_OUT_OF_RANGE",
       "行1: 値が大きすぎる: '9223372036854775.8075'（x1000整数が64ビット整数の範囲外）"},
  };
}

TEST(IndexFiles, EachFaultGivesItsIdentifierAndDetail) {
  for (const Refusal& r : refusals()) {
    try {
      import_index_bytes(r.csv, "ratings.csv", r.meta);
      ADD_FAILURE() << r.name << ": accepted";
    } catch (const IndexImportError& e) {
      EXPECT_EQ(e.identifier(), r.identifier) << r.name;
      EXPECT_EQ(e.detail(), r.detail) << r.name;
      EXPECT_EQ(std::string(e.what()), r.identifier + ": " + r.detail) << r.name;
    }
  }
}

TEST(IndexFiles, NbspInValueIsRefused) {
  try {
    import_index_bytes(key(1) + ",1.5\u00a0\n", "ratings.csv", kMeta);
    FAIL() << "accepted";
  } catch (const IndexImportError& e) {
    EXPECT_EQ(e.identifier(), "INDEX_VALUE_NOT_DECIMAL");
    // Compares only the start of the detail, so the test does not depend on how the no-break space
    // is printed.
    EXPECT_EQ(e.detail().rfind("行1: 受理域外: '1.5", 0), 0u) << e.detail();
  }
}

TEST(IndexFiles, CollectsAtMostTwentyErrorsUnderTheFirstIdentifier) {
  std::string csv = key(1) + ",1\n" + key(19) + ",1\n";  // line 2: horse number
  for (int i = 1; i <= 24; ++i) {  // one race per line, so no key repeats
    csv += "20240107060101" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "01,bad" +
           std::to_string(i) + "\n";
  }
  try {
    import_index_bytes(csv, "ratings.csv", kMeta);
    FAIL() << "accepted";
  } catch (const IndexImportError& e) {
    EXPECT_EQ(e.identifier(), "INDEX_UMABAN_RANGE");
    const std::string& d = e.detail();
    EXPECT_EQ(d.rfind("行2: 馬番=19（1..18） / 行3: 受理域外: 'bad1'", 0), 0u) << d;
    const std::string tail = "（ほか5件・先頭20件まで）";
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
    // 20 details, each naming its line once: lines 2 to 21.
    std::size_t parts = 1;
    // Counts separators, starting from 1 because n details have n - 1 of them. This works only
    // while no detail contains " / " itself.
    for (std::size_t at = d.find(" / "); at != std::string::npos; at = d.find(" / ", at + 1)) ++parts;
    EXPECT_EQ(parts, 20u);
    EXPECT_NE(d.find("行21: 受理域外: 'bad19'" + kValueNote + "（ほか5件"), std::string::npos);
    EXPECT_EQ(d.find("行22"), std::string::npos);
  }
}

TEST(IndexFiles, CanonicalValues) {
  // No sentinels are declared, so the nulls below come from the empty text and the built-in words
  // alone.
  const IndexSentinels none = index_sentinels({});
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    bool rounded;
  };
  // Values are stored times 1000 and halves round away from zero: 1.2345 gives 1235 and -1.2345
  // gives -1235. The rounded flag is set only if a nonzero digit is lost, so 1.2340 stays exact
  // while 0.0004 becomes 0 with the flag set. The limits apply after rounding:
  // 9223372036854775.8069 scales to ...5806.9 and still fits as INT64_MAX.
  const Case cases[] = {
      {"1.5", 1500, false},    {"-0.25", -250, false},  {"12", 12000, false},
      {"0.0005", 1, true},     {"-0.0005", -1, true},   {"0.0004", 0, true},
      {"1.2340", 1234, false}, {"1.2345", 1235, true},  {"-1.2345", -1235, true},
      {"007", 7000, false},    {"-0", 0, false},        {"", std::nullopt, false},
      {"nan", std::nullopt, false}, {"NaN", std::nullopt, false}, {"null", std::nullopt, false},
      {"None", std::nullopt, false}, {"-", std::nullopt, false}, {"Infinity", std::nullopt, false},
      {"-inf", std::nullopt, false}, {"INF", std::nullopt, false},
      {"-9223372036854775.808", INT64_MIN, false},
      {"9223372036854775.807", INT64_MAX, false},
      {"9223372036854775.8069", INT64_MAX, true},
  };
  for (const Case& c : cases) {
    const CanonicalValue v = canonical_value(c.text, none);
    EXPECT_EQ(v.value, c.value) << c.text;
    EXPECT_EQ(v.rounded, c.rounded) << c.text;
  }
}

TEST(IndexFiles, SentinelsMakeValuesNull) {
  const IndexSentinels s = index_sentinels({"-9999", "N/A"});
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    bool rounded;
  };
  // Numeric sentinels are compared after scaling and rounding, so other spellings match as well.
  // -9999.0004 and -9998.9996 both round to -9999000 and become null, with the rounded flag kept;
  // -9999.0005 rounds to -9999001 and remains a value.
  const Case cases[] = {
      {"-9999", std::nullopt, false},     {"-9999.0", std::nullopt, false},
      {"-09999", std::nullopt, false},    {"-9999.0004", std::nullopt, true},
      {"-9999.0005", -9999001, true},     {"-9998.9996", std::nullopt, true},
      {"N/A", std::nullopt, false},       {"9999", 9999000, false},
  };
  for (const Case& c : cases) {
    const CanonicalValue v = canonical_value(c.text, s);
    EXPECT_EQ(v.value, c.value) << c.text;
    EXPECT_EQ(v.rounded, c.rounded) << c.text;
  }
  // A sentinel that is not a number matches only its exact text.
  EXPECT_THROW(canonical_value("n/a", s), IndexImportError);
  // The text is not trimmed before the comparison, so a leading blank prevents the match.
  EXPECT_THROW(canonical_value(" N/A", s), IndexImportError);
  // A sentinel with blanks matches exactly that text, before the form check.
  EXPECT_EQ(canonical_value(" -1", index_sentinels({" -1"})).value, std::nullopt);
}

TEST(IndexFiles, AcceptedImport) {
  // Without id and name the defaults apply, and the unknown key is ignored. Sentinels may be texts
  // or numbers; they end up as text, sorted and without repeats.
  const json meta = {{"direction", "smaller_better"},
                     {"sentinel_values", json::array({"-9999", "-9999", -1, 2.5})},
                     {"extra", "ignored"}};
  // Out of order, with blank lines, CR LF and a lone CR; values of every kind.
  const std::string csv = key(3) + ",0.0005\r\n\r\n" + "2023123106010101" + "01,1.5\r" +
                          key(1) + ",-9999.0\n" + key(2) + ",\n" + key(4) + ",-1\n" +
                          key(5) + ",\"12\"";
  const ImportedIndex ix = import_index_bytes(csv, "ratings.csv", meta);
  EXPECT_EQ(ix.col(), "index_x1000");
  EXPECT_EQ(ix.name(), "指数 1");
  EXPECT_EQ(ix.direction(), "smaller_better");
  EXPECT_EQ(ix.meta.sentinel_values, (std::vector<std::string>{"-1", "-9999", "2.5"}));
  EXPECT_EQ(ix.digest, meta_digest(ix.meta));
  EXPECT_EQ(ix.source_name, "ratings.csv");
  // The hash covers the bytes as given, with their mixed line endings, not the parsed rows.
  EXPECT_EQ(ix.source_sha256, common::sha256_hex(csv));
  // Rows come out ordered by race id and then horse number, whatever the file order. Horse 1 is
  // null through -9999.0, horse 2 through the empty value and horse 4 through the number sentinel
  // -1, which makes n_null 3. Only 0.0005 was rounded.
  const std::vector<IndexRow> rows = {
      {"2023123106010101", 1, 1500},        {"2024010606010101", 1, std::nullopt},
      {"2024010606010101", 2, std::nullopt}, {"2024010606010101", 3, 1},
      {"2024010606010101", 4, std::nullopt}, {"2024010606010101", 5, 12000},
  };
  EXPECT_EQ(ix.rows, rows);
  EXPECT_EQ(ix.n_null, 3u);
  EXPECT_EQ(ix.n_rounded, 1u);
  EXPECT_TRUE(ix.warnings.empty());
}

TEST(IndexFiles, AllNullImportIsAcceptedWithWarning) {
  // Null is an allowed value, so a file with nothing else still loads; the warning is the only
  // sign that a sentinel or the value column may be wrong.
  const ImportedIndex ix =
      import_index_bytes(key(1) + ",\n" + key(2) + ",nan\n", "ratings.csv", kMeta);
  EXPECT_EQ(ix.warnings,
            std::vector<std::string>{"全2行が値なし（評価不能）＝センチネル宣言か値の列を確かめてください"});
}

// The exception type tells which step stopped the import. The bytes of the last check are not
// UTF-8, so getting IndexImportError there shows that the meta was checked first.
TEST(IndexFiles, EncodingIsCheckedOnRawBytes) {
  // Not UTF-8 (a cp932 export): a reading failure without identifier.
  EXPECT_THROW(import_index_bytes(key(1) + ",\x82\xa0\n", "ratings.csv", kMeta), CsvDecodeError);
  // A lone surrogate encoded as UTF-8 is not UTF-8 either.
  EXPECT_THROW(import_index_bytes(key(1) + ",\xED\xA0\x80\n", "ratings.csv", kMeta), CsvDecodeError);
  // The meta is validated before anything is read.
  EXPECT_THROW(import_index_bytes("\xFF", "ratings.csv", meta_without("direction")), IndexImportError);
}

TEST(IndexFiles, MetaValidation) {
  // Id, name and direction are trimmed. The ideographic space U+3000 counts as blank, so this name
  // falls back to the default, and null sentinels mean an empty list.
  const IndexImportMeta m = validate_meta(
      {{"id", " index_5 "}, {"name", "\u3000"}, {"direction", " larger_better "}, {"sentinel_values", nullptr}});
  EXPECT_EQ(m.id, "index_5");
  EXPECT_EQ(m.name, "指数 5");
  EXPECT_EQ(m.direction, "larger_better");
  EXPECT_TRUE(m.sentinel_values.empty());
  EXPECT_EQ(validate_meta(meta_without("id")).id, "index_x1000");
  EXPECT_EQ(validate_meta(meta_with("name", " 速度指数 ")).name, "速度指数");
  std::string forty;
  // The limit counts characters, not bytes: these 40 characters take 120 bytes in UTF-8 and are
  // still accepted.
  for (int i = 0; i < 40; ++i) forty += "速";
  EXPECT_EQ(validate_meta(meta_with("name", forty)).name, forty);
  EXPECT_EQ(default_index_name("index_x1000"), "指数 1");
  EXPECT_EQ(default_index_name("index_7"), "指数 7");
  // With no number after the prefix there is nothing to build a name from, so the id itself is
  // returned.
  EXPECT_EQ(default_index_name("index_"), "index_");
  EXPECT_EQ(default_index_name("rating"), "rating");
  // The bare prefix "index_" is a valid id too.
  for (const char* id : {"index_x1000", "index_12", "index_", "index_speed_A2"}) {
    EXPECT_TRUE(is_index_id(id)) << id;
    EXPECT_EQ(validate_meta(meta_with("id", id)).id, id);
  }
  // The prefix is case-sensitive and must stand at the very start; after it, blanks, hyphens and
  // non-ASCII letters are refused.
  for (const char* id : {"rating", "Index_2", "index", "xindex_2", "index_a-b", "index_a b", "index_速度"}) {
    EXPECT_FALSE(is_index_id(id)) << id;
  }
}

// Digests and meta file texts from tests/engine/ref/gen_index_meta_vectors.py.
TEST(IndexFiles, MetaDigestAndFileMatchReference) {
  const json cases =
      common::parse_json(common::read_file(std::string(TRV_TEST_DATA) + "/index_meta_vectors.json"));
  // An empty vector file would skip the loop and let the test pass without checking anything.
  ASSERT_FALSE(cases.empty());
  const auto dir = test_dir();
  for (const json& c : cases) {
    const IndexImportMeta m = validate_meta(c.at("meta"));
    EXPECT_EQ(m.to_json(), c.at("canonical"));
    EXPECT_EQ(meta_digest(m), c.at("digest").get<std::string>());
    EXPECT_EQ(meta_file_text(m), c.at("file").get<std::string>());
    // The file reads back to the same meta.
    const auto path = dir / "ratings.meta.json";
    common::atomic_write(path, meta_file_text(m));
    // Reading validates the meta again, so this also shows that validating a canonical meta does
    // not change it.
    EXPECT_EQ(meta_from_json(path), m);
  }
}

// Each kind of failure has its own type: cut-off JSON gives a parse error, valid JSON that is not
// an object gives the same identifier as a missing direction, and an absent file gives a file
// system error.
TEST(IndexFiles, MetaFileReading) {
  const auto dir = test_dir();
  const auto path = dir / "broken.meta.json";
  common::atomic_write(path, "{\"direction\": ");
  EXPECT_THROW(meta_from_json(path), common::JsonParseError);
  common::atomic_write(path, "[]");
  try {
    meta_from_json(path);
    FAIL() << "accepted";
  } catch (const IndexImportError& e) {
    EXPECT_EQ(e.identifier(), "INDEX_DIRECTION_UNREGISTERED");
  }
  EXPECT_THROW(meta_from_json(dir / "missing.meta.json"), common::FileSystemError);
}

TEST(IndexFiles, GuessedMetaPath) {
  // Only the last extension of the file name is replaced, in either case, so "a.b.csv" keeps
  // "a.b". A name without an extension gets the suffix appended, and a dot in a folder name is not
  // taken for one.
  EXPECT_EQ(meta_path_for("/data/ratings.csv"), std::filesystem::path("/data/ratings.meta.json"));
  EXPECT_EQ(meta_path_for("/data/a.b.csv"), std::filesystem::path("/data/a.b.meta.json"));
  EXPECT_EQ(meta_path_for("/data/ratings"), std::filesystem::path("/data/ratings.meta.json"));
  EXPECT_EQ(meta_path_for("/data.d/ratings"), std::filesystem::path("/data.d/ratings.meta.json"));
  EXPECT_EQ(meta_path_for("ratings.CSV"), std::filesystem::path("ratings.meta.json"));
}

TEST(IndexFiles, LoadFromFile) {
  const auto dir = test_dir();
  const auto path = dir / "speed.csv";
  const std::string bytes = key(1) + ",1.5\n";
  common::atomic_write(path, bytes);
  const ImportedIndex ix = load_index_csv(path, kMeta);
  // Only the file name is kept as the source, without its folder.
  EXPECT_EQ(ix.source_name, "speed.csv");
  EXPECT_EQ(ix.source_sha256, common::sha256_hex(bytes));
  EXPECT_EQ(ix.rows.size(), 1u);
  EXPECT_THROW(load_index_csv(dir / "missing.csv", kMeta), common::FileSystemError);
}

}  // namespace
}  // namespace trv::engine
