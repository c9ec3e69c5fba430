// Loading stored delivery units: their order and bounds, upserts by key,
// repeated and split loads, records the race database does not hold, source
// trees and units that are refused, and a cut last record.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/errors.hpp"
#include "common/sqlite.hpp"
#include "fixtures.hpp"
#include "jvlink/loader.hpp"
#include "tests/support/db_compare.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
using trv::jvlink::LoadOptions;

// Lays out a delivery unit as source/stored/kind/name. Binary mode keeps CR LF and the other bytes
// as given on any platform, which matters because the tests below check byte offsets and cut
// records.
void unit(const fs::path& source, const std::string& kind, const std::string& name, const std::string& bytes) {
  fs::create_directories(source / "stored" / kind);
  std::ofstream(source / "stored" / kind / name, std::ios::binary) << bytes;
}

// Opens a connection of its own for each call and closes it on return, so no reader is left open
// when the next load starts. The query must give a row whose value is an integer: `std::get`
// throws for NULL or text. It also serves for plain columns such as finish_pos.
std::int64_t count(const fs::path& db, const std::string& sql) {
  sq::Connection con(db, sq::OpenMode::ReadOnly);
  return std::get<std::int64_t>(*sq::query_scalar(con, sql));
}

TEST(Loader, UnitsInDeliveryOrderWithinBounds) {
  trv::testing::TempDir dir;
  // The files are empty because listing goes by folder and name. They are made out of order, so a
  // listing in order of creation would not pass.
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
  // The stamp decides first, then the kind: the WOOD unit of 2023 leads, and RACE goes before SLOP
  // where the stamps are equal.
  EXPECT_EQ(names(trv::jvlink::list_stored_units(dir.path())),
            (std::vector<std::string>{"20231231235959/WOOD", "20240101120000/RACE", "20240101120000/SLOP"}));
  LoadOptions after;
  // `after` is exclusive: the unit with exactly this stamp drops out of the list.
  after.after = "20231231235959";
  EXPECT_EQ(names(trv::jvlink::list_stored_units(dir.path(), after)),
            (std::vector<std::string>{"20240101120000/RACE", "20240101120000/SLOP"}));
  LoadOptions until;
  until.until = "20240101115959";
  // The kinds act as a filter and not as an order. SLOP is left out by them, and the RACE unit by
  // the bound, which lies one minute and one second... before its stamp.
  until.kinds = {"WOOD", "RACE"};
  EXPECT_EQ(names(trv::jvlink::list_stored_units(dir.path(), until)), (std::vector<std::string>{"20231231235959/WOOD"}));

  LoadOptions bad;
  // A bound has to be a full stamp; a bare year is refused and not filled up.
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
  // The card and the later result are the same horse in the same race, so they meet on one key.
  // The card carries finish 00, which reads back as 0, and the result carries 1; the column
  // therefore tells which of the two was written last.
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
  // The units hold 3 + 4 + 1 + 1 = 9 records. The skipped WH record and the one without a horse id
  // are counted among them.
  EXPECT_EQ(r.records, 9);
  EXPECT_EQ(r.records_skipped, 1);       // WH belongs to the race-day snapshot
  EXPECT_EQ(r.records_without_rows, 1);  // no horse id
  EXPECT_EQ(r.last_stamp, "20240526180000");
  EXPECT_TRUE(r.cut_records.empty());
  // This counts rows written, not rows kept: the card and the result are two writes to the one
  // entries row counted next.
  EXPECT_EQ(r.rows_by_table.at("entries"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM entries"), 1);
  EXPECT_EQ(count(db, "SELECT finish_pos FROM entries"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM training_hanro") + count(db, "SELECT COUNT(*) FROM training_wood"), 2);
  // After the load the write-ahead log must be gone or empty, so that the database file holds
  // everything by itself.
  EXPECT_FALSE(fs::exists(dir / "one.db-wal") && fs::file_size(dir / "one.db-wal") > 0);
  const std::int64_t payouts = count(db, "SELECT COUNT(*) FROM payouts");
  const std::int64_t votes = count(db, "SELECT COUNT(*) FROM votes_final");
  EXPECT_GT(payouts, 0);

  // Again over the same database: the same rows, nothing new.
  const auto again = trv::jvlink::load_source(db, src);
  // The tables are there already, so nothing may be created. The counts below stay the same only
  // if the rows replace themselves by key instead of being added again.
  EXPECT_TRUE(again.migrate.created.empty());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM payouts"), payouts);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM votes_final"), votes);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM entries"), 1);

  // In two steps, as a set-up and a differential update: the same content.
  const fs::path split = dir / "two.db";
  LoadOptions first;
  // `until` is inclusive and `after` is not, so one stamp used for both cuts the units into two
  // parts without gap or overlap. The first load takes the two workout units and the card, the
  // second has exactly one unit left.
  first.until = "20240524160000";
  EXPECT_EQ(trv::jvlink::load_source(split, src, first).last_stamp, "20240524160000");
  EXPECT_EQ(count(split, "SELECT finish_pos FROM entries"), 0);
  LoadOptions rest;
  rest.after = "20240524160000";
  EXPECT_EQ(trv::jvlink::load_source(split, src, rest).units, 1);
  // Comparing the tables row by row also finds changed values, which equal row counts would hide.
  EXPECT_EQ(trv::testing::row_differences(split, db, {"races", "entries", "horses", "payouts", "votes_final",
                                                      "race_refunds", "race_bet_status_hr", "race_bet_status_h1",
                                                      "training_hanro", "training_wood"}),
            std::vector<std::string>{});
  EXPECT_EQ(count(split, "SELECT finish_pos FROM entries"), 1);
}

TEST(Loader, BadSourceTreesAreRefused) {
  using trv::testing::se_record;
  const std::string ra = trv::testing::ra_record().str();
  const std::string se = se_record().str();
  // The bodies lack their CR LF, so a case can put another separator in its place. The RA body is
  // 1270 bytes long, which is where the wrong separators are reported.
  const std::string ra_body = ra.substr(0, ra.size() - 2);
  const std::string se_body = se.substr(0, se.size() - 2);
  auto bad_id = se_record();
  // The race id begins at this place of the record. In cp932 0x81 opens a two-byte character and
  // 0x20 cannot be its second byte, so the id has no reading.
  bad_id.put(12, "\x81\x20");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> message;  // fragments of the refusal
    // Tells the two groups of refusals apart: a bad source folder is found before the database is
    // made, a bad unit after that.
    bool creates_db;
  };
  const std::string unit_file = "20240526180000.jvd";
  // The expected numbers follow from RA with 1272 bytes and SE with 555. Run together they give
  // 1270 + 555 = 1825; the shortened RA has 600 + 2 = 602; the empty record starts right after a
  // whole RA at 1272; the third record starts at 1272 + 555 = 1827.
  const std::vector<Case> cases = {
      {"missing folder", [](const fs::path&) {}, {"does not exist"}, false},
      {"regular file", [](const fs::path& s) { std::ofstream(s) << "x"; }, {"is not a folder"}, false},
      {"no stored folder", [](const fs::path& s) { fs::create_directories(s / "RACE"); }, {"has no stored/"}, false},
      {"bare CR between records",
       [&](const fs::path& s) { unit(s, "RACE", unit_file, ra_body + "\r" + se_body + "\r" + se_body + "\r"); },
       {unit_file, "byte offset 1270:", "CR without LF"}, true},
      {"bare LF between records",
       [&](const fs::path& s) { unit(s, "RACE", unit_file, ra_body + "\n" + se); },
       {unit_file, "byte offset 1270:", "LF without CR"}, true},
      {"two records run together",
       [&](const fs::path& s) { unit(s, "RACE", unit_file, ra_body + se); },
       {unit_file, "byte offset 0:", "1825 bytes, longer than 1272"}, true},
      {"short record before the last",
       [&](const fs::path& s) { unit(s, "RACE", unit_file, ra.substr(0, 600) + "\r\n" + se); },
       {unit_file, "byte offset 0:", "602 bytes, shorter than 1272"}, true},
      {"empty record", [&](const fs::path& s) { unit(s, "RACE", unit_file, ra + "\r\n" + se); },
       {unit_file, "byte offset 1272:", "without a type"}, true},
      {"race id cp932 cannot read",
       [&](const fs::path& s) { unit(s, "RACE", unit_file, ra + se + bad_id.str()); },
       {unit_file, ", record 3 (byte offset 1827 of the unit):", "cp932"}, true},
  };
  for (const Case& c : cases) {
    for (const bool partitioned : {true, false}) {
      trv::testing::TempDir dir;
      const fs::path src = dir / "src", db = dir / "x.db";
      c.make(src);
      LoadOptions options;
      options.partitioned = partitioned;
      try {
        trv::jvlink::load_source(db, src, options);
        ADD_FAILURE() << c.name << ": loaded";
      } catch (const trv::common::ValueError& e) {
        for (const std::string& f : c.message) EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
      }
      EXPECT_EQ(fs::exists(db), c.creates_db) << c.name;
      if (c.creates_db && partitioned) {
        // In the case with the unreadable race id a good RA record comes first in the unit. Zero
        // races means that it does not stay behind when a later record of its unit fails.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM races"), 0) << c.name;
      }
    }
  }
}

// A load stopped by a unit leaves the units before it whole and nothing of
// it: the database holds what a load of those units alone gives, however the
// records are grouped into transactions and by either way of loading.
TEST(Loader, AFailedLoadKeepsWholeUnitsOnly) {
  using namespace trv::testing;
  const std::string ra = ra_record().str(), se = se_record().str(), hr = hr_record().str(), h1 = h1_record().str();
  const std::string day = ra + se + hr + h1;
  auto later = se_record();
  // The later unit turns the result back into a card with finish 00. Loading it by mistake, or
  // leaving it out by mistake, therefore changes the entries row and shows up in the comparison.
  later.put(3, "2").put(335, "00");
  const std::string bare_cr = ra.substr(0, ra.size() - 2) + "\r" + se;
  struct Case {
    const char* name;
    std::vector<std::string> units;  // in delivery order
    // As an index from 0 it is also the number of units before the bad one, which is what
    // `units_loaded` has to give.
    std::size_t bad;                 // the unit that stops the load
  };
  const std::vector<Case> cases = {
      {"last unit cannot be split", {day, later.str() + hr, day + bare_cr}, 2},
      {"middle unit cannot be split", {day, bare_cr, later.str()}, 1},
      {"first unit cannot be split", {bare_cr, day}, 0},
  };
  // Unit 0 becomes 20240520180000, unit 1 20240521180000, so the order of the stamps is the order
  // of the vector. `20 + u` has to stay a valid day of two digits.
  const auto stamp = [](std::size_t u) { return "202405" + std::to_string(20 + u) + "180000"; };
  for (const Case& c : cases) {
    for (const bool partitioned : {true, false}) {
      // With 1 a transaction is full after any record, in the middle of a unit too; with 3 its end
      // falls inside the four records of `day`; 20000 is more than all units hold together. The
      // result must not depend on it.
      for (const std::size_t per_transaction : {std::size_t{1}, std::size_t{3}, std::size_t{20000}}) {
        const std::string shown = std::string(c.name) + (partitioned ? ", partitioned" : ", plain") + ", " +
                                  std::to_string(per_transaction) + " records per transaction";
        TempDir dir;
        const fs::path src = dir / "src", before = dir / "before", db = dir / "x.db", oracle = dir / "oracle.db";
        for (std::size_t u = 0; u < c.units.size(); ++u) unit(src, "RACE", stamp(u) + ".jvd", c.units[u]);
        // This second tree holds just the units before the bad one and is the source of the
        // expected database.
        for (std::size_t u = 0; u < c.bad; ++u) unit(before, "RACE", stamp(u) + ".jvd", c.units[u]);
        // If the first unit is the bad one, the loop above makes no folder, and the load of the
        // expected database would be refused for want of stored/.
        fs::create_directories(before / "stored");
        LoadOptions options;
        options.partitioned = partitioned;
        options.transaction_records = per_transaction;
        try {
          trv::jvlink::load_source(db, src, options);
          ADD_FAILURE() << shown << ": loaded";
        } catch (const trv::jvlink::LoadStopped& e) {
          EXPECT_EQ(e.units_loaded(), static_cast<std::int64_t>(c.bad)) << shown;
          EXPECT_NE(std::string(e.what()).find("load stopped at " + (src / "stored" / "RACE" / (stamp(c.bad) + ".jvd")).string() +
                                               " after " + std::to_string(c.bad) + " units loaded whole"),
                    std::string::npos)
              << e.what();
          EXPECT_NE(std::string(e.what()).find("CR without LF"), std::string::npos) << e.what();
        }
        // The expected database is loaded with the default options, whatever way of loading is
        // being tested.
        trv::jvlink::load_source(oracle, before);
        EXPECT_EQ(row_differences(db, oracle, {"races", "entries", "horses", "payouts", "votes_final", "race_refunds",
                                               "race_bet_status_hr", "race_bet_status_h1", "race_meta_hr"}),
                  std::vector<std::string>{})
            << shown;
      }
    }
  }
}

// Entries of a kind folder that are not delivery units are loaded past,
// each named with why, and a link that loops does not stop the load.
TEST(Loader, FilesThatAreNotUnitsAreNamed) {
  trv::testing::TempDir dir;
  const fs::path src = dir / "src", race = src / "stored" / "RACE";
  const std::string ra = trv::testing::ra_record().str();
  unit(src, "RACE", "20240526180000.jvd", ra);
  // The file holds good records, an SE among them, so skipping it really leaves data out; the name
  // in capitals is what decides.
  unit(src, "RACE", "20240527180000.JVD", ra + trv::testing::se_record().str());
  unit(src, "RACE", "2024052818000.jvd", ra);
  // Two links that point at each other: following either one comes to no file. The link below them
  // leads to a name that does not exist and gets a reason of its own.
  fs::create_symlink(race / "20240529180000.jvd", race / "20240528180000.jvd");
  fs::create_symlink(race / "20240528180000.jvd", race / "20240529180000.jvd");
  fs::create_symlink(race / "gone", race / "20240530180000.jvd");
  fs::create_directories(race / "20240531180000.jvd");
  // Opening a FIFO for reading waits until somebody writes to it. The load has to look at the kind
  // of the entry before it opens it, or this test would hang.
  ASSERT_EQ(::mkfifo((race / "20240601180000.jvd").c_str(), 0600), 0);
  const std::string bad_name = "name is not a 14-digit stamp followed by .jvd";
  // The list is in order of file name: 2024052818000.jvd goes before 20240528180000.jvd because at
  // the first difference a dot sorts before a 0.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"20240527180000.JVD", bad_name},
      {"2024052818000.jvd", bad_name},
      {"20240528180000.jvd", "symbolic link loop"},
      {"20240529180000.jvd", "symbolic link loop"},
      {"20240530180000.jvd", "dangling symbolic link"},
      {"20240531180000.jvd", "not a regular file"},
      {"20240601180000.jvd", "not a regular file"},
  };
  for (const bool partitioned : {true, false}) {
    LoadOptions options;
    options.partitioned = partitioned;
    // Each way of loading gets a database of its own, so the second run starts from nothing as
    // well.
    const auto r = trv::jvlink::load_source(dir / (partitioned ? "p.db" : "d.db"), src, options);
    EXPECT_EQ(r.units, 1);
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto& f : r.skipped_files) skipped.emplace_back(fs::path(f.file).filename().string(), f.reason);
    EXPECT_EQ(skipped, expected);
    const auto listed = r.to_json()["skipped_files"];
    // A wrong size has to end the test here, since the lines below index into the list.
    ASSERT_EQ(listed.size(), expected.size());
    EXPECT_EQ(listed[0]["file"], (race / "20240527180000.JVD").string());
    EXPECT_EQ(listed[0]["reason"], bad_name);
  }
}

TEST(Loader, CutLastRecordIsDecodedAndListed) {
  const std::string ra = trv::testing::ra_record().str();
  const std::string se = trv::testing::se_record().str();
  const std::string hc = trv::testing::hc_record().str();
  struct Case {
    const char* name;
    std::string last;
    const char* type;
    const char* race_id;
  };
  // SE has 555 bytes, so the first two cuts leave 553 and 554, and the third has 300 + 2 = 302.
  // The race id ends at byte 27: after 20 bytes it cannot be read and stays empty. A workout has
  // no race, and from one byte the type is just that byte.
  const std::vector<Case> cases = {
      {"without CR LF", se.substr(0, se.size() - 2), "SE", "2024052605021211"},
      {"between CR and LF", se.substr(0, se.size() - 1), "SE", "2024052605021211"},
      {"short with CR LF", se.substr(0, 300) + "\r\n", "SE", "2024052605021211"},
      {"before its race id", se.substr(0, 20), "SE", ""},
      {"a workout", hc.substr(0, 40), "HC", ""},
      {"one byte", "S", "S", ""},
  };
  for (const Case& c : cases) {
    for (const bool partitioned : {true, false}) {
      trv::testing::TempDir dir;
      const fs::path src = dir / "src", db = dir / "x.db";
      unit(src, "RACE", "20240526180000.jvd", ra + se + c.last);
      // A second unit follows the cut one, which shows that a cut is accepted at the end of any
      // unit and does not stop the load. It also makes the count 2 + 1 + 1 = 4.
      unit(src, "RACE", "20240527180000.jvd", ra);
      LoadOptions options;
      options.partitioned = partitioned;
      const auto r = trv::jvlink::load_source(db, src, options);
      EXPECT_EQ(r.records, 4) << c.name;
      ASSERT_EQ(r.cut_records.size(), 1u) << c.name;
      const auto& cut = r.cut_records.front();
      EXPECT_EQ(cut.unit, (src / "stored" / "RACE" / "20240526180000.jvd").string());
      // Records are numbered from 1 within their unit: RA, SE, then the cut one.
      EXPECT_EQ(cut.record, 3);
      EXPECT_EQ(cut.type, c.type) << c.name;
      EXPECT_EQ(cut.race_id, c.race_id) << c.name;
      // The longer cuts repeat the horse and race of the whole SE record before them and fall on
      // its row; the shorter ones add none.
      EXPECT_EQ(count(db, "SELECT COUNT(*) FROM entries"), 1);
      const auto listed = r.to_json()["cut_records"];
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0]["race_id"], c.race_id);
    }
  }
}

// Windows read ahead go in one after another as the plain load of the same
// units would put them, whichever way the rows meet those already there
// (new races, a horse seen before, a correction of an earlier window's
// race); a window without units leaves the database as it is, and a unit
// that cannot be split stops its window with the earlier windows kept.
TEST(Loader, WindowsReadAheadGoInAsThePlainLoad) {
  using namespace trv::testing;
  const std::string old_race = "2023111205021211";
  auto old_ra = ra_record();
  old_ra.race_key(old_race);
  // The card of the earlier race, then its result in a later window.
  auto old_se = se_record();
  old_se.race_key(old_race).put(3, "2").put(335, "00");
  auto corrected = se_record();
  corrected.race_key(old_race);
  const std::string ra = ra_record().str();
  const std::string bare_cr = ra.substr(0, ra.size() - 2) + "\r" + se_record().str();
  // The windows meet without overlap, as `after` is exclusive and `until` inclusive: year(2024)
  // takes stamps above 20231231235959 up to and including 20241231235959.
  const auto year = [](int y) {
    LoadOptions o;
    o.after = std::to_string(y - 1) + "1231235959";
    o.until = std::to_string(y) + "1231235959";
    return o;
  };
  const std::vector<std::string> tables = {"races", "entries", "horses", "payouts", "votes_final", "race_refunds",
                                           "race_bet_status_hr", "race_bet_status_h1", "race_meta_hr", "race_meta_h1",
                                           "training_hanro", "training_wood"};
  for (const bool direct_first : {false, true}) {
    const std::string shown = direct_first ? "first window loaded directly" : "every window read ahead";
    TempDir dir;
    const fs::path src = dir / "src", good = dir / "good", db = dir / "x.db", oracle = dir / "oracle.db";
    // By year these are one unit for 2023, two for 2024 and one for 2025. The last one brings the
    // result for the race of the first, so a later window has to change a row that an earlier one
    // wrote.
    const std::vector<std::pair<std::string, std::string>> units = {
        {"20231112180000", old_ra.str() + old_se.str()},
        {"20240524160000", ra + se_record().str() + hc_record().str()},
        {"20240526180000", hr_record().str() + h1_record().str() + wc_record().str()},
        {"20250105120000", corrected.str()},
    };
    for (const auto& [stamp, bytes] : units) {
      unit(src, "RACE", stamp + ".jvd", bytes);
      unit(good, "RACE", stamp + ".jvd", bytes);
    }
    // The unit that cannot be split goes into `src` alone; `good` has to load to its end to give
    // the expected database.
    unit(src, "RACE", "20270101120000.jvd", bare_cr);
    trv::jvlink::load_source(oracle, good, [] {
      LoadOptions plain;
      plain.partitioned = false;
      return plain;
    }());

    {
      // The windows are handed over in order of time, and each `apply` puts in the next one. The
      // enclosing block ends the object's life before the checks on what is left beside the
      // database.
      trv::jvlink::LoadAhead ahead(db, src, {year(2023), year(2024), year(2025), year(2026), year(2027)}, {},
                                   direct_first);
      std::vector<std::int64_t> units_in;
      for (int w = 0; w < 4; ++w) {
        std::size_t calls = 0;
        // The callback runs once for each unit put in, so the window of 2026, which has no units,
        // must not call it.
        const auto r = ahead.apply([&](const auto&, std::size_t done, std::size_t total, std::int64_t) {
          ++calls;
          EXPECT_LE(done, total);
        });
        EXPECT_EQ(calls, static_cast<std::size_t>(r.units)) << shown;
        units_in.push_back(r.units);
      }
      EXPECT_EQ(units_in, (std::vector<std::int64_t>{1, 2, 1, 0})) << shown;
      EXPECT_EQ(row_differences(db, oracle, tables), std::vector<std::string>{}) << shown;
      // Four of the five windows are in; the one left is 2027 with the bad unit.
      EXPECT_EQ(ahead.windows_left(), 1u);
      try {
        ahead.apply();
        ADD_FAILURE() << shown << ": loaded";
      } catch (const trv::jvlink::LoadStopped& e) {
        // The count belongs to the window being applied: it is 0 although four units went in with
        // the windows before.
        EXPECT_EQ(e.units_loaded(), 0) << shown;
      }
    }
    EXPECT_EQ(count(db, "SELECT finish_pos FROM entries WHERE race_id = '" + old_race + "'"), 1) << shown;
    // The same comparison as before the stop, now after it and after the end of `ahead`: the
    // failed window must have changed nothing.
    EXPECT_EQ(row_differences(db, oracle, tables), std::vector<std::string>{}) << shown;
    sq::Connection con(db, sq::OpenMode::ReadOnly);
    // Checks the structure of the file itself, since damaged pages or indexes need not show up
    // when rows are compared.
    EXPECT_EQ(sq::query_scalar(con, "PRAGMA integrity_check"), sq::Value(std::string("ok")));
    // Nothing of the reading is left beside the database.
    for (const auto& f : fs::directory_iterator(dir.path()))
      EXPECT_EQ(f.path().filename().string().find("x.db."), std::string::npos) << f.path();
  }
}

// Only the read-ahead files of the one database go; its own files, its
// journal and another database's scratch stay.
TEST(Loader, LeftoversOfReadAheadAreRemoved) {
  trv::testing::TempDir dir;
  // The flag says whether the file has to go. A journal of a read-ahead file goes with it, while
  // x.db.other shows that sharing the start `x.db.` is not enough.
  const std::vector<std::pair<std::string, bool>> files = {
      {"x.db.ahead-RACE.0.0", true},  {"x.db.ahead-RACE-SLOP.1.2", true}, {"x.db.ahead-WOOD.0.1-journal", true},
      {"x.db", false},                {"x.db-wal", false},                {"y.db.ahead-RACE.0.0", false},
      {"x.db.other", false},
  };
  for (const auto& [name, gone] : files) std::ofstream(dir / name) << "x";
  trv::jvlink::remove_load_ahead_leftovers(dir / "x.db");
  for (const auto& [name, gone] : files) EXPECT_EQ(fs::exists(dir / name), !gone) << name;
  // A database whose folder does not exist is no error.
  trv::jvlink::remove_load_ahead_leftovers(dir / "none" / "x.db");
}

}  // namespace
