// SHA-256 digests against hashlib, a finished digest, and version-4 UUIDs.
#include "common/hash.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/errors.hpp"
#include "tests/common/vectors.hpp"

namespace trv::common {
namespace {

// Checks the digest helpers against rows of expected values, then the end of an incremental
// hasher's life, then the shape of generated UUIDs. A row's chunk is fed piece by piece to one
// hasher while the same bytes gather in a string for the one-shot helpers, so both routes must
// reach the same SHA-256.
TEST(Hash, DigestsMatchHashlib) {
  for (const auto& r : test::read_vectors("hashes.tsv")) {
    const std::string chunk = test::from_hex(r[0]);
    const int repeat = std::stoi(r[1]);
    std::string whole;
    Sha256 incremental;
    for (int i = 0; i < repeat; ++i) {
      whole += chunk;
      incremental.update(chunk);
    }
    EXPECT_EQ(sha256_hex(whole), r[2]) << r[0] << " x" << repeat;
    EXPECT_EQ(sha1_hex(whole), r[3]) << r[0] << " x" << repeat;
    EXPECT_EQ(incremental.hex_digest(), r[2]) << r[0] << " x" << repeat;
  }
}

TEST(Hash, FinishedDigestRefusesMoreInput) {
  Sha256 h;
  h.update("abc");
  // Taking the digest closes the hasher, so both a further update and a second hex_digest must
  // throw.
  h.hex_digest();
  EXPECT_THROW(h.update("x"), Error);
  EXPECT_THROW(h.hex_digest(), Error);
}

TEST(Hash, Uuid4FormsAreVersionFourAndDistinct) {
  const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Without hyphens the version digit sits at index 12 and the variant digit at 16: 12+1+3+1+15 =
  // 32 digits.
  const std::regex hex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string a = uuid4_hyphenated(), b = uuid4_hex();
    EXPECT_TRUE(std::regex_match(a, hyphenated)) << a;
    EXPECT_TRUE(std::regex_match(b, hex)) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace trv::common
