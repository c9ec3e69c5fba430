// The Sid check: every refusal, in order, with its message.
#include "jvlink/sid.hpp"

#include <gtest/gtest.h>

namespace trv::jvlink {
namespace {

// Forty bytes, so that a version of five or six characters lands on either side of the 45-byte
// limit. The separating slash is not counted: 40 and 6 give the 46 reported below.
const std::string kName40(40, 'n');

TEST(Sid, Refusals) {
  struct Case {
    std::string value;
    std::string_view identifier;
    std::string detail;
  };
  // Most values break a single rule, and the detail quotes just the offending part. An empty last
  // field still counts as a field, so a trailing slash fails on the name and version, not on the
  // number of fields. Text is shown in single quotes, or in double quotes when it contains a
  // single one.
  const Case cases[] = {
      {"", SID_EMPTY, "''"},
      {"SA123456/SD123456/Travanta", SID_FIELDS, "'SA123456/SD123456/Travanta'"},
      {"SA123456/SD123456/Travanta/1/0", SID_FIELDS, "'SA123456/SD123456/Travanta/1/0'"},
      {"SA12345/SD123456/Travanta/1.0", SID_AUTHOR_ID, "'SA12345'"},
      {"SX123456/SD123456/Travanta/1.0", SID_AUTHOR_ID, "'SX123456'"},
      {"SA12345７/SD123456/Travanta/1.0", SID_AUTHOR_ID, "'SA12345７'"},
      {"SA123456/SD123-56/Travanta/1.0", SID_SOFTWARE_ID, "'SD123-56'"},
      {"SA123456/SA123456/Travanta/1.0", SID_SOFTWARE_ID, "'SA123456'"},
      {"SA123456/SD123456/Travanta/", SID_NAME_EMPTY, "name='Travanta' version=''"},
      {"SA123456/SD123456//1.0", SID_NAME_EMPTY, "name='' version='1.0'"},
      {"SA123456/SD123456/Trav anta/1.0", SID_NAME_CHARSET, "'Trav anta'"},
      {"SA123456/SD123456/Ｔravanta/1.0", SID_NAME_CHARSET, "'Ｔravanta'"},
      {"SA123456/SD123456/Travanta/1-0", SID_NAME_CHARSET, "'1-0'"},
      {"SA123456/SD123456/it's/1.0", SID_NAME_CHARSET, "\"it's\""},
      {"SA123456/SD123456/" + kName40 + "/123456", SID_NAME_TOO_LONG, "46byte"},
  };
  for (const auto& c : cases) {
    try {
      validate_sid(c.value);
      // Reached only when nothing was thrown. It does not end the test, so the remaining cases
      // still run.
      ADD_FAILURE() << c.value << ": accepted";
    } catch (const SidReject& e) {
      EXPECT_EQ(e.identifier(), c.identifier) << c.value;
      EXPECT_EQ(e.sid_detail(), c.detail) << c.value;
      std::string text;
      for (const auto& [id, t] : IDENTIFIER_MESSAGES()) {
        if (id == c.identifier) text = t;
      }
      // The message is the identifier, its text from the table and the detail in full-width
      // brackets.
      EXPECT_EQ(std::string(e.what()), std::string(c.identifier) + ": " + text + "（" + c.detail + "）");
    }
  }
}

TEST(Sid, AcceptsAndTheConfiguredValue) {
  // Letters of both cases are allowed after the two-letter prefix. The last value is exactly 45
  // bytes, so the limit itself is accepted.
  for (const std::string& ok : std::vector<std::string>{"SA123456/SD123456/Travanta/1.0.5", "SAabcDEF/SD0a1B2c/trv_tool.x/2_0",
                               "SA123456/SD123456/" + kName40 + "/12345"}) {
    EXPECT_EQ(validate_sid(ok), ok);
  }
  // The configured value passes whatever its form.
  EXPECT_EQ(validate_sid(std::string_view(DEFAULT_SID)), DEFAULT_SID);
  // Not text at all.
  for (const auto& [value, shown] : std::vector<std::pair<common::json, std::string>>{
           {nullptr, "None"}, {12, "12"}, {1.5, "1.5"}, {true, "True"}}) {
    try {
      // Any JSON value that is not text is refused as empty, and the detail spells it as Python
      // would: None for null, True for true.
      validate_sid_value(value);
      ADD_FAILURE() << shown;
    } catch (const SidReject& e) {
      EXPECT_EQ(e.identifier(), SID_EMPTY);
      EXPECT_EQ(e.sid_detail(), shown);
    }
  }
  EXPECT_EQ(validate_sid_value(common::json("SA123456/SD123456/Travanta/1.0")), "SA123456/SD123456/Travanta/1.0");
  // The refusal can also be caught as a ValueError, so callers need not know SidReject.
  EXPECT_THROW(validate_sid_value(common::json("")), common::ValueError);
  // An identifier without a text of its own stands in for the text, and without a detail the
  // brackets are left out.
  EXPECT_EQ(std::string(SidReject("SID_OTHER").what()), "SID_OTHER: SID_OTHER");
  EXPECT_EQ(std::string(SidReject(std::string(SID_NAME_TOO_LONG)).what()),
            "SID_NAME_TOO_LONG: ソフト名とバージョンは合わせて45byte以内です");
  // The refusal cases above use each of these seven, so a new identifier needs a case there as
  // well.
  EXPECT_EQ(IDENTIFIERS().size(), 7u);
  EXPECT_TRUE(std::is_sorted(IDENTIFIERS().begin(), IDENTIFIERS().end()));
}

}  // namespace
}  // namespace trv::jvlink
