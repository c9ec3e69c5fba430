// Master database facts: the customer database's place and whether it is in
// use, its size without opening it, and the state-file names derived from a
// database's path.

#include "screens/shared/db_facts.hpp"

#include <gtest/gtest.h>

#include "tests/support/file_bytes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace facts = trv::screens::db_facts;
namespace fs = std::filesystem;
using trv::testing::ScopedEnv;
using trv::testing::spit;
using trv::testing::TempDir;

TEST(DbFacts, MissingThenCustomerWithItsSize) {
  TempDir tmp;
  ScopedEnv env{{"TRV_GUI_WORKDIR", tmp.path().string()}};
  const fs::path db = tmp / "master" / "trv_master.db";
  EXPECT_EQ(facts::customer_master_db(), db);

  auto active = facts::active_master_db();
  EXPECT_EQ(active.path, db);
  EXPECT_EQ(active.source, facts::SOURCE_MISSING);
  auto identity = facts::master_db_identity();
  EXPECT_EQ(identity.path, db);
  EXPECT_FALSE(identity.size.has_value());

  // A folder at the database's place is no database.
  fs::create_directories(db);
  EXPECT_EQ(facts::active_master_db().source, facts::SOURCE_MISSING);
  EXPECT_FALSE(facts::master_db_identity(db).size.has_value());
  fs::remove(db);

  spit(db, "12345");
  active = facts::active_master_db();
  EXPECT_EQ(active.path, db);
  EXPECT_EQ(active.source, facts::SOURCE_CUSTOMER);
  identity = facts::master_db_identity();
  ASSERT_TRUE(identity.size.has_value());
  EXPECT_EQ(*identity.size, 5u);

  // An empty file has size 0, told apart from a missing one.
  spit(tmp / "empty.db", "");
  EXPECT_EQ(facts::master_db_identity(tmp / "empty.db").size, std::optional<std::uintmax_t>(0));
}

TEST(DbFacts, StateFileNamesFollowTheDatabasesPath) {
  struct Case {
    const char* db;
    const char* state;
  };
  for (const Case& c : {Case{"/d/m/Race.DB", "/d/m/master_state/Race_state.json"},
                        Case{"/d/m/race.sqlite", "/d/m/master_state/race.sqlite_state.json"},
                        Case{"/d/m/x.db.db", "/d/m/master_state/x.db_state.json"},
                        Case{"/d/m/.db", "/d/m/master_state/_state.json"}}) {
    EXPECT_EQ(facts::master_state_path(fs::path(c.db)), fs::path(c.state)) << c.db;
  }
  const auto sides = facts::master_side_state_paths(fs::path("/d/m/trv_master.db"));
  EXPECT_EQ(sides[0], fs::path("/d/m/master_state/_trv_master_builddb_state.json"));
  EXPECT_EQ(sides[1], fs::path("/d/m/master_state/_trv_master_builddb_state_slop.json"));
  EXPECT_EQ(sides[2], fs::path("/d/m/master_state/_trv_master_builddb_state_wood.json"));
  EXPECT_EQ(facts::master_side_state_path(fs::path("/d/m/trv_master.db")), sides[0]);
}

TEST(DbFacts, DefaultsAreTheCustomerDatabasesFiles) {
  TempDir tmp;
  ScopedEnv env{{"TRV_GUI_WORKDIR", tmp.path().string()}};
  EXPECT_EQ(facts::master_state_path(), tmp / "master" / "master_state" / "trv_master_state.json");
  EXPECT_EQ(facts::master_side_state_path(),
            tmp / "master" / "master_state" / "_trv_master_builddb_state.json");
}
