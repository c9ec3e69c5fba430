// Time-series odds: look-back and staleness, the latest observation, year
// synthesis, bet types and anchors, and archived records of both eras.
#include "engine/odds/ts_odds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "common/sqlite.hpp"
#include "jvlink/decoder.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {
namespace {

namespace sq = trv::common::sqlite;
using ::testing::HasSubstr;

// Dropping the four characters in the middle (0304) gives the shorter key: the first ten,
// 2024060105, followed by the race number 11.
const std::string RACE = "2024060105030411";  // 12-character key: 202406010511

// A time-series archive as the outside recorder writes it.
class Archive {
 public:
  // dir_ is declared before conn_, so the directory exists when the database is opened, and conn_
  // is closed before dir_ is destroyed. Keep the members in that order.
  Archive() : conn_(dir_ / "odds_ts.sqlite", sq::OpenMode::ReadWriteCreate) {
    // raw_records has no unique key besides id, so a test can store several rows for one race and
    // moment and see which one is picked. happyo_mdhm carries month, day, hour and minute but no
    // year.
    conn_.exec(
        "CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, fetched_at_utc TEXT);"
        "CREATE TABLE raw_records (id INTEGER PRIMARY KEY, dataspec TEXT, key16 TEXT, data_kubun TEXT,"
        " happyo_mdhm TEXT, seq INTEGER, raw BLOB)");
  }
  void add(const std::string& dataspec, const std::string& key, const std::string& kubun, const std::string& mdhm,
           std::int64_t seq, const std::string& raw) {
    auto st = conn_.prepare("INSERT INTO raw_records (dataspec, key16, data_kubun, happyo_mdhm, seq, raw) VALUES (?, ?, ?, ?, ?, ?)");
    st.bind_all(dataspec, key, kubun, mdhm, seq, sq::Blob{raw});
    st.run();
  }
  // A second connection to the same file, so the code under test reads through a read-only handle.
  // The Archive must outlive it, because dir_ holds the file.
  sq::Connection reader() { return sq::Connection(dir_ / "odds_ts.sqlite", sq::OpenMode::ReadOnly); }

 private:
  trv::testing::TempDir dir_;
  sq::Connection conn_;
};

// A decoder that reads a marker instead of record bytes: the raw text is the
// win odds of horse 01 (O1 records also give place odds, O2 quinella odds).
OddsRecordDecoder marker_decoder() {
  // The raw text must begin with a number, or std::stoll throws. 0B41 answers bet types 1 and 2,
  // any other dataspec answers bet type 4, and a bet type that the record lacks gives an empty
  // list, not nullopt.
  return [](std::string_view dataspec, int bet_type,
            std::string_view raw) -> std::optional<std::vector<trv::jvlink::OddsEntry>> {
    std::vector<trv::jvlink::OddsEntry> rows;
    auto add = [&](int bt, const char* combo, trv::jvlink::Value odds, const char* status, std::int64_t pop) {
      if (bt == bet_type) rows.push_back({combo, std::move(odds), std::string(status), pop});
    };
    const std::int64_t v = std::stoll(std::string(raw));
    if (dataspec == "0B41") {
      add(1, "01", v, "ok", 1);
      // Horses 02 and 03 carry no odds and popularity 0, one with a status and one with an empty
      // status, to show how a board reports a horse without odds.
      add(1, "02", trv::jvlink::Null{}, "cancel_pre", 0);
      add(1, "03", trv::jvlink::Null{}, "", 0);
      // Integer division: a marker of 40 gives place odds 20, and 35 would give 17.
      add(2, "01", v / 2, "ok", 1);
    } else {
      add(4, "0102", v, "ok", 1);
    }
    return rows;
  };
}

// An aggregate with defaults, so {} means the plain 15:00 race and {"2025-01-01", "0040", 30}
// replaces all three values.
struct Anchor {
  std::string date = "2024-06-01";
  std::string start = "1500";
  std::int64_t t_asof = 10;  // as-of 14:50
};

// Builds a new connection and provider for one question and always asks for RACE. The anchor
// callback ignores the race it is given and answers from s, which it holds by reference for the
// length of this call.
OddsBoard board(Archive& a, const Anchor& s, int bet_type = 1, OddsRecordDecoder decoder = marker_decoder()) {
  auto conn = a.reader();
  RawOnTheFlyOddsProvider p(
      conn, [&](const std::string&) { return RaceAnchor{s.date, s.start}; }, s.t_asof, std::move(decoder));
  return p.race_board(RACE, bet_type);
}

std::string flags_of(const OddsBoard& b) {
  std::string out;
  for (const auto& f : b.degrade_flags()) out += (out.empty() ? "" : ",") + f;
  return out;
}

// The look-back window is 14:20 to 14:50 with both ends included, and the age in minutes becomes a
// flag once it passes 5. The cases sit on either side of each limit.
TEST(TimeSeriesOdds, LookbackAndStaleRules) {
  struct Case {
    const char* mdhm;
    bool kept;
    const char* flags;
  };
  const std::vector<Case> cases = {
      {"06011450", true, ""},              // at the as-of moment
      {"06011445", true, ""},              // 5 minutes: no flag
      {"06011444", true, "stale_odds:6"},  // 6 minutes
      {"06011420", true, "stale_odds:30"}, // exactly 30 minutes: kept
      {"06011419", false, ""},             // 31 minutes: no odds
      {"06011451", false, ""},             // after the as-of moment: not searched
  };
  for (const Case& c : cases) {
    Archive a;
    // The archive is new for each case and holds this single row, so an observation outside the
    // window cannot be replaced by another one.
    a.add("0B41", RACE, "1", c.mdhm, 1, "35");
    const OddsBoard b = board(a, {});
    EXPECT_EQ(b.provenance(), "ts");
    if (!c.kept) {
      EXPECT_TRUE(b.empty()) << c.mdhm;
      EXPECT_FALSE(b.asof_time()) << c.mdhm;
      continue;
    }
    // The stored moment has no year; the board adds it from the race date, so 06011444 reads
    // 202406011444.
    EXPECT_EQ(b.asof_time(), "2024" + std::string(c.mdhm)) << c.mdhm;
    EXPECT_EQ(flags_of(b), c.flags) << c.mdhm;
    EXPECT_EQ(b.get("01"), (OddsCell{35, "ok"}));
    EXPECT_EQ(b.get("02"), (OddsCell{std::nullopt, "cancel_pre"}));
    EXPECT_EQ(b.get("03"), (OddsCell{std::nullopt, "none"}));  // an empty status reads none
    // Horses 02 and 03 are on the board but not in the popularity map.
    EXPECT_EQ(b.ninki(), (Popularity{{"01", 1}}));
  }
}

// Each case pairs the stored rows with the win odds expected for horse 01. The raw values differ
// within a case, so the result tells which row was chosen.
TEST(TimeSeriesOdds, LatestObservationAndKeyPreference) {
  const std::string key12 = "202406010511";
  struct Row {
    std::string key, kubun, mdhm;
    std::int64_t seq;
    std::string raw;
  };
  const std::vector<std::pair<std::vector<Row>, std::int64_t>> cases = {
      // Equal moments: the 16-character key wins, whatever the order.
      {{{key12, "1", "06011440", 9, "11"}, {RACE, "1", "06011440", 1, "22"}}, 22},
      {{{RACE, "1", "06011440", 1, "22"}, {key12, "1", "06011440", 9, "11"}}, 22},
      // The later observation wins whatever its key.
      {{{RACE, "1", "06011440", 1, "22"}, {key12, "2", "06011441", 1, "11"}}, 11},
      // Same key and moment: the greater sequence number.
      {{{RACE, "1", "06011440", 5, "55"}, {RACE, "1", "06011440", 7, "77"}}, 77},
      // Only data divisions 1 and 2 are taken.
      {{{RACE, "1", "06011430", 1, "33"}, {RACE, "3", "06011445", 1, "44"}, {RACE, "4", "06011446", 1, "45"}}, 33},
      // Another data kind or race is not looked at.
      {{{RACE, "1", "06011430", 1, "33"}, {"2024060105030412", "1", "06011445", 1, "44"}}, 33},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Archive a;
    for (const Row& r : cases[i].first) a.add("0B41", r.key, r.kubun, r.mdhm, r.seq, r.raw);
    // This quinella row at 14:49 is later than any row of the cases, so it would win if the
    // provider did not filter by data kind.
    a.add("0B42", RACE, "1", "06011449", 1, "99");
    EXPECT_EQ(board(a, {}).get("01").odds_x10, cases[i].second) << i;
  }
}

// Because moments are stored without a year, the provider has to work it out from the as-of
// moment, which matters when the look-back crosses New Year.
TEST(TimeSeriesOdds, YearSynthesis) {
  struct Case {
    const char* name;
    Anchor setup;
    std::vector<const char*> observed;  // MMDDhhmm, in storing order
    const char* asof_time;              // the board's, or "" for an empty board
  };
  // With a start of 00:40 and 30 minutes, the as-of moment is 00:10 and the look-back reaches
  // 23:40 of the day before. 12312350 is then 20 minutes old and belongs to 2024. In the second
  // case 01010005 is later, although it sorts before 12312350 as text, so years must be settled
  // before moments are compared.
  const std::vector<Case> cases = {
      // As-of 2025-01-01 00:10: probes 01010000-01010010 and 12290010-12312359.
      {"last year's evening", {"2025-01-01", "0040", 30}, {"12312350"}, "202412312350"},
      {"new year wins when later", {"2025-01-01", "0040", 30}, {"12312350", "01010005"}, "202501010005"},
      {"old observation of last year", {"2025-01-01", "0040", 30}, {"12300000"}, ""},
      // As-of 2025-01-02 00:10: an observation of 31 December 15:30 is last year's and too old.
      {"two probes, nothing recent", {"2025-01-02", "0040", 30}, {"12311530"}, ""},
      // 29 February of a leap year.
      {"leap day", {"2024-03-01", "0020", 30}, {"02292340"}, "202402292340"},
      {"leap day before midnight start", {"2024-02-29", "2350", 0}, {"02292330"}, "202402292330"},
  };
  for (const Case& c : cases) {
    Archive a;
    for (const char* m : c.observed) a.add("0B41", RACE, "1", m, 1, "40");
    const OddsBoard b = board(a, c.setup);
    if (std::string(c.asof_time).empty()) {
      EXPECT_TRUE(b.empty()) << c.name;
    } else {
      EXPECT_EQ(b.asof_time(), c.asof_time) << c.name;
    }
  }
  // A stored moment that is no calendar moment in either year.
  Archive a;
  // Minute 60 does not exist, yet as text the value lies within the three days before the as-of
  // moment of 28 February 23:50. The row is therefore found and must be refused rather than
  // skipped.
  a.add("0B41", RACE, "1", "02271260", 1, "40");
  try {
    board(a, {"2025-03-01", "0020", 30});
    ADD_FAILURE();
  } catch (const SupplyContractError& e) {
    EXPECT_EQ(e.message(), "SUPPLY_YEAR_SYNTH: 観測02271260が3日窓に収まらない（" + RACE + "・asof=2025-02-28 23:50:00）");
  }
}

// The two rows have different kinds and moments, so a board's as-of time also shows which series
// it was read from.
TEST(TimeSeriesOdds, BetTypesAndAnchors) {
  Archive a;
  a.add("0B41", RACE, "1", "06011445", 1, "40");
  a.add("0B42", RACE, "2", "06011448", 1, "123");
  auto place = board(a, {}, 2);
  EXPECT_EQ(place.value_kind(), "range_low");
  EXPECT_EQ(place.get("01"), (OddsCell{20, "ok"}));
  // The marker gives horse 01 popularity 1 for place odds as well, but a place board does not
  // report popularity.
  EXPECT_TRUE(place.ninki().empty());
  auto quinella = board(a, {}, 4);
  EXPECT_EQ(quinella.value_kind(), "point");
  EXPECT_EQ(quinella.get("0102"), (OddsCell{123, "ok"}));
  EXPECT_EQ(quinella.asof_time(), "202406011448");
  // No series for quinella place or the other types.
  for (int bt : {3, 5, 6, 7, 8}) {
    auto b = board(a, {}, bt);
    EXPECT_TRUE(b.empty()) << bt;
    EXPECT_FALSE(b.asof_time());
    // The kind of value depends on the bet type alone, so it is set even on an empty board.
    EXPECT_EQ(b.value_kind(), bt == 5 ? "range_low" : "point");
  }
  // Start times from which no as-of moment can be counted back. The archive holds a usable row at
  // 14:45, so the refusal comes from the anchor and not from a lack of data.
  const std::vector<std::pair<std::optional<std::string>, std::string>> anchors = {
      {"0000", "start_time='0000'"}, {"", "start_time=''"}, {std::nullopt, "start_time=None"}};
  for (const auto& [start, text] : anchors) {
    auto conn = a.reader();
    // Built by hand because Anchor holds a plain string and cannot express a missing start time.
    RawOnTheFlyOddsProvider p(
        conn, [&](const std::string&) { return RaceAnchor{std::string("2024-06-01"), start}; }, 10, marker_decoder());
    try {
      p.race_board(RACE, 1);
      ADD_FAILURE() << text;
    } catch (const SupplyContractError& e) {
      EXPECT_EQ(e.message(), "SUPPLY_ANCHOR_ZERO: " + text + "（" + RACE + "）");
    }
  }
}

// Real O1 and O2 records through the race data layer's decoder.
class RecordWriter {
 public:
  // Starts from a record of blanks ending in CR LF, so fields that a test does not write stay
  // blank. rec_ refers into the decoder's layout, so the decoder must outlive the writer.
  RecordWriter(const trv::jvlink::Decoder& d, const char* type, std::size_t length)
      : rec_(d.layout().record(type)), bytes_(length, ' ') {
    bytes_[length - 2] = '\r';
    bytes_[length - 1] = '\n';
  }
  void field(const char* name, const std::string& text) { put(rec_.field(name).off.start, text); }
  // i counts the repeats from zero. A group name that the layout does not know throws, so a
  // misspelt name cannot leave the record silently blank.
  void element(const char* group, int i, const char* child, const std::string& text) {
    for (const auto& g : rec_.repeat_groups) {
      if (g.name != group) continue;
      put(g.element_start(i) + g.find_field(child)->off.start, text);
      return;
    }
    throw std::logic_error(group);
  }
  void race(const std::string& race_id, const std::string& kubun, const std::string& mdhm) {
    field("RECORD_SPEC", rec_.type);
    field("DATA_KUBUN", kubun);
    field("KAISAI_NEN", race_id);  // the id runs on to the race number
    field("HAPPYO_TSUKIHIJIFUN", mdhm);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  // Overwrites as many bytes as the text has, so the record keeps its length as long as the text
  // fits. The text must already be padded to the field's width.
  void put(std::int64_t at, const std::string& text) { bytes_.replace(static_cast<std::size_t>(at), text.size(), text); }
  const trv::jvlink::RecordLayout& rec_;
  std::string bytes_;
};

TEST(TimeSeriesOdds, DecodesArchivedRecordsWithCapsOfBothEras) {
  const trv::jvlink::Decoder decoder;
  struct Era {
    std::string race_id, date;
    OddsCell place_0999;
  };
  // Place odds "0999" are the cap before 14 August 2004 and a plain 99.9 from it.
  for (const Era& era : {Era{"2003060105030411", "2003-06-01", {std::nullopt, "cap"}},
                         Era{"2010060105030411", "2010-06-01", {999, "ok"}}}) {
    RecordWriter o1(decoder, "O1", 962);
    o1.race(era.race_id, "1", "06011445");
    // Horse number, odds and popularity as the record spells them. The four entries stand for
    // plain odds, a cancelled horse, no votes and capped odds; win odds of 9999 are a cap in both
    // eras.
    const std::vector<std::tuple<std::string, std::string, std::string>> win = {
        {"01", "0035", "01"}, {"02", "----", "--"}, {"03", "0000", "00"}, {"04", "9999", "02"}};
    for (std::size_t i = 0; i < win.size(); ++i) {
      o1.element("ODDS_TANSHO", static_cast<int>(i), "UMABAN", std::get<0>(win[i]));
      o1.element("ODDS_TANSHO", static_cast<int>(i), "ODDS", std::get<1>(win[i]));
      o1.element("ODDS_TANSHO", static_cast<int>(i), "NINKIJUN", std::get<2>(win[i]));
    }
    o1.element("ODDS_FUKUSHO", 0, "UMABAN", "01");
    o1.element("ODDS_FUKUSHO", 0, "ODDS_SAITEI", "0999");
    o1.element("ODDS_FUKUSHO", 0, "ODDS_SAIKO", "0999");
    o1.element("ODDS_FUKUSHO", 0, "NINKIJUN", "01");
    // Horse 04 sits in the second place entry, so the test also shows that entries are matched by
    // horse number and not by position.
    o1.element("ODDS_FUKUSHO", 1, "UMABAN", "04");
    o1.element("ODDS_FUKUSHO", 1, "ODDS_SAITEI", "0012");
    o1.element("ODDS_FUKUSHO", 1, "ODDS_SAIKO", "0020");
    o1.element("ODDS_FUKUSHO", 1, "NINKIJUN", "02");
    RecordWriter o2(decoder, "O2", 2042);
    o2.race(era.race_id, "2", "06011449");
    o2.element("ODDS_UMAREN", 0, "KUMIBAN", "0104");
    o2.element("ODDS_UMAREN", 0, "ODDS", "000123");
    o2.element("ODDS_UMAREN", 0, "NINKIJUN", "001");
    Archive a;
    a.add("0B41", era.race_id, "1", "06011445", 1, o1.bytes());
    // Stored under the 12-character key, here 200306010511 for the first era, while the O1 record
    // above uses the full key. Both must be found from the full race id.
    a.add("0B42", era.race_id.substr(0, 10) + era.race_id.substr(14), "2", "06011449", 1, o2.bytes());
    auto conn = a.reader();
    // No decoder is passed, so the provider uses its default one on the real bytes.
    RawOnTheFlyOddsProvider p(
        conn, [&](const std::string&) { return RaceAnchor{era.date, std::string("1500")}; }, 10);
    auto w = p.race_board(era.race_id, 1);
    EXPECT_EQ(w.get("01"), (OddsCell{35, "ok"}));
    EXPECT_EQ(w.get("02"), (OddsCell{std::nullopt, "cancel_pre"}));
    EXPECT_EQ(w.get("03"), (OddsCell{std::nullopt, "no_vote"}));
    EXPECT_EQ(w.get("04"), (OddsCell{std::nullopt, "cap"}));
    // Horse 04 has popularity 02 in the record but is left out, as its odds are capped and hold no
    // number.
    EXPECT_EQ(w.ninki(), (Popularity{{"01", 1}}));
    auto pl = p.race_board(era.race_id, 2);
    EXPECT_EQ(pl.get("01"), era.place_0999) << era.date;
    EXPECT_EQ(pl.get("04"), (OddsCell{12, "ok"}));
    // Horse 02 has no place entry at all; asking for a combination the board lacks gives no odds
    // and the status none.
    EXPECT_EQ(pl.get("02"), (OddsCell{std::nullopt, "none"}));
    auto q = p.race_board(era.race_id, 4);
    EXPECT_EQ(q.get("0104"), (OddsCell{123, "ok"}));
    EXPECT_EQ(q.asof_time(), era.date.substr(0, 4) + "06011449");
  }
}

}  // namespace
}  // namespace trv::engine
