/*
 * Checks the text form of one horse or a pair: two digits per horse, numbers 01 to 18, the lower
 * one first. Other texts must be refused with an error that quotes them.
 */
#include "engine/base/combos.hpp"

#include <gtest/gtest.h>

#include "engine/base/fail_loud.hpp"

namespace trv::engine {
namespace {

TEST(Combos, CanonicalTexts) {
  EXPECT_EQ(canon1(7), "07");
  EXPECT_EQ(canon1(18), "18");
  EXPECT_EQ(canon2(12, 5), "0512");
  EXPECT_EQ(canon2(5, 12), "0512");
  EXPECT_EQ(combo_horses("0512"), (std::vector<int>{5, 12}));
  EXPECT_EQ(combo_horses("07"), (std::vector<int>{7}));
}

TEST(Combos, FormatCheck) {
  for (const char* ok : {"01", "18", "0102", "1718", "0118"}) EXPECT_NO_THROW(assert_combo_format(ok)) << ok;
  // The length picks the message. Full-width ０７ takes six bytes in UTF-8 yet gets the one-horse
  // message, so characters are counted, not bytes.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"00", "1頭組の正準形でない: '00'"},   {"19", "1頭組の正準形でない: '19'"},
      {"7a", "1頭組の正準形でない: '7a'"},   {"０７", "1頭組の正準形でない: '０７'"},
      {"0505", "2頭組の正準形でない: '0505'"}, {"0705", "2頭組の正準形でない: '0705'"},
      {"0019", "2頭組の正準形でない: '0019'"}, {"0119", "2頭組の正準形でない: '0119'"},
      {"7", "桁数不正: '7'"},                 {"010203", "桁数不正: '010203'"},
      {"", "桁数不正: ''"},
  };
  for (const auto& [combo, detail] : refused) {
    try {
      // The valid 01 in front makes the check go past the first element.
      assert_combo_format(std::vector<std::string>{"01", combo});
      ADD_FAILURE() << combo;
    } catch (const FailLoud& e) {
      EXPECT_EQ(e.identifier(), "STRUCT_COMBO_FORMAT");
      EXPECT_EQ(e.detail(), detail);
    }
  }
}

}  // namespace
}  // namespace trv::engine
