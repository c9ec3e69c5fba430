// The derived-data cache: built once then copied, rebuilt on mismatch, bound
// folder names, leftovers of live writers, and the after-import build.
#include "engine/source/derived_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/files.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/prev_resolution.hpp"
#include "tests/engine/runner_card.hpp"

namespace trv::engine {
namespace {

using common::json;
using testing::card_race;
using testing::RaceDb;
namespace sq = common::sqlite;
namespace fs = std::filesystem;

// Works alike whether temp.prev_resolution is a view on the cache file or a built table, so the
// two forms can be compared. The ORDER BY is needed because SQLite promises no row order without
// one.
std::vector<std::vector<sq::Value>> table_rows(sq::Connection& c) {
  return sq::query_all(c, "SELECT * FROM temp.prev_resolution ORDER BY race_id, horse_id");
}

// Gives each test a race database of eight card races and a cache folder that does not exist yet.
class DerivedCache : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 8; ++i) card_race(db_, i);
    // The writer is closed before the identity is taken, so identity_ describes the finished file
    // that later connections open.
    db_.rw().close();
    identity_ = cached_file_identity(db_.path(), {}, false, std::nullopt);
    // Characters that mean something in a URI: the attached files are
    // named through percent-encoded URIs.
    derived_ = dir_ / "derived a b?c#d%41";
  }
  sq::Connection open() { return db_.open_views(); }
  // Worked out from derived_ at each call, so a test that reassigns derived_ gets the matching
  // path.
  fs::path cache() { return derived_cache_path(db_.path(), derived_); }
  // Runs one SQL text on the cache file.
  void edit_cache(const std::string& sql) {
    // The connection closes when the function returns, so the edit is finished before the test
    // reads the cache again.
    sq::Connection c(cache(), sq::OpenMode::ReadWrite);
    c.exec(sql);
  }

  RaceDb db_;
  trv::testing::TempDir dir_;
  json identity_;
  fs::path derived_;
};

TEST_F(DerivedCache, BuiltOnceThenCopied) {
  auto a = open();
  const auto [counts, source] = prepare_prev_resolution(a, db_.path(), identity_, derived_);
  EXPECT_EQ(source, "built+written");
  EXPECT_EQ(counts["total"], 64);
  // The one name left is the cache file itself: building and moving into place leave no temporary
  // or journal file behind.
  EXPECT_EQ(trv::testing::names_in(derived_), (std::set<std::string>{cache().filename().string()}));
  EXPECT_EQ(cache().filename().string(), path_key(db_.path()) + "_race.db.prev_resolution.sqlite");

  // A new connection starts with an empty TEMP schema, so its rows can only come from the cache
  // file.
  auto b = open();
  const auto [again, from] = prepare_prev_resolution(b, db_.path(), identity_, derived_);
  EXPECT_EQ(from, "cache");
  EXPECT_EQ(again, counts);
  EXPECT_EQ(table_rows(b), table_rows(a));
  // Read in place: main, temp and the cache file, which the view reads.
  EXPECT_EQ(sq::query_all(b, "PRAGMA database_list").size(), 3u);
  // A cache hit makes a view, while a build in TEMP makes a table; the kind of object shows which
  // path was taken.
  EXPECT_TRUE(temp_object_exists(b, "view", "prev_resolution"));
  // A second read on the same connection, and a build after it, replace the view.
  EXPECT_EQ(read_prev_cache(b, cache(), identity_).first, counts);
  EXPECT_EQ(table_rows(b), table_rows(a));
  EXPECT_EQ(build_prev_resolution(b).to_json(), counts);
  EXPECT_TRUE(temp_object_exists(b, "table", "prev_resolution"));
  EXPECT_EQ(table_rows(b), table_rows(a));

  sq::Connection file(cache(), sq::OpenMode::ReadOnly);
  const auto meta = sq::query_all(file, "SELECT k, v FROM derived_meta ORDER BY k");
  std::map<std::string, std::string> kv;
  // std::get throws unless both columns are text, so this also checks that numbers such as n_rows
  // are stored as text.
  for (const auto& r : meta) kv[std::get<std::string>(r[0])] = std::get<std::string>(r[1]);
  EXPECT_EQ(kv.size(), 10u);
  // The text is compared exactly: keys in alphabetical order, with a space after each colon and
  // comma.
  EXPECT_EQ(kv["stats"], R"({"prev_found": )" + std::to_string(counts["prev_found"].get<int>()) + R"(, "prev_none": )" +
                             std::to_string(counts["prev_none"].get<int>()) + R"(, "reason_init": )" +
                             std::to_string(counts["reason_init"].get<int>()) + R"(, "reason_oow": )" +
                             std::to_string(counts["reason_oow"].get<int>()) + R"(, "skipped_sum": )" +
                             std::to_string(counts["skipped_sum"].get<int>()) + R"(, "total": 64})");
  EXPECT_EQ(kv["source_sha256"], identity_["sha256"]);
  EXPECT_EQ(kv["n_rows"], "64");
  EXPECT_TRUE(kv["columns"].starts_with(R"(["race_id", "horse_id", )"));
}

TEST_F(DerivedCache, MismatchesAreRebuilt) {
  {
    auto c = open();
    prepare_prev_resolution(c, db_.path(), identity_, derived_);
  }
  // Each call opens its own connection, so a view left by one read cannot affect the next. An
  // empty reason is a match, shown as "hit".
  const auto reason = [&](const json& identity) {
    auto c = open();
    return read_prev_cache(c, cache(), identity).second.value_or("hit");
  };
  EXPECT_EQ(reason(identity_), "hit");
  json other = identity_;
  // Has the length of a real hash, so only its value differs.
  other["sha256"] = std::string(64, 'B');
  EXPECT_EQ(reason(other), "source");
  other = identity_;
  // The hash still matches here; a different size alone is enough to refuse the cache.
  other["size"] = 1;
  EXPECT_EQ(reason(other), "source");
  // Refused reads leave the file as it was: the right identity still matches.
  EXPECT_EQ(reason(identity_), "hit");

  edit_cache("UPDATE derived_meta SET v = '2' WHERE k = 'version'");
  EXPECT_EQ(reason(identity_), "version");
  // The version is put back before the row count is broken, so one fault at a time is present. The
  // table holds 64 rows against the claimed 65.
  edit_cache("UPDATE derived_meta SET v = '1' WHERE k = 'version'; UPDATE derived_meta SET v = '65' WHERE k = 'n_rows'");
  EXPECT_EQ(reason(identity_), "rows");
  // 'x' is not JSON, so the statistics cannot be parsed even though the other checked values are
  // right again.
  edit_cache("UPDATE derived_meta SET v = '64' WHERE k = 'n_rows'; UPDATE derived_meta SET v = 'x' WHERE k = 'stats'");
  EXPECT_EQ(reason(identity_), "unreadable");
  {
    auto c = open();
    // The broken statistics are still in the file; the rebuild has to replace it, not just work
    // around it.
    const auto [counts, source] = prepare_prev_resolution(c, db_.path(), identity_, derived_);
    EXPECT_EQ(source, "built+written");
  }
  EXPECT_EQ(reason(identity_), "hit");

  // A table of another definition is never run, even with the same columns.
  edit_cache(
      "ALTER TABLE prev_resolution RENAME TO old; " + std::string(prev_resolution_create_sql()).replace(0, 17, "CREATE TABLE") +
      "; DROP TABLE prev_resolution;"
      " CREATE TABLE prev_resolution (race_id TEXT NOT NULL DEFAULT (random()), horse_id TEXT NOT NULL, " +
      [] {
        std::string cols;
        // Takes the definition from prev_race_id to its end, so the later columns keep their exact
        // text and only the DEFAULT on race_id differs. The 17 characters replaced above are the
        // length of "CREATE TEMP TABLE".
        const std::string ddl(prev_resolution_create_sql());
        const std::size_t at = ddl.find("prev_race_id");
        return ddl.substr(at, ddl.size() - at);
      }() + "; INSERT INTO prev_resolution SELECT * FROM old; DROP TABLE old;");
  EXPECT_EQ(reason(identity_), "ddl");
  {
    auto c = open();
    EXPECT_FALSE(temp_object_exists(c, "table", "prev_resolution"));
  }

  common::atomic_write(cache(), "not a database");
  EXPECT_EQ(reason(identity_), "unreadable");
  fs::remove(cache());
  EXPECT_EQ(reason(identity_), "missing");
}

TEST_F(DerivedCache, FolderNamesReachSqliteAsBoundValues) {
  // Quotes, URI punctuation and an escape-like sequence in the folder name.
  derived_ = dir_ / "it's ?mode=rw#x%20 [y]";
  // The first pass builds the file and the second must find it again under the same odd name.
  for (const char* expected : {"built+written", "cache"}) {
    auto c = open();
    EXPECT_EQ(prepare_prev_resolution(c, db_.path(), identity_, derived_).second, expected);
  }
  EXPECT_EQ(trv::testing::names_in(derived_), (std::set<std::string>{cache().filename().string()}));
}

TEST_F(DerivedCache, LeftoversOfLiveWritersStay) {
  fs::create_directories(derived_);
  const std::string base = cache().string() + ".tmp";
  // The parent process is running and is not this one, so its file must count as another writer's
  // work in progress.
  const std::string live = base + std::to_string(::getppid()) + "_1";
  // This process number is above the limit Linux allows, so no running process can own the file.
  const std::string dead = base + "999999999_1";
  const std::string dead_journal = dead + "-journal";
  for (const std::string& p : {live, dead, dead_journal}) common::atomic_write(p, "x");
  auto c = open();
  build_prev_resolution(c);
  const auto [ok, why] = write_prev_cache(c, cache(), identity_, build_prev_resolution(c).to_json());
  EXPECT_TRUE(ok) << why.value_or("");
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead_journal));

  // A folder that cannot be made: the write fails, the run would go on.
  common::atomic_write(dir_ / "plain", "x");
  // "plain" is an ordinary file, so no folder can be made at that path.
  const auto [bad, reason] = write_prev_cache(c, dir_ / "plain" / "cache.sqlite", identity_, build_prev_resolution(c).to_json());
  EXPECT_FALSE(bad);
  EXPECT_EQ(reason, "write_failed:FileSystemError");
}

// The table is built straight into the cache file; a file that cannot be
// written leaves it to TEMP, with the same rows, and the after-import build
// says why. A fault of the data is raised either way.
TEST_F(DerivedCache, AFileThatCannotBeWrittenLeavesTheTableToTemp) {
  // Built in TEMP without any cache, to give the rows that the fallback must match.
  auto reference = open();
  build_prev_resolution(reference);
  common::atomic_write(dir_ / "plain", "x");
  derived_ = dir_ / "plain" / "derived";
  auto c = open();
  const auto [counts, source] = prepare_prev_resolution(c, db_.path(), identity_, derived_);
  EXPECT_EQ(source, "built(write_failed:FileSystemError)");
  EXPECT_EQ(counts["total"], 64);
  EXPECT_TRUE(temp_object_exists(c, "table", "prev_resolution"));
  EXPECT_EQ(table_rows(c), table_rows(reference));
  const json after = prepare_derived_cache(db_.path(), derived_, dir_ / "identity");
  EXPECT_EQ(after["ok"], false);
  EXPECT_EQ(after["reason"], "write_failed:FileSystemError");

  // The temporary connection closes at the end of the statement, so the change is complete before
  // the identity is taken again below.
  sq::Connection(db_.path(), sq::OpenMode::ReadWrite).exec("UPDATE entries SET finish_pos = 'x'");
  // The first folder can be created, so the fault arises on the way to a cache file; the second
  // forces the TEMP path.
  for (const fs::path& folder : {dir_ / "fresh", dir_ / "plain" / "derived"}) {
    auto d = open();
    EXPECT_THROW(prepare_prev_resolution(d, db_.path(), cached_file_identity(db_.path(), {}, false, std::nullopt), folder),
                 common::Error)
        << folder;
    // A failed build must not leave a file under the final name, where a later run would look for
    // it.
    EXPECT_FALSE(fs::exists(derived_cache_path(db_.path(), folder))) << folder;
  }
}

TEST_F(DerivedCache, AfterImportBuild) {
  const fs::path ids = dir_ / "identity";
  EXPECT_EQ(prepare_derived_cache(dir_ / "none.db", derived_, ids)["skipped"], "no_db");
  // The callback asks to stop at once; the result gives the reason and no cache file appears.
  EXPECT_EQ(prepare_derived_cache(db_.path(), derived_, ids, [] { return true; })["reason"], "stopped");
  EXPECT_FALSE(fs::exists(cache()));
  const json built = prepare_derived_cache(db_.path(), derived_, ids);
  EXPECT_EQ(built["ok"], true);
  EXPECT_EQ(built["built"], true);
  EXPECT_EQ(built["reason"], nullptr);
  EXPECT_TRUE(built.contains("sec"));
  EXPECT_EQ(prepare_derived_cache(db_.path(), derived_, ids)["skipped"], "fresh");
  // The cache agrees with what a run reads.
  auto c = open();
  // Uses the same identity folder as the build, and an empty reason means the cache was accepted.
  EXPECT_EQ(read_prev_cache(c, cache(), cached_file_identity(db_.path(), {}, false, ids)).second, std::nullopt);

  // The cache was "fresh" just above, yet a non-empty WAL file beside the database is reported
  // instead: pages in it may not be in the main file yet.
  common::atomic_write(db_.path().string() + "-wal", "pages");
  EXPECT_EQ(prepare_derived_cache(db_.path(), derived_, ids)["skipped"], "wal_pending");
}

}  // namespace
}  // namespace trv::engine
