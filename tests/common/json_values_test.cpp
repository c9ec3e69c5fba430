// Values as the program copies, tests and shows them: the copy between the
// two kinds of object, truthiness and the quoted literals against python3
// (tests/common/ref/gen_value_vectors.py), and the member lookup.
#include "common/json.hpp"

#include "tests/common/vectors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trv::common {
namespace {

// The kind of every value in document order, a big integer as "big", so that
// a copy that turned an integer into another kind shows.
template <class J>
std::string kinds(const J& value) {
  // Must come first: a big integer is not a number to nlohmann, so the tests below would miss it
  // and type_name would only name the form it is stored in.
  if (is_big_integer(value)) return "big";
  std::string out = value.type_name();
  // type_name says "number" for signed, unsigned and float alike, so the last two are told apart
  // here and a signed integer keeps the general name.
  if (value.is_number_unsigned()) out = "unsigned";
  if (value.is_number_float()) out = "float";
  if (value.is_object()) {
    // Members are listed in the order held, so two results match only when keys, order and kinds
    // all agree. {"a":[null]} gives "object a:array null".
    for (const auto& [key, item] : value.items()) out += " " + key + ":" + kinds(item);
  } else if (value.is_array()) {
    for (const J& item : value) out += " " + kinds(item);
  }
  return out;
}

TEST(JsonValues, CopiesKeepEveryValueAsItIs) {
  const struct {
    const char* text;  // members out of sorted order
    const char* sorted;
  } cases[] = {
      {R"({"n":123456789012345678901234567890})", R"({"n":123456789012345678901234567890})"},
      {R"({"n":-123456789012345678901234567890})", R"({"n":-123456789012345678901234567890})"},
      {R"([[{"b":[1,{"c":123456789012345678901234567890}],"a":-123456789012345678901234567890}],"x"])",
       R"([[{"a":-123456789012345678901234567890,"b":[1,{"c":123456789012345678901234567890}]}],"x"])"},
      {R"({"z":null,"y":true,"x":-5,"w":18446744073709551615,"v":0.5,"u":"テキスト","t":[],"s":{},"r":-0.0})",
       R"({"r":-0.0,"s":{},"t":[],"u":"テキスト","v":0.5,"w":18446744073709551615,"x":-5,"y":true,"z":null})"},
  };
  WriteOptions as_held;
  // Sorting in the writer would hide the order of the copy, which is what this test has to see.
  as_held.sort_keys = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json sorted = parse_json(c.text);
    const ordered_json copy = to_ordered_json(sorted);
    EXPECT_EQ(write_json(copy, as_held), c.sorted);  // the sorted order, written as held
    // The written text cannot show whether an integer is held as signed or unsigned, so the kinds
    // are compared as well.
    EXPECT_EQ(kinds(copy), kinds(sorted));

    const ordered_json ordered = parse_ordered_json(c.text);
    const json back = to_sorted_json(ordered);
    EXPECT_EQ(canonical_json(back), c.sorted);
    EXPECT_EQ(kinds(back), kinds(sorted));
    // Going back to an ordered object does not bring the first order back: once sorted, the
    // members stay sorted.
    EXPECT_EQ(write_json(to_ordered_json(back), as_held), c.sorted);
    EXPECT_EQ(back, sorted);
  }
}

TEST(JsonValues, LiteralsAndTruthinessMatchPython) {
  const auto rows = test::read_vectors("value_vectors.jsonl");
  ASSERT_GE(rows.size(), 100u);
  for (const auto& row : rows) {
    const auto ref = nlohmann::json::parse(row.at(0));
    // The value is JSON text inside the JSON row, so that our own reader parses it. nlohmann's
    // parser would turn an integer past 64 bits into a double.
    const std::string text = ref.at("value");
    SCOPED_TRACE(ref.at("name").get<std::string>() + ": " + text);
    const json value = parse_json(text);
    const ordered_json ordered = parse_ordered_json(text);
    // Without a Quote argument the result is python3's repr, and both kinds of object must give
    // the same text.
    EXPECT_EQ(literal(value), ref.at("repr").get<std::string>());
    EXPECT_EQ(literal(ordered), ref.at("repr").get<std::string>());
    EXPECT_EQ(literal(value, Quote::kBare), ref.at("bare").get<std::string>());
    EXPECT_EQ(literal(value, Quote::kJson), ref.at("json").get<std::string>());
    EXPECT_EQ(truthy(value), ref.at("truthy").get<bool>());
    EXPECT_EQ(truthy(ordered), ref.at("truthy").get<bool>());
    if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      // For a string, literal_text has to agree with literal on the whole value.
      EXPECT_EQ(literal_text(s), ref.at("repr").get<std::string>());
      EXPECT_EQ(literal_text(s, Quote::kBare), ref.at("bare").get<std::string>());
      // The added 'x' shows that items are quoted one by one and joined with a comma and a blank.
      EXPECT_EQ(literal_list({s, "x"}), "[" + ref.at("repr").get<std::string>() + ", 'x']");
    }
  }
}

TEST(JsonValues, MemberIsTheValueAtAKeyOfAnObjectElseNull) {
  // A missing key, an empty key and a value that is no object all give null rather than an error.
  // A member that is null gives the same, so the result cannot tell it from a missing one. An
  // array of pairs is not searched as if it were an object.
  const struct {
    const char* value;
    const char* key;
    const char* member;
  } cases[] = {
      {R"({"a":1,"b":[2]})", "b", "[2]"},
      {R"({"a":null})", "a", "null"},
      {R"({"a":123456789012345678901234567890})", "a", "123456789012345678901234567890"},
      {R"({"a":1})", "b", "null"},
      {R"({"a":1})", "", "null"},
      {R"([["a",1]])", "a", "null"},
      {R"("a")", "a", "null"},
      {"null", "a", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " at " + c.key);
    EXPECT_EQ(canonical_json(member(parse_json(c.value), c.key)), c.member);
    EXPECT_EQ(canonical_json(member(parse_ordered_json(c.value), c.key)), c.member);
  }
}

}  // namespace
}  // namespace trv::common
