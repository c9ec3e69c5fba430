// The MT19937 generator against python3's random.Random streams.
#include "engine/backtest/mt19937.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "tests/common/vectors.hpp"

namespace trv::engine {
namespace {

// Outputs of python3's random.Random(seed): getrandbits(32) and random().
TEST(Mt19937, MatchesPythonRandom) {
  // Each seed keeps two generators because a double and a 32-bit word draw on the same state; with
  // one, the order of rows would shift both streams. Each counter holds the index of the next
  // output.
  struct Stream {
    Mt19937 u32;
    Mt19937 dbl;
    std::uint64_t u32_at = 0;
    std::uint64_t dbl_at = 0;
  };
  std::map<std::uint64_t, Stream> streams;
  int checked = 0;
  for (const auto& row : trv::test::read_vectors("mt19937.tsv")) {
    const std::uint64_t seed = std::stoull(row.at(0));
    const std::uint64_t index = std::stoull(row.at(2));
    auto it = streams.find(seed);
    if (it == streams.end()) it = streams.emplace(seed, Stream{Mt19937(seed), Mt19937(seed)}).first;
    Stream& s = it->second;
    if (row.at(1) == "u32") {
      std::uint32_t v = 0;
      // Outputs before the wanted one are drawn and dropped: with u32_at 3 and index 5, three
      // draws leave #5 in v. Rows of one seed and kind must therefore rise in index; a repeated
      // index would compare 0.
      while (s.u32_at <= index) {
        v = s.u32.next_u32();
        ++s.u32_at;
      }
      EXPECT_EQ(v, std::stoull(row.at(3))) << "seed " << seed << " u32 #" << index;
    } else {
      double v = 0;
      while (s.dbl_at <= index) {
        v = s.dbl.next_double();
        ++s.dbl_at;
      }
      EXPECT_EQ(v, std::strtod(row.at(3).c_str(), nullptr)) << "seed " << seed << " double #" << index;
    }
    ++checked;
  }
  // Fails when the vector file yields too few rows, which the loop alone would pass.
  EXPECT_GT(checked, 100);
}

// Doubles by blocks are the doubles one by one, across block seams and after
// an odd count of words.
TEST(Mt19937, DoublesByBlockFollowTheStream) {
  struct Case {
    int words_before;
    std::vector<std::size_t> counts;
  };
  // The state turns over every 624 words and a double takes two, so 1 + 311 doubles end exactly on
  // a seam, and after 623 words the first double straddles one.
  const Case cases[] = {
      {0, {1, 311, 1, 312, 313, 1000}},
      {1, {311, 2, 700}},
      {623, {1, 1, 624}},
      {624, {0, 2000}},
  };
  for (const Case& c : cases) {
    Mt19937 blocks(20240101), single(20240101);
    for (int i = 0; i < c.words_before; ++i) {
      blocks.next_u32();
      single.next_u32();
    }
    for (std::size_t count : c.counts) {
      std::vector<double> got(count);
      blocks.fill_doubles(got);
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(got[i], single.next_double()) << c.words_before << " #" << i;
    }
    EXPECT_EQ(blocks.next_u32(), single.next_u32()) << c.words_before;
  }
}

TEST(Mt19937, KeyWordsOfSeed) {
  EXPECT_EQ(Mt19937::key_of(0), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(Mt19937::key_of(0xFFFFFFFFULL), (std::vector<std::uint32_t>{0xFFFFFFFFU}));
  // The low 32 bits come first.
  EXPECT_EQ(Mt19937::key_of(0x100000002ULL), (std::vector<std::uint32_t>{2, 1}));
}

}  // namespace
}  // namespace trv::engine
