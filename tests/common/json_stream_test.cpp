// The streamed JSON writer: its pieces join to the text written at once.
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

namespace trv::common {
namespace {

TEST(JsonStream, PiecesJoinToTheWrittenText) {
  json v = json::object();
  for (int i = 0; i < 300; ++i) v["k" + std::to_string(i)] = json{{"名前", std::string(50, 'x')}, {"n", i}, {"f", 0.5}};
  for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{65536}}) {
    std::string joined;
    int pieces = 0;
    write_json_to(v, WriteOptions{}, [&](std::string_view p) { joined.append(p), ++pieces; }, chunk);
    EXPECT_EQ(joined, canonical_json(v));
    EXPECT_EQ(pieces > 1, chunk < joined.size());
  }
}

}  // namespace
}  // namespace trv::common
