// Loading stored delivery units: their order and bounds, upserts by key,
// repeated and split loads, records the race database does not hold.
#include <gtest/gtest.h>

#include <fstream>

#include "common/errors.hpp"
#include "common/sqlite.hpp"
#include "fixtures.hpp"
#include "jvlink/loader.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
using trv::jvlink::LoadOptions;

void unit(const fs::path& source, const std::string& kind, const std::string& name, const std::string& bytes) {
  fs::create_directories(source / "stored" / kind);
  std::ofstream(source / "stored" / kind / name, std::ios::binary) << bytes;
}

std::int64_t count(const fs::path& db, const std::string& sql) {
  sq::Connection con(db, sq::OpenMode::ReadOnly);
  return std::get<std::int64_t>(*sq::query_scalar(con, sql));
}

TEST(Loader, UnitsInDeliveryOrderWithinBounds) {
  trv::testing::TempDir dir;
  unit(dir.path(), "SLOP", "20240101120000.jvd", "");
  unit(dir.path(), "RACE", "20240101120000.jvd", "");
  unit(dir.path(), "WOOD", "20231231235959.jvd", "");
  unit(dir.path(), "RACE", "2024010112000.jvd", "");   // 13 digits
  unit(dir.path(), "RACE", "20240101120000.txt", "");  // other suffix
  unit(dir.path(), "RACE", "2024010112000x.jvd", "");
  auto names = [](const std::vector<trv::jvlink::StoredUnit>& units) {
    std::vector<std::string> out;
    for (const auto& u : units) out.push_back(u.stamp + "/" + u.kind);
    return out;
  };
  EXPECT_EQ(names(trv::jvlink::list_stored_units(dir.path())),
            (std::vector<std::string>{"20231231235959/WOOD", "20240101120000/RACE", "20240101120000/SLOP"}));
  LoadOptions after;
  after.after = "20231231235959";
  EXPECT_EQ(names(trv::jvlink::list_stored_units(dir.path(), after)),
            (std::vector<std::string>{"20240101120000/RACE", "20240101120000/SLOP"}));
  LoadOptions until;
  until.until = "20240101115959";
  until.kinds = {"WOOD", "RACE"};
  EXPECT_EQ(names(trv::jvlink::list_stored_units(dir.path(), until)), (std::vector<std::string>{"20231231235959/WOOD"}));

  LoadOptions bad;
  bad.after = "2024";
  EXPECT_THROW(trv::jvlink::list_stored_units(dir.path(), bad), trv::common::ValueError);
  LoadOptions kind;
  kind.kinds = {"BLOD"};
  EXPECT_THROW(trv::jvlink::list_stored_units(dir.path(), kind), trv::common::ValueError);
}

TEST(Loader, LaterUnitsWinAndReloadingChangesNothing) {
  trv::testing::TempDir dir;
  const fs::path src = dir / "src";
  // The card: the horse without a result; then the results and payouts.
  auto card = trv::testing::se_record();
  card.put(3, "2").put(335, "00");
  auto weights = trv::testing::RecordBuilder("WH", 847);
  weights.race_key(trv::testing::kRaceId);
  auto nobody = trv::testing::se_record();
  nobody.put(31, "          ");
  unit(src, "RACE", "20240524160000.jvd", trv::testing::ra_record().str() + card.str() + weights.str());
  unit(src, "RACE", "20240526180000.jvd",
       trv::testing::se_record().str() + nobody.str() + trv::testing::hr_record().str() +
           trv::testing::h1_record().str());
  unit(src, "SLOP", "20240522120000.jvd", trv::testing::hc_record().str());
  unit(src, "WOOD", "20240522120000.jvd", trv::testing::wc_record().str());

  const fs::path db = dir / "one.db";
  const auto r = trv::jvlink::load_source(db, src);
  EXPECT_EQ(r.units, 4);
  EXPECT_EQ(r.records, 9);
  EXPECT_EQ(r.records_skipped, 1);       // WH belongs to the race-day snapshot
  EXPECT_EQ(r.records_without_rows, 1);  // no horse id
  EXPECT_EQ(r.last_stamp, "20240526180000");
  EXPECT_EQ(r.rows_by_table.at("entries"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM entries"), 1);
  EXPECT_EQ(count(db, "SELECT finish_pos FROM entries"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM training_hanro") + count(db, "SELECT COUNT(*) FROM training_wood"), 2);
  EXPECT_FALSE(fs::exists(dir / "one.db-wal") && fs::file_size(dir / "one.db-wal") > 0);
  const std::int64_t payouts = count(db, "SELECT COUNT(*) FROM payouts");
  const std::int64_t votes = count(db, "SELECT COUNT(*) FROM votes_final");
  EXPECT_GT(payouts, 0);

  // Again over the same database: the same rows, nothing new.
  const auto again = trv::jvlink::load_source(db, src);
  EXPECT_TRUE(again.migrate.created.empty());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM payouts"), payouts);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM votes_final"), votes);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM entries"), 1);

  // In two steps, as a set-up and a differential update: the same content.
  const fs::path split = dir / "two.db";
  LoadOptions first;
  first.until = "20240524160000";
  EXPECT_EQ(trv::jvlink::load_source(split, src, first).last_stamp, "20240524160000");
  EXPECT_EQ(count(split, "SELECT finish_pos FROM entries"), 0);
  LoadOptions rest;
  rest.after = "20240524160000";
  EXPECT_EQ(trv::jvlink::load_source(split, src, rest).units, 1);
  for (const char* table : {"races", "entries", "horses", "payouts", "votes_final", "race_refunds",
                            "race_bet_status_hr", "race_bet_status_h1", "training_hanro", "training_wood"}) {
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    EXPECT_EQ(count(split, sql), count(db, sql)) << table;
  }
  EXPECT_EQ(count(split, "SELECT finish_pos FROM entries"), 1);
}

}  // namespace
