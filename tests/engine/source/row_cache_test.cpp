// The packed row cache: a file trusted only whole and under its database's
// identity and key, and an entry source that reads the same rows, bad ones
// included, through it as from the database.
#include "engine/source/row_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/source/prev_resolution.hpp"
#include "tests/support/race_db.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {
namespace {

using common::json;
using testing::RaceDb;
namespace sq = trv::common::sqlite;
namespace fs = std::filesystem;

const json kIdentity = {{"name", "race.db"}, {"sha256", std::string(64, 'a')}, {"size", 4096}};

// Race i's group g holds i + g rows of the text "<race>/<g>".
std::uint32_t pack(const std::string& rid, std::uint32_t g, std::string& out) {
  out += rid + "/" + std::to_string(g);
  return static_cast<std::uint32_t>(rid.back() - '0') + g;
}

TEST(RowCache, OpensOnlyAWholeFileOfItsDatabaseAndKey) {
  trv::testing::TempDir dir;
  const fs::path path = dir.path() / "db.rows";
  RowCache::write(path, kIdentity, "key", 2, {"r1", "r2", "r3"}, pack);
  {
    const auto cache = RowCache::open(path, kIdentity, "key", 2);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->races(), 3u);
    const auto g = cache->find("r2", 1);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->bytes, "r2/1");
    EXPECT_EQ(g->rows, 3u);
    EXPECT_EQ(cache->find("r1", 0)->bytes, "r1/0");
    EXPECT_EQ(cache->find("r3", 0)->rows, 3u);
    EXPECT_FALSE(cache->find("r4", 0));
    EXPECT_FALSE(cache->find("r0", 0));
    EXPECT_FALSE(cache->find("r1", 2));
  }
  json other_hash = kIdentity, other_size = kIdentity;
  other_hash["sha256"] = std::string(64, 'b');
  other_size["size"] = 4097;
  json lower = kIdentity;  // the hash's case is no difference
  lower["sha256"] = std::string(64, 'A');
  EXPECT_TRUE(RowCache::open(path, lower, "key", 2));
  EXPECT_FALSE(RowCache::open(path, other_hash, "key", 2));
  EXPECT_FALSE(RowCache::open(path, other_size, "key", 2));
  EXPECT_FALSE(RowCache::open(path, kIdentity, "other key", 2));
  EXPECT_FALSE(RowCache::open(path, kIdentity, "key", 3));
  EXPECT_FALSE(RowCache::open(path, json{{"name", "race.db"}}, "key", 2));
  EXPECT_FALSE(RowCache::open(dir.path() / "none.rows", kIdentity, "key", 2));

  // Cut short by one byte, or not a cache at all.
  const std::string bytes = common::read_file(path);
  std::ofstream(dir.path() / "cut.rows", std::ios::binary) << bytes.substr(0, bytes.size() - 1);
  EXPECT_FALSE(RowCache::open(dir.path() / "cut.rows", kIdentity, "key", 2));
  std::ofstream(dir.path() / "text.rows", std::ios::binary) << std::string(bytes.size(), 'x');
  EXPECT_FALSE(RowCache::open(dir.path() / "text.rows", kIdentity, "key", 2));

  // A new write replaces the file whole; a mapping made before keeps the old rows.
  const auto before = RowCache::open(path, kIdentity, "key", 2);
  RowCache::write(path, kIdentity, "key", 2, {"r5"}, pack);
  EXPECT_EQ(before->find("r2", 1)->bytes, "r2/1");
  const auto after = RowCache::open(path, kIdentity, "key", 2);
  EXPECT_FALSE(after->find("r2", 1));
  EXPECT_EQ(after->find("r5", 1)->bytes, "r5/1");
  EXPECT_EQ(trv::testing::names_in(dir.path()).count("db.rows"), 1u);
}

const std::string R1 = "2024031006010101";
const std::string R2 = "2024031006010102";
const std::string R3 = "2024031006010103";

// Rows a check refuses must reach it as the database holds them: a horse
// number stored as text, an unknown abnormality code, a repeated horse
// number, a win row without odds and one stored twice.
void odd_card(RaceDb& db) {
  db.race(R1, {{"n_starters", std::int64_t{3}}});
  for (int u = 1; u <= 3; ++u) db.entry(R1, "201910000" + std::to_string(u), u);
  db.odds(R1, 1, "01", std::int64_t{25}, "ok", {{"popularity", std::int64_t{1}}});
  db.odds(R1, 1, "02", sq::Value(sq::Null{}), "cancel_pre");
  db.odds(R1, 1, "03", std::int64_t{31}, "ok", {{"popularity", sq::Value(std::string("x"))}});
  db.race(R2, {});
  db.entry(R2, "2019200001", 1, {{"ijo_kubun", std::int64_t{2}}});
  db.entry(R2, "2019200002", 1);
  db.entry(R2, "2019200003", 2, {{"umaban", std::string("3")}});
  db.race(R3, {}, false);
  db.put("race_bet_status_h1", {{"race_id", R1}, {"bet_type", std::int64_t{4}}, {"hatsubai_flag", std::string("7")}});
  db.put("race_bet_status_h1", {{"race_id", R2}, {"bet_type", std::int64_t{4}}, {"hatsubai_flag", std::int64_t{7}}});
}

void expect_same_rows(BacktestEntrySource& a, BacktestEntrySource& b, const std::string& rid) {
  SCOPED_TRACE(rid);
  const auto ra = a.race_row(rid), rb = b.race_row(rid);
  ASSERT_EQ(ra.has_value(), rb.has_value());
  if (ra) {
    EXPECT_TRUE(*ra == *rb);
  }
  EXPECT_EQ(a.in_population(rid), b.in_population(rid));
  EXPECT_EQ(a.n_starters(rid), b.n_starters(rid));
  EXPECT_EQ(a.selling(rid, 4), b.selling(rid, 4));
  const auto x = a.entries(rid), y = b.entries(rid);
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_TRUE(x[i].values == y[i].values) << i;
    ASSERT_EQ(x[i].prev.has_value(), y[i].prev.has_value()) << i;
    if (x[i].prev) {
      EXPECT_TRUE(*x[i].prev == *y[i].prev) << i;
    }
  }
  EXPECT_EQ(a.cancel_pre_umaban(rid), b.cancel_pre_umaban(rid));
  const auto& wx = a.final_odds().read(rid, 1);
  const auto wa = std::vector<FinalOddsRow>(wx.begin(), wx.end());
  const auto& wb = b.final_odds().read(rid, 1);
  ASSERT_EQ(wa.size(), wb.size());
  for (std::size_t i = 0; i < wa.size(); ++i) {
    EXPECT_EQ(wa[i].combo, wb[i].combo);
    EXPECT_EQ(wa[i].odds_low_x10, wb[i].odds_low_x10);
    EXPECT_EQ(wa[i].status, wb[i].status);
    EXPECT_EQ(wa[i].popularity, wb[i].popularity);
  }
}

TEST(RowCache, EntrySourceReadsTheDatabasesRowsThroughIt) {
  RaceDb db;
  odd_card(db);
  db.rw().close();
  trv::testing::TempDir dir;
  auto conn = db.open_views();
  build_prev_resolution(conn);
  const json identity = cached_file_identity(db.path(), {}, false, std::nullopt);
  const EntryColumns only{{}, {"age", "horse_weight"}, {"prev_finish_pos"}, 4};
  BacktestEntrySource plain(conn, false, only), cached(conn, false, only);
  std::string how;
  auto cache = prepare_row_cache(cached, conn, db.path(), identity, dir.path(), how);
  ASSERT_TRUE(cache);
  EXPECT_EQ(how, "built+written");
  EXPECT_EQ(cache->races(), 3u);
  cached.use_row_cache(&*cache);
  for (const std::string& rid : {R1, R2, R3, std::string("2024031006010199")}) expect_same_rows(plain, cached, rid);
  cached.read_ahead({R1, R2});
  plain.read_ahead({R1, R2});
  for (const std::string& rid : {R1, R2}) expect_same_rows(plain, cached, rid);

  // Found again under the same identity and columns; other columns or
  // another identity make a file of their own or a new one.
  EXPECT_TRUE(prepare_row_cache(cached, conn, db.path(), identity, dir.path(), how));
  EXPECT_EQ(how, "cache");
  BacktestEntrySource wider(conn, false, EntryColumns{{}, {"age", "horse_weight", "sex"}, {"prev_finish_pos"}, 4});
  EXPECT_NE(row_cache_path(db.path(), dir.path(), wider.row_cache_key()),
            row_cache_path(db.path(), dir.path(), cached.row_cache_key()));
  // Written, it takes the other one's place: one packed file per database.
  ASSERT_TRUE(prepare_row_cache(wider, conn, db.path(), identity, dir.path(), how));
  EXPECT_EQ(trv::testing::names_in(dir.path()),
            std::set<std::string>{row_cache_path(db.path(), dir.path(), wider.row_cache_key()).filename().string()});
  json changed = identity;
  changed["sha256"] = std::string(64, 'B');
  EXPECT_TRUE(prepare_row_cache(cached, conn, db.path(), changed, dir.path(), how));
  EXPECT_EQ(how, "built+written");
}

}  // namespace
}  // namespace trv::engine
