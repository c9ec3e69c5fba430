// Attaching imports to a connection: race-by-race reads, re-imports,
// coverage counts, generations across threads and race-id dates.
#include "engine/index/index_attach.hpp"
#include "jvlink/schema.hpp"

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"

namespace trv::engine {
namespace {

using common::json;
using common::sqlite::Connection;
using common::sqlite::OpenMode;

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
// Builds a 16-digit race id in which the day appears twice: race(6, 1) is "2024010606010601".
std::string race(int day, int number) { return "202401" + two(day) + "0601" + two(day) + two(number); }

std::string csv_line(const std::string& race_id, int umaban, const std::string& value) {
  return race_id + (umaban < 10 ? "0" : "") + std::to_string(umaban) + "," + value + "\n";
}

// Declares -9999 as a sentinel in every import, and gives no name, so the provider shows the
// default name made from the id.
ImportedIndex import(const std::string& id, const std::string& csv, const std::string& direction = "larger_better") {
  return import_index_bytes(csv, id + ".csv",
                            {{"id", id}, {"direction", direction}, {"sentinel_values", json::array({"-9999"})}});
}

// A small race database (the race data layer's schema) with a table named
// like the TEMP table, which the provider must never read; opened read-only
// and immutable as the runner opens the master database.
class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(TRV_BINARY_DIR) / "index_attach_test" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run left, so each test starts on a newly created database.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "race.db";
    jvlink::create_new_db(path_);
    Connection rw(path_, OpenMode::ReadWrite);
    rw.exec("CREATE TABLE external_index (col TEXT, race_id TEXT, umaban INTEGER, value INTEGER)");
    for (int day = 6; day <= 8; ++day) {
      for (int n = 1; n <= 2; ++n) {
        rw.prepare("INSERT INTO races (race_id, date) VALUES (?1, ?2)")
            .bind_all(race(day, n), "2024-01-0" + std::to_string(day))
            .run();
      }
    }
    // A decoy: if the provider read this table instead of its TEMP table, horse 1 of race(6, 1)
    // would show 777 and not -250.
    rw.prepare("INSERT INTO external_index VALUES ('index_x1000', ?1, 1, 777)").bind_all(race(6, 1)).run();
    // The rows must be written before this point, since SQLite takes an immutable file as
    // unchanging and does not look for later writes.
    conn_ = Connection(path_, OpenMode::ReadOnlyImmutable);
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  Connection conn_;
};

TEST_F(AttachTest, ReadsRaceByRaceFromTempTables) {
  const ImportedIndex ix = import("index_x1000", csv_line(race(6, 1), 2, "1.5") + csv_line(race(6, 1), 1, "-0.25") +
                                                     csv_line(race(7, 2), 3, "-9999") + csv_line(race(7, 2), 4, ""));
  ExternalIndexProvider p = ix.attach(conn_);
  EXPECT_EQ(p.cols(), std::vector<std::string>{"index_x1000"});
  EXPECT_EQ(p.name_of("index_x1000"), "指数 1");
  EXPECT_EQ(p.direction_of("index_x1000"), "larger_better");
  EXPECT_EQ(p.direction_of("index_2"), std::nullopt);
  const AttachedIndexMeta& m = p.metas().at("index_x1000");
  EXPECT_EQ(m.sentinel_values, std::vector<std::string>{"-9999"});
  EXPECT_EQ(m.meta_digest, ix.digest);
  EXPECT_EQ(m.source_name, "index_x1000.csv");
  EXPECT_EQ(m.source_sha256, ix.source_sha256);
  EXPECT_EQ(m.n_rows, 4);
  // One null comes from the sentinel -9999, the other from the empty value; both rows still count
  // in n_rows.
  EXPECT_EQ(m.n_null, 2);
  // The provider and the TEMP meta table must hold the same generation, as a difference between
  // them is what marks a provider as stale.
  EXPECT_EQ(common::sqlite::Value(p.generations().at("index_x1000")),
            *common::sqlite::query_scalar(conn_, "SELECT generation FROM temp.external_index_meta"));

  using HV = ExternalIndexProvider::HorseValues;
  EXPECT_EQ(p.values_for_race(race(6, 1)).at("index_x1000"), (HV{{1, -250}, {2, 1500}}));
  EXPECT_EQ(p.values_for_race(race(7, 2)).at("index_x1000"), (HV{{3, std::nullopt}, {4, std::nullopt}}));
  // A race without rows still has an entry for every attached column.
  EXPECT_EQ(p.values_for_race(race(8, 1)).at("index_x1000"), HV{});
  // Only race(6, 1) and race(7, 2) have rows. The second counts once although it is listed twice,
  // and counts at all although both its values are null.
  EXPECT_EQ(p.covered_race_count({race(6, 1), race(6, 2), race(7, 2), race(7, 2), race(8, 1)}), 2);
}

TEST_F(AttachTest, PerRaceReadIsAnIndexLookup) {
  import("index_x1000", csv_line(race(6, 1), 1, "1")).attach(conn_);
  std::string plan;
  for (const std::string& line : common::sqlite::query_plan(conn_, ExternalIndexProvider::race_values_sql())) {
    plan += line + "\n";
  }
  EXPECT_NE(plan.find("USING INDEX ix_external_index_race (race_id=?)"), std::string::npos) << plan;
}

TEST_F(AttachTest, ReimportMakesOnlyThatColumnsProvidersStale) {
  ExternalIndexProvider p1 =
      import("index_x1000", csv_line(race(6, 1), 1, "1") + csv_line(race(7, 1), 1, "2")).attach(conn_);
  EXPECT_EQ(p1.values_for_race(race(6, 1)).at("index_x1000").at(1), 1000);

  // Another column: the first provider stays usable and keeps to its columns.
  ExternalIndexProvider p2 = import("index_2", csv_line(race(6, 1), 1, "5"), "smaller_better").attach(conn_);
  EXPECT_EQ(p2.cols(), (std::vector<std::string>{"index_2", "index_x1000"}));
  // Besides checking that p1 shows only its own column, this read makes race(7, 1) the cached race
  // of p1; the stale checks below depend on it.
  EXPECT_EQ(p1.values_for_race(race(7, 1)).size(), 1u);
  EXPECT_EQ(p2.values_for_race(race(6, 1)).at("index_2").at(1), 5000);
  EXPECT_NE(p2.meta_digest(), p1.meta_digest());
  EXPECT_EQ(p2.digest_for({"index_x1000"}), p1.meta_digest());
  // The names are given in another order than cols() returns them, and the digest is still the
  // same.
  EXPECT_EQ(p2.digest_for({"index_x1000", "index_2"}), p2.meta_digest());
  EXPECT_THROW(p1.digest_for({"index_2"}), common::KeyError);

  // The same column again: the old rows are replaced, and the old provider
  // refuses its next read of another race (the cached race is still served).
  ExternalIndexProvider p3 = import("index_x1000", csv_line(race(8, 1), 1, "3")).attach(conn_);
  EXPECT_EQ(p3.values_for_race(race(7, 1)).at("index_x1000"), ExternalIndexProvider::HorseValues{});
  EXPECT_EQ(p3.values_for_race(race(8, 1)).at("index_x1000").at(1), 3000);
  EXPECT_EQ(p1.values_for_race(race(7, 1)).at("index_x1000").at(1), 2000);
  try {
    // Race(6, 1) was read earlier, but the read of race(7, 1) has since taken its place in the
    // cache, so this goes to the table and meets the new generation.
    p1.values_for_race(race(6, 1));
    FAIL() << "stale provider read";
  } catch (const IndexImportError& e) {
    EXPECT_EQ(e.identifier(), "INDEX_PROVIDER_STALE");
    EXPECT_EQ(e.detail(), "取込世代の不一致: 供給器=" + p1.generations().at("index_x1000") + " 接続上の表=" +
                              p3.generations().at("index_x1000") +
                              "（列=index_x1000）（同一接続で再取込された＝この供給器は古い値を返す）");
  }
  EXPECT_THROW(p1.covered_race_count({race(6, 1)}), IndexImportError);
  // p2 was made by importing index_2, but it also serves index_x1000, so the re-import of that
  // column makes it stale too.
  EXPECT_THROW(p2.values_for_race(race(7, 1)), IndexImportError);
}

TEST_F(AttachTest, CoverageCountsInChunks) {
  std::string csv;
  std::vector<std::string> ids;
  for (int i = 0; i < 1234; ++i) {
    const std::string n = std::to_string(i);
    const std::string id = "2024" + std::string(12 - n.size(), '0') + n;
    ids.push_back(id);
    // Rows exist for i = 0, 3, ..., 1233, which is 1233 / 3 + 1 = 412 races.
    if (i % 3 == 0) csv += csv_line(id, 1, "1");
  }
  ExternalIndexProvider p = import("index_x1000", csv).attach(conn_);
  EXPECT_EQ(p.covered_race_count(ids), 412);
  // The first 600 ids include 200 covered races, so counting repeats again would give 612.
  ids.insert(ids.end(), ids.begin(), ids.begin() + 600);  // repeats count once
  EXPECT_EQ(p.covered_race_count(ids), 412);
  EXPECT_EQ(p.covered_race_count({}), 0);
}

TEST_F(AttachTest, ProviderWithoutColumns) {
  // Nothing has been attached to this connection, so these calls must work without the TEMP
  // tables.
  ExternalIndexProvider p(conn_);
  EXPECT_TRUE(p.cols().empty());
  EXPECT_TRUE(p.values_for_race(race(6, 1)).empty());
  EXPECT_EQ(p.covered_race_count({race(6, 1)}), 0);
}

TEST(IndexGeneration, DistinctAcrossThreads) {
  constexpr int kThreads = 6;
  constexpr int kAttaches = 40;
  // Sized before the threads start, and each thread appends only to its own slot, so no lock is
  // needed.
  std::vector<std::vector<std::string>> seen(kThreads);
  const ImportedIndex ix = import("index_x1000", csv_line(race(6, 1), 1, "1"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      Connection conn = Connection::open_memory();
      for (int i = 0; i < kAttaches; ++i) seen[t].push_back(ix.attach(conn).generations().at("index_x1000"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // All 6 * 40 = 240 generations must differ, even though every thread has its own in-memory
  // database.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kAttaches));
  EXPECT_EQ(all.count("0"), 0u);
}

TEST(IndexDates, RaceIdDateAndRange) {
  EXPECT_EQ(race_id_date("2024010106010101"), "2024-01-01");
  EXPECT_EQ(race_date_range({}, {}), std::nullopt);
  // Race ids and plain dates share one range: here the earliest day comes from an id and the
  // latest from the date list.
  const auto r = race_date_range({"2024010106010101", "2023123106010101"}, {"2024-02-03"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "2023-12-31");
  EXPECT_EQ(r->second, "2024-02-03");
}

}  // namespace
}  // namespace trv::engine
