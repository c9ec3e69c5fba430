// JSON text as python3 reads and writes it: documents, float repr, escapes,
// duplicate keys, number kinds, integers past 64 bits, nesting limits and
// refused text.
#include "common/json.hpp"

#include "common/text.hpp"
#include "tests/common/vectors.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace trv::common {
namespace {

// Reference vectors from python3's json module (tests/common/ref/gen_json_vectors.py).
// The vector file itself is read by nlohmann's own parser, independent of ours.
TEST(JsonVectors, DocumentsMatchPythonDumps) {
  const auto rows = test::read_vectors("json_documents.jsonl");
  // A floor on the row count, so that an empty or cut vector file fails here instead of passing
  // with the loop hardly entered.
  ASSERT_GE(rows.size(), 300u);
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const auto ref = nlohmann::json::parse(rows[n].at(0));
    const std::string doc = ref.at("doc");
    SCOPED_TRACE("line " + std::to_string(n + 1) + ": " + doc);

    const json value = parse_json(doc);
    EXPECT_EQ(canonical_json(value), ref.at("canonical").get<std::string>());
    EXPECT_EQ(indented_json(value, 1, true), ref.at("indent1_sorted").get<std::string>());
    EXPECT_EQ(event_json(value), ref.at("event_sorted").get<std::string>());
    // Reading our own canonical text gives the same value back.
    EXPECT_EQ(canonical_json(parse_json(canonical_json(value))), canonical_json(value));

    const ordered_json ordered = parse_ordered_json(doc);
    // The ordered value holds its keys as written, yet must give the same sorted text, so
    // canonical_json has to sort for itself and not lean on the container.
    EXPECT_EQ(canonical_json(ordered), ref.at("canonical").get<std::string>());
    EXPECT_EQ(indented_json(ordered, 1, false), ref.at("indent1_ordered").get<std::string>());
    EXPECT_EQ(event_json(ordered), ref.at("event_ordered").get<std::string>());

    const auto& custom = ref.at("custom");
    WriteOptions options;
    // Python's indent=None means everything on one line, which is -1 here. Zero is a different
    // layout: line breaks with no leading blanks.
    options.indent = custom.at("indent").is_null() ? -1 : custom.at("indent").get<int>();
    options.item_separator = custom.at("item");
    options.key_separator = custom.at("key");
    options.sort_keys = custom.at("sort");
    options.ensure_ascii = custom.at("ascii");
    // Written from the ordered value, because only there does sort_keys = false show: the sorted
    // container has already lost the written order.
    EXPECT_EQ(write_json(ordered, options), custom.at("out").get<std::string>());
  }
}

TEST(JsonVectors, FloatReprMatchesPython) {
  const auto rows = test::read_vectors("json_float_repr.txt");
  ASSERT_GE(rows.size(), 1000u);
  for (const auto& row : rows) {
    // The row gives the double as its 64 bits in hex, so the input is exact and no decimal parser
    // can shift it before float_repr sees it.
    const std::uint64_t bits = std::stoull(row.at(0), nullptr, 16);
    EXPECT_EQ(float_repr(std::bit_cast<double>(bits)), row.at(1)) << row.at(0);
  }
}

TEST(JsonRead, RefusesMalformedAndHostileText) {
  struct Case {
    const char* what;
    // A std::string and not a const char*, so that the NUL byte case keeps all five of its bytes
    // instead of ending at the zero.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"byte-order mark after a blank", " \xEF\xBB\xBF{}"},
      {"invalid byte in a string", "\"a\xFF\""},
      {"invalid byte in a key", "{\"\xFE\":1}"},
      {"overlong slash", "\"\xC0\xAF\""},
      {"overlong three-byte form", "\"\xE0\x80\xAF\""},
      {"encoded surrogate", "\"\xED\xA0\x80\""},
      {"past U+10FFFF", "\"\xF4\x90\x80\x80\""},
      {"truncated sequence", "\"\xE3\x81\""},
      {"stray continuation byte", "\"\x80\""},
      {"non-ASCII outside a string", "[\xC3\xA9]"},
      {"lone high surrogate escape", "\"\\ud800\""},
      {"lone low surrogate escape", "\"\\udc00\""},
      {"high surrogate before a letter", "\"\\ud83d\\u0041\""},
      {"reversed surrogate pair", "\"\\ude00\\ud83d\""},
      {"control character in a string", "\"a\x01\""},
      {"raw newline in a string", "\"a\nb\""},
      {"NaN", "NaN"},
      {"Infinity", "[Infinity]"},
      {"-Infinity", "-Infinity"},
      {"float past a double", "1e400"},
      {"negative float past a double", "[-1.5e999]"},
      {"trailing data", "{} x"},
      {"two values", "1 2"},
      {"extra bracket", "[1]]"},
      {"empty text", ""},
      {"blanks only", " \n"},
      {"leading zero", "01"},
      {"bare fraction", ".5"},
      {"plus sign", "+1"},
      {"dot without digits", "1."},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", "{\"a\":1,}"},
      {"single quotes", "{'a':1}"},
      {"comment", "/* c */ 1"},
      {"NUL byte", std::string("[1,\0]", 5)},
      {"unclosed array", "[1"},
      {"bad escape", "\"\\x41\""},
      {"short unicode escape", "\"\\u12\""},
  };
  for (const auto& c : cases) {
    // Both readers must refuse each text with the same error type, since callers may use either
    // one.
    EXPECT_THROW(parse_json(c.text), JsonParseError) << c.what;
    EXPECT_THROW(parse_ordered_json(c.text), JsonParseError) << c.what;
  }
}

TEST(JsonRead, ErrorsNameTheirPlaceAndStayPrintable) {
  // Returns the error text for a refused input. Accepted input is recorded with ADD_FAILURE,
  // because FAIL returns void and cannot be used in a lambda that returns a string; the empty
  // result then goes on to the caller's checks.
  const auto message = [](std::string_view text) {
    try {
      parse_json(text);
    } catch (const JsonParseError& e) {
      EXPECT_STREQ(e.kind(), "JsonParseError");
      return std::string(e.what());
    }
    ADD_FAILURE() << "accepted: " << text;
    return std::string();
  };
  EXPECT_EQ(message("[1,\n  x]").rfind("JSON parse error at line 2, column 3: ", 0), 0u) << message("[1,\n  x]");
  EXPECT_EQ(message("\xEF\xBB\xBF[]"), "JSON parse error at line 1, column 1: byte-order mark at the start");
  EXPECT_NE(message("1e400").find("number overflow"), std::string::npos);
  // The quoted token is cut short and invalid bytes are replaced by U+FFFD.
  const std::string bad = message("\"" + std::string(5000, 'a') + "\xFF\"");
  // The token is over 5000 bytes long, so a message under 300 bytes proves that it was cut.
  EXPECT_LT(bad.size(), 300u) << bad;
  EXPECT_TRUE(is_valid_utf8(bad)) << bad;
  EXPECT_NE(bad.find("\xEF\xBF\xBD"), std::string::npos) << bad;
  // A parse error is a ParseError and not a ValueError.
  EXPECT_THROW(parse_json("]"), ParseError);
}

TEST(JsonRead, AcceptsValidEscapesAsPythonDoes) {
  // Left is the JSON text with its quotes, right the decoded UTF-8 bytes. The U+0000 entry needs a
  // counted string, since a plain literal holding only a zero byte would convert to an empty one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},  // escaped surrogate pair: one character
      {"\"\\u00E9\\u00e9\"", "\xC3\xA9\xC3\xA9"},  // upper- and lower-case hex
      {"\"\\/\"", "/"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"\\uffff\"", "\xEF\xBF\xBF"},
      {"\"\xEF\xBB\xBF\"", "\xEF\xBB\xBF"},  // U+FEFF inside a string is text
      {"\"\xE2\x80\xA8\"", "\xE2\x80\xA8"},  // U+2028
      {"\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_json(text).get<std::string>(), expected) << text;
  }
}

TEST(JsonRead, NestingIsLimited) {
  // Gives depth opening brackets and then as many closing ones: nested(2) is "[[]]".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 256 open levels are read and the 257th is refused.
  EXPECT_NO_THROW(parse_json(nested(256)));
  EXPECT_THROW(parse_json(nested(257)), JsonParseError);

  // A hostile depth is refused at the first bracket too deep, without recursion.
  try {
    // None of these brackets is closed, so the text is also incomplete. The depth error must come
    // first, at column 257, the first bracket past the limit.
    parse_json(std::string(100000, '['));
    ADD_FAILURE() << "deep text accepted";
  } catch (const JsonParseError& e) {
    EXPECT_STREQ(e.what(), "JSON parse error at line 1, column 257: nesting deeper than 256 levels");
  }
  std::string objects;
  // Objects count towards the depth as arrays do, and the ordered reader keeps the same limit.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_THROW(parse_ordered_json(objects), JsonParseError);

  ReadOptions shallow;
  shallow.max_depth = 2;
  // Array, object, array: three levels, fine under the default options but one too many for a
  // max_depth of 2.
  EXPECT_NO_THROW(parse_json("[{\"a\":[]}]", {}));
  EXPECT_THROW(parse_json("[{\"a\":[]}]", shallow), JsonParseError);
  // Depth is what is open at one time, not how many containers there are. This text has three, but
  // the object closes before the inner array opens, so the depth never passes 2.
  EXPECT_NO_THROW(parse_json("[{\"a\":1},[2]]", shallow));
}

TEST(JsonRead, LastDuplicateKeyWins) {
  EXPECT_EQ(canonical_json(parse_json(R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})");
  // Written order keeps the first place of the key, as python3's dict does.
  EXPECT_EQ(event_json(parse_ordered_json(R"({"b":1,"a":2,"b":3})")), R"({"b": 3, "a": 2})");
  // The later value replaces the earlier one whole, even when a container with members of its own
  // gives way to a plain number.
  EXPECT_EQ(canonical_json(parse_json(R"({"a":{"x":[1,2]},"a":5})")), R"({"a":5})");
  // Duplicates nest here: the inner "k" is settled inside an array that the outer second "k" then
  // throws away, so nothing of it may leak into the result.
  EXPECT_EQ(canonical_json(parse_ordered_json(R"([{"k":[1,{"k":2,"k":3}],"k":[4]}])")), R"([{"k":[4]}])");
}

TEST(JsonRead, NumberKindsFollowTheLiteral) {
  // A dot or an exponent makes a float even when the value is whole, as in 1e2. Without them the
  // literal is an integer, so -0 becomes plain 0 while -0.0 keeps its sign.
  const json v = parse_json("[-0, 1.0, 1e2, -0.0, 18446744073709551615, -9223372036854775808, 7]");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_EQ(v[0].get<std::int64_t>(), 0);
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_EQ(v[2].get<double>(), 100.0);
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_EQ(canonical_json(v[3]), "-0.0");
  // 18446744073709551615 is 2^64-1, which is past the signed range and fits only the unsigned
  // kind.
  EXPECT_TRUE(v[4].is_number_unsigned());
  EXPECT_EQ(v[5].get<std::int64_t>(), INT64_MIN);
  for (const auto& item : v) EXPECT_EQ(is_integer(item), !item.is_number_float()) << item;
  // A bool is not an integer here, although python3 makes bool a subclass of int; nor is a string
  // of digits.
  EXPECT_FALSE(is_integer(json(true)));
  EXPECT_FALSE(is_integer(json("1")));
}

TEST(JsonRead, IntegersPast64BitsStayExact) {
  // The first two are one step outside the 64-bit ranges: 2^64 and -2^63-1. The 400-digit value is
  // too large for a double, but 1 with 300 zeros is not, so double overflow cannot be the test for
  // a big integer.
  const std::vector<std::string> cases = {
      "18446744073709551616",
      "-9223372036854775809",
      "123456789012345678901234567890",
      std::string(400, '9'),
      "-1" + std::string(350, '0'),
      "1" + std::string(300, '0'),
      std::string(3000, '7'),
  };
  for (const auto& digits : cases) {
    // Only the first 30 digits go into the trace, so a failure on the 3000-digit case stays
    // readable.
    SCOPED_TRACE(digits.substr(0, 30));
    const json v = parse_json(digits);
    ASSERT_TRUE(is_big_integer(v));
    EXPECT_TRUE(is_integer(v));
    // A big integer is not a number to nlohmann's own test. Code that must treat it as one has to
    // ask is_integer or is_big_integer, not is_number.
    EXPECT_FALSE(v.is_number());
    EXPECT_EQ(big_integer_text(v), digits);
    EXPECT_EQ(canonical_json(v), digits);
    EXPECT_EQ(v, make_big_integer(digits));
    // Inside containers, among other numbers, and in an ordered value.
    const std::string doc = "{\"n\":[1.5," + digits + ",1e3,\"" + digits + "\"," + digits + "]}";
    const ordered_json ordered = parse_ordered_json(doc);
    // Items 1 and 4 are the bare digits; item 3 is the same digits as a string.
    EXPECT_TRUE(is_big_integer(ordered["n"][1]));
    EXPECT_TRUE(is_big_integer(ordered["n"][4]));
    // The quoted digits stay a string and the bare ones stay exact, while 1e3 is a float and comes
    // back as 1000.0.
    EXPECT_EQ(canonical_json(ordered), "{\"n\":[1.5," + digits + ",1000.0,\"" + digits + "\"," + digits + "]}");
  }
}

TEST(JsonBigInteger, MakeChecksAndNormalises) {
  // Text that fits 64 bits gives an ordinary integer, so one number never has two unequal forms.
  // The plain range runs from INT64_MIN to UINT64_MAX, and 18446744073709551616 is the first value
  // above it.
  EXPECT_TRUE(make_big_integer("5").is_number_integer());
  EXPECT_EQ(make_big_integer("-9223372036854775808"), json(INT64_MIN));
  EXPECT_EQ(make_big_integer("18446744073709551615"), json(UINT64_MAX));
  EXPECT_TRUE(is_big_integer(make_big_integer("18446744073709551616")));
  // The text has to be a JSON integer literal: an optional minus and digits, with no leading zero,
  // plus sign, blank, fraction or exponent.
  for (const char* bad : {"", "-", "01", "-0x1", "1.0", "+1", "1e3", " 1", "12a"}) {
    EXPECT_THROW(make_big_integer(bad), ValueError) << bad;
  }
  // Plain integers are refused, so a caller has to check is_big_integer before asking for the
  // text.
  EXPECT_THROW(big_integer_text(json(5)), ValueError);
  // Converting to ordered_json keeps the value a big integer.
  const ordered_json converted(make_big_integer("-123456789012345678901234567890"));
  EXPECT_TRUE(is_big_integer(converted));
  EXPECT_EQ(canonical_json(converted), "-123456789012345678901234567890");
}

TEST(JsonWrite, RefusesWhatIsNotJsonText) {
  EXPECT_THROW(canonical_json(json("ok\xFF")), ValueError);
  // Keys are checked for valid UTF-8 just as string values are.
  EXPECT_THROW(canonical_json(json::object({{"\xC0\xAF", 1}})), ValueError);
  EXPECT_THROW(event_json(json::array({"\xED\xA0\x80"})), ValueError);
  EXPECT_THROW(quote_json_string("\xE3\x81"), ValueError);
  EXPECT_THROW(canonical_json(json::binary({1, 2, 3})), ValueError);
  // The big-integer subtype alone is not enough: the bytes must also spell a number, and "1x" does
  // not.
  EXPECT_THROW(canonical_json(json::binary({'1', 'x'}, kBigIntegerSubtype)), ValueError);
  EXPECT_THROW(canonical_json(json(json::value_t::discarded)), ValueError);
}

// Plain ASCII is copied in runs of eight bytes: a byte that needs care is
// found at every offset of such a run, and in the tail after it.
TEST(JsonWrite, EscapesFoundAtEveryOffset) {
  struct Case {
    std::string byte;
    std::string plain;  // as written without ensure_ascii
    std::string ascii;  // as written with it
  };
  const Case cases[] = {
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1F", "\\u001f", "\\u001f"},
      {"\n", "\\n", "\\n"},
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\x7F", "\x7F", "\\u007f"},
      {"\xC3\xA9", "\xC3\xA9", "\\u00e9"},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 17; ++at) {
      // Head and tail always add up to 17 bytes. With a one-byte case the text is 18 long, two
      // runs of eight and two bytes over, so moving the byte from 0 to 17 visits every place in
      // both runs and in the tail.
      const std::string head(at, 'a'), tail(17 - at, 'z');
      const std::string text = head + c.byte + tail;
      EXPECT_EQ(quote_json_string(text), "\"" + head + c.plain + tail + "\"") << at;
      EXPECT_EQ(quote_json_string(text, true), "\"" + head + c.ascii + tail + "\"") << at;
    }
  }
  for (std::size_t at = 0; at <= 17; ++at) {
    // Invalid UTF-8 must be noticed at each offset too, and not be copied through as part of a
    // plain run.
    EXPECT_THROW(quote_json_string(std::string(at, 'a') + "\xFF" + std::string(17 - at, 'z')), ValueError) << at;
  }
  std::string out = "[";
  // Appending keeps what out already holds and adds no separator, so the two strings end up side
  // by side. Blank and ~ are the two ends of the ASCII range that needs no escape.
  append_json_string(out, "0123456789abcdef~ ");
  append_json_string(out, "");
  EXPECT_EQ(out, "[\"0123456789abcdef~ \"\"\"");
}

TEST(JsonWrite, EscapesAndLayout) {
  // Built in a loop because the text starts with a zero byte, which would end a plain literal at
  // once.
  const std::string all_controls = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
    return s + "\x7F\"\\/";
  }();
  EXPECT_EQ(quote_json_string(all_controls),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\x7F\\\"\\\\/\"");
  EXPECT_EQ(quote_json_string("\x7F\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", true), "\"\\u007f\\u00e9\\u2028\\ud83d\\ude00\"");
  EXPECT_EQ(quote_json_string("\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"), "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\"");

  const ordered_json v = parse_ordered_json(R"({"z":[],"a":{},"m":[1,{"k":null}]})");
  // Empty containers stay closed on one line even in the indented layout.
  EXPECT_EQ(indented_json(v, 1, false), "{\n \"z\": [],\n \"a\": {},\n \"m\": [\n  1,\n  {\n   \"k\": null\n  }\n ]\n}");
  EXPECT_EQ(indented_json(v, 0, true), "{\n\"a\": {},\n\"m\": [\n1,\n{\n\"k\": null\n}\n],\n\"z\": []\n}");
  EXPECT_EQ(canonical_json(v), R"({"a":{},"m":[1,{"k":null}],"z":[]})");
  EXPECT_EQ(event_json(v), R"({"z": [], "a": {}, "m": [1, {"k": null}]})");
  EXPECT_EQ(event_json(json::array({true, false, nullptr, -5, 2.5})), "[true, false, null, -5, 2.5]");
}

TEST(JsonWrite, DeepValuesDoNotRecurse) {
  json deep = json::array();
  // Built in memory because the reader stops at 256 levels. Moving the old value into each new
  // array avoids copying the whole nest on every pass.
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  const std::string text = canonical_json(deep);
  // 100000 wrappers and the innermost array make 100001 pairs of brackets.
  EXPECT_EQ(text.size(), 2u * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(JsonFloat, ReprSpecialsAndThresholds) {
  // The exponent form starts at 1e16 and below 1e-4, so 9999999999999998.0 and 0.0001 are still
  // written out. The exponent has a sign and at least two digits, as in 1e-05.
  const std::vector<std::pair<double, const char*>> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1e16, "1e+16"}, {9999999999999998.0, "9999999999999998.0"},
      {1e-4, "0.0001"}, {1e-5, "1e-05"}, {1.5e16, "1.5e+16"}, {5e-324, "5e-324"}, {1e100, "1e+100"},
      {0.1, "0.1"}, {123.0, "123.0"}, {-2.5e-7, "-2.5e-07"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_repr(value), text);
  // The writer lets NaN through as python3 does, but parse_json refuses it, so such text cannot be
  // read back.
  EXPECT_EQ(canonical_json(json::array({std::numeric_limits<double>::quiet_NaN(), 1e22})), "[NaN,1e+22]");
}

}  // namespace
}  // namespace trv::common
