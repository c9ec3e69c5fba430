// The error kinds: identifier messages, kinds that do not catch each other,
// and an identifier error that is also a plain kind.
#include "common/errors.hpp"

#include <gtest/gtest.h>

namespace trv::common {
namespace {

// The macros define two exception types from an identifier and a detail: one stands alone, the
// other is also a SampleReject and a ValueError. The tests throw them and check which handlers
// catch them and what message, identifier and kind come out.
TRV_IDENTIFIER_ERROR(SampleReject)
TRV_IDENTIFIER_ERROR_AS(SampleTableError, SampleReject, ValueError)

TEST(Errors, IdentifierMessageAndKind) {
  SampleReject e("SAMPLE_BAD", "it broke");
  EXPECT_STREQ(e.what(), "SAMPLE_BAD: it broke");
  EXPECT_EQ(e.identifier(), "SAMPLE_BAD");
  EXPECT_EQ(e.detail(), "it broke");
  EXPECT_STREQ(e.kind(), "SampleReject");
}

TEST(Errors, PlainKindsDoNotCatchEachOther) {
  auto throws_value = [] { throw ValueError("v"); };
  EXPECT_THROW(throws_value(), ValueError);
  bool caught_key = false;
  try {
    // If ValueError derived from KeyError, the inner handler would take the exception and set the
    // flag.
    try {
      throws_value();
    } catch (const KeyError&) {
      caught_key = true;
    }
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.kind(), "ValueError");
  }
  EXPECT_FALSE(caught_key);
}

TEST(Errors, IdentifierErrorThatIsAlsoAPlainKind) {
  auto raise = [] { throw SampleTableError("TABLE_ROW", "row 3"); };
  try {
    raise();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "TABLE_ROW: row 3");
    // The kind names the thrown type, even through a reference to one of its bases.
    EXPECT_STREQ(e.kind(), "SampleTableError");
  }
  try {
    raise();
    FAIL();
  } catch (const SampleReject& e) {
    EXPECT_EQ(e.identifier(), "TABLE_ROW");
  }
  try {
    raise();
    FAIL();
  } catch (const Error& e) {
    // A handler for a base matches only when that base is unambiguous, so the two parent kinds
    // must share a single Error.
    EXPECT_STREQ(e.what(), "TABLE_ROW: row 3");
  }
}

}  // namespace
}  // namespace trv::common
