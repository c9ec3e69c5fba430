// The plain text of values against python3's str(): every code point up to
// U+03FF, the escapes, quotes and separators of texts, integers of any size,
// floats, lists and objects (the value vectors of the common tests, made by
// tests/common/ref/gen_value_vectors.py).

#include "engine/base/value_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using trv::common::json;

TEST(ValueText, PlainMatchesPython) {
  std::ifstream in(std::string(TRV_SOURCE_DIR) + "/tests/common/data/value_vectors.jsonl");
  ASSERT_TRUE(in);
  std::size_t rows = 0;
  for (std::string line; std::getline(in, line); ++rows) {
    const json ref = trv::common::parse_json(line);
    const json value = trv::common::parse_json(ref.at("value").get<std::string>());
    EXPECT_EQ(trv::engine::plain(value), ref.at("str").get<std::string>()) << ref.at("name");
  }
  EXPECT_GE(rows, 100u);
}

}  // namespace
