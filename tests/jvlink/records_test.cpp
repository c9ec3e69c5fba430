// Bet-type codes, position maps, status classifiers and record bytes.
#include "jvlink/records.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "jvlink/bet_types.hpp"
#include "jvlink/codec.hpp"

namespace trv::jvlink {
namespace {

// Positions count from zero. A reserved position answers nullopt while an index past either end
// throws, so a caller can tell a flag to skip from a wrong position. HR_FLAG9 has nine entries
// with number 5 reserved, which is why UMATAN sits at 6 there but at 5 in H1_FLAG7.
TEST(BetTypes, PositionMaps) {
  EXPECT_EQ(bet_type_of("HR_FLAG9", 5), std::nullopt);
  EXPECT_EQ(bet_type_of("HR_FLAG9", 6), UMATAN);
  EXPECT_EQ(bet_type_of("HR_FLAG9", 8), SANRENTAN);
  EXPECT_EQ(bet_type_of("H1_FLAG7", 5), UMATAN);
  EXPECT_EQ(bet_type_of("O1_BET3", 2), WAKUREN);
  EXPECT_THROW(bet_type_of("HR_FLAG9", 9), IndexError);
  EXPECT_THROW(bet_type_of("O1_BET3", -1), IndexError);
  // EXPECT_THROW sees only the type of the exception, so the call is repeated here to read its
  // message.
  try {
    bet_type_of("HR_FLAG9", 9);
  } catch (const IndexError& e) {
    EXPECT_NE(std::string(e.what()).find("HR_FLAG9"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("9"), std::string::npos);
  }
  EXPECT_THROW(bet_type_of("NO_SUCH_MAP", 0), common::KeyError);
  // The HR map without its reserved entry equals the H1 map followed by 8.
  std::vector<std::optional<int>> hr = find_index_map(HR_FLAG9)->codes;
  // Taking out entry 5 moves the later ones down by one: UMATAN from 6 to 5 and SANRENTAN from 8
  // to 7, which is also where push_back puts it behind the seven H1 entries.
  hr.erase(hr.begin() + 5);
  std::vector<std::optional<int>> h1 = find_index_map(H1_FLAG7)->codes;
  h1.push_back(SANRENTAN);
  EXPECT_EQ(hr, h1);
  EXPECT_EQ(bet_type_name(WIDE), "ワイド");
  EXPECT_EQ(bet_type_name(9), std::nullopt);
}

TEST(Status, ClassifyNumeric) {
  CapValues place;
  place.per_era = true;
  place.old_era = {"0999"};
  place.new_era = {"9999"};
  CapValues zero_cap;
  // Zeros are listed as a cap here, yet the status wanted is STATUS_NO_VOTE: matching a cap does
  // not by itself mean STATUS_CAP.
  zero_cap.plain = {"0000"};
  struct Case {
    std::optional<std::string_view> raw;
    const CapValues* caps;
    std::optional<std::string_view> date;
    std::string_view want;
  };
  // The eras meet between 20040813 and 20040814: 0999 is a cap on the first day and a plain value
  // on the second, and 9999 the other way round. Without a usable date, missing or malformed, the
  // caps of both eras count. Blanks around the date or the number are ignored.
  const Case cases[] = {
      {"0999", &place, "20040813", STATUS_CAP},  {"0999", &place, "20040814", STATUS_OK},
      {"0999", &place, std::nullopt, STATUS_CAP}, {"9999", &place, "2004081x", STATUS_CAP},
      {"9999", &place, "20040813", STATUS_OK},   {"9999", &place, " 20040814 ", STATUS_CAP},
      {"0000", &zero_cap, std::nullopt, STATUS_NO_VOTE},
      {"   ", nullptr, std::nullopt, STATUS_UNREGISTERED}, {std::nullopt, nullptr, std::nullopt, STATUS_UNREGISTERED},
      {"--", nullptr, std::nullopt, STATUS_CANCEL_PRE}, {"**", nullptr, std::nullopt, STATUS_CANCEL_POST},
      {"12a", nullptr, std::nullopt, STATUS_INVALID},  {"-1", nullptr, std::nullopt, STATUS_INVALID},
      {" 0035", nullptr, std::nullopt, STATUS_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_numeric(c.raw, c.caps, c.date), c.want) << (c.raw ? *c.raw : "(absent)");
  }
  // With no date the two lists are joined, the old era first. Null caps are allowed and give an
  // empty list.
  EXPECT_EQ(caps_for(&place, std::nullopt), (std::vector<std::string>{"0999", "9999"}));
  EXPECT_TRUE(caps_for(nullptr).empty());
}

TEST(Status, MergeIntAndPayout) {
  // The worst word wins whatever its position. Empty words are skipped, and an empty list counts
  // as unregistered.
  EXPECT_EQ(merge_status({"ok", "cap"}), "cap");
  EXPECT_EQ(merge_status({"cancel_pre", "unregistered"}), "unregistered");
  EXPECT_EQ(merge_status({}), "unregistered");
  EXPECT_EQ(merge_status({"", "ok"}), "ok");
  EXPECT_EQ(merge_status({"ok", "weird", "invalid"}), "weird");  // the first of equally bad words

  EXPECT_EQ(int_or_none(" 0012 "), 12);
  // Only outer blanks are trimmed. What remains must be ASCII digits, so signs, inner blanks and
  // full-width digits all give nullopt.
  for (const char* raw : {"--", "**", "---", "   ", "1 2", "-3", "+3", "１２"}) EXPECT_EQ(int_or_none(raw), std::nullopt) << raw;
  EXPECT_EQ(int_or_none(std::nullopt), std::nullopt);
  // Twenty digits do not fit in 64 bits; the answer is nullopt, not a wrapped number.
  EXPECT_EQ(int_or_none("99999999999999999999"), std::nullopt);

  // When the first argument is all zeros the amount decides: a non-zero one gives special_or_void,
  // a zero or missing one gives empty.
  EXPECT_EQ(payout_status("0000", "500"), "special_or_void");
  EXPECT_EQ(payout_status("0000", "0"), "empty");
  EXPECT_EQ(payout_status("0000", std::nullopt), "empty");
  EXPECT_EQ(payout_status("0102", "1230"), "ok");
  EXPECT_EQ(payout_status(std::nullopt, std::nullopt), "unregistered");
  EXPECT_EQ(payout_status("  ", " "), "unregistered");
}

TEST(RecordBytes, ConversionFollowsTheRecordLength) {
  EXPECT_EQ(as_record_bytes(std::string_view("RA\x81\xFF", 4)).label, "bytes");
  // Read one character per byte (not a known record type: the old order).
  const auto widened = as_record_bytes(std::u32string_view(U"\u0081\u00FF"));
  EXPECT_EQ(widened.label, "raw-widened");
  EXPECT_EQ(widened.bytes, "\x81\xFF");
  const auto kanji = as_record_bytes_from_utf8("東京優駿");
  EXPECT_EQ(kanji.label, "cp932");
  EXPECT_EQ(kanji.bytes, testing::kTokyoYushun);
  // Each character is converted on its own here: U+00B1 narrows to the byte B1, U+6771 becomes the
  // cp932 pair 93 8C, and the emoji, which has neither form, becomes a question mark.
  const auto mixed = as_record_bytes(std::u32string_view(U"\u00B1\u6771\U0001F600"));
  EXPECT_EQ(mixed.label, "mixed");
  EXPECT_EQ(mixed.bytes, "\xB1\x93\x8C?");

  // A cp932 record whose every non-ASCII character is also in the widening
  // table must keep its length: the widened form would be shorter.
  auto ra = testing::ra_record();
  // Fifteen symbols of two bytes each, so narrowing them to one byte apiece would lose 15 bytes of
  // the record.
  const std::string symbols = "\x81\x65\x81\x66\x81\x67\x81\x68\x81\x7D\x81\x7E\x81\x80\x81\x8B\x81\x98\x81\x4E\x81\x4C"
                              "\x81\xF7\x81\xF1\x81\xF5\x81\xF6";  // ‘’“”±×÷°§¨´¶‰†‡
  ra.put(33, symbols);
  const std::u32string as_cp932 = cp932_decode_u32(ra.bytes());
  // This guards the premise of the case. If one character could not be narrowed, cp932 would win
  // for that reason and the length rule would go untested.
  for (const char32_t c : as_cp932) ASSERT_TRUE(narrow_char(c)) << static_cast<unsigned>(c);
  const auto back = as_record_bytes(std::u32string_view(as_cp932));
  EXPECT_EQ(back.label, "cp932");
  EXPECT_EQ(back.bytes, ra.bytes());

  // The same record read one character per byte comes back as it was.
  std::u32string as_widened;
  // Plain char may be signed; the cast keeps bytes from 0x80 up at 128 to 255 instead of negative.
  for (const char b : ra.bytes()) as_widened.push_back(widen_char(static_cast<unsigned char>(b)));
  const auto raw = as_record_bytes(std::u32string_view(as_widened));
  EXPECT_EQ(raw.label, "raw-widened");
  EXPECT_EQ(raw.bytes, ra.bytes());

  // Neither conversion fits the length of an RA record.
  EXPECT_THROW(as_record_bytes(std::u32string_view(U"RA\u6771")), common::ValueError);
}

}  // namespace
}  // namespace trv::jvlink
