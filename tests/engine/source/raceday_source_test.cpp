// The race-day snapshot and the race-day entry source over an in-memory
// pre-day source: refusals of unusable snapshots, the overlays, the going
// code, the odds boards, and bet determination over the wrapped source.
#include "engine/source/raceday_source.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "engine/base/combos.hpp"
#include "engine/bets/bets.hpp"
#include "engine/catalog/column_meta.hpp"
#include "tests/engine/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {
namespace {

using namespace trv::engine::testing;
namespace fs = std::filesystem;
namespace tt = trv::testing;
using common::json;
using V = std::vector<Value>;

const std::string DAY = "2024-05-26";
const std::string R1 = "2024052605020811";  // turf, in the snapshot
const std::string R2 = "2024052605020812";  // dirt, in the snapshot
const std::string R3 = "2024052605020801";  // not in the snapshot
const std::string R4 = "2024052605020805";  // steeplechase, in the snapshot

Value null() { return sq::Null{}; }
Value text(const std::string& s) { return s; }
Value num(std::int64_t n) { return n; }

// The day's pre-day source in memory.
class FakeDaySource : public DayEntrySource {
 public:
  // Holds the card data behind the overrides below. Tests change it through inner.races.races
  // before or after wrapping, and compare against it to see that the race-day source leaves it
  // untouched.
  FakeEntrySource races;
  // Must match the snapshot's date; a test sets another day to provoke a refusal.
  std::string day = DAY;
  std::vector<std::string> ids, dates{DAY};

  std::optional<RaceRow> race_row(const std::string& id) override { return races.race_row(id); }
  bool in_population(const std::string& id) override { return races.in_population(id); }
  std::vector<HorseRow> entries(const std::string& id) override { return races.entries(id); }
  std::set<int> cancel_pre_umaban(const std::string& id) override { return races.cancel_pre_umaban(id); }
  std::set<int> refund_uma_set(const std::string& id) override { return races.refund_uma_set(id); }
  std::optional<std::int64_t> n_starters(const std::string& id) override { return races.n_starters(id); }
  bool selling(const std::string& id, int bt) override { return races.selling(id, bt); }
  const std::string& target_date() const override { return day; }
  const std::vector<std::string>& race_ids() const override { return ids; }
  const std::vector<std::string>& available_dates() const override { return dates; }
  std::map<int, std::string> horse_names(const std::string&) override { return {{1, "ハヤテ"}}; }
  // The value 3 is a marker: it must come out of the wrapping source's freshness next to the added
  // raceday part.
  json freshness() const override { return {{"target_date", day}, {"n_synth_hr", 3}}; }
};

// A race of the card as the master has it: going codes, weather, weights.
FakeRace card_race(std::int64_t track, const char* shiba, const char* dirt) {
  // The going code is chosen by a simple split at track 23, so the steeplechase (54) gets the dirt
  // code "1" here. That leaves the race-day source something to clear, as its rule gives such a
  // track no going code.
  FakeRace r;
  r.row = RaceRow{{"start_time", text("1510")},        {"henkomae_hasso_jikoku", null()},
                  {"tenko_code", text("1")},           {"track_code", num(track)},
                  {"shiba_babajotai_code", text(shiba)}, {"dirt_babajotai_code", text(dirt)},
                  {"baba_code", text(track < 23 ? shiba : dirt)}, {"date", text("2024-05-26")},
                  {"distance", num(1600)}};
  // Horse u weighs 460 + u on the card, so horse 2 has 462 and horse 4 has 464. A weight seen in a
  // test thus tells whether it came from the card or from the snapshot's 470 and 999.
  for (int u = 1; u <= 8; ++u) r.entries.push_back(horse(u, {{"horse_weight", num(460 + u)}}));
  return r;
}

void fill(FakeDaySource& s) {
  s.races.races[R1] = card_race(17, "1", "0");
  s.races.races[R2] = card_race(24, "0", "1");
  s.races.races[R3] = card_race(11, "2", "0");
  s.races.races[R4] = card_race(54, "1", "1");
  s.ids = {R3, R4, R1, R2};
}

// A pre-day source that counts its own end.
struct CountedDaySource : FakeDaySource {
  // Keeps a reference to the test's counter, so the counter must outlive the source; the
  // destructor adds one, which shows when ownership ends.
  explicit CountedDaySource(int& ends) : ends_(ends) { fill(*this); }
  ~CountedDaySource() override { ++ends_; }
  int& ends_;
};

jvlink::SnapshotContent content() {
  jvlink::SnapshotContent c;
  // The position of asof_time, index 2, is used by AFetchReplacesTheFileWhole, so new pairs belong
  // after it. The count "x" is no number and must come out as null in the freshness record.
  c.meta = {{"target_date", "20240526"}, {"schema_version", "1"},  {"asof_time", "202405261230"},
            {"fetched_at_local", "2024-05-26 12:31:05"}, {"n_races", "3"}, {"n_entries", "2"},
            {"n_weights", "3"}, {"n_odds", "x"}};
  // Turf race: weather null (kept), a new start time and going; dirt going 3.
  c.races = {V{text(R1), text("1520"), text("1510"), null(), text("2"), text("0"), num(17)},
             V{text(R2), null(), null(), text("2"), text("0"), text("3"), num(99)},
             V{text(R4), null(), null(), null(), text("2"), text("2"), num(54)}};
  // Horse 3 scratched before the sale, horse 5 excluded after it.
  c.entries = {V{text(R1), num(3), num(1)}, V{text(R1), num(5), text("3")}};
  // One row per kind of weight status: a measured one that replaces the card's weight, an
  // unmeasured one without a value, and a cancelled one whose 999 must not be taken over although
  // it is there.
  c.weights = {V{text(R1), text("05261130"), num(1), null(), num(470), text("ok"), text("+"), num(4), text("ok")},
               V{text(R1), text("05261130"), num(2), null(), null(), text("unmeasured"), null(), null(), text("none")},
               V{text(R1), text("05261130"), num(4), null(), num(999), text("cancel"), null(), null(), text("none")}};
  // The rows differ in what makes them usable: a normal price, a price of 0, a cancelled horse
  // without a price, a price without a status, another bet type, and type 7, which the provider
  // does not read.
  c.odds = {V{text(R1), num(1), text("01"), num(35), text("ok"), num(1)},
            V{text(R1), num(1), text("02"), num(0), text("ok"), num(2)},
            V{text(R1), num(1), text("03"), null(), text("cancel_pre"), null()},
            V{text(R1), num(1), text("04"), num(120), null(), num(4)},
            V{text(R1), num(2), text("01"), num(11), text("ok"), null()},
            V{text(R1), num(7), text("010203"), num(500), text("ok"), null()}};
  return c;
}

class RaceDaySource : public ::testing::Test {
 protected:
  // Writes to the path the library derives from the day, and replaces what is there, so a test can
  // call it repeatedly to change the snapshot.
  fs::path write(const jvlink::SnapshotContent& c = content()) {
    const fs::path p = jvlink::snapshot_path_for(dir_.path(), DAY);
    jvlink::write_snapshot(p, c);
    return p;
  }
  // The identifier a source over the snapshot at `p` is refused with.
  std::string refusal(const fs::path& p) {
    // Identifier and detail come back as one string, so a single comparison checks both, and
    // "accepted" stands for no refusal. An exception of another type is not caught and fails the
    // test.
    FakeDaySource inner;
    fill(inner);
    try {
      RaceDayEntrySource s(p, inner);
    } catch (const RacedaySourceError& e) {
      return e.identifier() + " " + e.detail();
    }
    return "accepted";
  }
  // GoogleTest builds a new fixture for each test, so no snapshot carries over from one to the
  // next.
  tt::TempDir dir_;
};

TEST(RaceDayDates, BothFormsAndTheSnapshotPath) {
  EXPECT_EQ(jvlink::ymd_of("2024-05-26"), "20240526");
  EXPECT_EQ(jvlink::ymd_of("20240526"), "20240526");
  EXPECT_EQ(jvlink::iso_of("20240526"), "2024-05-26");
  // Wrong separators, a day that does not exist (February 2024 has 29), a two-digit year and an
  // empty text. The message must quote the input as given.
  for (const char* bad : {"2024/05/26", "2024-02-30", "24-05-26", ""}) {
    try {
      jvlink::iso_of(bad);
      ADD_FAILURE() << bad;
    } catch (const common::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "対象日が YYYY-MM-DD／YYYYMMDD ではありません: '" + std::string(bad) + "'");
    }
  }
  EXPECT_EQ(jvlink::snapshot_path_for("/d", "2024-05-26"), fs::path("/d/raceday/20240526.sqlite"));
}

TEST(RaceDayGoing, TheRuleOfTheRaceView) {
  // The track picks which of the two going codes is read, and the table probes the edges: 22 still
  // reads turf, 23 and 29 read dirt, 54 reads neither. A going of "0" gives no code, and the other
  // surface is not used in its place. Numbers and numeric text are both accepted.
  struct Case {
    Value track, shiba, dirt;
    std::optional<std::string> want;
  } cases[] = {
      {num(17), text("2"), text("0"), "2"},      {num(24), text("0"), text("3"), "3"},
      {text("22"), text("4"), null(), "4"},      {num(23), text("1"), null(), std::nullopt},
      {num(54), text("1"), text("1"), std::nullopt}, {num(17), text("0"), text("1"), std::nullopt},
      {text("x"), text("1"), text("1"), std::nullopt}, {null(), text("1"), text("1"), std::nullopt},
      {num(29), num(0), num(2), "2"},
  };
  for (const Case& c : cases) EXPECT_EQ(jvlink::baba_code_of(c.track, c.shiba, c.dirt), c.want);
}

TEST_F(RaceDaySource, UnusableSnapshotsAreRefusedWithTheirIdentifier) {
  const fs::path missing = dir_.path() / "raceday" / "20240526.sqlite";
  EXPECT_EQ(refusal(missing), "RD_SNAPSHOT_MISSING 当日情報がありません: " + missing.string());
  // Swaps just the meta pairs and keeps the races, entries, weights and odds usable, so a refusal
  // can come from nothing but the meta data.
  const auto with_meta = [&](std::vector<std::pair<std::string, std::string>> meta) {
    jvlink::SnapshotContent c = content();
    c.meta = std::move(meta);
    return write(c);
  };
  EXPECT_EQ(refusal(with_meta({{"schema_version", "1"}})), "RD_DATE_MISMATCH 当日情報に対象日が入っていません");
  // The message shows the snapshot's date as it was written and the date of the inner source
  // beside it.
  EXPECT_EQ(refusal(with_meta({{"target_date", "2024-05-25"}, {"schema_version", "1"}})),
            "RD_DATE_MISMATCH 当日情報の対象日が違います（写し 2024-05-25 / 画面 2024-05-26）");
  EXPECT_EQ(refusal(with_meta({{"target_date", "2024-05-26"}, {"schema_version", "2"}})),
            "RD_SCHEMA 当日情報の形式が古い版です（'2'）");
  // A version that is absent is reported as an empty one, under the same identifier as a wrong
  // one.
  EXPECT_EQ(refusal(with_meta({{"target_date", "2024-05-26"}})), "RD_SCHEMA 当日情報の形式が古い版です（''）");
  // Eight digits name the same day as its ISO form.
  EXPECT_EQ(refusal(with_meta({{"target_date", "20240526"}, {"schema_version", "1"}})), "accepted");
  // Not a database, a torn file, no meta table.
  const fs::path p = missing;
  // The folder exists by now, because the earlier cases wrote snapshots into it.
  std::ofstream(p, std::ios::trunc) << "not a database at all, just text";
  // rfind with position 0 tests for a prefix; the rest of the text comes from SQLite and is left
  // open.
  EXPECT_EQ(refusal(p).rfind("RD_SNAPSHOT_OPEN 当日情報を開けません: " + p.string() + "（SqliteError: ", 0), 0u)
      << refusal(p);
  write();
  const std::string whole = common::read_file(p);
  // Half of a real snapshot still starts with a valid SQLite header, so this reaches a later stage
  // of opening than the plain text above.
  std::ofstream(p, std::ios::trunc | std::ios::binary) << whole.substr(0, whole.size() / 2);
  EXPECT_EQ(refusal(p).rfind("RD_SNAPSHOT_OPEN", 0), 0u) << refusal(p);
  // The torn file must go first, or SQLite would open it instead of creating a new database.
  fs::remove(p);
  {
    sq::Connection conn(p, sq::OpenMode::ReadWriteCreate);
    conn.exec("CREATE TABLE races (race_id TEXT)");
  }
  EXPECT_EQ(refusal(p).rfind("RD_SNAPSHOT_OPEN", 0), 0u);
}

TEST_F(RaceDaySource, RaceRowsTakeTheAnnouncedValues) {
  const fs::path p = write();
  FakeDaySource inner;
  fill(inner);
  RaceDayEntrySource s(p, inner);
  EXPECT_EQ(s.asof_time(), "202405261230");
  // Turf: start time and going replaced, null weather keeps the card's.
  RaceRow r1 = *s.race_row(R1);
  EXPECT_EQ(r1.at("start_time"), text("1520"));
  EXPECT_EQ(r1.at("henkomae_hasso_jikoku"), text("1510"));
  EXPECT_EQ(r1.at("tenko_code"), text("1"));
  EXPECT_EQ(r1.at("baba_code"), text("2"));
  EXPECT_EQ(r1.at("track_code"), num(17));
  // The overlay replaces values of existing columns and adds none, so code that reads card rows
  // finds the same set of names.
  EXPECT_EQ(r1.size(), inner.race_row(R1)->size());
  // Dirt going 3; the snapshot's track code is not taken.
  EXPECT_EQ(s.race_row(R2)->at("baba_code"), text("3"));
  EXPECT_EQ(s.race_row(R2)->at("track_code"), num(24));
  EXPECT_EQ(s.race_row(R2)->at("tenko_code"), text("2"));
  // Steeplechase: no going code. A race the snapshot lacks is the card's.
  EXPECT_EQ(s.race_row(R4)->at("baba_code"), null());
  // Compares the complete row, so a race absent from the snapshot may not differ in even one
  // column.
  EXPECT_EQ(*s.race_row(R3), *inner.race_row(R3));
  // The rest passes through.
  EXPECT_EQ(s.race_ids(), inner.ids);
  EXPECT_EQ(s.horse_names(R1).at(1), "ハヤテ");
  EXPECT_EQ(s.target_date(), DAY);
  const json f = s.freshness();
  EXPECT_EQ(f["n_synth_hr"], 3);
  EXPECT_EQ(f["raceday"], (json{{"fetched_at", "2024-05-26 12:31:05"}, {"asof_time", "202405261230"},
                                {"target_date", DAY}, {"n_races", 3}, {"n_entries", 2}, {"n_weights", 3},
                                {"n_odds", nullptr}, {"path", p.string()}}));
}

TEST_F(RaceDaySource, EntriesTakeScratchingsAndWeights) {
  const fs::path p = write();
  FakeDaySource inner;
  fill(inner);
  // Horse 8 is refunded; a horse number that is no integer stays as it is.
  inner.races.races[R1].refunds = {8};
  inner.races.races[R1].entries[7].values["ijo_kubun"] = num(1);
  inner.races.races[R1].entries.push_back(horse(9, {{"horse_weight", num(500)}}));
  // A text horse number cannot be matched with the snapshot's rows. The entry must neither be
  // dropped nor raise an error, hence nine entries are expected.
  inner.races.races[R1].entries.back().values["umaban"] = text("x");
  RaceDayEntrySource s(p, inner);
  const std::vector<HorseRow> e = s.entries(R1);
  ASSERT_EQ(e.size(), 9u);
  EXPECT_EQ(e[0].values.at("horse_weight"), num(470));  // ok
  EXPECT_EQ(e[1].values.at("horse_weight"), num(462));  // unmeasured: the card's
  EXPECT_EQ(e[3].values.at("horse_weight"), num(464));  // cancel: the card's
  EXPECT_EQ(e[2].values.at("ijo_kubun"), num(1));
  // The snapshot holds this code as the text "3" and the overlay turns it into an integer, the
  // type the card's entries use.
  EXPECT_EQ(e[4].values.at("ijo_kubun"), num(3));
  EXPECT_EQ(e[8].values, inner.entries(R1)[8].values);
  EXPECT_EQ(s.cancel_pre_umaban(R1), (std::set<int>{3, 5}));
  // The scratchings live in the wrapper; the inner source still knows none.
  EXPECT_EQ(inner.cancel_pre_umaban(R1), std::set<int>{});
  EXPECT_EQ(s.entries(R3)[0].values, inner.entries(R3)[0].values);
}

// Runs a small rule through the real bet determination to see that it uses the overlaid entries.
// All eight weights fall in the band from 400 to 600, so the horses tie at one point and all rank
// within the top eight; what removes horses 3 and 5 is their scratching.
TEST_F(RaceDaySource, BetDeterminationAgreesWithTheOverlaidEntries) {
  const fs::path p = write();
  FakeDaySource inner;
  fill(inner);
  RaceDayEntrySource s(p, inner);
  const ColumnMeta meta = load();
  const json rule = common::parse_json(R"({"rule_format": 1, "elements": {
    "race_cond": {"op": "and", "items": []}, "filter": {"op": "and", "items": []},
    "score": {"tables": [{"col": "horse_weight", "else_points": 0, "bands": [{"lo": 400, "hi": 600, "points": 1}]}],
      "threshold": null},
    "rank": {"form": "top_n", "n_top": 8, "key": {"kind": "score"}},
    "construction": {"bet_type": "tansho", "construction": "point", "U": 8},
    "allocation": {"mode": "equal", "B": 600}}})");
  SnapshotOddsProvider odds(p, s.asof_time());
  const BetsResult r = bets_for_race(compile_rule(rule, {}, &meta), R1, s, odds, meta);
  std::vector<std::string> combos;
  for (const auto& b : r.bets) combos.push_back(b.combo);
  // Of these six horses just number 01 has a usable price on the board, so the selection does not
  // depend on odds being present.
  EXPECT_EQ(combos, (std::vector<std::string>{"01", "02", "04", "06", "07", "08"}));
  EXPECT_EQ(r.ledger.cancel_pre_removed, 2);
}

TEST_F(RaceDaySource, OddsBoards) {
  const fs::path p = write();
  SnapshotOddsProvider odds(p, "202405261230");
  const OddsBoard win = odds.race_board(R1, 1);
  EXPECT_EQ(win.provenance(), "raceday");
  EXPECT_EQ(win.asof_time(), "202405261230");
  EXPECT_EQ(win.value_kind(), "point");
  // Of the four win rows two become cells: 02 has a price of 0 and 04 has no status. The cancelled
  // 03 stays, without a price, so that it can be told from a horse with no row.
  EXPECT_EQ(win.cells(), (OddsCells{{"01", {35, "ok"}}, {"03", {std::nullopt, "cancel_pre"}}}));
  // The rows for 02 and 04 carry ranks 2 and 4, but a row that gives no cell gives no popularity
  // either.
  EXPECT_EQ(win.ninki(), (Popularity{{"01", 1}}));
  EXPECT_EQ(win.get("02"), (OddsCell{std::nullopt, "none"}));  // ok with 0: no cell
  const OddsBoard place = odds.race_board(R1, 2);
  EXPECT_EQ(place.value_kind(), "range_low");
  EXPECT_EQ(place.cells().size(), 1u);
  EXPECT_TRUE(odds.race_board(R1, 7).empty());  // trio is not read
  EXPECT_TRUE(odds.race_board(R3, 1).empty());
  odds.close();
  // Over a connection of the caller's, which close() leaves open.
  sq::Connection conn = jvlink::open_snapshot(p);
  SnapshotOddsProvider given(conn, "");
  // An empty time is reported as absent rather than as an empty text.
  EXPECT_FALSE(given.race_board(R1, 1).asof_time());
  given.close();
  EXPECT_TRUE(conn.is_open());
}

TEST_F(RaceDaySource, ClosingKeepsTheInnerSourceForTheNextApplication) {
  const fs::path p = write();
  FakeDaySource inner;
  fill(inner);
  {
    RaceDayEntrySource first(p, inner);
    // Gives up the first snapshot while the inner source, passed by reference, stays usable for a
    // second wrapper. Calling close() on a wrapper like that leaves the inner source alone too, as
    // the check after the block shows.
    first.close_snapshot();
    RaceDayEntrySource second(p, inner);
    EXPECT_EQ(second.cancel_pre_umaban(R1), (std::set<int>{3, 5}));
    second.close();
  }
  EXPECT_EQ(inner.race_row(R1)->at("start_time"), text("1510"));
  // A source of its own goes with close(), and with a refusal.
  int ends = 0;
  RaceDayEntrySource s(p, std::make_unique<CountedDaySource>(ends));
  s.close();
  // Checked while s is still in scope, so it is close() that ended the owned source and not the
  // wrapper's destructor.
  EXPECT_EQ(ends, 1);
  auto refused = std::make_unique<CountedDaySource>(ends);
  // The snapshot is for the 26th, so the constructor throws. The source was already moved into it
  // and must be destroyed on that path as well, which brings the counter to 2.
  refused->day = "2024-05-25";
  EXPECT_THROW(RaceDayEntrySource(p, std::move(refused)), RacedaySourceError);
  EXPECT_EQ(ends, 2);
}

TEST_F(RaceDaySource, AFetchReplacesTheFileWhole) {
  const fs::path p = write();
  // Opened before the second write, so this connection holds the old file while a new one takes
  // its place under the same name.
  sq::Connection reader = jvlink::open_snapshot(p);
  jvlink::SnapshotContent c = content();
  c.meta[2].second = "202405261400";
  write(c);
  // The reader that had the old file keeps reading it; a new one sees the new.
  EXPECT_EQ(jvlink::read_meta(reader).at("asof_time"), "202405261230");
  sq::Connection fresh = jvlink::open_snapshot(p);
  EXPECT_EQ(jvlink::read_meta(fresh).at("asof_time"), "202405261400");
  // The folder must contain the snapshot and nothing else: a working file left by the write would
  // show up here.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"20240526.sqlite"});
}

}  // namespace
}  // namespace trv::engine
