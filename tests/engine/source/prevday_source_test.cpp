// The pre-day entry source and the master's race-day questions: previous-race
// values equal to those a settled day gets, the card checks, the
// generation check and the days operate mode opens on.
#include "engine/source/prevday_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/sqlite.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/prev_resolution.hpp"
#include "tests/support/race_db.hpp"

namespace trv::engine {
namespace {

using testing::RaceDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sq = trv::common::sqlite;
namespace fs = std::filesystem;

sq::Value T(const std::string& s) { return s; }
sq::Value I(std::int64_t v) { return v; }

// The race ids below must begin with this date, since the source refuses a card whose id and date
// disagree.
const std::string DAY = "2024-03-16";
const std::string R1 = "2024031606010101";
const std::string R2 = "2024031606010102";
const std::string LOCAL = "2024031630010101";  // course 30: local racing

// Two past days with results, then a target day whose cards are in and
// whose results are not (unless `settled`).
void world(RaceDb& db, bool settled = false) {
  // Horses 1 to 6 ran on 2 March and horses 1 to 4 again on 9 March, so on the target day the
  // previous race lies 7 days back for the first four and 14 days back for the other two. The
  // runners of R2 have no earlier race at all, which covers the missing case.
  db.race("2024030206010101");
  db.race("2024030906010101", {{"distance", I(1800)}});
  for (int h = 1; h <= 6; ++h) {
    const std::string horse = "20191000" + std::string(h < 10 ? "0" : "") + std::to_string(h);
    // The finishing order is reversed between the two past races: horse 1 is sixth and then first.
    // A previous race taken from the wrong day therefore shows in the position.
    db.entry("2024030206010101", horse, h, {{"finish_pos", I(7 - h)}});
    if (h <= 4) db.entry("2024030906010101", horse, h, {{"finish_pos", I(h)}});
    // Position and popularity stay 0 even when settled is true, so the two worlds differ in the
    // result rows of the target day and not in the entries, which lets the tests compare entry
    // values directly.
    db.entry(R1, horse, h, {{"finish_pos", I(0)}, {"popularity", I(0)}});
    db.put("horses", {{"horse_id", T(horse)}, {"name", T("ウマ" + std::to_string(h))}});
  }
  db.race(R1, {{"start_time", T("1010")}}, settled);
  db.race(R2, {}, settled);
  // Gives the ids 2019100017 to 2019100021 the horse numbers 1 to 5.
  for (int h = 7; h <= 11; ++h) db.entry(R2, "20191000" + std::to_string(h + 10), h - 6);
  // This scratched horse 7 and horse 6 of R2 in the next line carry different codes on purpose:
  // before the sale, code 1 counts as cancelled and code 2 does not. Neither has a row in horses.
  db.entry(R1, "2019100099", 7, {{"ijo_kubun", I(1)}});
  db.entry(R2, "2019100098", 6, {{"ijo_kubun", I(2)}});
  db.workout("training_hanro", "2019100001", "2024-03-13", "0700", "124");
}

// The previous-race rows of the day's horses, pre-day and as a settled day.
TEST(PrevDayEntrySource, PreviousRacesEqualThoseOfTheSettledDay) {
  // The same cards are read twice: by the pre-day source from a master without the day's results,
  // and by the back-test's source from one that has them. Equal rows mean that a rule judged on
  // past days sees the same inputs when it is used before the races.
  RaceDb pre, settled;
  world(pre);
  world(settled, true);
  PrevDayEntrySource src(pre.path(), DAY, std::string("2024-03-15"));
  auto conn = settled.open_views();
  // The build writes a temporary table, which in SQLite exists just on the connection that made
  // it, so the oracle has to be given this same connection, after the build.
  build_prev_resolution(conn);
  BacktestEntrySource oracle(conn);
  for (const std::string& race : {R1, R2}) {
    const auto got = src.entries(race);
    const auto want = oracle.entries(race);
    ASSERT_EQ(got.size(), want.size()) << race;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].values, want[i].values) << race << " #" << i;
      // Stops before the dereference in the next line if the previous-race row is absent.
      ASSERT_TRUE(got[i].prev) << race << " #" << i;
      EXPECT_EQ(*got[i].prev, *want[i].prev) << race << " #" << i;
      EXPECT_EQ(got[i].training, want[i].training) << race << " #" << i;
    }
    EXPECT_EQ(src.race_row(race), oracle.race_row(race));
  }
  const PrevdayFreshness& f = src.freshness_record();
  EXPECT_THAT(f.card_race_ids, ElementsAre(R1, R2));
  // Counts the races of the day that have no result rows of their own: R1 and R2 here, one local
  // race in SettledDayKeepsItsResults.
  EXPECT_EQ(f.n_synth_hr, 2);
  EXPECT_FALSE(f.confirmed_target);
  EXPECT_EQ(f.coverage.confirmed_last_date, "2024-03-09");
  // From 9 March, the last day with results, to the target day of 16 March; counted from the 15
  // March passed above it would be 6.
  EXPECT_EQ(f.staleness.stale_days, 7);
}

// Asks a source the questions the back-test would ask, on a day with no results: the number of
// starters is unknown, nothing is refunded, and the sale counts as open.
TEST(PrevDayEntrySource, AnswersOfAnUnrunDay) {
  RaceDb db;
  world(db);
  db.race("2024031606010103", {}, false);
  db.entry("2024031606010103", "2019100050", 0);  // a card not numbered yet
  PrevDayEntrySource src(db.path(), DAY);
  EXPECT_TRUE(src.in_population(R1));
  EXPECT_EQ(src.n_starters(R1), std::nullopt);
  EXPECT_TRUE(src.selling(R1, 9));
  EXPECT_TRUE(src.refund_uma_set(R1).empty());
  EXPECT_THAT(src.cancel_pre_umaban(R1), ElementsAre(7));
  EXPECT_TRUE(src.cancel_pre_umaban(R2).empty());  // ijo_kubun 2 is not scratched before the sale
  const auto names = src.horse_names(R1);
  // The card has seven entries, but the scratched horse 7 has no row in horses and is left out of
  // the names.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(names.at(1), "ウマ1");
  // For a race of another day race_row answers with nothing, whereas entries refuses the same race
  // with PD_RACE_UNKNOWN, as the cases below show.
  EXPECT_FALSE(src.race_row("2024030906010101"));  // another day
  struct Case {
    std::string race, identifier;
  } cases[] = {{"2024030906010101", "PD_RACE_UNKNOWN"}, {"2024031606010103", "PD_CARD_NOT_READY"}};
  for (const Case& c : cases) {
    try {
      src.entries(c.race);
      ADD_FAILURE() << c.race;
    } catch (const PrevdayEntryError& e) {
      EXPECT_EQ(e.identifier(), c.identifier);
    }
  }
  try {
    // The refusal's detail must name the race and bet type, so that a caller who asks for odds
    // before race day can tell which request was wrong.
    RefusingOddsProvider().race_board(R1, 1);
    ADD_FAILURE();
  } catch (const PrevdayEntryError& e) {
    EXPECT_EQ(e.identifier(), "PD_ODDS_REFUSED");
    EXPECT_THAT(e.detail(), HasSubstr(R1 + " / bet_type=1"));
  }
}

TEST(PrevDayEntrySource, SettledDayKeepsItsResults) {
  RaceDb db;
  world(db, true);
  db.race(LOCAL, {}, false);
  db.entry(LOCAL, "2019100070", 1);
  PrevDayEntrySource src(db.path(), DAY);
  EXPECT_EQ(src.freshness_record().n_synth_hr, 1);  // the local race only
  // The race without results is at course 30, so it enters the total and not the JRA count, and it
  // does not keep the day from being confirmed.
  EXPECT_EQ(src.freshness_record().n_synth_hr_jra, 0);
  EXPECT_TRUE(src.freshness_record().confirmed_target);
}

// On a settled day the refunds are in the master: a horse scratched after
// the sale (7) is refunded and stays among the horses on sale, one scratched
// before it (8) is cancelled, as the back-test's source answers.
TEST(PrevDayEntrySource, SettledDayRefundsAsTheBacktestReadsThem) {
  RaceDb db;
  world(db, true);
  // Horses 7 and 8 now carry the same code 1, so the entry alone cannot tell them apart; the
  // refund row and the odds status decide. In AnswersOfAnUnrunDay, without refunds, horse 7 is the
  // cancelled one.
  db.entry(R1, "2019100097", 8, {{"ijo_kubun", I(1)}});
  db.put("race_refunds", {{"race_id", T(R1)}, {"refund_kind", T("uma")}, {"number", I(7)}, {"rectype", T("HR")}});
  // A refund of kind waku with number 4 must not put horse 4 into the set of refunded horses.
  db.put("race_refunds", {{"race_id", T(R1)}, {"refund_kind", T("waku")}, {"number", I(4)}, {"rectype", T("HR")}});
  db.odds(R1, 1, "07", sq::Null{}, "cancel_post");
  db.odds(R1, 1, "08", sq::Null{}, "cancel_pre");
  PrevDayEntrySource src(db.path(), DAY);
  auto conn = db.open_views();
  build_prev_resolution(conn);
  BacktestEntrySource oracle(conn);
  EXPECT_THAT(src.refund_uma_set(R1), ElementsAre(7));
  EXPECT_THAT(src.cancel_pre_umaban(R1), ElementsAre(8));
  for (const std::string& race : {R1, R2}) {
    EXPECT_EQ(src.refund_uma_set(race), oracle.refund_uma_set(race)) << race;
    EXPECT_EQ(src.cancel_pre_umaban(race), oracle.cancel_pre_umaban(race)) << race;
  }
}

// Each case changes the valid world in one way and expects the constructor itself to refuse,
// before any race is asked for. The optional dates replace the list read from the master: with it
// a day can pass the date check and still be refused for having no races.
TEST(PrevDayEntrySource, RefusesCardsItCannotServe) {
  struct Case {
    const char* name;
    std::function<void(RaceDb&)> change;
    std::string date;
    std::optional<std::vector<std::string>> dates;
    std::string identifier;
  } cases[] = {
      {"no target day", [](RaceDb&) {}, "", std::nullopt, "PD_DATE_AMBIGUOUS"},
      {"a day not carded", [](RaceDb& db) { db.put("races", {{"race_id", T("2024031700000001")}, {"date", T("2024-03-17")}}); },
       "2024-03-17", std::nullopt, "PD_DATE_NOT_IN_DB"},
      {"a given day without races", [](RaceDb&) {}, "2024-03-23", std::vector<std::string>{"2024-03-23", DAY},
       "PD_NO_CARD"},
      {"race id of another date", [](RaceDb& db) { db.race("2024031506010109", {{"date", T(DAY)}}, false); }, DAY,
       std::nullopt, "PD_RACE_ID_DATE_MISMATCH"},
      {"one horse twice", [](RaceDb& db) { db.entry(R2, "2019100001", 9); }, DAY, std::nullopt, "PD_HORSE_DUP"},
      {"age with a letter", [](RaceDb& db) { db.entry(R2, "2019100040", 8, {{"barei", T("0a")}}); }, DAY, std::nullopt,
       "PD_CARD_INVALID"},
      {"age blank", [](RaceDb& db) { db.entry(R2, "2019100040", 8, {{"barei", T("  ")}}); }, DAY, std::nullopt,
       "PD_CARD_INVALID"},
      {"race column null", [](RaceDb& db) { db.race(R2, {{"distance", sq::Null{}}}, false); }, DAY, std::nullopt,
       "PD_CARD_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaceDb db;
    world(db);
    // The change has to come before the source is built, because the checks run in its
    // constructor.
    c.change(db);
    try {
      PrevDayEntrySource src(db.path(), c.date, std::nullopt, c.dates);
      ADD_FAILURE() << "built";
    } catch (const PrevdayEntryError& e) {
      EXPECT_EQ(e.identifier(), c.identifier) << e.message();
    }
  }
  // What the card may hold: sentinel horses twice, an entry not numbered yet.
  RaceDb db;
  world(db);
  db.entry(R2, std::string(HORSE_ID_SENTINEL), 8);
  // An unnumbered entry beside numbered ones does not stop construction. A race whose single entry
  // has number 0 is refused later, by entries, with PD_CARD_NOT_READY.
  db.entry(R2, "2019100041", 0, {{"finish_pos", I(0)}});
  EXPECT_NO_THROW(PrevDayEntrySource(db.path(), DAY));
}

TEST(PrevDayEntrySource, RefusesAMasterThatIsNone) {
  trv::testing::TempDir dir;
  try {
    PrevDayEntrySource(dir / "absent.db", DAY);
    ADD_FAILURE();
  } catch (const PrevdayEntryError& e) {
    EXPECT_EQ(e.identifier(), "PD_DB_MISSING");
  }
  {
    // The inner scope closes this writing connection before the source opens the file. With races
    // present, the detail must list the two other tables and not that one.
    sq::Connection c(dir / "other.db", sq::OpenMode::ReadWriteCreate);
    c.exec("CREATE TABLE races (race_id TEXT)");
  }
  try {
    PrevDayEntrySource(dir / "other.db", DAY);
    ADD_FAILURE();
  } catch (const PrevdayEntryError& e) {
    EXPECT_EQ(e.identifier(), "PD_TABLE_MISSING");
    EXPECT_THAT(e.detail(), HasSubstr("['entries', 'race_meta_hr']"));
  }
}

// The fetch programs publish a new master by moving a file into place: the
// data version cannot see that, the file status can.
TEST(PrevDayEntrySource, ReplacedMasterIsRefused) {
  RaceDb db;
  world(db);
  PrevDayEntrySource src(db.path(), DAY);
  // A first successful read shows that the refusal below comes from the replacement and not from
  // the database itself.
  ASSERT_TRUE(src.race_row(R1));
  // The copy lies beside the master, so the rename stays within one file system and swaps the file
  // in a single step.
  const fs::path copy = db.path().string() + ".new";
  fs::copy_file(db.path(), copy);
  // The contents are identical, so the file status is all that can differ; three seconds keep the
  // times apart even on a file system with coarse time stamps.
  fs::last_write_time(copy, fs::last_write_time(db.path()) + std::chrono::seconds(3));
  fs::rename(copy, db.path());
  try {
    src.race_row(R1);
    ADD_FAILURE();
  } catch (const PrevdayEntryError& e) {
    EXPECT_EQ(e.identifier(), "PD_GENERATION_CHANGED");
    EXPECT_THAT(e.detail(), HasSubstr("st_mtime_ns"));
  }
  EXPECT_THROW(src.entries(R1), PrevdayEntryError);
  // Closing twice is allowed, also after a refusal.
  src.close();
  src.close();
}

TEST(MasterDays, ReadyAndConfirmedDays) {
  RaceDb db;
  world(db);
  // Saturday settled, Sunday numbered, the next Saturday only named.
  db.race("2024031706010101", {}, false);
  db.entry("2024031706010101", "2019100080", 1);
  db.race("2024032306010101", {}, false);
  // Horse number 0 means the card is drawn up without numbers, so the day is listed among the
  // carded dates and is not ready.
  db.entry("2024032306010101", "2019100081", 0);
  db.race(LOCAL, {}, false);
  db.entry(LOCAL, "2019100082", 1);
  auto conn = open_master_ro(db.path());
  const auto dates = carded_dates(conn);
  // Newest first. The local race falls on a day already in the list and adds no date of its own.
  EXPECT_THAT(dates, ElementsAre("2024-03-23", "2024-03-17", DAY, "2024-03-09", "2024-03-02"));
  EXPECT_TRUE(day_is_ready(conn, DAY));
  EXPECT_FALSE(day_is_ready(conn, "2024-03-23"));
  EXPECT_FALSE(day_is_confirmed(conn, DAY));
  EXPECT_TRUE(day_is_confirmed(conn, "2024-03-09"));
  // On 20 March the card of the 23rd lies ahead but is not numbered, so the answer goes back to
  // the 17th. On 1 March it is the 16th and not the 2nd or 9th, which are already settled.
  struct Case {
    std::string today, want;
  } cases[] = {{"2024-03-16", DAY}, {"2024-03-17", "2024-03-17"}, {"2024-03-20", "2024-03-17"}, {"2024-03-01", DAY}};
  for (const Case& c : cases) EXPECT_EQ(ready_target_date(conn, dates, c.today), c.want) << c.today;
  EXPECT_EQ(next_card_date(dates, DAY), "2024-03-17");
  // With no card on or after the day given, the default is the newest card, while reference_date
  // in the next line keeps the day itself.
  EXPECT_EQ(default_target_date(dates, "2024-04-01"), "2024-03-23");
  EXPECT_EQ(reference_date(dates, "2024-04-01"), "2024-04-01");
  const MasterStaleness s = master_staleness(conn, "2024-03-17", std::nullopt, unconfirmed_bound("2024-03-17"));
  EXPECT_EQ(s.stale_days, 8);
  EXPECT_TRUE(s.unconfirmed_dates.empty());  // Saturday's cards cannot be previous races of Sunday
  const MasterStaleness later = master_staleness(conn, "2024-03-24", std::nullopt, unconfirmed_bound("2024-03-24"));
  // The 16th and 17th count and the 23rd does not, being the day before the target like the
  // Saturday above. The races are R1, R2 and the one of the 17th.
  ASSERT_EQ(later.unconfirmed_dates.size(), 2u);
  EXPECT_EQ(later.unconfirmed_races, 3);  // the local race is no JRA card
}

}  // namespace
}  // namespace trv::engine
