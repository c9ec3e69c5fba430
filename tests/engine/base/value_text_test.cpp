// The plain text of values against python3's str(): every code point up to
// U+03FF, the escapes, quotes and separators of texts, integers of any size,
// floats, lists and objects (vectors under data/, made by
// ref/gen_value_text_vectors.py).

#include "engine/base/value_text.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"

namespace {

using trv::common::json;

TEST(ValueText, PlainMatchesPython) {
  const json vectors = trv::common::parse_json(trv::common::read_file(std::string(TRV_TEST_DATA) + "/value_text_vectors.json"));
  ASSERT_TRUE(vectors.is_array());
  ASSERT_FALSE(vectors.empty());
  for (const json& v : vectors) {
    const std::string name = v.at("name").get<std::string>();
    const json value = trv::common::parse_json(v.at("value").get<std::string>());
    EXPECT_EQ(trv::engine::plain(value), v.at("plain").get<std::string>()) << name;
  }
}

}  // namespace
