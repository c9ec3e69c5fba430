// The facts kept per database identity: the validation's verdict and the
// doubtful final-odds boards, each trusted only under the identity they
// were found for.
#include "engine/source/db_facts.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_views.hpp"
#include "tests/engine/runner_card.hpp"

namespace trv::engine {
namespace {

using common::json;
using testing::card_race;
using testing::card_race_id;
using testing::RaceDb;
namespace sq = common::sqlite;
namespace fs = std::filesystem;

class DbFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) card_race(good_, i);
    good_.rw().close();
    for (int i = 0; i < 3; ++i) card_race(bad_, i);
    // A race with results whose track code gives no track kind.
    bad_.rw().exec("UPDATE races SET track_code = 30 WHERE race_id = '" + card_race_id(1) + "'");
    bad_.odds(card_race_id(2), 4, "0304", sq::Value(sq::Null{}), "ok");
    bad_.rw().close();
  }
  static json identity_of(const RaceDb& db) { return cached_file_identity(db.path(), {}, false, std::nullopt); }
  fs::path folder() const { return dir_ / "derived"; }

  RaceDb good_, bad_;
  trv::testing::TempDir dir_;
};

TEST_F(DbFactsTest, APassIsKeptUnderItsIdentityAndAFailureNever) {
  auto good = good_.open_views();
  auto bad = bad_.open_views();
  const json id = identity_of(good_);
  EXPECT_TRUE(DbFacts(good_.path(), id, folder()).validate_derivations(good));
  EXPECT_TRUE(fs::exists(db_facts_path(good_.path(), folder())));
  // Under the same identity the checks do not run again, whatever the connection holds.
  EXPECT_FALSE(DbFacts(good_.path(), id, folder()).validate_derivations(bad));
  // Another identity at the same place (a changed database) is checked again.
  json changed = id;
  changed["sha256"] = std::string(64, 'A');
  EXPECT_THROW(DbFacts(good_.path(), changed, folder()).validate_derivations(bad), DerivationValidationError);
  json grown = id;
  grown["size"] = id["size"].get<std::int64_t>() + 1;
  EXPECT_THROW(DbFacts(good_.path(), grown, folder()).validate_derivations(bad), DerivationValidationError);
  // A failed database is refused on every run; without a folder nothing is kept.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_THROW(DbFacts(bad_.path(), identity_of(bad_), folder()).validate_derivations(bad), DerivationValidationError);
  }
  EXPECT_TRUE(DbFacts(good_.path(), id, std::nullopt).validate_derivations(good));
  EXPECT_TRUE(DbFacts(good_.path(), id, std::nullopt).validate_derivations(good));
}

// A pass found before the identity was known is kept once it is, as a pass
// of validate_derivations would be.
TEST_F(DbFactsTest, AnEarlierPassIsKeptOnceTheIdentityIsKnown) {
  auto good = good_.open_views();
  auto bad = bad_.open_views();
  const json id = identity_of(good_);
  validate_derivations(good);
  DbFacts(good_.path(), id, folder()).keep_validated();
  EXPECT_FALSE(DbFacts(good_.path(), id, folder()).validate_derivations(bad));
  json changed = id;
  changed["sha256"] = std::string(64, 'A');
  EXPECT_THROW(DbFacts(good_.path(), changed, folder()).validate_derivations(bad), DerivationValidationError);
}

TEST_F(DbFactsTest, DoubtfulBoardsFoundOnceAndReadBack) {
  auto bad = bad_.open_views();
  auto good = good_.open_views();
  const json id = identity_of(bad_);
  const DoubtfulBoards expect = {{card_race_id(2), 4}};
  {
    DbFacts facts(bad_.path(), id, folder());
    ASSERT_NE(facts.doubtful_boards(bad), nullptr);
    EXPECT_EQ(*facts.doubtful_boards(bad), expect);
  }
  // Read back from the file (the connection's rows are not read again).
  DbFacts again(bad_.path(), id, folder());
  EXPECT_EQ(*again.doubtful_boards(good), expect);
  // Both facts share the file: the verdict's write keeps the boards.
  EXPECT_TRUE(DbFacts(bad_.path(), id, folder()).validate_derivations(good));
  EXPECT_EQ(*DbFacts(bad_.path(), id, folder()).doubtful_boards(good), expect);
  // Unreadable, foreign or another format's facts count as none.
  const fs::path file = db_facts_path(bad_.path(), folder());
  for (const char* text : {"not json", "[]", "{\"format\": 2}"}) {
    common::atomic_write(file, text);
    EXPECT_TRUE(DbFacts(bad_.path(), id, folder()).doubtful_boards(good)->empty()) << text;
  }
  // Without a folder the pass is not made at all.
  EXPECT_EQ(DbFacts(bad_.path(), id, std::nullopt).doubtful_boards(bad), nullptr);
}

}  // namespace
}  // namespace trv::engine
